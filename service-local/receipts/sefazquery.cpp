#include "sefazquery.h"

QMap<QString, QStringList> consultarLotes(int ufCode, const QString& serial, const QString& securityKey,
                                          const QDateTime& from, const QDateTime& to, const QString& version,
                                          bool& ok)
{
    return consultarLotes(ufCode, serial, securityKey, from, to, version, ok, kSefazQueryTimeoutMs);
}

QMap<QString, QStringList> consultarLotes(int ufCode, const QString& serial, const QString& securityKey,
                                          const QDateTime& from, const QDateTime& to, const QString& version,
                                          bool& ok, int timeoutMs)
{
    Q_UNUSED(ufCode)
    Q_UNUSED(serial)
    Q_UNUSED(securityKey)
    Q_UNUSED(from)
    Q_UNUSED(to)
    Q_UNUSED(version)
    Q_UNUSED(timeoutMs)
    ok = false;
    return {};
}

bool parseConsultarLotesResponse(const QString& answer, QMap<QString, QStringList>& map)
{
    Q_UNUSED(answer)
    map.clear();
    return false;
}
