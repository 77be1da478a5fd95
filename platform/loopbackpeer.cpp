#include "loopbackpeer.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <arpa/inet.h>

namespace {

// An address as the table writes it: the IPv4 address as a host-order word and
// the port, both in upper-case hex.
QByteArray tableAddress(quint16 port)
{
    return QByteArray::number(quint32(htonl(INADDR_LOOPBACK)), 16).rightJustified(8, '0').toUpper() + ':' +
           QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
}

} // namespace

qint64 loopbackPeerOwner(quint16 farPort, quint16 nearPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray local = tableAddress(farPort);
    const QByteArray remote = tableAddress(nearPort);
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
        if (fields.size() < 8 || fields.at(1) != local || fields.at(2) != remote)
            continue;
        bool ok = false;
        const qint64 uid = fields.at(7).toLongLong(&ok);
        return ok ? uid : -1;
    }
    return -1;
}
