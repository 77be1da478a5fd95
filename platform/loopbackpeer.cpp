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

// One pass over the table: the owner, -1 when the table cannot be read, -2
// when the connection is not in it.
qint64 findOwner(const QByteArray& local, const QByteArray& remote)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    // Read in one go: the kernel hands the table out a page at a time, and
    // sockets opened or closed between the pages can move a row past the reader.
    const QList<QByteArray> rows = table.readAll().split('\n');
    for (int i = 1; i < rows.size(); ++i) { // row 0 is the heading
        const QList<QByteArray> fields = rows.at(i).simplified().split(' ');
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
        if (fields.size() < 8 || fields.at(1) != local || fields.at(2) != remote)
            continue;
        bool ok = false;
        const qint64 uid = fields.at(7).toLongLong(&ok);
        return ok ? uid : -1;
    }
    return -2;
}

} // namespace

qint64 loopbackPeerOwner(quint16 farPort, quint16 nearPort)
{
    const QByteArray local = tableAddress(farPort);
    const QByteArray remote = tableAddress(nearPort);
    // The table is no snapshot: while other sockets come and go a row can be
    // missed in one pass, so a connection not found is looked for again.
    for (int pass = 0; pass < 3; ++pass) {
        const qint64 owner = findOwner(local, remote);
        if (owner != -2)
            return owner;
    }
    return -1;
}
