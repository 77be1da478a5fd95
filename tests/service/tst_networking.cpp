/*
 * Runs the program's HTTP calls (postCupom, postFields, postJson, httpGet and httpExchange)
 * against a local stub server and compares three things: what reached the server, what the caller
 * got back and which lines the log holds. init() gives each run an empty log and a fresh plain
 * stub; tests that need TLS, keep-alive or a fixed port set up a stub of their own. The test
 * certificates are made once and shared. Routes, time-outs and caps are set before the exchange
 * that depends on them. Log comparisons often take the whole list, so one additional line fails
 * the test.
 */
#include "cloudconfig.h"
#include "httpstub.h"
#include "networking.h"
#include "servicelog.h"
#include "testkit.h"
#include "testpki.h"
#include "util.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QNetworkReply>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using testkit::HttpRequestRecord;
using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::LogReader;

namespace {

// Goes into the body and into the log line of a receipt post, so the expected text of both is
// built from this one value.
const QString kCfe = QStringLiteral("CFe35240112345678000190590000123450000012345678");

// Puts a reply together in one expression for setRoute(). The fields not set here, such as
// chunked, endless and never, keep the defaults of HttpRoute; a test that needs them changes the
// returned value, as replyBodyIsCapped() does.
HttpRoute route(int status, const QByteArray& body = QByteArray(), int delayMs = 0)
{
    HttpRoute r;
    r.status = status;
    r.body = body;
    r.delayMs = delayMs;
    return r;
}

// The stub takes the request and stays silent, so only the client's own time-out can end the
// exchange.
HttpRoute neverRoute()
{
    HttpRoute r;
    r.never = true;
    return r;
}

} // namespace

// Qt Test finds the tests through the private slots. A slot ending in _data fills a table first,
// then the slot of the same name without that ending runs once for each row, with init() and
// cleanup() around each run. A test that is not declared among these slots is never run.
class TestNetworking : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestNetworking() : DataFolderTest(InitFilePaths) {}

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void postCupomBodyAndHeaders_data();
    void postCupomBodyAndHeaders();
    void postFieldsBody_data();
    void postFieldsBody();
    void refusedArguments_data();
    void refusedArguments();
    void statusDecidesSuccess_data();
    void statusDecidesSuccess();
    void postFieldsLogsFailureBody_data();
    void postFieldsLogsFailureBody();
    void connectionRefused();
    void replyBodyIsCapped_data();
    void replyBodyIsCapped();
    void httpGetTrimsUrlPostJsonDoesNot();
    void httpGetFromThreadWithoutEventLoop();

    void threadNetworkingEndsBeforeItsThreadFinishes_data();
    void threadNetworkingEndsBeforeItsThreadFinishes();
    void silentPeerFailsWithinBoundWhileCallerEventsWait_data();
    void silentPeerFailsWithinBoundWhileCallerEventsWait();
    void callerHoldingMutexDoesNotDeadlock();
    void concurrentPostsFromSeveralThreads();
    void parallelExchangesGetTheirOwnReplies_data();
    void parallelExchangesGetTheirOwnReplies();
    void connectionsReusedWhereTheServerAllows_data();
    void connectionsReusedWhereTheServerAllows();
    void connectionClosedWhileIdleIsReplaced_data();
    void connectionClosedWhileIdleIsReplaced();
    void requestHeadersExact_data();
    void requestHeadersExact();
    void refusedHeader_data();
    void refusedHeader();

    void tlsVerification_data();
    void tlsVerification();

    void postsReachTheEffectiveAddresses_data();
    void postsReachTheEffectiveAddresses();

private:
    // Reads the log again at each call, so a test can look at it between two steps. Without a
    // level, lines of different levels come back together in the order they were written, which
    // lets a test check that order too.
    QStringList logMessages(const QString& level = QString()) const
    {
        return LogReader(logFilePath).messages(level);
    }

    // Stubs are handed pointers to the identities in here. It is declared before m_stub and is
    // therefore destroyed after it.
    std::unique_ptr<testkit::TestPki> m_pki;
    // Speaks plain HTTP as init() makes it. Some tests put a TLS stub in its place, and
    // connectionRefused() empties it, after which it must not be dereferenced.
    std::unique_ptr<HttpStub> m_stub;
};

// A failure in here makes Qt Test skip the tests of the class. The test CA has to be trusted
// before the first TLS exchange, because the rows that expect success over TLS depend on it.
void TestNetworking::initTestCase()
{
    m_pki = std::make_unique<testkit::TestPki>();
    QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    m_pki->trustTestCa();
}

void TestNetworking::init()
{
    DataFolderTest::init();
    // Only the lines of the test itself.
    resetLog();
    // logMessages() reads this file, so lines left from an earlier run would break comparisons
    // such as the one with an empty list.
    QFile::remove(logFilePath);
    // A new stub for each run starts its request and connection counts at zero. Its port is known
    // only once it exists, so tests take their addresses from url() instead of writing them out.
    m_stub = std::make_unique<HttpStub>();
    QVERIFY(m_stub->isListening());
}

void TestNetworking::cleanup()
{
    // Does nothing when a test has already emptied the pointer. The server goes before the base
    // class cleans up.
    m_stub.reset();
    DataFolderTest::cleanup();
}

// The expected bodies are written out by hand, so they pin the exact bytes: no spaces, and the
// keys in the order CFe, CNPJ, ID, content.
void TestNetworking::postCupomBodyAndHeaders_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("cnpj");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("expectedBody");

    QTest::newRow("plain") << "PENGZT4="
                           << "12345678000190"
                           << "900001234"
                           << QByteArray(
                                  R"({"CFe":")" + kCfe.toUtf8() +
                                  R"(","CNPJ":"12345678000190","ID":"900001234","content":"PENGZT4="})");
    QTest::newRow("escapes and UTF-8") << QString("a\"b\\c\nd\re\tf") + QChar(0x01) << "ação"
                                       << "/x"
                                       << QByteArray(R"({"CFe":")" + kCfe.toUtf8() +
                                                     "\",\"CNPJ\":\"a\xc3\xa7\xc3\xa3o\",\"ID\":\"/"
                                                     "x\",\"content\":\"a\\\"b\\\\c\\nd\\re\\tf\\u0001\"}");
    // As the UTF-8 writer writes it, with or without the NUL that ends the value after it.
    QTest::newRow("unpaired surrogate, then NUL")
        << QString("a") + QChar(0xdc00) + "b" + QChar(0) + "c"
        << ""
        << "1"
        << QByteArray(R"({"CFe":")" + kCfe.toUtf8() + R"(","CNPJ":"","ID":"1","content":")" +
                      (QString("a") + QChar(0xdc00) + "b").toUtf8() + "\"}");
    // The value ends at its first NUL instead of carrying it as an escape: abc, NUL, def is sent
    // as abc.
    QTest::newRow("NUL ends a value")
        << QString("abc") + QChar(0) + "def"
        << ""
        << "1" << QByteArray(R"({"CFe":")" + kCfe.toUtf8() + R"(","CNPJ":"","ID":"1","content":"abc"})");
}

void TestNetworking::postCupomBodyAndHeaders()
{
    QFETCH(QString, content);
    QFETCH(QString, cnpj);
    QFETCH(QString, id);
    QFETCH(QByteArray, expectedBody);
    m_stub->setRoute("/pcupom", route(200));

    QVERIFY(postCupom(content, m_stub->url("/pcupom"), id, cnpj, kCfe));

    const QVector<HttpRequestRecord> requests = m_stub->requests();
    QCOMPARE(requests.size(), 1);
    const HttpRequestRecord& request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/pcupom"));
    QCOMPARE(request.body, expectedBody);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // The length counts bytes, not characters: the cnpj value of the second row has 4 characters
    // but takes 6 bytes in UTF-8.
    QCOMPARE(request.header("Content-Length"), QByteArray::number(expectedBody.size()));
    // header() gives a single value and would not show a header sent twice, so the names are
    // counted. They are compared in lower case here, unlike in header().
    QCOMPARE(request.headerNames().count("content-type"), 1);
    QCOMPARE(request.headerNames().count("content-length"), 1);
    // Success leaves exactly one line, and it names the receipt but shows nothing of its content.
    QCOMPARE(logMessages(), QStringList{"Post cupom data " + kCfe + " with success"});
}

// The keys of the body come out sorted, whatever the order of the arguments: VAL, SRE, TME is sent
// as SRE, TME, VAL.
void TestNetworking::postFieldsBody_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QByteArray>("expectedBody");

    QTest::newRow("event row")
        << QStringList{"VAL", "SRE", "TME"}
        << QStringList{"Bateria baixa", "900001234", "2024-03-01 09:05:07"}
        << QByteArray(R"({"SRE":"900001234","TME":"2024-03-01 09:05:07","VAL":"Bateria baixa"})");
    // Each key appears once in the body. A is set to 1 and then to 3, so the body holds A as 3 and
    // B as 2.
    QTest::newRow("same key twice: the later value")
        << QStringList{"A", "B", "A"} << QStringList{"1", "2", "3"} << QByteArray(R"({"A":"3","B":"2"})");
    // The sorting goes by character code, not by alphabet: B (0x42) comes before a (0x61), which
    // comes before b (0x62). Empty values are sent, not left out.
    QTest::newRow("upper case before lower case")
        << QStringList{"b", "a", "B"} << QStringList{"", "", ""} << QByteArray(R"({"B":"","a":"","b":""})");
}

void TestNetworking::postFieldsBody()
{
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    QFETCH(QByteArray, expectedBody);
    // The reply has a body to show that a successful post does not log it: the log must be empty
    // at the end.
    m_stub->setRoute("/weblog", route(200, "ignored"));

    QVERIFY(postFields(keys, values, m_stub->url("/weblog")));

    QCOMPARE(m_stub->requestCount(), 1);
    QCOMPARE(m_stub->requests().first().body, expectedBody);
    QCOMPARE(m_stub->requests().first().header("Content-Length"), QByteArray::number(expectedBody.size()));
    QCOMPARE(logMessages(), QStringList());
}

// There must be as many values as keys, and at least one pair: two empty lists match in count and
// are still refused.
void TestNetworking::refusedArguments_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("expectedLine");

    QTest::newRow("two keys one value") << QStringList{"A", "B"} << QStringList{"1"}
                                        << "Requested post with unexpected argument count [2 x 1]";
    QTest::newRow("empty") << QStringList() << QStringList()
                           << "Requested post with unexpected argument count [0 x 0]";
}

void TestNetworking::refusedArguments()
{
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    QFETCH(QString, expectedLine);
    m_stub->setRoute("/weblog", route(200));

    const HttpResult result = postJson(keys, values, m_stub->url("/weblog"));
    // The refusal comes from the client itself, before it connects. There is no error text with
    // it, so a caller has only the number and the log line to go by.
    QCOMPARE(result.error, 99);
    QVERIFY(result.errorString.isEmpty());
    QVERIFY(result.body.isEmpty());
    QCOMPARE(logMessages("[ERR]"), QStringList{expectedLine});

    QVERIFY(!postFields(keys, values, m_stub->url("/weblog")));
    // The second line is the one from postFields(). The list is not filtered by level, so it also
    // shows that postFields() adds no line of its own.
    QCOMPARE(logMessages(), (QStringList{expectedLine, expectedLine}));
    QCOMPARE(m_stub->connectionCount(), 0);
}

void TestNetworking::statusDecidesSuccess_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("expectedError");

    // Pairs each status with the error the caller must see. Success is 200, 201 and 204 here. A
    // redirect gets the program's own code, while the 4xx and 5xx statuses get the matching codes
    // of QNetworkReply.
    const QVector<QPair<int, int>> statuses{{200, 0},
                                           {201, 0},
                                           {204, 0},
                                           {301, kHttpStatusNotSuccessful},
                                           {302, kHttpStatusNotSuccessful},
                                           {307, kHttpStatusNotSuccessful},
                                           {400, int(QNetworkReply::ProtocolInvalidOperationError)},
                                           {403, int(QNetworkReply::ContentAccessDenied)},
                                           {404, int(QNetworkReply::ContentNotFoundError)},
                                           {500, int(QNetworkReply::InternalServerError)},
                                           {503, int(QNetworkReply::ServiceUnavailableError)}};
    // Makes 2 x 2 x 11 = 44 rows, so each status is tried over plain and TLS connections, both
    // kept and closed after the reply.
    for (const bool tls : {false, true})
        for (const bool keepAlive : {false, true})
            for (const auto& status : statuses)
                QTest::addRow("%s, %s, %d", tls ? "TLS" : "plain", keepAlive ? "keep-alive" : "closing",
                              status.first)
                    << tls << keepAlive << status.first << status.second;
}

void TestNetworking::statusDecidesSuccess()
{
    QFETCH(bool, tls);
    QFETCH(bool, keepAlive);
    QFETCH(int, status);
    QFETCH(int, expectedError);
    // A null identity gives a plain HTTP server, any other a TLS server with that certificate.
    // This test builds its own stub because the choice differs from row to row.
    HttpStub stub(tls ? &m_pki->server() : nullptr);
    QVERIFY(stub.isListening());
    stub.setKeepAlive(keepAlive);
    // A 204 reply has no body by the rules of HTTP, so that row must not send one.
    stub.setRoute("/pcupom", route(status, status == 204 ? QByteArray() : QByteArray("{\"r\":1}")));
    const QString url = stub.url("/pcupom");

    const HttpResult result = postJson({"k"}, {"v"}, url);
    QCOMPARE(result.error, expectedError);
    QCOMPARE(result.httpStatus, status);
    QCOMPARE(result.body, status == 204 ? QByteArray() : QByteArray("{\"r\":1}"));
    // The text is filled in even on success, so an empty errorString is no sign of success:
    // callers have to look at error.
    QCOMPARE(result.errorString.isEmpty(), false);
    // postCupom() copies this text into its log line, so its wording is part of what the log
    // shows. For 404 it ends in "server replied: Not Found".
    if (status >= 400)
        QCOMPARE(result.errorString, "Error transferring " + url + " - server replied: " +
                                         QString::fromLatin1(status == 400   ? "Bad Request"
                                                             : status == 403 ? "Forbidden"
                                                             : status == 404 ? "Not Found"
                                                             : status == 500 ? "Internal Server Error"
                                                                             : "Service Unavailable"));

    const bool posted = postCupom("c", url, "id", "cnpj", kCfe);
    QCOMPARE(posted, expectedError == 0);
    const QString expectedLine = posted ? "Post cupom data " + kCfe + " with success"
                                        : "Could not post cupom " + kCfe + " data : " + result.errorString;
    // The outcome is logged at the level [INF] even when the post failed. The failure text equals
    // the one postJson() returned for the same address, which is why result is reused here.
    QCOMPARE(logMessages("[INF]"), QStringList{expectedLine});
    // The GET gets the same verdict.
    QCOMPARE(httpGet(url, true).error, expectedError);
    // Each exchange reached the server once: redirects are not followed.
    QCOMPARE(stub.requestCount(), 3);
    // The three exchanges run one after the other in the same thread. With keep-alive they share
    // one connection, even after an error status; without it each opens its own.
    QCOMPARE(stub.connectionCount(), keepAlive ? 1 : 3);
}

void TestNetworking::postFieldsLogsFailureBody_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("expectedLines");

    QTest::newRow("failure with body")
        << 500 << QByteArray("{\"erro\":\"falha\"}") << QStringList{"{\"erro\":\"falha\"}"};
    // The length is given because the constructor would otherwise stop at the NUL itself. The
    // seven bytes are sent whole, and only abc is logged.
    QTest::newRow("body cut at NUL") << 400 << QByteArray("abc\0def", 7) << QStringList{"abc"};
    QTest::newRow("failure without body") << 404 << QByteArray() << QStringList();
    // Cut at the NUL, this body is empty, and an empty text makes no log line at all.
    QTest::newRow("body starting with NUL") << 500 << QByteArray("\0x", 2) << QStringList();
    // Only a failed post logs the reply, so this body must not appear.
    QTest::newRow("success with body") << 200 << QByteArray("ok") << QStringList();
}

void TestNetworking::postFieldsLogsFailureBody()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expectedLines);
    m_stub->setRoute("/weblog", route(status, body));

    QCOMPARE(postFields({"VAL", "SRE", "TME"}, {"v", "s", "t"}, m_stub->url("/weblog")), status == 200);
    QCOMPARE(logMessages("[INF]"), expectedLines);
    // Counting without a level catches lines written at another level, which the comparison above
    // would miss.
    QCOMPARE(logMessages().size(), expectedLines.size());
}

void TestNetworking::connectionRefused()
{
    // Taken while the stub still exists, since the address contains its port.
    const QString url = m_stub->url("/pcupom");
    m_stub.reset(); // nothing listens there any more

    const HttpResult result = postJson({"k"}, {"v"}, url);
    QCOMPARE(result.error, int(QNetworkReply::ConnectionRefusedError));
    // Zero stands for no reply at all, which tells a failed connection from a reply with an error
    // status.
    QCOMPARE(result.httpStatus, 0);
    QVERIFY(!postCupom("c", url, "id", "cnpj", kCfe));
    // The single line is the one from postCupom(): postJson() reports a refused connection to its
    // caller but does not log it.
    QCOMPARE(logMessages(), QStringList{"Could not post cupom " + kCfe + " data : " + result.errorString});
    QCOMPARE(httpGet(url, true).error, int(QNetworkReply::ConnectionRefusedError));
}

void TestNetworking::replyBodyIsCapped_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("form"); // "length" announced, "chunked" or "endless"
    QTest::addColumn<int>("bytes");    // past the cap (of 1000 bytes here)
    QTest::addColumn<bool>("whole");

    // The cap itself is still allowed: 1000 bytes pass and 1001 fail, whether the length is
    // announced or the body comes in chunks. An error status does not lift the cap either.
    QTest::newRow("length announced, at the cap") << 200 << "length" << 0 << true;
    QTest::newRow("length announced, one byte past") << 200 << "length" << 1 << false;
    QTest::newRow("chunked, at the cap") << 200 << "chunked" << 0 << true;
    QTest::newRow("chunked, one byte past") << 200 << "chunked" << 1 << false;
    QTest::newRow("endless") << 200 << "endless" << 0 << false;
    QTest::newRow("error status, endless") << 500 << "endless" << 0 << false;
}

// A reply longer than the service needs ends its exchange as failed at the cap:
// nothing past it is kept, whatever the server goes on sending.
void TestNetworking::replyBodyIsCapped()
{
    QFETCH(int, status);
    QFETCH(QString, form);
    QFETCH(int, bytes);
    QFETCH(bool, whole);
    constexpr int kCap = 1000;
    setHttpReplyCap(kCap);
    // An endless route starts from 100 bytes, well under the cap, so its failure can only come
    // from what the server goes on sending. The other forms send 1000 bytes plus the row's number,
    // which puts them exactly at the cap or one byte past it.
    HttpRoute big = route(status, QByteArray(form == "endless" ? 100 : kCap + bytes, 'x'));
    big.chunked = form == "chunked";
    big.endless = form == "endless";
    m_stub->setRoute("/big", big);
    const QString url = m_stub->url("/big?serial=1");

    // The time-out stays long: an endless reply ends at the cap, not at the time-out.
    const HttpResult got = httpGet(url, true);
    QCOMPARE(got.httpStatus, status);
    // The log line names host, port and path but leaves out the query: the request goes to
    // /big?serial=1 and the line says /big.
    const QString cut =
        QStringLiteral("HTTP reply from 127.0.0.1:%1/big not read: its body is larger than %2 bytes")
            .arg(m_stub->port())
            .arg(kCap);
    if (whole) {
        QCOMPARE(got.error, 0);
        QCOMPARE(got.body, big.body);
        QCOMPARE(logMessages(), QStringList());
        QVERIFY(postCupom("c", url, "id", "cnpj", kCfe));
        return;
    }
    // The status the server sent is kept, but the part of the body read before the cap is dropped,
    // so a caller can't take a cut reply for a whole one.
    QCOMPARE(got.error, int(QNetworkReply::OperationCanceledError));
    QVERIFY(got.body.isEmpty());
    QCOMPARE(logMessages("[ERR]"), QStringList{cut});

    // Each caller sees a failure, and nothing of the reply reaches the log.
    QVERIFY(!postCupom("c", url, "id", "cnpj", kCfe));
    QVERIFY(!postFields({"VAL"}, {"v"}, url));
    // In order: the line of the GET, the line of the exchange inside postCupom(), the line
    // postCupom() adds itself, and the line of the exchange inside postFields(). postFields() adds
    // none because the body it gets is empty.
    QCOMPARE(logMessages(),
             (QStringList{cut, cut, "Could not post cupom " + kCfe + " data : " + got.errorString, cut}));
    // One request for each of the three calls: a reply that is too long is not asked for again.
    QCOMPARE(m_stub->requestCount(), 3);
}

void TestNetworking::httpGetTrimsUrlPostJsonDoesNot()
{
    m_stub->setRoute("/portal/x", route(200, "{\"usuario\":\"u\"}"));
    // Two spaces in front, a space and a line feed behind. Only httpGet() takes them off, so a
    // caller of postJson() must pass a clean address.
    const QString padded = "  " + m_stub->url("/portal/x?serial=1") + " \n";

    const HttpResult got = httpGet(padded, true);
    QCOMPARE(got.error, 0);
    QCOMPARE(got.body, QByteArray("{\"usuario\":\"u\"}"));
    QCOMPARE(m_stub->requestCount(), 1);
    const HttpRequestRecord request = m_stub->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/portal/x?serial=1"));
    // isNull() tells a header that was never sent from one sent with an empty value.
    QVERIFY(request.header("Content-Type").isNull());
    QVERIFY(request.body.isEmpty());
    QCOMPARE(logMessages(), QStringList());

    const HttpResult posted = postJson({"k"}, {"v"}, padded);
    QVERIFY(posted.error != 0);
    // Still the one request of the GET: the post with the padded address failed without reaching
    // the server.
    QCOMPARE(m_stub->requestCount(), 1);
}

// The MQTT client's loop thread runs no event loop of its own.
void TestNetworking::httpGetFromThreadWithoutEventLoop()
{
    m_stub->setRoute("/p", route(200, "body"));
    const QString url = m_stub->url("/p");
    // Filled by the single worker and read only after runInThreads() has succeeded, so it needs no
    // lock. With more workers it would.
    std::vector<HttpResult> results;
    QVERIFY(testkit::runInThreads(
        1,
        [&](int) {
            // Repeated calls in the same thread show that an exchange leaves nothing behind that
            // blocks the next one.
            for (int i = 0; i < 20; ++i)
                results.push_back(httpGet(url, false));
        },
        testkit::scaledTimeout(60000)));
    QCOMPARE(int(results.size()), 20);
    for (const HttpResult& result : results) {
        QCOMPARE(result.error, 0);
        QCOMPARE(result.body, QByteArray("body"));
    }
    QCOMPARE(m_stub->requestCount(), 20);
}

void TestNetworking::threadNetworkingEndsBeforeItsThreadFinishes_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

// A stop waits for a thread and may end the process right after: what the
// thread's exchanges left (its handle, OpenSSL's state of the thread) is freed
// before the wait returns, not at the thread's exit.
void TestNetworking::threadNetworkingEndsBeforeItsThreadFinishes()
{
    QFETCH(bool, tls);
    if (tls)
        m_stub = std::make_unique<HttpStub>(&m_pki->server());
    QVERIFY(m_stub->isListening());
    m_stub->setRoute("/p", route(200, "body"));
    const QString url = m_stub->url("/p");
    // The starting values are the failing ones: -1 is no success, and heldAtFinish starts as true.
    // The checks can therefore pass only if the code in the thread has really run.
    std::atomic<int> error{-1};
    std::atomic<bool> heldAfterExchange{false};
    std::atomic<bool> heldAtFinish{true};
    std::unique_ptr<QThread> thread(QThread::create([&] {
        error = httpGet(url, false).error;
        heldAfterExchange = threadHoldsHttpHandle();
    }));
    // Has to come before start(), while the thread can't have finished yet, and before the
    // connection below, because slots run in the order in which they were connected.
    endNetworkingWithThread(thread.get());
    // Connected after it: runs after it, in the finishing thread.
    connect(
        thread.get(), &QThread::finished, this, [&] { heldAtFinish = threadHoldsHttpHandle(); },
        Qt::DirectConnection);
    thread->start();
    QVERIFY(thread->wait(testkit::scaledTimeout(30000)));
    QCOMPARE(error.load(), 0);
    // Shows that there was a handle to free. Without this, the next check would also pass if the
    // thread had never held one.
    QVERIFY(heldAfterExchange);
    QVERIFY(!heldAtFinish);
}

void TestNetworking::silentPeerFailsWithinBoundWhileCallerEventsWait_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void TestNetworking::silentPeerFailsWithinBoundWhileCallerEventsWait()
{
    QFETCH(bool, tls);
    if (tls)
        m_stub = std::make_unique<HttpStub>(&m_pki->server());
    QVERIFY(m_stub->isListening());
    const int bound = testkit::scaledTimeout(1000);
    // The new bound has to be in force before the first exchange, or the silent peer would hold
    // the test for the usual time-out.
    setHttpTimeout(bound);
    m_stub->setRoute("/pcupom", neverRoute());
    // Answers after 200 ms, well within the bound of 1000 ms before scaling, so this route must
    // succeed where the silent one fails.
    m_stub->setRoute("/slow", route(200, "late", 200));

    QObject receiver;
    int queuedRuns = 0;
    // Posts an event to this thread. Together with the timer below it covers two kinds of work
    // that would run if the exchange spun the caller's event loop while it waits.
    auto queue = [&] {
        QMetaObject::invokeMethod(
            &receiver, [&] { ++queuedRuns; }, Qt::QueuedConnection);
    };
    QTimer timer;
    int timerRuns = 0;
    connect(&timer, &QTimer::timeout, [&] { ++timerRuns; });
    // At 10 ms the timer would come due about a hundred times in a second of waiting, so a count
    // of 0 is no accident.
    timer.start(10);

    queue();
    QElapsedTimer clock;
    clock.start();
    const HttpResult result = postJson({"k"}, {"v"}, m_stub->url("/pcupom"));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(result.error, int(QNetworkReply::TimeoutError));
    // The 50 ms allow for coarse timers. The lower limit shows that the exchange really waited,
    // and the wide upper one leaves room for a busy machine.
    QVERIFY2(elapsed >= bound - 50, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < bound + testkit::scaledTimeout(5000), qPrintable(QString::number(elapsed)));
    // The request did arrive, so the time-out covers the wait for the reply and not just the
    // connecting. It also shows that the request is not sent again.
    QCOMPARE(m_stub->requestCount(), 1);
    QCOMPARE(queuedRuns, 0);
    QCOMPARE(timerRuns, 0);

    QVERIFY(!postCupom("c", m_stub->url("/pcupom"), "id", "cnpj", kCfe));
    QCOMPARE(logMessages(), QStringList{"Could not post cupom " + kCfe + " data : " + result.errorString});
    QCOMPARE(httpGet(m_stub->url("/pcupom"), true).error, int(QNetworkReply::TimeoutError));

    // A reply that comes late but within the bound is a success; still
    // nothing of the caller's runs meanwhile.
    const HttpResult slow = postJson({"k"}, {"v"}, m_stub->url("/slow"));
    QCOMPARE(slow.error, 0);
    QCOMPARE(slow.body, QByteArray("late"));
    QCOMPARE(queuedRuns, 0);
    QCOMPARE(timerRuns, 0);

    // These macros run the event loop, so the held events are delivered now. queue() was called
    // once and must count exactly 1: the event was delayed, neither lost nor doubled.
    QTRY_COMPARE_WITH_TIMEOUT(queuedRuns, 1, testkit::scaledTimeout(5000));
    QTRY_VERIFY_WITH_TIMEOUT(timerRuns > 0, testkit::scaledTimeout(5000));
}

// A receipt scan posts while holding its lock; a queued slot of the same
// thread that takes that lock must not run inside the post.
void TestNetworking::callerHoldingMutexDoesNotDeadlock()
{
    // The 100 ms keep the post waiting long enough for the queued slot to run inside it, if
    // anything let it.
    m_stub->setRoute("/pcupom", route(200, QByteArray(), 100));
    const QString url = m_stub->url("/pcupom");
    bool posted = false;
    // Starts at -1 so that the check for 0 fails if the post never returned to set it.
    int slotRunsDuringPost = -1;
    int slotRuns = 0;
    bool slotGotLock = false;

    QVERIFY(testkit::runInThreads(
        1,
        [&](int) {
            // Created inside the worker, so the receiver belongs to that thread and the queued
            // call is delivered there, by the loop below.
            QMutex lock;
            QObject receiver;
            QEventLoop loop;
            {
                QMutexLocker held(&lock);
                QMetaObject::invokeMethod(
                    &receiver,
                    [&] {
                        // The owner itself would wait forever on lock(); tryLock shows it.
                        slotGotLock = lock.tryLock(testkit::scaledTimeout(2000));
                        if (slotGotLock)
                            lock.unlock();
                        ++slotRuns;
                        loop.quit();
                    },
                    Qt::QueuedConnection);
                posted = postCupom("c", url, "id", "cnpj", kCfe);
                // Read while the lock is still held. The slot may run only after the scope has
                // ended and loop.exec() delivers the event.
                slotRunsDuringPost = slotRuns;
            }
            // Ends the loop if the slot does not. A slot that had already run inside the post
            // would have called quit() before exec(), where it has no effect, and the loop would
            // otherwise wait forever.
            QTimer::singleShot(testkit::scaledTimeout(10000), &loop, &QEventLoop::quit);
            loop.exec();
        },
        testkit::scaledTimeout(30000)));
    QVERIFY(posted);
    QCOMPARE(slotRunsDuringPost, 0);
    QCOMPARE(slotRuns, 1);
    QVERIFY(slotGotLock);
}

void TestNetworking::concurrentPostsFromSeveralThreads()
{
    m_stub->setRoute("/weblog", route(200));
    const QString url = m_stub->url("/weblog");
    constexpr int kThreads = 4;
    constexpr int kPosts = 10;
    std::atomic<int> successes{0};
    QVERIFY(testkit::runInThreads(
        kThreads,
        [&](int t) {
            for (int i = 0; i < kPosts; ++i)
                if (postFields({"VAL", "SRE", "TME"}, {QString::number(t), QString::number(i), "x"}, url))
                    ++successes;
        },
        testkit::scaledTimeout(60000)));
    QCOMPARE(successes.load(), kThreads * kPosts);
    QCOMPARE(m_stub->requestCount(), kThreads * kPosts);
    // Each body carries its thread and its number, so the 4 x 10 = 40 posts are all different.
    // With 40 requests and 40 distinct bodies, none was lost, sent twice or mixed with another.
    QSet<QByteArray> bodies;
    for (const HttpRequestRecord& request : m_stub->requests())
        bodies.insert(request.body);
    QCOMPARE(bodies.size(), kThreads * kPosts);
}

void TestNetworking::parallelExchangesGetTheirOwnReplies_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("plain, closing") << false << false;
    QTest::newRow("plain, keep-alive") << false << true;
    QTest::newRow("TLS, closing") << true << false;
    QTest::newRow("TLS, keep-alive") << true << true;
}

// Each caller gets the reply to its own request, whatever runs beside it.
void TestNetworking::parallelExchangesGetTheirOwnReplies()
{
    QFETCH(bool, tls);
    QFETCH(bool, keepAlive);
    HttpStub stub(tls ? &m_pki->server() : nullptr);
    QVERIFY(stub.isListening());
    stub.setKeepAlive(keepAlive);
    constexpr int kThreads = 8;
    constexpr int kExchanges = 12;
    // Each path has a reply text of its own, so a swapped reply shows. Every third exchange fails
    // with 500 and every fourth, from i = 1, comes 20 ms late; i = 5 does both. The delays make
    // replies overtake each other between threads.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kExchanges; ++i)
            stub.setRoute(QStringLiteral("/t%1/%2").arg(t).arg(i).toUtf8(),
                          route(i % 3 == 2 ? 500 : 200, QStringLiteral("reply %1 %2").arg(t).arg(i).toUtf8(),
                                i % 4 == 1 ? 20 : 0));

    QMutex mutex;
    // A failing QCOMPARE would only return from the lambda in the worker. Mismatches are therefore
    // collected under the mutex and judged after the threads have ended.
    QStringList wrong;
    QVERIFY(testkit::runInThreads(
        kThreads,
        [&](int t) {
            for (int i = 0; i < kExchanges; ++i) {
                const QString url = stub.url(QStringLiteral("/t%1/%2").arg(t).arg(i));
                // Even numbers get and odd ones post, so both kinds take turns on the same
                // connection.
                const HttpResult result = i % 2 == 0
                                              ? httpGet(url, true)
                                              : postJson({"n"}, {QStringLiteral("%1 %2").arg(t).arg(i)}, url);
                const int expectedStatus = i % 3 == 2 ? 500 : 200;
                const QByteArray expectedBody = QStringLiteral("reply %1 %2").arg(t).arg(i).toUtf8();
                // The last condition ties error to the status: it must be zero exactly when the
                // server answered 200.
                if (result.httpStatus != expectedStatus || result.body != expectedBody ||
                    (result.error == 0) != (expectedStatus == 200)) {
                    QMutexLocker locker(&mutex);
                    wrong << QStringLiteral("%1 %2: %3 %4 %5")
                                 .arg(t)
                                 .arg(i)
                                 .arg(result.httpStatus)
                                 .arg(result.error)
                                 .arg(QString::fromUtf8(result.body));
                }
            }
        },
        testkit::scaledTimeout(120000)));
    QCOMPARE(wrong, QStringList());
    QCOMPARE(stub.requestCount(), kThreads * kExchanges);
    // Each thread keeps its own connection where the server allows.
    QCOMPARE(stub.connectionCount(), keepAlive ? kThreads : kThreads * kExchanges);
    QSet<QByteArray> bodies;
    for (const HttpRequestRecord& request : stub.requests())
        if (request.method == "POST")
            bodies.insert(request.body);
    // Half of the 96 exchanges are posts, and each sends its own thread and number, so 48
    // different bodies must have arrived.
    QCOMPARE(bodies.size(), kThreads * kExchanges / 2);
}

void TestNetworking::connectionsReusedWhereTheServerAllows_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("connections");
    QTest::newRow("plain GET, closing") << false << false << false << 10;
    QTest::newRow("plain GET, keep-alive") << false << true << false << 1;
    QTest::newRow("plain post, closing") << false << false << true << 10;
    QTest::newRow("plain post, keep-alive") << false << true << true << 1;
    QTest::newRow("TLS post, closing") << true << false << true << 10;
    QTest::newRow("TLS post, keep-alive") << true << true << true << 1;
    QTest::newRow("TLS GET, keep-alive") << true << true << false << 1;
}

void TestNetworking::connectionsReusedWhereTheServerAllows()
{
    QFETCH(bool, tls);
    QFETCH(bool, keepAlive);
    QFETCH(bool, post);
    QFETCH(int, connections);
    HttpStub stub(tls ? &m_pki->server() : nullptr);
    QVERIFY(stub.isListening());
    stub.setKeepAlive(keepAlive);
    stub.setRoute("/weblog", route(200, "ok"));
    // The ten exchanges follow one another in one thread, so a count of 1 means that the first
    // connection served them all, and 10 that each had its own.
    for (int i = 0; i < 10; ++i) {
        // A failed exchange in the middle leaves the connection usable.
        const QString url = stub.url(i == 4 ? QStringLiteral("/missing") : QStringLiteral("/weblog"));
        const HttpResult result = post ? postJson({"VAL"}, {QString::number(i)}, url) : httpGet(url, true);
        // No route is set for /missing, and the stub answers it with 404 and no body.
        QCOMPARE(result.httpStatus, i == 4 ? 404 : 200);
        QCOMPARE(result.body, i == 4 ? QByteArray() : QByteArray("ok"));
    }
    QCOMPARE(stub.requestCount(), 10);
    QCOMPARE(stub.connectionCount(), connections);
    // HTTP/1.1 keeps connections by default: the client never asks to close one.
    for (const HttpRequestRecord& request : stub.requests())
        QVERIFY(request.header("Connection").isNull());
}

// A kept connection that the server closed while it waited is replaced, and the
// exchange on it succeeds.
void TestNetworking::connectionClosedWhileIdleIsReplaced_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void TestNetworking::connectionClosedWhileIdleIsReplaced()
{
    QFETCH(bool, tls);
    // Held by pointer so that the server can be taken down and built again in the middle of the
    // test.
    auto stub = std::make_unique<HttpStub>(tls ? &m_pki->server() : nullptr);
    QVERIFY(stub->isListening());
    // Has to be read before the stub goes. With another port the address would differ, and the
    // second post would not meet the kept connection.
    const quint16 port = stub->port();
    // Without keep-alive the first post would leave no connection open and the test would show
    // nothing.
    stub->setKeepAlive(true);
    stub->setRoute("/weblog", route(200, "first"));
    QCOMPARE(postJson({"k"}, {"1"}, stub->url("/weblog")).error, 0);
    // The server goes and comes back on the same port: the kept connection is dead.
    stub.reset();
    stub = std::make_unique<HttpStub>(tls ? &m_pki->server() : nullptr, port);
    QVERIFY(stub->isListening());
    stub->setRoute("/weblog", route(200, "second"));
    const HttpResult result = postJson({"k"}, {"2"}, stub->url("/weblog"));
    QCOMPARE(result.error, 0);
    QCOMPARE(result.body, QByteArray("second"));
    // The new stub counts only its own requests. One means that the post was delivered once,
    // without a second copy from the change of connection.
    QCOMPARE(stub->requestCount(), 1);
    QCOMPARE(stub->requests().first().body, QByteArray(R"({"k":"2"})"));
}

// Exactly the lines the posts and the GET name, beside Host: nothing the
// library would add by default.
void TestNetworking::requestHeadersExact_data()
{
    // The expected names are in alphabetical order because the test sorts the received ones before
    // it compares. A header sent twice stays in the list twice and fails the comparison.
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("post");
    QTest::addColumn<QList<QByteArray>>("names");
    for (const bool tls : {false, true}) {
        QTest::addRow("%s GET", tls ? "TLS" : "plain") << tls << false << QList<QByteArray>{"host"};
        QTest::addRow("%s post", tls ? "TLS" : "plain")
            << tls << true << QList<QByteArray>{"content-length", "content-type", "host"};
    }
}

void TestNetworking::requestHeadersExact()
{
    QFETCH(bool, tls);
    QFETCH(bool, post);
    QFETCH(QList<QByteArray>, names);
    HttpStub stub(tls ? &m_pki->server() : nullptr);
    QVERIFY(stub.isListening());
    stub.setRoute("/p", route(200));
    const QString url = stub.url("/p");
    // The post is a large one: 5000 letters and 10 bytes of JSON around them, so Content-Length
    // must be 5010 and the size must bring no further header.
    QCOMPARE(post ? postJson({"VAL"}, {QString(5000, QChar('x'))}, url).error : httpGet(url, true).error, 0);

    QCOMPARE(stub.requestCount(), 1);
    const HttpRequestRecord request = stub.requests().first();
    QList<QByteArray> sent = request.headerNames();
    std::sort(sent.begin(), sent.end());
    QCOMPARE(sent, names);
    // The authority contains the port, so Host has to name it as well.
    QCOMPARE(request.header("Host"), QUrl(url).authority().toLatin1());
    if (post) {
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Length"), QByteArray::number(request.body.size()));
    }
}

void TestNetworking::refusedHeader_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    // Sent as it stands, this value would end its line after the a and make X-Injected a header of
    // its own.
    QTest::newRow("line feed in the value") << QByteArray("SOAPAction") << QByteArray("a\nX-Injected: 1");
    QTest::newRow("carriage return in the value") << QByteArray("SOAPAction") << QByteArray("a\rb");
    // The length 3 keeps the NUL and the b in the value; without it the value would be just a.
    QTest::newRow("NUL in the value") << QByteArray("SOAPAction") << QByteArray("a\0b", 3);
    // Written out, this would give the line "A: b: c", which a server reads as header A with the
    // value "b: c".
    QTest::newRow("colon in the name") << QByteArray("A: b") << QByteArray("c");
    QTest::newRow("empty name") << QByteArray() << QByteArray("c");
}

// A header line that would split the request is never sent.
void TestNetworking::refusedHeader()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    m_stub->setRoute("/p", route(200));
    // Calls httpExchange() directly because it takes the header lines from its caller, whereas the
    // tests of the other calls pass none.
    const HttpResult result = httpExchange(QUrl(m_stub->url("/p")), "POST", {{name, value}}, "x", 5000);
    QCOMPARE(result.error, 99);
    QVERIFY(result.errorString.isEmpty());
    QCOMPARE(logMessages("[ERR]").size(), 1);
    // The headers are checked before the client connects, so a refused one costs no connection.
    // The refusal looks like the one for bad arguments: 99, no error text and one line in the log.
    QCOMPARE(m_stub->connectionCount(), 0);
}

// Each identity comes twice, with verifyPeer true and false, and both rows expect the same result:
// passing false does not make httpGet() accept a certificate that would otherwise fail.
void TestNetworking::tlsVerification_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<bool>("verifyPeer");
    QTest::addColumn<int>("expectedError");

    QTest::newRow("test CA") << "server" << true << 0;
    QTest::newRow("test CA, verifyPeer false") << "server" << false << 0;
    QTest::newRow("unknown CA") << "unknownCa" << true << int(QNetworkReply::SslHandshakeFailedError);
    QTest::newRow("unknown CA, verifyPeer false")
        << "unknownCa" << false << int(QNetworkReply::SslHandshakeFailedError);
    QTest::newRow("other host name") << "wrongHost" << true << int(QNetworkReply::SslHandshakeFailedError);
    QTest::newRow("other host name, verifyPeer false")
        << "wrongHost" << false << int(QNetworkReply::SslHandshakeFailedError);
}

void TestNetworking::tlsVerification()
{
    QFETCH(QString, identity);
    QFETCH(bool, verifyPeer);
    QFETCH(int, expectedError);
    // Any other text in the column falls through to the wrong host, so a new identity needs its
    // own case here.
    const testkit::ServerIdentity& server = identity == "server"      ? m_pki->server()
                                            : identity == "unknownCa" ? m_pki->unknownCa()
                                                                      : m_pki->wrongHost();
    HttpStub tls(&server);
    QVERIFY(tls.isListening());
    tls.setRoute("/p", route(200, "secret"));

    const HttpResult got = httpGet(tls.url("/p"), verifyPeer);
    QCOMPARE(got.error, expectedError);
    const bool posted = postCupom("c", tls.url("/p"), "id", "cnpj", kCfe);
    QCOMPARE(posted, expectedError == 0);
    if (expectedError == 0) {
        QCOMPARE(got.body, QByteArray("secret"));
        QCOMPARE(tls.requestCount(), 2);
    } else {
        QVERIFY(got.body.isEmpty());
        // The handshake fails before a request is sent, so neither the address path nor the
        // receipt reaches the peer. The two connections are the attempts of the GET and of the
        // post.
        QCOMPARE(tls.requestCount(), 0);
        QCOMPARE(tls.connectionCount(), 2);
    }
}

// The callers post to CloudConfig's effective receipt and event addresses, as
// loaded from settingsMQTT.ini and turned towards the gateway when it is in use.
void TestNetworking::postsReachTheEffectiveAddresses_data()
{
    QTest::addColumn<bool>("gateway");
    QTest::newRow("configured addresses over TLS") << false;
    QTest::newRow("gateway on 127.0.0.1, plain HTTP on 8080") << true;
}

void TestNetworking::postsReachTheEffectiveAddresses()
{
    QFETCH(bool, gateway);
    std::unique_ptr<HttpStub> server;
    QByteArray settings;
    if (gateway) {
        // The port is fixed because the gateway addresses checked below use 8080. If another
        // program holds it, the row is skipped, not failed.
        server = std::make_unique<HttpStub>(nullptr, 8080);
        if (!server->isListening())
            QSKIP("127.0.0.1:8080 is taken");
        // The configured addresses point to port 1 of localhost and use https. The posts can reach
        // the stub only if scheme, host and port are all replaced; the paths /pcupom and /weblog
        // stay.
        settings =
            R"({"EndpointRed": "https://localhost:1/pcupom", "EndPointLog": "https://localhost:1/weblog",
                      "GatewayIP": "127.0.0.1", "UseGateway": 1})";
    } else {
        server = std::make_unique<HttpStub>(&m_pki->server());
        QVERIFY(server->isListening());
        // The stub's port is known only now, so its addresses are put into the settings as text.
        settings = QStringLiteral(R"({"EndpointRed": "%1", "EndPointLog": "%2", "UseGateway": 0})")
                       .arg(server->url("/pcupom"), server->url("/weblog"))
                       .toUtf8();
    }
    server->setRoute("/pcupom", route(200));
    server->setRoute("/weblog", route(200));
    // The order matters: the file is written, then loaded, then turned towards the gateway. The
    // copy is taken last, since it has to hold the addresses after that change.
    QVERIFY(writeFileAtomic(mqttSettingsFilePath, settings));
    QVERIFY(loadMqttSettings());
    configureGateway();
    const CloudConfigRecord cloud = copyCloudConfig();
    QCOMPARE(cloud.gatewayActive, gateway);
    if (gateway) {
        QCOMPARE(cloud.cupomUrl, QString("http://127.0.0.1:8080/pcupom"));
        QCOMPARE(cloud.logUrl, QString("http://127.0.0.1:8080/weblog"));
    }

    QVERIFY(postCupom("PENGZT4=", cloud.cupomUrl, "900001234", "12345678000190", kCfe));
    QVERIFY(postFields({"VAL", "SRE", "TME"}, {"v", "900001234", "2024-03-01 09:05:07"}, cloud.logUrl));

    const QVector<HttpRequestRecord> requests = server->requests();
    QCOMPARE(requests.size(), 2);
    // The posts run one after the other, so the receipt is the first request and the event the
    // second.
    QCOMPARE(requests.at(0).target, QByteArray("/pcupom"));
    QCOMPARE(requests.at(0).body,
             QByteArray(R"({"CFe":")" + kCfe.toUtf8() +
                        R"(","CNPJ":"12345678000190","ID":"900001234","content":"PENGZT4="})"));
    QCOMPARE(requests.at(1).target, QByteArray("/weblog"));
    QCOMPARE(requests.at(1).body, QByteArray(R"({"SRE":"900001234","TME":"2024-03-01 09:05:07","VAL":"v"})"));
}

// Runs with a core application only, so no display is needed. The include after it is required
// because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestNetworking)
#include "tst_networking.moc"
