#pragma once
// The SEFAZ lot query: one SOAP 1.1 "CfeConsultarLotes" exchange with the
// endpoint of SefazConfig and the reading of its answer. No state of its own;
// callable from any thread. The caller blocks for the exchange (no event loop is
// run meanwhile), so it must hold no lock of the receipt road while asking.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

// Bound of one lot query exchange.
inline constexpr int kSefazQueryTimeoutMs = 60000;

// Asks SEFAZ for the lots the device `serial` sent between `from` and `to`.
// The answer maps each receipt key to its situation followed by its error texts.
// `ok` is true only when an answer arrived and could be read.
QMap<QString, QStringList> consultarLotes(int ufCode, const QString& serial, const QString& securityKey,
                                          const QDateTime& from, const QDateTime& to, const QString& version,
                                          bool& ok);
// The same with the exchange bounded by `timeoutMs`.
QMap<QString, QStringList> consultarLotes(int ufCode, const QString& serial, const QString& securityKey,
                                          const QDateTime& from, const QDateTime& to, const QString& version,
                                          bool& ok, int timeoutMs);

// Reads one answer into `map` (receipt key -> situation, then error texts).
// False when the answer cannot be read.
bool parseConsultarLotesResponse(const QString& answer, QMap<QString, QStringList>& map);
