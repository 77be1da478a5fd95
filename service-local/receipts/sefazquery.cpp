/*
 * Builds the SOAP request of a lot query, sends it in one blocking POST and turns the answer into
 * a map from receipt key to situation and error text. The answer is XML within XML: the outer
 * document is parsed only to take out the text of its result element, which is then parsed by
 * itself and read lot by lot. The address, the SOAPAction and the time bound are shared with other
 * threads, so each is copied or loaded before the exchange starts. Answers that fit no known form
 * are written to a data file.
 */
#include "sefazquery.h"

#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "networking.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "util.h"
#include "xmlparser.h"

#include <QMutexLocker>
#include <QNetworkReply>
#include <QUrl>

#include <atomic>

namespace {

// Atomic because the query may run on any thread while another changes the bound; an exchange
// keeps the value it loaded at its start.
std::atomic<int> queryTimeoutMs{kSefazQueryTimeoutMs};

// The two texts differ only in the case of one letter, and it matters which is used: kNoErrorGiven
// stands for a "cfeErros" that is missing or has content, kNoError for one that is present and
// empty.
const QLatin1String kNoErrorGiven("Nenhum Erro");
const QLatin1String kNoError("Nenhum erro");

// A value as XML character data: markup characters become entity references.
// Inside the CDATA of the request they stay references, which the service's
// own parse of the section turns back into the value, and no "]]>" can end
// the section early.
QString xmlEscaped(const QString& value)
{
    // Double quotes are escaped too, which the version needs because it also goes into the quoted
    // "versao" attribute.
    return value.toHtmlEscaped();
}

// Day first, 24-hour clock, no separators: 5 March 2024, 14:07:09 becomes "05032024140709".
QString queryTime(const QDateTime& time)
{
    return localTimeText(time, QStringLiteral("ddMMyyyyhhmmss"));
}

// The request: no declaration, no white space between tags; the lot query's
// own document travels as the CDATA content of cfeDadosMsg.
QByteArray envelope(int ufCode, const QString& serial, const QString& securityKey, const QDateTime& from,
                    const QDateTime& to, const QString& version)
{
    const QString text =
        QStringLiteral("<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       " xmlns:cfec=\"http://www.fazenda.sp.gov.br/sat/wsdl/CfeConsultaLotes\">"
                       "<soapenv:Header><cfec:cfeCabecMsg><cfec:cUF>") +
        QString::number(ufCode) + QStringLiteral("</cfec:cUF><cfec:versaoDados>") + xmlEscaped(version) +
        QStringLiteral("</cfec:versaoDados></cfec:cfeCabecMsg></soapenv:Header>"
                       "<soapenv:Body><cfec:CfeConsultarLotes><cfec:cfeDadosMsg><![CDATA["
                       "<consLote xmlns=\"http://www.fazenda.sp.gov.br/sat\" versao=\"") +
        xmlEscaped(version) + QStringLiteral("\"><nserieSAT>") + xmlEscaped(serial) +
        QStringLiteral("</nserieSAT><dhInicial>") + xmlEscaped(queryTime(from)) +
        QStringLiteral("</dhInicial><dhFinal>") + xmlEscaped(queryTime(to)) +
        QStringLiteral("</dhFinal><chaveSeguranca>") + xmlEscaped(securityKey) +
        QStringLiteral("</chaveSeguranca></consLote>]]></cfec:cfeDadosMsg></cfec:CfeConsultarLotes>"
                       "</soapenv:Body></soapenv:Envelope>");
    return text.toUtf8();
}

// Keeps what stands before the first NUL byte, as a C string would be read; bytes without a NUL
// come back unchanged.
QByteArray upToNul(QByteArray bytes)
{
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return bytes;
}

QString dumpName(const char* prefix)
{
    return QLatin1String(prefix) + nowLocal().toString(QStringLiteral("yyyyMMddhhmmss")) +
           QStringLiteral(".xml");
}

// Reads the receipts of every "Lote" from `lote` on. Stops at a lot without
// its count, or with a positive count but no "InfCfe". True when a lot of
// receipts was read.
bool readLots(tinyxml2::XMLElement* lote, const QString& inner, QMap<QString, QStringList>& map)
{
    // Once one lot has been read this stays true, so a broken later lot ends the walk but the
    // receipts already in `map` still count as an answer.
    bool result = false;
    QString detailsDump; // written once per answer, named by each receipt's line
    for (; lote; lote = XMLParser::nextSiblingNamed(lote, QStringLiteral("Lote"))) {
        tinyxml2::XMLElement* countElement = XMLParser::firstChildNamed(lote, QStringLiteral("QtdeCupoms"));
        if (!countElement) {
            LOG_ERR("XMLParser error: Failed to get QtdeCupoms tag, possible XML corruption");
            return result;
        }
        // toInt gives 0 for text that is empty or no number, so such a lot is skipped like one
        // that states 0 receipts.
        const int count = XMLParser::elementText(countElement).toInt();
        if (count <= 0)
            continue;
        tinyxml2::XMLElement* infCfe = XMLParser::firstChildNamed(lote, QStringLiteral("InfCfe"));
        if (!infCfe) {
            LOG_ERR("XMLParser error: Failed to get InfCfe tag, possible XML corruption");
            return result;
        }
        tinyxml2::XMLElement* cfe = XMLParser::firstChildNamed(infCfe, QStringLiteral("Cfe"));
        if (!cfe) {
            LOG_WRN("XMLParser warn: XML indicated %d elements but in reality found %d", count, 0);
            continue;
        }
        int found = 0;
        for (; cfe; cfe = XMLParser::nextSiblingNamed(cfe, QStringLiteral("Cfe"))) {
            ++found;
            const QString key =
                XMLParser::elementText(XMLParser::firstChildNamed(cfe, QStringLiteral("Chave")));
            // elementText takes a null element, so a receipt without "Situacao" gets an empty
            // situation and the entry still holds two texts.
            QStringList entry{
                XMLParser::elementText(XMLParser::firstChildNamed(cfe, QStringLiteral("Situacao")))};
            const tinyxml2::XMLElement* errors = XMLParser::firstChildNamed(cfe, QStringLiteral("cfeErros"));
            if (!errors) {
                LOG_ERR("XMLParser error: Could not find tag <cfeErros>, defaulting result");
                entry.append(kNoErrorGiven);
            } else if (errors->FirstChild()) {
                if (detailsDump.isEmpty()) {
                    detailsDump = dumpName("xml-i-");
                    writeDataFile(detailsDump, inner);
                }
                LOG_INF(
                    "XMLParser note: Unknown tag component <cfeErros>, please send the file %s to support",
                    toCString(detailsDump).constData());
                // The details themselves never reach the map; the caller sees the same text as for
                // a missing tag, and only the dump holds them.
                entry.append(kNoErrorGiven);
            } else {
                entry.append(kNoError);
            }
            map.insert(key, entry);
        }
        // A wrong count does not reject the lot: with 3 stated and 2 found, both are kept and only
        // a warning is logged.
        result = true;
        if (found != count)
            LOG_WRN("XMLParser warn: XML indicated %d elements but in reality found %d", count, found);
    }
    return result;
}

} // namespace

void setSefazQueryTimeout(int ms)
{
    queryTimeoutMs.store(ms > 0 ? ms : kSefazQueryTimeoutMs);
}

int sefazQueryTimeout()
{
    return queryTimeoutMs.load();
}

QMap<QString, QStringList> consultarLotes(int ufCode, const QString& serial, const QString& securityKey,
                                          const QDateTime& from, const QDateTime& to, const QString& version,
                                          bool& ok, bool* timedOut)
{
    QMap<QString, QStringList> map;
    // Set before anything can return, so a failed exchange leaves both outputs defined.
    ok = false;
    if (timedOut)
        *timedOut = false;
    QString url;
    QString soapAction;
    {
        // The lock covers only the two copies. Held through the exchange, it would block every
        // other user of configSaveMutex for as long as the endpoint stays silent.
        QMutexLocker locker(&configSaveMutex);
        url = deepCopy(SefazConfig.activeUrl);
        soapAction = deepCopy(SefazConfig.soapAction);
    }
    const HttpHeaders headers{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/xml")},
                              {QByteArrayLiteral("SOAPAction"), upToNul(soapAction.toUtf8())}};
    const HttpResult reply =
        httpExchange(QUrl(url, QUrl::TolerantMode), "POST", headers,
                     envelope(ufCode, serial, securityKey, from, to, version), sefazQueryTimeout());
    if (reply.error != 0) {
        if (timedOut)
            *timedOut = reply.error == QNetworkReply::TimeoutError;
        LOG_INF("Failed fetch from SEFAZ, %s ", toCString(reply.errorString).constData());
        return map;
    }
    // When this is false the map is still empty, since readLots reports true for every lot from
    // which it inserted a receipt.
    ok = parseConsultarLotesResponse(QString::fromUtf8(upToNul(reply.body)), map);
    return map;
}

bool parseConsultarLotesResponse(const QString& answer, QMap<QString, QStringList>& map)
{
    XMLParser parser;
    if (!parser.parse(answer))
        return false;
    QString inner;
    // The path starts below the root, so the envelope is not named in it. The "soap:" prefix is
    // compared as plain text; an answer using another prefix ends here.
    if (!parser.valueByPath(QStringLiteral("soap:Body.CfeConsultarLotesResponse.CfeConsultarLotesResult"),
                            inner)) {
        LOG_ERR("XMLParser error: Failed to obtain ![CDATA component of SOAP message");
        return false;
    }
    // Parsing again with the same reader frees the outer document's nodes; `inner` is a string of
    // its own and outlives them. An empty result element passes the look-up above and fails here.
    if (!parser.parse(inner)) {
        LOG_ERR("XMLParser error: Failed to interpret SOAP response");
        return false;
    }
    tinyxml2::XMLElement* root = parser.rootElement();
    if (tinyxml2::XMLElement* lote = XMLParser::firstChildNamed(root, QStringLiteral("Lote")))
        return readLots(lote, inner, map);

    const tinyxml2::XMLElement* contributor =
        XMLParser::firstChildNamed(root, QStringLiteral("infContribuinte"));
    // An empty "infContribuinte" together with a "Mensagem" is read as a refused request: its
    // reason goes to the log and no dump is written. Every other answer without a lot falls
    // through to the dump.
    if (contributor && !contributor->FirstChild()) {
        if (const tinyxml2::XMLElement* message =
                XMLParser::firstChildNamed(root, QStringLiteral("Mensagem"))) {
            LOG_ERR("Failed SOAP request, reason: %s",
                    toCString(XMLParser::elementText(message)).constData());
            return false;
        }
    }
    const QString name = dumpName("xml-err-");
    LOG_ERR("XMLParser error: Unknown parsed XML, dumping to %s, please send to support",
            toCString(name).constData());
    writeDataFile(name, inner);
    return false;
}
