#pragma once
// The SEFAZ lot query: one SOAP 1.1 "CfeConsultarLotes" exchange with the
// address and SOAPAction of SefazConfig, and the reading of its answer. No state
// of its own beyond the exchange's bound; callable from any thread. The caller
// blocks for the exchange without running its events, so it must hold no lock of
// the receipt road while asking.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

// Bound of one lot query exchange unless changed (tests shorten it).
inline constexpr int kSefazQueryTimeoutMs = 60000;
// A value of 0 or less restores kSefazQueryTimeoutMs.
void setSefazQueryTimeout(int ms);
int sefazQueryTimeout();

// Asks SEFAZ which receipts of the device `serial` it received between `from`
// and `to`. Each value put into the request is XML-escaped. The result maps each
// receipt key to two texts: its situation, then its error text ("Nenhum erro"
// or "Nenhum Erro" when the answer gives none). `ok` is true only when an
// answer arrived and could be read; on a failed or timed-out exchange it is
// false ("[INF]" "Failed fetch from SEFAZ, ...") and the map is empty.
// `timedOut`, when given, tells whether the exchange ended by its bound.
QMap<QString, QStringList> consultarLotes(int ufCode, const QString& serial, const QString& securityKey,
                                          const QDateTime& from, const QDateTime& to, const QString& version,
                                          bool& ok, bool* timedOut = nullptr);

// Reads one answer of the lot query into `map` (entries added; a later entry of
// the same key replaces an earlier one). Answers it cannot use are logged, and
// the inner answer document is kept in the data folder as "xml-i-<time>.xml"
// (a receipt with error details) or "xml-err-<time>.xml" (an answer of unknown
// form). True when at least one lot of receipts was read.
bool parseConsultarLotesResponse(const QString& answer, QMap<QString, QStringList>& map);
