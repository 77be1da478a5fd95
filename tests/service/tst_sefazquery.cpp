/*
 * Drives consultarLotes() against a local HTTP stub and checks both directions: the exact request
 * it sends, and the map, flag, log lines and dump files that come out of an answer. Answers are
 * built from the inside out, receipts within lots within an inner document, which is then wrapped
 * as text in a SOAP envelope. The tests share the global endpoint settings, the test clock, the
 * log file and the data folder, so these are set up again before each data row. A test sets its
 * route on the stub before it runs the query, then reads the stub's records and the log
 * afterwards.
 */
#include "config.h"
#include "globals.h"
#include "httpstub.h"
#include "sefazquery.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"
#include "xmlparser.h"

#include <QDir>
#include <QtTest>

#include <algorithm>

using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::LogReader;

using LotMap = QMap<QString, QStringList>;

namespace {

// The keys differ in the digits near the end, so they sort in this order and each makes its own
// map entry.
const QString kKey1 = QStringLiteral("CFe35261212345678000190590000040190000011234567");
const QString kKey2 = QStringLiteral("CFe35261212345678000190590000040190000021234568");
const QString kKey3 = QStringLiteral("CFe35261212345678000190590000040190000031234569");
const QDateTime kNow(QDate(2026, 12, 17), QTime(9, 30, 0));
// The same moment as kNow, written year first: 2026-12-17 09:30:00 gives 20261217093000. The
// expected dump names are built from it, so the two constants must change together.
const QString kStamp = QStringLiteral("20261217093000");

// One receipt of an inner answer; `errors` null: no "cfeErros" at all.
QString cfe(const QString& key, const QString& situation, const QString& errors)
{
    QString text = "<Cfe><Chave>" + key + "</Chave><Situacao>" + situation + "</Situacao>";
    // A null QString also counts as empty, so the null test has to come first. Passing "" gives
    // <cfeErros/>, and other text goes in unescaped so that it can hold child elements.
    if (!errors.isNull())
        text += errors.isEmpty() ? QString("<cfeErros/>") : "<cfeErros>" + errors + "</cfeErros>";
    return text + "</Cfe>";
}

// The count is free text and is not derived from the receipts, which lets a row claim a wrong
// number or no number at all.
QString lote(const QString& count, const QString& receipts)
{
    return "<Lote><NRec>1</NRec><QtdeCupoms>" + count + "</QtdeCupoms><InfCfe>" + receipts +
           "</InfCfe></Lote>";
}

QString inner(const QString& content)
{
    return "<consLoteResp xmlns=\"http://www.fazenda.sp.gov.br/sat\" versao=\"0.07\">" + content +
           "</consLoteResp>";
}

// The SOAP answer carrying `innerText` as escaped text (or as CDATA) of its result element.
QByteArray soapAnswer(const QString& innerText, const QString& prefix = "soap", bool cdata = false)
{
    // Either form makes the inner document plain character data of the outer one, so a reader has
    // to parse twice: first the envelope, then the text taken from the result element.
    const QString result = cdata ? "<![CDATA[" + innerText + "]]>" : innerText.toHtmlEscaped();
    // The prefix is both declared and used here, so the envelope stays well-formed whatever prefix
    // a row picks.
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?><" + prefix + ":Envelope xmlns:" + prefix +
            "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + prefix +
            ":Body><CfeConsultarLotesResponse "
            "xmlns=\"http://www.fazenda.sp.gov.br/sat/wsdl/CfeConsultaLotes\">"
            "<CfeConsultarLotesResult>" +
            result + "</CfeConsultarLotesResult></CfeConsultarLotesResponse></" + prefix + ":Body></" +
            prefix + ":Envelope>")
        .toUtf8();
}

HttpRoute route(int status, const QByteArray& body)
{
    HttpRoute r;
    r.status = status;
    r.body = body;
    return r;
}

} // namespace

class TestSefazQuery : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestSefazQuery() : DataFolderTest(InitFilePaths) {}

private slots:
    // QTest runs this pair around each data row, not once per test function, so no row sees the
    // requests or log lines of another.
    void init();
    void cleanup();

    void requestMatchesGolden_data();
    void requestMatchesGolden();
    void answers_data();
    void answers();
    void silentEndpointEndsAtTheBound();

private:
    // Both values change under one lock, so code that takes the same mutex can't see a new address
    // with an old action.
    void setEndpoint(const QString& url, const QString& soapAction)
    {
        QMutexLocker locker(&configSaveMutex);
        SefazConfig.activeUrl = url;
        SefazConfig.soapAction = soapAction;
    }
    // Reads the log file anew on each call and keeps only level and message, joined as in "[ERR]
    // text", the form in which the rows state their expected lines.
    QStringList logLines() const
    {
        QStringList out;
        const LogReader reader(logFilePath);
        for (const testkit::LogLine& line : reader.lines())
            out.append(line.level + QLatin1Char(' ') + line.message);
        return out;
    }
    // The pattern covers both the "xml-i-" and the "xml-err-" files, so a dump of the wrong kind
    // shows up as well.
    QStringList dumps() const { return QDir(dataFolder).entryList({"xml-*"}, QDir::Files, QDir::Name); }

    std::unique_ptr<HttpStub> m_stub;
};

void TestSefazQuery::init()
{
    // The base is set up first and torn down last, so the stub lives wholly within the base's
    // set-up.
    DataFolderTest::init();
    resetLog();
    QFile::remove(logFilePath);
    // Dump names carry the current time; the fixed clock makes them predictable.
    setTestClock(kNow);
    m_stub = std::make_unique<HttpStub>();
    // A failure here makes QTest skip the test body. The address in the next step is taken from
    // the stub, so the stub has to exist by then.
    QVERIFY(m_stub->isListening());
    setEndpoint(m_stub->url("/sefaz"), "http://sefaz.test/sat/wsdl/CfeConsultar");
}

void TestSefazQuery::cleanup()
{
    m_stub.reset();
    DataFolderTest::cleanup();
}

void TestSefazQuery::requestMatchesGolden_data()
{
    QTest::addColumn<int>("ufCode");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("securityKey");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("soapAction");
    // Kept apart from soapAction because the header that goes out can differ from the configured
    // text, as the row with the NUL shows.
    QTest::addColumn<QByteArray>("sentAction");
    QTest::addColumn<QByteArray>("golden");

    // The request writes times day first, unlike kStamp: 2026-12-17 09:05:00 becomes
    // 17122026090500. The raw literals join without any space or line break, and the body is
    // compared byte for byte.
    QTest::newRow("one hour window")
        << 35 << "900004019"
        << "a1b2c3d4-0000-4000-8000-1234567890ab" << QDateTime(QDate(2026, 12, 17), QTime(9, 5, 0))
        << QDateTime(QDate(2026, 12, 17), QTime(10, 5, 0)) << "0.07"
        << "http://sefaz.test/sat/wsdl/CfeConsultar" << QByteArray("http://sefaz.test/sat/wsdl/CfeConsultar")
        << QByteArray(
               R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
               R"(xmlns:cfec="http://www.fazenda.sp.gov.br/sat/wsdl/CfeConsultaLotes"><soapenv:Header>)"
               R"(<cfec:cfeCabecMsg><cfec:cUF>35</cfec:cUF><cfec:versaoDados>0.07</cfec:versaoDados>)"
               R"(</cfec:cfeCabecMsg></soapenv:Header><soapenv:Body><cfec:CfeConsultarLotes><cfec:cfeDadosMsg>)"
               R"(<![CDATA[<consLote xmlns="http://www.fazenda.sp.gov.br/sat" versao="0.07">)"
               R"(<nserieSAT>900004019</nserieSAT><dhInicial>17122026090500</dhInicial>)"
               R"(<dhFinal>17122026100500</dhFinal><chaveSeguranca>a1b2c3d4-0000-4000-8000-1234567890ab)"
               R"(</chaveSeguranca></consLote>]]></cfec:cfeDadosMsg></cfec:CfeConsultarLotes></soapenv:Body>)"
               R"(</soapenv:Envelope>)");
    // Markup in the values stays character data, and no "]]>" ends the CDATA.
    QTest::newRow("markup in values")
        << 5 << "9<0&0>\"1"
        << "k]]>x'%5" << QDateTime(QDate(2026, 1, 2), QTime(23, 59, 59))
        << QDateTime(QDate(2026, 1, 3), QTime(0, 0, 1)) << "0.07]]>"
        << "\"urn:lotes\"" << QByteArray("\"urn:lotes\"")
        << QByteArray(
               R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
               R"(xmlns:cfec="http://www.fazenda.sp.gov.br/sat/wsdl/CfeConsultaLotes"><soapenv:Header>)"
               R"(<cfec:cfeCabecMsg><cfec:cUF>5</cfec:cUF><cfec:versaoDados>0.07]]&gt;</cfec:versaoDados>)"
               R"(</cfec:cfeCabecMsg></soapenv:Header><soapenv:Body><cfec:CfeConsultarLotes><cfec:cfeDadosMsg>)"
               R"(<![CDATA[<consLote xmlns="http://www.fazenda.sp.gov.br/sat" versao="0.07]]&gt;">)"
               R"(<nserieSAT>9&lt;0&amp;0&gt;&quot;1</nserieSAT><dhInicial>02012026235959</dhInicial>)"
               R"(<dhFinal>03012026000001</dhFinal><chaveSeguranca>k]]&gt;x'%5)"
               R"(</chaveSeguranca></consLote>]]></cfec:cfeDadosMsg></cfec:CfeConsultarLotes></soapenv:Body>)"
               R"(</soapenv:Envelope>)");
    // The action is put together from pieces because a plain literal would already end at the NUL
    // when converted to QString. Only "urn:a" is expected in the header. The times also pin the
    // 24-hour form: midnight is 000000 and one in the afternoon is 130000.
    QTest::newRow("action up to its NUL")
        << 35 << "1"
        << "k" << QDateTime(QDate(2026, 12, 17), QTime(0, 0, 0))
        << QDateTime(QDate(2026, 12, 17), QTime(13, 0, 0)) << "0.07" << QString("urn:a") + QChar(0) + "b"
        << QByteArray("urn:a")
        << QByteArray(
               R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
               R"(xmlns:cfec="http://www.fazenda.sp.gov.br/sat/wsdl/CfeConsultaLotes"><soapenv:Header>)"
               R"(<cfec:cfeCabecMsg><cfec:cUF>35</cfec:cUF><cfec:versaoDados>0.07</cfec:versaoDados>)"
               R"(</cfec:cfeCabecMsg></soapenv:Header><soapenv:Body><cfec:CfeConsultarLotes><cfec:cfeDadosMsg>)"
               R"(<![CDATA[<consLote xmlns="http://www.fazenda.sp.gov.br/sat" versao="0.07">)"
               R"(<nserieSAT>1</nserieSAT><dhInicial>17122026000000</dhInicial>)"
               R"(<dhFinal>17122026130000</dhFinal><chaveSeguranca>k)"
               R"(</chaveSeguranca></consLote>]]></cfec:cfeDadosMsg></cfec:CfeConsultarLotes></soapenv:Body>)"
               R"(</soapenv:Envelope>)");
}

void TestSefazQuery::requestMatchesGolden()
{
    QFETCH(int, ufCode);
    QFETCH(QString, serial);
    QFETCH(QString, securityKey);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(QString, version);
    QFETCH(QString, soapAction);
    QFETCH(QByteArray, sentAction);
    QFETCH(QByteArray, golden);

    // Replaces the action that init() set, so this must come before the query.
    setEndpoint(m_stub->url("/sefaz"), soapAction);
    // The smallest answer that counts as a success, so that a failure in this test points to the
    // request.
    m_stub->setRoute("/sefaz", route(200, soapAnswer(inner(lote("1", cfe(kKey1, "06000", ""))))));
    bool ok = false;
    const LotMap map = consultarLotes(ufCode, serial, securityKey, from, to, version, ok);
    QVERIFY(ok);
    QCOMPARE(map.keys(), QStringList{kKey1});

    QCOMPARE(m_stub->requestCount(), 1);
    const testkit::HttpRequestRecord request = m_stub->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/sefaz"));
    QCOMPARE(request.header("Content-Type"), QByteArray("text/xml"));
    QCOMPARE(request.header("SOAPAction"), sentAction);
    QCOMPARE(request.body, golden);
    // Those two lines and no others of the client's own beside Host and the length.
    QList<QByteArray> names = request.headerNames();
    // Sorted so that the order in which the headers were sent doesn't matter. The full list is
    // compared, so one extra header, such as a User-Agent, fails the row.
    std::sort(names.begin(), names.end());
    QCOMPARE(names, (QList<QByteArray>{"content-length", "content-type", "host", "soapaction"}));
    QCOMPARE(request.header("Content-Length"), QByteArray::number(golden.size()));

    // What the service reads back out of the section is each value as given.
    XMLParser outer;
    QVERIFY(outer.parse(QString::fromUtf8(request.body)));
    QString header;
    // This value lies outside the CDATA, so a single parse undoes its escaping: "0.07]]&gt;" comes
    // back as "0.07]]>".
    QVERIFY(outer.valueByPath("soapenv:Header.cfec:cfeCabecMsg.cfec:versaoDados", header));
    QCOMPARE(header, version);
    QString section;
    // Entities inside CDATA are not resolved by the first parse, so the section still holds
    // "k]]&gt;x'%5". Only the second parse turns that back into the key "k]]>x'%5".
    QVERIFY(outer.valueByPath("soapenv:Body.cfec:CfeConsultarLotes.cfec:cfeDadosMsg", section));
    XMLParser lot;
    QVERIFY(lot.parse(section));
    QCOMPARE(QString::fromUtf8(lot.rootElement()->Attribute("versao")), version);
    QString value;
    QVERIFY(lot.valueByPath("nserieSAT", value));
    QCOMPARE(value, serial);
    QVERIFY(lot.valueByPath("chaveSeguranca", value));
    QCOMPARE(value, securityKey);
    // A successful query leaves nothing in the log.
    QCOMPARE(logLines(), QStringList());
}

void TestSefazQuery::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<LotMap>("map");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QString>("dump"); // the one dump file expected, or empty
    QTest::addColumn<QString>("dumpText");

    // These two texts differ only in one capital, and the comparison is exact. The first is
    // expected for an empty <cfeErros/>, the second when the element is missing or has any
    // content.
    const QString noError = "Nenhum erro";
    const QString noErrorGiven = "Nenhum Erro";
    const QString found = inner(lote("2", cfe(kKey1, "06000", "") + cfe(kKey2, "07000", "")));
    const LotMap foundMap{{kKey1, {"06000", noError}}, {kKey2, {"07000", noError}}};
    // The first number is the stated count, the second the receipts found: arg(2).arg(3) reads
    // "indicated 2 elements but in reality found 3".
    const QString warn = "[WRN] XMLParser warn: XML indicated %1 elements but in reality found %2";

    QTest::newRow("lot found with two receipts")
        << 200 << soapAnswer(found) << true << foundMap << QStringList() << ""
        << "";
    QTest::newRow("result as CDATA") << 200 << soapAnswer(found, "soap", true) << true << foundMap
                                     << QStringList() << ""
                                     << "";
    // Receipts of all lots end up in one map. The lot with count 0 in the middle adds nothing,
    // logs nothing and does not stop the reading.
    QTest::newRow("two lots") << 200
                              << soapAnswer(inner(lote("1", cfe(kKey1, "06000", "")) + lote("0", "") +
                                                  lote("1", cfe(kKey2, "07000", ""))))
                              << true << foundMap << QStringList() << ""
                              << "";
    // A wrong count costs only a warning: all three receipts are kept and the query still
    // succeeds.
    QTest::newRow("more receipts than counted")
        << 200
        << soapAnswer(
               inner(lote("2", cfe(kKey1, "06000", "") + cfe(kKey2, "07000", "") + cfe(kKey3, "06000", ""))))
        << true
        << LotMap{{kKey1, {"06000", noError}}, {kKey2, {"07000", noError}}, {kKey3, {"06000", noError}}}
        << QStringList{warn.arg(2).arg(3)} << ""
        << "";
    // The count is held against the receipts read, not the map entries, so two receipts for one
    // key raise no warning.
    QTest::newRow("same key twice, the later wins")
        << 200 << soapAnswer(inner(lote("2", cfe(kKey1, "06000", "") + cfe(kKey1, "07000", "")))) << true
        << LotMap{{kKey1, {"07000", noError}}} << QStringList() << ""
        << "";

    // Three kinds of content: a full error with a line break and accented letters given as UTF-8
    // bytes, bare text, and an empty child. None of the detail reaches the map, but the dump must
    // keep all of it unchanged.
    const QString detailed = inner(lote(
        "3",
        cfe(kKey1, "06001",
            QString::fromUtf8("<cfeErro><codigo>1999</codigo>\n<mensagem> Rejei\xc3\xa7\xc3\xa3o </mensagem>"
                              "</cfeErro>")) +
            cfe(kKey2, "06001", "  Chave duplicada ") + cfe(kKey3, "06000", "<cfeErro/>")));
    const QString note =
        "[INF] XMLParser note: Unknown tag component <cfeErros>, please send the file xml-i-" + kStamp +
        ".xml to support";
    // Each of the three receipts logs its own note, yet a single file is expected, because the
    // clock stands still and all three notes carry the same name.
    QTest::newRow("cfeErros with detail")
        << 200 << soapAnswer(detailed) << true
        << LotMap{{kKey1, {"06001", noErrorGiven}},
                  {kKey2, {"06001", noErrorGiven}},
                  {kKey3, {"06000", noErrorGiven}}}
        << QStringList{note, note, note} << "xml-i-" + kStamp + ".xml" << detailed;
    // A missing element is logged as an error, but the receipt is kept with the default text and
    // the query succeeds.
    QTest::newRow("no cfeErros")
        << 200 << soapAnswer(inner(lote("1", cfe(kKey1, "06000", QString())))) << true
        << LotMap{{kKey1, {"06000", noErrorGiven}}}
        << QStringList{"[ERR] XMLParser error: Could not find tag <cfeErros>, defaulting result"} << ""
        << "";

    // A count of 0 is an ordinary "nothing found": the flag is false but nothing is logged, and
    // the absent InfCfe is not reported.
    QTest::newRow("not found") << 200
                               << soapAnswer(inner("<Lote><NRec>1</NRec><QtdeCupoms>0</QtdeCupoms></Lote>"))
                               << false << LotMap() << QStringList() << ""
                               << "";
    // Ends just like a count of 0, without a log line, although the lot does hold a receipt.
    QTest::newRow("count is no number") << 200 << soapAnswer(inner(lote("dois", cfe(kKey1, "06000", ""))))
                                        << false << LotMap() << QStringList() << ""
                                        << "";
    // The mismatch gives the usual warning, here 1 against 0, and the query fails because no
    // receipt was read.
    QTest::newRow("count without receipts") << 200 << soapAnswer(inner(lote("1", ""))) << false << LotMap()
                                            << QStringList{warn.arg(1).arg(0)} << ""
                                            << "";
    // What was read before the broken lot is kept and still counts as success; the good lot after
    // it, with kKey2, is never reached.
    QTest::newRow("lot without count stops the reading")
        << 200
        << soapAnswer(inner(lote("1", cfe(kKey1, "06000", "")) + "<Lote><InfCfe/></Lote>" +
                            lote("1", cfe(kKey2, "07000", ""))))
        << true << LotMap{{kKey1, {"06000", noError}}}
        << QStringList{"[ERR] XMLParser error: Failed to get QtdeCupoms tag, possible XML corruption"} << ""
        << "";
    // Unlike the row with count 0, a count of 1 makes InfCfe required, so its absence is logged.
    QTest::newRow("lot without InfCfe")
        << 200 << soapAnswer(inner("<Lote><QtdeCupoms>1</QtdeCupoms></Lote>")) << false << LotMap()
        << QStringList{"[ERR] XMLParser error: Failed to get InfCfe tag, possible XML corruption"} << ""
        << "";

    QTest::newRow("authority's message")
        << 200 << soapAnswer(inner("<infContribuinte/><Mensagem>Chave de seguranca invalida</Mensagem>"))
        << false << LotMap() << QStringList{"[ERR] Failed SOAP request, reason: Chave de seguranca invalida"}
        << ""
        << "";
    // An answer of no known shape is saved as the inner document alone, without the SOAP envelope
    // around it.
    const QString unknown = inner("<cStat>999</cStat>");
    const QString dumpLine = "[ERR] XMLParser error: Unknown parsed XML, dumping to xml-err-" + kStamp +
                             ".xml, please send to support";
    QTest::newRow("unreadable answer") << 200 << soapAnswer(unknown) << false << LotMap()
                                       << QStringList{dumpLine} << "xml-err-" + kStamp + ".xml" << unknown;
    // The message is reported only beside an empty infContribuinte. With content in that element
    // the answer counts as unknown and is dumped.
    const QString withContributor =
        inner("<infContribuinte><CNPJ>1</CNPJ></infContribuinte><Mensagem>m</Mensagem>");
    QTest::newRow("message beside a filled contributor")
        << 200 << soapAnswer(withContributor) << false << LotMap() << QStringList{dumpLine}
        << "xml-err-" + kStamp + ".xml" << withContributor;

    QTest::newRow("answer no XML") << 200 << QByteArray("Service Unavailable") << false << LotMap()
                                   << QStringList{"[ERR] XMLParser error: Failed to parse XML!"} << ""
                                   << "";
    // The envelope is valid XML and holds a good result, but the lookup goes by the literal prefix
    // "soap" and not by the namespace, so "s" is not found.
    QTest::newRow("other body prefix")
        << 200 << soapAnswer(found, "s") << false << LotMap()
        << QStringList{"[ERR] XMLParser error: Failed to obtain ![CDATA component of SOAP message"} << ""
        << "";
    // The envelope itself parses; it is the second parse, of the empty text, that fails, hence two
    // lines in this order.
    QTest::newRow("empty result") << 200 << soapAnswer("") << false << LotMap()
                                  << QStringList{"[ERR] XMLParser error: Failed to parse XML!",
                                                 "[ERR] XMLParser error: Failed to interpret SOAP response"}
                                  << ""
                                  << "";
    // The body would be a good answer, so the status alone makes the query fail. "URL" is a
    // placeholder that answers() fills in, and the space at the end belongs to the message.
    QTest::newRow("HTTP error status") << 500 << soapAnswer(found) << false << LotMap()
                                       << QStringList{"[INF] Failed fetch from SEFAZ, Error transferring URL "
                                                      "- server replied: Internal Server "
                                                      "Error "}
                                       << ""
                                       << "";
}

void TestSefazQuery::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(LotMap, map);
    QFETCH(QStringList, log);
    QFETCH(QString, dump);
    QFETCH(QString, dumpText);

    m_stub->setRoute("/sefaz", route(status, body));
    const QString key = "a1b2c3d4-0000-4000-8000-1234567890ab";
    // Starts as the opposite of what is expected, so a call that never sets the flag fails the
    // row.
    bool result = !ok;
    const LotMap answer = consultarLotes(35, "900004019", key, kNow.addSecs(-3600), kNow, "0.07", result);
    QCOMPARE(result, ok);
    QCOMPARE(answer, map);
    // The stub's address is known only at run time, so the placeholder is replaced here and not in
    // the data rows.
    log.replaceInStrings("URL", m_stub->url("/sefaz"));
    QCOMPARE(logLines(), log);
    // Searches the raw lines, not just level and message, so the security key may not appear in
    // any part of the log.
    QVERIFY(!LogReader(logFilePath).rawLines().join('\n').contains(key));
    // With no dump named, the folder must hold none at all; otherwise exactly the one named.
    QCOMPARE(dumps(), dump.isEmpty() ? QStringList() : QStringList{dump});
    if (!dump.isEmpty())
        QCOMPARE(QString::fromUtf8(testkit::readFile(dataFolder + dump)), dumpText);
}

// A silent SEFAZ costs one bounded wait: the query fails and says so.
void TestSefazQuery::silentEndpointEndsAtTheBound()
{
    // Checks that the default is in force before the test changes it.
    QCOMPARE(sefazQueryTimeout(), kSefazQueryTimeoutMs);
    const int bound = testkit::scaledTimeout(1000);
    setSefazQueryTimeout(bound);
    HttpRoute silent;
    // This route accepts the request but never answers, so only the query's own time limit can end
    // the wait.
    silent.never = true;
    m_stub->setRoute("/sefaz", silent);

    bool ok = true;
    const LotMap map = consultarLotes(35, "900004019", "k", kNow.addSecs(-3600), kNow, "0.07", ok);
    QVERIFY(!ok);
    QVERIFY(map.isEmpty());
    // Polled rather than compared once, because the stub may record the request only after the
    // query has given up.
    QTRY_COMPARE_WITH_TIMEOUT(m_stub->requestCount(), 1, testkit::scaledTimeout(5000));
    // The message quotes the limit in milliseconds, so a bound of 1000 reads "within 1000 ms",
    // with a space at the end.
    QCOMPARE(
        logLines(),
        QStringList{QString("[INF] Failed fetch from SEFAZ, No complete reply within %1 ms ").arg(bound)});
    QVERIFY(dumps().isEmpty());

    // The limit outlives this test, so it has to be put back; 0 selects the default again, as the
    // next check confirms.
    setSefazQueryTimeout(0);
    QCOMPARE(sefazQueryTimeout(), kSefazQueryTimeoutMs);
}

// Runs with a core application, without any GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSefazQuery)
#include "tst_sefazquery.moc"
