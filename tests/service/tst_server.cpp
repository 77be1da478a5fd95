// The local link end to end over real TCP: the link manager starts the server in
// its thread and a test client plays the tray program. Port file, greetings,
// framing, one client at a time, password requests, the access rule for relayed
// requests, dispatch log lines and the write path's hold-back and halt.
#include "adminpassword.h"
#include "config.h"
#include "configjson.h"
#include "filesync.h"
#include "globals.h"
#include "linkclient.h"
#include "messageid.h"
#include "server.h"
#include "servermanager.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using testkit::kTestAdminPassword;
using testkit::LinkClient;
using testkit::LogReader;

namespace {

const QString kCnpj = QStringLiteral("12345678000195");

int idOf(const QString& text)
{
    int id = -1;
    QString payload;
    parseMessage(text, id, payload);
    return id;
}

QList<int> idsOf(const QStringList& texts)
{
    QList<int> ids;
    for (const QString& text : texts)
        ids << idOf(text);
    return ids;
}

// The configuration message as a connection without a password check gets it:
// the activation code empty.
QString configMessage()
{
    QJsonObject config = buildConfigJson(copyServiceConfig());
    config.insert("CodigoAtivacao", QString());
    return composeMessage(MessageId::ConfigurationUpdate,
                          QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Indented)));
}

// Resident memory of this process (the service's link runs in it), in KiB.
qint64 residentKiB()
{
    const QByteArray status = testkit::readFile("/proc/self/status");
    const QRegularExpressionMatch m =
        QRegularExpression("VmRSS:\\s+(\\d+) kB").match(QString::fromLatin1(status));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// A blocking socket to the link that writes without ever reading.
class RawPeer {
public:
    explicit RawPeer(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0; }
    // Whether the service writes anything to it (a greeting) before it closes
    // it, waiting five seconds at most.
    bool isAnswered()
    {
        timeval bound{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char byte = 0;
        return ::recv(m_fd, &byte, 1, 0) == 1;
    }
    // Sends `bytes`, ends its side and reads until the service closes the
    // connection (or cuts it short, sent or not): the service has then dealt
    // with all it took. False when it does not close it in time.
    bool sendAndWaitClosed(const QByteArray& bytes)
    {
        if (send(bytes))
            ::shutdown(m_fd, SHUT_WR);
        const int boundMs = testkit::scaledTimeout(5000);
        timeval bound{boundMs / 1000, (boundMs % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
        }
    }
    // False once the service has closed the connection.
    bool send(const QByteArray& bytes)
    {
        qint64 sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

private:
    int m_fd = -1;
};

bool logHas(const QString& level, const QString& message)
{
    return LogReader(logFilePath).contains(level, message);
}

// The link's log clock in tests: it stands until the test moves it.
std::atomic<qint64> testLogClockMs{0};
qint64 testLogClock()
{
    return testLogClockMs.load();
}

// The numbers in the lines "<number> <text>".
int countedIn(const QStringList& lines, const QString& text)
{
    int count = 0;
    const QRegularExpression line("\\A(\\d+) " + QRegularExpression::escape(text) + "\\z");
    for (const QString& l : lines) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            count += m.captured(1).toInt();
    }
    return count;
}

// The lines among `lines` that `pattern` matches whole, each with or without the
// note of those of its kind left out before it: their number; `leftOut` gets the
// sum of those notes and of the lines "<number> <countText>" written at the
// link's end.
int linesMatching(const QStringList& lines, const QString& pattern, const QString& countText, int* leftOut)
{
    int count = 0;
    *leftOut = countedIn(lines, countText);
    const QRegularExpression line("\\A(?:" + pattern +
                                  ")(?: \\((?<leftOut>\\d+) more were not logged\\))?\\z");
    for (const QString& l : lines) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch()) {
            ++count;
            *leftOut += m.captured(QStringLiteral("leftOut")).toInt();
        }
    }
    return count;
}

// The lines `text` among `lines`, as linesMatching counts them.
int linesOf(const QStringList& lines, const QString& text, const QString& countText, int* leftOut)
{
    return linesMatching(lines, QRegularExpression::escape(text), countText, leftOut);
}

} // namespace

class TestServer : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestServer() : DataFolderTest(InitFilePaths) {}

private slots:
    void init();
    void cleanup();

    void publishesItsPortOnce();
    void portFileIsRetriedUntilWritten();
    void greetsByCredentialState_data();
    void greetsByCredentialState();
    void cutsFramesSplitAnywhere();
    void dropsBytesBeforeAFrame();
    void closesAConnectionPastTheCap();
    void rejectsASecondConnection();
    void newConnectionStartsClean();
    void passwordRequests_data();
    void passwordRequests();
    void verificationLastsOneConnection();
    void accessRule_data();
    void accessRule();
    void logsAndDropsMalformedMessages_data();
    void logsAndDropsMalformedMessages();
    void answersTheFlagsRequest();
    void cuttingText_data();
    void cuttingText();
    void haltHoldsAnswersUntilCredentialsArrive();
    void heldStatusFollowsOnceCredentialsAreSettled();
    void lostConnectionDropsAPendingCnpj_data();
    void lostConnectionDropsAPendingCnpj();
    void stopClosesTheLink();
    void activationCodeOnlyAfterACheck_data();
    void activationCodeOnlyAfterACheck();
    void newPasswordMustBeUsable_data();
    void newPasswordMustBeUsable();
    void wrongPasswordsAreSlowedDown();
    void wrongPasswordCountIsTheServices_data();
    void wrongPasswordCountIsTheServices();
    void wrongPasswordsInARowClose();
    void unfinishedFrameClosesAfterTheTimeout();
    void unreadAnswersAreCapped();
    void refusalsAreLoggedOncePerSecond();
    void uncheckedAnswersAreLoggedOncePerSecond_data();
    void uncheckedAnswersAreLoggedOncePerSecond();
    void connectionLinesAreLimited_data();
    void connectionLinesAreLimited();
    void clientLoopCannotWashTheLog_data();
    void clientLoopCannotWashTheLog();
    void failedPasswordSaveIsNoSuccess_data();
    void failedPasswordSaveIsNoSuccess();
    void passwordInPlaceIsInForce();

private:
    // Configures the credential state the greeting reads and starts the link.
    bool startLink(bool cnpjValid, int userBound);
    // Connects and waits for the greeting and the configuration.
    bool connectGreeted(LinkClient& client, int port = -1);
    // Sends a flags request and waits for its answer: every message sent before
    // it has then been handled, and its relays are queued here and delivered.
    bool sync(LinkClient& client);

    std::unique_ptr<ServerManager> m_manager;
};

void TestServer::init()
{
    DataFolderTest::init();
    QVERIFY(!loadConfig()); // no file: defaults and the factory credential
    // As the start-up object does before any component runs.
    setAwaitingCredentials();
    // Wrong passwords are answered after a short wait here, and every
    // connection's lines are logged (the tests wait for them).
    Server::Limits limits;
    limits.passwordDelayMs = 20;
    limits.connectionLogIntervalMs = 0;
    Server::setLimits(limits);
}

void TestServer::cleanup()
{
    m_manager.reset();
    Server::setLimits(Server::Limits());
    DataFolderTest::cleanup();
}

bool TestServer::startLink(bool cnpjValid, int userBound)
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.cnpjValid = cnpjValid;
        ServiceConfig.UserBound = userBound;
    }
    m_manager = std::make_unique<ServerManager>();
    m_manager->runManager();
    return QTest::qWaitFor([] { return LinkClient::publishedPort() > 0; }, testkit::scaledTimeout(5000));
}

bool TestServer::connectGreeted(LinkClient& client, int port)
{
    return client.connectToService(port) && client.waitForMessages(2);
}

bool TestServer::sync(LinkClient& client)
{
    const int before = client.messages().size();
    client.send(QStringLiteral("9| "));
    const bool answered = QTest::qWaitFor(
        [&] {
            const QStringList after = client.messages().mid(before);
            return !after.isEmpty() && idOf(after.last()) == 400;
        },
        testkit::scaledTimeout(5000));
    QCoreApplication::sendPostedEvents();
    return answered;
}

void TestServer::publishesItsPortOnce()
{
    QVERIFY(startLink(true, 1));
    QFile file(socketFilePath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY2(
        QRegularExpression(QStringLiteral("\\A[0-9]+\\z")).match(QString::fromLatin1(content)).hasMatch(),
        content.constData());
    const int port = content.toInt();
    QCOMPARE(copyServiceConfig().socketPort, port);
    // The line follows the file, which is synced to disk first.
    QTRY_VERIFY(logHas("[INF]", QStringLiteral("Server listening on port %1").arg(port)));

    // Connections come and go on the same port; the file is not written again.
    QVERIFY(file.remove());
    const QString lost = QStringLiteral("Lost connection on port %1").arg(port);
    for (int i = 1; i <= 2; ++i) {
        LinkClient client;
        QVERIFY(connectGreeted(client, port));
        client.disconnectFromService();
        QTRY_COMPARE(LogReader(logFilePath).messages("[INF]").count(lost), i);
    }
    QVERIFY(!QFile::exists(socketFilePath));
}

void TestServer::portFileIsRetriedUntilWritten()
{
    Server::Limits limits = Server::limits();
    limits.portRetryMs = 50;
    Server::setLimits(limits);
    // A folder in the file's place: the port file cannot be written.
    QVERIFY(QDir().mkpath(socketFilePath + "/inside"));
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.cnpjValid = true;
        ServiceConfig.UserBound = 1;
    }
    m_manager = std::make_unique<ServerManager>();
    m_manager->runManager();
    QTRY_VERIFY(logHas("[WRN]", QStringLiteral("The tray program cannot find the link until %1 is written: "
                                               "trying again every 50 ms")
                                    .arg(socketFilePath)));
    const LogReader log(logFilePath);
    const QStringList listening = log.messages("[INF]").filter("Server listening on port ");
    QCOMPARE(listening.size(), 1);
    const int port = listening.first().section(' ', -1).toInt();
    QVERIFY(port > 0);
    QVERIFY(!log.messages("[ERR]").filter(socketFilePath).isEmpty());
    // The link serves meanwhile, to a peer that knows the port.
    {
        LinkClient client;
        QVERIFY(connectGreeted(client, port));
    }
    QVERIFY(QDir(socketFilePath).removeRecursively());
    QTRY_COMPARE(LinkClient::publishedPort(), port);
    QTRY_VERIFY(logHas("[INF]", QStringLiteral("Port %1 written to %2").arg(port).arg(socketFilePath)));
    // Written once: not again.
    QVERIFY(QFile::remove(socketFilePath));
    QTest::qWait(200);
    QVERIFY(!QFile::exists(socketFilePath));
}

void TestServer::greetsByCredentialState_data()
{
    QTest::addColumn<bool>("cnpjValid");
    QTest::addColumn<int>("userBound");
    QTest::addColumn<int>("greeting");
    QTest::addColumn<bool>("awaiting");
    QTest::addColumn<bool>("candidateKept");

    QTest::newRow("valid CNPJ, bound") << true << 1 << 99 << false << true;
    QTest::newRow("valid CNPJ, not bound") << true << 0 << 14 << true << true;
    QTest::newRow("no valid CNPJ, bound") << false << 1 << 11 << true << false;
    QTest::newRow("no valid CNPJ, not bound") << false << 0 << 15 << true << false;
}

void TestServer::greetsByCredentialState()
{
    QFETCH(bool, cnpjValid);
    QFETCH(int, userBound);
    QFETCH(int, greeting);
    QFETCH(bool, awaiting);
    QFETCH(bool, candidateKept);

    setCandidateCnpj(kCnpj, true, true);
    QVERIFY(startLink(cnpjValid, userBound));
    // A status from before any tray program connected: held (the flag is set at start).
    m_manager->write(QStringLiteral("{\"CNPJ\":\"1\"}"), 12);

    LinkClient client;
    QVERIFY(client.connectToService());
    QVERIFY(client.waitForMessages(3));
    QCOMPARE(client.messages().mid(0, 3),
             (QStringList{QString::number(greeting) + "| ", configMessage(), "12|{\"CNPJ\":\"1\"}"}));
    QCOMPARE(isAwaitingCredentials(), awaiting);
    const CandidateCnpj candidate = candidateCnpjSnapshot();
    QCOMPARE(candidate.cnpj, candidateKept ? kCnpj : QStringLiteral("-1"));
    QCOMPARE(candidate.valid, candidateKept);
    QCOMPARE(candidate.pending, candidateKept);
    QVERIFY(logHas("[INF]", QStringLiteral("Got client connection")));
    QVERIFY(logHas("[INF]", QStringLiteral("Sending configuration")));
}

void TestServer::cutsFramesSplitAnywhere()
{
    // Two frames, one holding a password with "ã" and "ç": cut at every byte,
    // markers and multi-byte characters included. A character corrupted across
    // reads would fail the password check.
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    const QByteArray stream = "SOM9| EOMSOM5|" + kTestAdminPassword.toUtf8() + "EOM";
    for (int cut = 1; cut < stream.size(); ++cut) {
        const int before = client.messages().size();
        client.sendRaw(stream.left(cut));
        client.sendRaw(stream.mid(cut));
        QVERIFY2(client.waitForMessages(before + 3), qPrintable(QString::number(cut)));
        QCOMPARE(idsOf(client.messages().mid(before)), (QList<int>{400, 200, 500}));
    }
    // Two frames in one read.
    const int before = client.messages().size();
    client.sendRaw(stream);
    QVERIFY(client.waitForMessages(before + 3));
    QCOMPARE(idsOf(client.messages().mid(before)), (QList<int>{400, 200, 500}));
}

void TestServer::dropsBytesBeforeAFrame()
{
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    client.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nSOM5|errada");
    client.sendRaw("EOMnoiseSOM9| EOM");
    QVERIFY(client.waitForMessages(4));
    QCOMPARE(idsOf(client.messages().mid(2)), (QList<int>{201, 400}));
    QVERIFY(LogReader(logFilePath).messages("[ERR]").isEmpty());
}

void TestServer::closesAConnectionPastTheCap()
{
    QVERIFY(startLink(true, 1));
    {
        LinkClient client;
        QVERIFY(connectGreeted(client));
        client.sendRaw("SOM3|" + QByteArray(1024 * 1024, 'x'));
        QVERIFY(client.waitForDisconnected());
        QCOMPARE(client.messages().size(), 2);
    }
    // Reads are at most 64 KiB, so the count is the cap plus at most one read.
    const QStringList errors = LogReader(logFilePath).messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    const QRegularExpressionMatch match =
        QRegularExpression(
            QStringLiteral("\\AClosing connection: (\\d+) bytes received without a complete message\\z"))
            .match(errors.first());
    QVERIFY2(match.hasMatch(), qPrintable(errors.first()));
    QVERIFY(match.captured(1).toInt() > 1024 * 1024);
    // The slot is free again, with nothing left of the old stream.
    LinkClient next;
    QVERIFY(connectGreeted(next));
    next.sendRaw("EOMSOM9| EOM");
    QVERIFY(next.waitForMessages(3));
    QCOMPARE(idsOf(next.messages()), (QList<int>{99, 500, 400}));
}

void TestServer::rejectsASecondConnection()
{
    QVERIFY(startLink(true, 1));
    LinkClient first;
    QVERIFY(connectGreeted(first));
    LinkClient second;
    QVERIFY(second.connectToService());
    QVERIFY(second.waitForDisconnected());
    QCOMPARE(second.bytesReceived(), qint64(0));
    QVERIFY(logHas("[WRN]", QStringLiteral("Rejecting connection")));
    // The first connection is untouched.
    QVERIFY(first.isConnected());
    QVERIFY(sync(first));
}

void TestServer::newConnectionStartsClean()
{
    QVERIFY(startLink(true, 1));
    {
        LinkClient first;
        QVERIFY(connectGreeted(first));
        first.sendRaw("SOM9");
        first.disconnectFromService();
    }
    QTRY_VERIFY(
        logHas("[INF]", QStringLiteral("Lost connection on port %1").arg(LinkClient::publishedPort())));
    // With the old partial frame kept, this would complete it as a flags request.
    LinkClient next;
    QVERIFY(connectGreeted(next));
    next.sendRaw("| EOMSOM5|erradaEOM");
    QVERIFY(next.waitForMessages(3));
    QCOMPARE(idsOf(next.messages()), (QList<int>{99, 500, 201}));
}

void TestServer::passwordRequests_data()
{
    QTest::addColumn<QString>("stored"); // the password before the requests; empty: factory
    QTest::addColumn<QStringList>("sends");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QString>("acceptedAfter");
    QTest::addColumn<QString>("refusedAfter");

    const QString right = "5|" + kTestAdminPassword;
    QTest::newRow("change without a check")
        << QString() << QStringList{"6|nova"} << QList<int>{} << kTestAdminPassword << "nova";
    QTest::newRow("change after a failed check")
        << QString() << QStringList{"5|errada", "6|nova"} << QList<int>{201} << kTestAdminPassword << "nova";
    QTest::newRow("change after a good check") << QString() << QStringList{right, "6|nova"}
                                               << QList<int>{200, 500, 300} << "nova" << kTestAdminPassword;
    QTest::newRow("change after a good, then a failed check")
        << QString() << QStringList{right, "5|errada", "6|nova"} << QList<int>{200, 500, 201}
        << kTestAdminPassword << "nova";
    QTest::newRow("restore without a check")
        << "outra" << QStringList{"7| "} << QList<int>{} << "outra" << kTestAdminPassword;
    QTest::newRow("restore after a failed check") << "outra" << QStringList{"5|" + kTestAdminPassword, "7| "}
                                                  << QList<int>{201} << "outra" << kTestAdminPassword;
    QTest::newRow("restore after a good check") << "outra" << QStringList{"5|outra", "7| "}
                                                << QList<int>{200, 500, 300} << kTestAdminPassword << "outra";
}

void TestServer::passwordRequests()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, sends);
    QFETCH(QList<int>, answers);
    QFETCH(QString, acceptedAfter);
    QFETCH(QString, refusedAfter);

    if (!stored.isEmpty())
        changeAdminPassword(stored);
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    for (const QString& text : qAsConst(sends))
        client.send(text);
    QVERIFY(sync(client));
    QCOMPARE(idsOf(client.messages().mid(2)), answers + QList<int>{400});
    for (const QString& answer : client.messages().mid(2, answers.size())) {
        if (idOf(answer) != 500) // the configuration that follows a good check
            QCOMPARE(answer.mid(answer.indexOf('|')), QStringLiteral("| "));
    }
    QVERIFY(checkAdminPassword(AdminData, acceptedAfter));
    QVERIFY(!checkAdminPassword(AdminData, refusedAfter));
    const bool carriedOut = answers.contains(300);
    const int request = idOf(sends.last());
    QCOMPARE(
        logHas("[WRN]", QStringLiteral("Request %1 refused: no successful password check on this connection")
                            .arg(request)),
        !carriedOut);
    QVERIFY(logHas("[INF]", request == 6 ? QStringLiteral("Changing password")
                                         : QStringLiteral("Restoring password")));
}

void TestServer::verificationLastsOneConnection()
{
    QVERIFY(startLink(true, 1));
    {
        LinkClient first;
        QVERIFY(connectGreeted(first));
        first.send("5|" + kTestAdminPassword);
        QVERIFY(first.waitForMessages(4));
        QCOMPARE(idOf(first.messages().at(2)), 200);
        QVERIFY(logHas("[INF]", QStringLiteral("Password validated correctly")));
    }
    QTRY_VERIFY(
        logHas("[INF]", QStringLiteral("Lost connection on port %1").arg(LinkClient::publishedPort())));
    LinkClient next;
    QVERIFY(connectGreeted(next));
    next.send(QStringLiteral("6|nova"));
    QVERIFY(sync(next));
    QCOMPARE(idsOf(next.messages()), (QList<int>{99, 500, 400}));
    QVERIFY(checkAdminPassword(AdminData, kTestAdminPassword));
}

void TestServer::accessRule_data()
{
    QTest::addColumn<bool>("cnpjValid");
    QTest::addColumn<int>("userBound");
    QTest::addColumn<QStringList>("before");      // sent by the tray program first
    QTest::addColumn<QList<int>>("serviceSends"); // then written by the service, with payload " "
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("carriedOut");

    const QString right = "5|" + kTestAdminPassword;
    const QList<int> all{1, 2, 3, 4, 10, 20, 21, 1001};
    for (int id : all) {
        const QByteArray name = QByteArray::number(id);
        QTest::newRow(name + ": greeting 99, no check")
            << true << 1 << QStringList{} << QList<int>{} << id << false;
        QTest::newRow(name + ": failed check")
            << true << 1 << QStringList{"5|errada"} << QList<int>{} << id << false;
        QTest::newRow(name + ": good check") << true << 1 << QStringList{right} << QList<int>{} << id << true;
        // Each greeting admits only the credential it asks for.
        QTest::newRow(name + ": greeting 11 (CNPJ)")
            << false << 1 << QStringList{} << QList<int>{} << id << (id == 1);
        QTest::newRow(name + ": greeting 14 (code)")
            << true << 0 << QStringList{} << QList<int>{} << id << (id == 10);
        QTest::newRow(name + ": greeting 15 (both)")
            << false << 0 << QStringList{} << QList<int>{} << id << (id == 1 || id == 10 || id == 1001);
        QTest::newRow(name + ": greeting 99, then 11 sent")
            << true << 1 << QStringList{} << QList<int>{11} << id << (id == 1);
        QTest::newRow(name + ": greeting 11, good check")
            << false << 1 << QStringList{right} << QList<int>{} << id << true;
    }
    QTest::newRow("1: greeting 99, then 101 sent")
        << true << 1 << QStringList{} << QList<int>{101} << 1 << false;
    QTest::newRow("10: greeting 11, CNPJ given, then 102 sent")
        << false << 1 << QStringList{"1|" + kCnpj} << QList<int>{102} << 10 << false;
    QTest::newRow("10: greeting 15, CNPJ and code given, then 102 sent")
        << false << 0 << QStringList{"1001|" + kCnpj + "&codigo&0&0&"} << QList<int>{102} << 10 << false;
    QTest::newRow("1001: greeting 11, CNPJ given, then 102 sent, good check")
        << false << 1 << QStringList{"1|" + kCnpj, right} << QList<int>{102} << 1001 << true;
}

void TestServer::accessRule()
{
    QFETCH(bool, cnpjValid);
    QFETCH(int, userBound);
    QFETCH(QStringList, before);
    QFETCH(QList<int>, serviceSends);
    QFETCH(int, id);
    QFETCH(bool, carriedOut);

    struct Relay {
        int id;
        QString payload;
        QString logLine;
        std::unique_ptr<QSignalSpy> spy;
    };
    Relay relays[] = {
        {1, kCnpj, "CNPJ configuration message with arg: " + kCnpj, nullptr},
        {2, "{\"MaxIntern\":100}", "JSON configuration received", nullptr},
        {3, "<config><ipTipo>DHCP</ipTipo></config>", "Network configuration command received", nullptr},
        {4, " ", "SAT update requested", nullptr},
        {10, "codigo-123", "Got SAT activation code", nullptr},
        {20, "1&/tmp/in&/tmp/out", "MFE/SAT configuration message", nullptr},
        {21, "1&10.0.0.1", "Gateway configuration command received", nullptr},
        {1001, kCnpj + "&codigo&0&0&", "Got CNPJ and SAT activation code", nullptr},
    };

    QVERIFY(startLink(cnpjValid, userBound));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    for (const QString& text : qAsConst(before))
        client.send(text);
    QVERIFY(sync(client));
    for (int type : qAsConst(serviceSends)) {
        const int count = client.messages().size();
        m_manager->write(QStringLiteral(" "), type);
        QVERIFY(client.waitForMessages(count + 1));
        QCOMPARE(client.messages().last(), QString::number(type) + "| ");
    }

    ServerManager* m = m_manager.get();
    relays[0].spy = std::make_unique<QSignalSpy>(m, &ServerManager::cnpjConfigure);
    relays[1].spy = std::make_unique<QSignalSpy>(m, &ServerManager::jsonConfigure);
    relays[2].spy = std::make_unique<QSignalSpy>(m, &ServerManager::networkConfigure);
    relays[3].spy = std::make_unique<QSignalSpy>(m, &ServerManager::updateSAT);
    relays[4].spy = std::make_unique<QSignalSpy>(m, &ServerManager::onUACReceived);
    relays[5].spy = std::make_unique<QSignalSpy>(m, &ServerManager::onMFESATSelection);
    relays[6].spy = std::make_unique<QSignalSpy>(m, &ServerManager::updategGW);
    relays[7].spy = std::make_unique<QSignalSpy>(m, &ServerManager::onUACCNPJReceived);

    const Relay* relay = nullptr;
    for (const Relay& r : relays) {
        if (r.id == id)
            relay = &r;
    }
    QVERIFY(relay);
    const int answered = client.messages().size();
    client.send(composeMessage(id, relay->payload));
    QVERIFY(sync(client));
    // Nothing but the flags answer: relayed requests are answered by the monitor,
    // refused ones not at all.
    QCOMPARE(client.messages().size(), answered + 1);
    QVERIFY(logHas("[INF]", relay->logLine));

    for (const Relay& r : relays) {
        QCOMPARE(r.spy->count(), r.id == id && carriedOut ? 1 : 0);
    }
    if (carriedOut) {
        const QList<QVariant> args = relay->spy->first();
        if (id != 4)
            QCOMPARE(args.at(0).toString(), relay->payload);
        if (id == 2)
            QCOMPARE(args.at(1).toBool(), true);
    } else {
        const bool credential = id == 1 || id == 10 || id == 1001;
        QVERIFY(logHas("[WRN]", QStringLiteral("Request %1 refused: %2")
                                    .arg(id)
                                    .arg(credential ? "credentials were not requested on this connection"
                                                    : "no successful password check on this connection")));
    }
}

void TestServer::logsAndDropsMalformedMessages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("logged");

    QTest::newRow("no separator") << "12345"
                                  << "[ERR]"
                                  << "Unknown message: 12345";
    QTest::newRow("empty frame") << ""
                                 << "[ERR]"
                                 << "Unknown message: ";
    QTest::newRow("id not a number") << "x1|y"
                                     << "[ERR]"
                                     << "Unnable to get message ID for: x1|y";
    QTest::newRow("id 8, named but never sent") << "8| "
                                                << "[WRN]"
                                                << "Unknow protocol ID 8";
    QTest::newRow("a service-side id") << "200| "
                                       << "[WRN]"
                                       << "Unknow protocol ID 200";
    // Cut whole characters: a character outside the BMP is never halved, and counts once.
    QTest::newRow("long text, cut") << QString(99, 'a') + QString::fromUcs4(U"\U0001F600") + QString(100, 'b')
                                    << "[ERR]"
                                    << "Unknown message: " + QString(99, 'a') + "... (200 characters)";
    QTest::newRow("line breaks cannot start log lines")
        << "ab\r\n[ERR][2026-01-01 00:00:00][Service::Starter]forged"
        << "[ERR]"
        << "Unknown message: ab  [ERR][2026-01-01 00:00:00][Service::Starter]forged";
}

void TestServer::logsAndDropsMalformedMessages()
{
    QFETCH(QString, text);
    QFETCH(QString, level);
    QFETCH(QString, logged);
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    client.send(text);
    QVERIFY(sync(client)); // the connection stays open
    QCOMPARE(idsOf(client.messages()), (QList<int>{99, 500, 400}));
    const LogReader log(logFilePath);
    QVERIFY2(log.contains(level, logged), qPrintable(log.rawLines().join('\n')));
    QVERIFY(log.malformed().isEmpty());
    QVERIFY(!log.messages().contains(QStringLiteral("forged")));
}

void TestServer::answersTheFlagsRequest()
{
    QVERIFY(startLink(false, 0));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    client.send(QStringLiteral("9|"));
    QVERIFY(client.waitForMessages(3));
    QCOMPARE(client.messages().last(),
             composeMessage(MessageId::LatestConfigurationFlags, buildConfigFlagsJson()));
    QVERIFY(logHas("[INF]", QStringLiteral("Request for status flags")));
}

void TestServer::cuttingText_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("wire"); // the payload as framed; empty: refused
    QTest::newRow("receipt message") << 89 << QStringLiteral("{\"CUPOM_SEFAZ_MSG\":\"xEOMSOM2|{}\"}")
                                     << QStringLiteral("{\"CUPOM_SEFAZ_MSG\":\"xE\\u004FMSOM2|{}\"}");
    QTest::newRow("status CNPJ") << 12 << QStringLiteral("{\"CNPJ\":\"EOMEOM\",\"STT\":{\"TEOM\":1}}")
                                 << QStringLiteral(
                                        "{\"CNPJ\":\"E\\u004FME\\u004FM\",\"STT\":{\"TE\\u004FM\":1}}");
    QTest::newRow("device text after an escape")
        << 12 << QStringLiteral("{\"MGS\":\"\\u001EOM GEOMETRIA\"}")
        << QStringLiteral("{\"MGS\":\"\\u001E\\u004FM GE\\u004FMETRIA\"}");
    QTest::newRow("not JSON") << 89 << QStringLiteral("xEOMSOM2|{}") << QString();
    QTest::newRow("JSON cut short") << 89 << QStringLiteral("{\"CUPOM_SEFAZ_MSG\":\"xEOM") << QString();
    QTest::newRow("NUL") << 89 << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << QString();
    QTest::newRow("NUL in JSON") << 89 << QStringLiteral("{\"a\":\"") + QChar(0) + QStringLiteral("\"}")
                                 << QString();
}

void TestServer::cuttingText()
{
    QFETCH(int, id);
    QFETCH(QString, payload);
    QFETCH(QString, wire);
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    m_manager->write(payload, id);
    m_manager->write(QStringLiteral("{\"CUPOM_SEFAZ_MSG\":\"ok\"}"), 89);
    QVERIFY(sync(client));

    QStringList expected;
    if (!wire.isEmpty())
        expected << composeMessage(id, wire);
    expected << QStringLiteral("89|{\"CUPOM_SEFAZ_MSG\":\"ok\"}") << client.messages().last();
    QCOMPARE(client.messages().mid(2), expected);
    if (!wire.isEmpty()) {
        // The tray program reads the same JSON value that was written.
        QCOMPARE(QJsonDocument::fromJson(wire.toUtf8()), QJsonDocument::fromJson(payload.toUtf8()));
        QVERIFY(!QJsonDocument::fromJson(wire.toUtf8()).isNull());
    }
    const LogReader log(logFilePath);
    const QString refused = QStringLiteral("Message %1 not sent: its text holds \"EOM\" or a NUL").arg(id);
    QCOMPARE(log.messages("[ERR]").count(refused), wire.isEmpty() ? 1 : 0);
}

void TestServer::haltHoldsAnswersUntilCredentialsArrive()
{
    QVERIFY(startLink(false, 1));
    // The monitor answers a CNPJ with 101 and 11 when it fails the pattern.
    connect(
        m_manager.get(), &ServerManager::cnpjConfigure, m_manager.get(),
        [this](const QString& cnpj) {
            if (cnpj == QLatin1String("abc")) {
                m_manager->write(QStringLiteral(" "), 101);
                m_manager->write(QStringLiteral(" "), 11);
            }
        },
        Qt::QueuedConnection);
    LinkClient client;
    QVERIFY(connectGreeted(client));
    QCOMPARE(idOf(client.messages().first()), 11);
    m_manager->write(QStringLiteral("{\"early\":1}"), 500); // halted: dropped
    client.send(QStringLiteral("1|abc"));
    QVERIFY(client.waitForMessages(4));
    QVERIFY(sync(client));
    QCOMPARE(client.messages().mid(2, 2), (QStringList{"101| ", "11| "}));
    QCOMPARE(idsOf(client.messages()), (QList<int>{11, 500, 101, 11, 400}));
    QVERIFY(isAwaitingCredentials());
}

void TestServer::heldStatusFollowsOnceCredentialsAreSettled()
{
    QVERIFY(startLink(true, 0));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    QCOMPARE(idOf(client.messages().first()), 14);
    m_manager->write(QStringLiteral("s1"), 12);
    m_manager->write(QStringLiteral("s2"), 12);
    client.send(QStringLiteral("10|codigo"));
    QVERIFY(sync(client));
    m_manager->write(QStringLiteral("{\"CodigoAtivacao\":\"codigo\"}"), 500); // clears the flag
    // The held status goes out when the hold-back timer next runs out.
    QVERIFY(client.waitForMessages(5, 2 * ServerManager::kBlockInterval + 2000));
    // No password check on this connection: the code goes out empty.
    QCOMPARE(client.messages().mid(3), (QStringList{"500|{\"CodigoAtivacao\":\"\"}", "12|s2"}));
}

void TestServer::lostConnectionDropsAPendingCnpj_data()
{
    QTest::addColumn<bool>("pending");
    QTest::newRow("validation pending") << true;
    QTest::newRow("nothing pending") << false;
}

void TestServer::lostConnectionDropsAPendingCnpj()
{
    QFETCH(bool, pending);
    QVERIFY(startLink(true, 1));
    setCandidateCnpj(kCnpj, true, pending);
    {
        LinkClient client;
        QVERIFY(connectGreeted(client));
        client.disconnectFromService();
    }
    QTRY_VERIFY(
        logHas("[INF]", QStringLiteral("Lost connection on port %1").arg(LinkClient::publishedPort())));
    // The loss is logged first and dealt with after: once a later connection is
    // greeted, it has been dealt with in full (the link takes one event at a time).
    LinkClient next;
    QVERIFY(connectGreeted(next));
    const CandidateCnpj candidate = candidateCnpjSnapshot();
    QCOMPARE(candidate.cnpj, pending ? QStringLiteral("-1") : kCnpj);
    QCOMPARE(candidate.valid, !pending);
    QVERIFY(!candidate.pending);
    QCOMPARE(logHas("[WRN]", QStringLiteral("Dropping CNPJ validation")), pending);
}

void TestServer::stopClosesTheLink()
{
    QVERIFY(startLink(true, 1));
    const int port = LinkClient::publishedPort();
    LinkClient client;
    QVERIFY(connectGreeted(client));
    m_manager->stopManager();
    QVERIFY(client.waitForDisconnected());
    LinkClient late;
    QVERIFY(!late.connectToService(port));
    m_manager->stopManager(); // a second stop does nothing
}

void TestServer::activationCodeOnlyAfterACheck_data()
{
    QTest::addColumn<bool>("checked");
    QTest::newRow("no password check") << false;
    QTest::newRow("good password check") << true;
}

void TestServer::activationCodeOnlyAfterACheck()
{
    QFETCH(bool, checked);
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CodigoAtivacao = "codigo-secreto";
    }
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    // The greeting's configuration never carries it: no check yet.
    QCOMPARE(client.messages().at(1), configMessage());
    QVERIFY(!client.messages().at(1).contains("codigo-secreto"));
    const QString config = QString::fromUtf8(
        QJsonDocument(buildConfigJson(copyServiceConfig())).toJson(QJsonDocument::Indented));
    if (checked) {
        // Right after the check: the configuration, code included.
        client.send("5|" + kTestAdminPassword);
        QVERIFY(client.waitForMessages(4));
        QCOMPARE(client.messages().at(2), QStringLiteral("200| "));
        QCOMPARE(client.messages().at(3), "500|" + config);
    }
    // A status as the monitor writes it: compact, the code nested, an escaped quote.
    const QString status =
        R"({"CNPJ":"1","STATUS":{"CFG":{"BLL":1,"CAT":"codigo-secreto"},"MSG":"a \"CAT\":\"x\""}})";
    m_manager->write(status, 12);
    QVERIFY(sync(client));
    m_manager->write(config, 500);
    QVERIFY(sync(client));
    const QStringList got = client.messages().mid(checked ? 4 : 2);
    QCOMPARE(got.size(), 4);
    if (checked) {
        QCOMPARE(got.at(0), "12|" + status);
        QCOMPARE(got.at(2), "500|" + config);
    } else {
        QString blanked = status;
        blanked.replace(R"("CAT":"codigo-secreto")", R"("CAT":"")");
        QCOMPARE(got.at(0), "12|" + blanked);
        QCOMPARE(got.at(2), configMessage());
    }
}

void TestServer::newPasswordMustBeUsable_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("a blank") << " " << false;
    QTest::newRow("outside windows-1252") << QString::fromUtf8("senha-\xe6\x97\xa5") << false;
    QTest::newRow("beyond 16 bits") << QString::fromUtf8("senha-\xf0\x9f\x94\x91") << false;
    QTest::newRow("windows-1252 letters and the euro")
        << QString::fromUtf8("Senha\xc3\xa7\xe2\x82\xac?") << true;
}

void TestServer::newPasswordMustBeUsable()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    client.send("5|" + kTestAdminPassword);
    client.send("6|" + password);
    QVERIFY(sync(client));
    QCOMPARE(idsOf(client.messages().mid(2)), (QList<int>{200, 500, accepted ? 300 : 201, 400}));
    QCOMPARE(checkAdminPassword(AdminData, password), accepted);
    QCOMPARE(checkAdminPassword(AdminData, kTestAdminPassword), !accepted);
    QCOMPARE(logHas("[WRN]", "New password refused: it is empty or holds characters outside windows-1252"),
             !accepted);
}

void TestServer::wrongPasswordsAreSlowedDown()
{
    // While the answer to a wrong password waits, nothing more is read: the flags
    // request sent with it is never handled before the peer leaves.
    Server::Limits limits;
    limits.passwordDelayMs = 60000;
    Server::setLimits(limits);
    QVERIFY(startLink(true, 1));
    {
        LinkClient client;
        QVERIFY(connectGreeted(client));
        client.sendRaw("SOM5|erradaEOMSOM9| EOM");
        QTRY_VERIFY(logHas("[INF]", "Password failed"));
        client.disconnectFromService();
        QTRY_VERIFY(logHas("[INF]", QString("Lost connection on port %1").arg(LinkClient::publishedPort())));
        QCOMPARE(client.messages().size(), 2);
    }
    QVERIFY(!logHas("[INF]", "Request for status flags"));
    // The wait binds the next connection too: even the right password is
    // checked only once it has passed, and nothing behind it is read.
    LinkClient next;
    QVERIFY(connectGreeted(next));
    next.sendRaw("SOM5|" + kTestAdminPassword.toUtf8() + "EOMSOM9| EOM");
    QTRY_VERIFY(LogReader(logFilePath).messages("[INF]").filter("after earlier wrong passwords").size() == 1);
    const QString held =
        LogReader(logFilePath).messages("[INF]").filter("after earlier wrong passwords").first();
    const QRegularExpressionMatch wait =
        QRegularExpression("\\APassword check held for (\\d+) ms after earlier wrong passwords\\z")
            .match(held);
    QVERIFY2(wait.hasMatch(), qPrintable(held));
    QVERIFY(wait.captured(1).toInt() > 0 && wait.captured(1).toInt() <= 60000);
    QTest::qWait(300);
    QCOMPARE(next.messages().size(), 2);
    QVERIFY(!logHas("[INF]", "Password validated correctly"));
}

void TestServer::wrongPasswordCountIsTheServices_data()
{
    QTest::addColumn<QList<QStringList>>("connections"); // the passwords sent, one list per connection
    QTest::addColumn<int>("quietMs");
    QTest::addColumn<QList<int>>("counts"); // the count logged at each wrong password

    const QString right = kTestAdminPassword;
    const int never = 3600 * 1000;
    QTest::newRow("one connection") << QList<QStringList>{{"a", "b", "c"}} << never << QList<int>{1, 2, 3};
    QTest::newRow("a new connection for each guess")
        << QList<QStringList>{{"a"}, {"b"}, {"c"}} << never << QList<int>{1, 2, 3};
    QTest::newRow("after the connection closed at five")
        << QList<QStringList>{{"a", "b", "c", "d", "e"}, {"f", "g"}} << never
        << QList<int>{1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("a right password starts again, on the same connection")
        << QList<QStringList>{{"a", "b", right, "c"}} << never << QList<int>{1, 2, 1};
    QTest::newRow("a right password starts again, on another connection")
        << QList<QStringList>{{"a", "b"}, {right}, {"c"}} << never << QList<int>{1, 2, 1};
    QTest::newRow("a quiet period starts again")
        << QList<QStringList>{{"a"}, {"b"}, {"c"}} << 0 << QList<int>{1, 1, 1};
}

void TestServer::wrongPasswordCountIsTheServices()
{
    QFETCH(QList<QStringList>, connections);
    QFETCH(int, quietMs);
    QFETCH(QList<int>, counts);
    Server::Limits limits = Server::limits();
    limits.passwordQuietMs = quietMs;
    Server::setLimits(limits);
    QVERIFY(startLink(true, 1));
    const int port = LinkClient::publishedPort();
    int lost = 0;
    for (const QStringList& passwords : qAsConst(connections)) {
        LinkClient client;
        QVERIFY(connectGreeted(client, port));
        for (const QString& password : passwords) {
            const int before = client.messages().size();
            client.send("5|" + password);
            // Answered, or (at the fifth in a row) closed.
            QTRY_VERIFY(client.messages().size() > before || !client.isConnected());
        }
        client.disconnectFromService();
        ++lost;
        QTRY_COMPARE(
            LogReader(logFilePath).messages("[INF]").count(QString("Lost connection on port %1").arg(port)),
            lost);
    }
    QList<int> logged;
    const QRegularExpression line(
        "\\AWrong password (\\d+) in a row for the service: no password is checked for the "
        "next (\\d+) ms\\z");
    for (const QString& w : LogReader(logFilePath).messages("[WRN]")) {
        const QRegularExpressionMatch m = line.match(w);
        if (m.hasMatch()) {
            logged << m.captured(1).toInt();
            // 20 ms doubling with each one in a row.
            QCOMPARE(m.captured(2).toLongLong(), 20LL << (logged.last() - 1));
        }
    }
    QCOMPARE(logged, counts);
}

void TestServer::wrongPasswordsInARowClose()
{
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    // A good check in between starts the count again.
    for (const char* guess : {"a", "b", "c", "d"})
        client.send(QString("5|") + guess);
    client.send("5|" + kTestAdminPassword);
    QVERIFY(sync(client));
    for (const char* guess : {"e", "f", "g", "h", "i", "j"})
        client.send(QString("5|") + guess);
    QVERIFY(client.waitForDisconnected());
    QCOMPARE(idsOf(client.messages().mid(2)),
             (QList<int>{201, 201, 201, 201, 200, 500, 400, 201, 201, 201, 201}));
    QVERIFY(logHas("[WRN]", "Closing connection: 5 wrong passwords in a row"));
}

void TestServer::unfinishedFrameClosesAfterTheTimeout()
{
    Server::Limits limits;
    limits.frameTimeoutMs = 300;
    Server::setLimits(limits);
    QVERIFY(startLink(true, 1));
    // An idle connection and one sending whole frames stay open.
    {
        LinkClient idle;
        QVERIFY(connectGreeted(idle));
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(limits.frameTimeoutMs / 2);
            QVERIFY(sync(idle));
        }
        QTest::qWait(2 * limits.frameTimeoutMs);
        QVERIFY(idle.isConnected());
        QVERIFY(sync(idle));
    }
    QTRY_VERIFY(logHas("[INF]", QString("Lost connection on port %1").arg(LinkClient::publishedPort())));
    // One byte at a time, never an end: closed, however often bytes arrive.
    LinkClient slow;
    QVERIFY(connectGreeted(slow));
    const QByteArray frame = "SOM9| ";
    for (int i = 0; slow.isConnected() && i < 40; ++i) {
        slow.sendRaw(frame.mid(i % frame.size(), 1));
        QTest::qWait(50);
    }
    QVERIFY(slow.waitForDisconnected());
    QVERIFY(logHas("[ERR]", "Closing connection: a message begun was not completed within 300 ms"));
    LinkClient next;
    QVERIFY(connectGreeted(next));
    QVERIFY(sync(next));
}

void TestServer::unreadAnswersAreCapped()
{
    QVERIFY(startLink(true, 1));
    const qint64 before = residentKiB();
    QVERIFY(before > 0);
    RawPeer peer(LinkClient::publishedPort());
    QVERIFY(peer.isValid());
    // Up to 3,000,000 flags requests, whose answers are never read.
    QByteArray chunk;
    for (int i = 0; i < 10000; ++i)
        chunk += "SOM9| EOM";
    int sent = 0;
    while (sent < 300 && peer.send(chunk))
        ++sent;
    QVERIFY2(sent < 300, "the connection was never closed");
    QTRY_VERIFY(logHas("[INF]", QString("Lost connection on port %1").arg(LinkClient::publishedPort())));
    const QStringList errors = LogReader(logFilePath).messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(QRegularExpression("\\AClosing connection: \\d+ bytes of answers not taken by the peer\\z")
                 .match(errors.first())
                 .hasMatch(),
             qPrintable(errors.first()));
    // Without the cap the answers held here grew by hundreds of MiB (more under
    // a sanitizer, whose own bookkeeping also grows with every allocation; the
    // address checker keeps up to 256 MiB of freed memory in quarantine).
#if defined(__SANITIZE_ADDRESS__)
    const qint64 boundKiB = 640 * 1024;
#elif defined(__SANITIZE_THREAD__)
    const qint64 boundKiB = 256 * 1024;
#else
    const qint64 boundKiB = 64 * 1024;
#endif
    const qint64 grown = residentKiB() - before;
    QVERIFY2(grown < boundKiB, qPrintable(QString::number(grown)));
    LinkClient next;
    QVERIFY(connectGreeted(next));
    QVERIFY(sync(next));
}

void TestServer::refusalsAreLoggedOncePerSecond()
{
    QVERIFY(startLink(true, 1));
    QElapsedTimer elapsed;
    elapsed.start();
    const int refused = 20000;
    {
        LinkClient client;
        QVERIFY(connectGreeted(client));
        QByteArray flood;
        for (int i = 0; i < refused / 2; ++i)
            flood += "SOM4| EOMSOMnot a messageEOM";
        client.sendRaw(flood);
        QVERIFY(sync(client));
        client.disconnectFromService();
    }
    QTRY_VERIFY(logHas("[INF]", QString("Lost connection on port %1").arg(LinkClient::publishedPort())));
    const qint64 seconds = elapsed.elapsed() / 1000 + 1;
    // The counts still held back are logged at the link's end.
    m_manager.reset();
    const LogReader log(logFilePath);
    const QStringList warnings = log.messages("[WRN]");
    const QStringList errors = log.messages("[ERR]");
    int refusedLeftOut = 0;
    int unreadLeftOut = 0;
    const int refusedLines =
        linesOf(warnings, "Request 4 refused: no successful password check on this connection",
                "more refused requests were not logged", &refusedLeftOut);
    const int unreadLines = linesOf(errors, "Unknown message: not a message",
                                    "more unknown messages were not logged", &unreadLeftOut);
    // Every refusal is accounted for, each kind in at most one line a second (and the count at the end).
    QCOMPARE(refusedLines + refusedLeftOut, refused / 2);
    QCOMPARE(unreadLines + unreadLeftOut, refused / 2);
    QVERIFY(refusedLines >= 1 && unreadLines >= 1);
    QVERIFY2(refusedLines <= seconds && unreadLines <= seconds,
             qPrintable(QStringLiteral("%1 %2").arg(refusedLines).arg(unreadLines)));
    QVERIFY(log.messages("[INF]").filter("SAT update requested").size() <= refusedLines);
}

void TestServer::uncheckedAnswersAreLoggedOncePerSecond_data()
{
    QTest::addColumn<bool>("checked"); // a good password check first
    QTest::newRow("no password check") << false;
    QTest::newRow("after a good password check") << true;
}

void TestServer::uncheckedAnswersAreLoggedOncePerSecond()
{
    QFETCH(bool, checked);
    QVERIFY(startLink(true, 1));
    QElapsedTimer elapsed;
    elapsed.start();
    const int requests = 5000;
    {
        LinkClient client;
        QVERIFY(connectGreeted(client));
        QByteArray flood;
        if (checked)
            flood += "SOM5|" + kTestAdminPassword.toUtf8() + "EOM";
        for (int i = 0; i < requests; ++i)
            flood += "SOM9| EOM";
        client.sendRaw(flood);
        QVERIFY(client.waitForMessages(2 + requests + (checked ? 1 : 0), 30000));
        client.disconnectFromService();
    }
    QTRY_VERIFY(logHas("[INF]", QString("Lost connection on port %1").arg(LinkClient::publishedPort())));
    const qint64 seconds = elapsed.elapsed() / 1000 + 1;
    // The counts still held back are logged at the link's end.
    m_manager.reset();
    const QStringList lines = LogReader(logFilePath).messages("[INF]");
    int leftOut = 0;
    const int logged =
        linesOf(lines, "Request for status flags",
                "more requests for status flags without a password check were not logged", &leftOut);
    if (checked) {
        // A peer that passed a password check is the technician: every request is logged.
        QCOMPARE(logged, requests);
        return;
    }
    // Each one answered, and accounted for in at most one line a second.
    QCOMPARE(logged + leftOut, requests);
    QVERIFY(logged >= 1);
    QVERIFY2(logged <= seconds, qPrintable(QString::number(logged)));
}

void TestServer::connectionLinesAreLimited_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("stepMs"); // the log clock moves this far before each connection
    QTest::newRow("a loop within one second") << 200 << 0;
    QTest::newRow("one a second") << 5 << 1000;
}

// A process connecting and closing in a loop cannot wash the log: connections
// accepted, lost and rejected, and the status syncs for them, are logged once a
// second each; the ones left out are counted.
void TestServer::connectionLinesAreLimited()
{
    QFETCH(int, connections);
    QFETCH(int, stepMs);
    Server::Limits limits = Server::limits();
    limits.connectionLogIntervalMs = 1000;
    limits.logClock = testLogClock;
    Server::setLimits(limits);
    testLogClockMs.store(1000000);
    QVERIFY(startLink(true, 1));
    const int port = LinkClient::publishedPort();
    // A status to sync each new connection with.
    m_manager->write(QStringLiteral("{}"), toInt(MessageId::ReadSatData));

    int attempts = 0;
    int greeted = 0;
    const QString lostLine = QString("Lost connection on port %1").arg(port);
    const auto lostLines = [&lostLine] {
        int leftOut = 0;
        return linesOf(LogReader(logFilePath).messages("[INF]"), lostLine,
                       "more lost connections were not logged", &leftOut);
    };
    if (stepMs == 0) {
        for (int i = 0; i < connections; ++i) {
            // Connects, is greeted or rejected, and closes.
            RawPeer peer(port);
            QVERIFY(peer.isValid());
            greeted += peer.isAnswered() ? 1 : 0;
            ++attempts;
        }
    }
    // Connections one after the other, each lost before the next; with the
    // clock standing, the last one is accepted once those of the loop are gone.
    LinkClient last;
    for (int i = 0; i < (stepMs == 0 ? 1 : connections); ++i) {
        testLogClockMs += stepMs;
        LinkClient client;
        for (;;) {
            ++attempts;
            QVERIFY(client.connectToService(port));
            QVERIFY(QTest::qWaitFor([&] { return client.messages().size() >= 2 || !client.isConnected(); },
                                    testkit::scaledTimeout(5000)));
            if (client.isConnected())
                break;
            client.disconnectFromService();
        }
        // The status sync for it is delivered here before the clock moves on.
        QVERIFY(sync(client));
        if (stepMs == 0) {
            // Its loss is logged a second later, after the count of those left out.
            testLogClockMs += 1000;
        }
        client.disconnectFromService();
        QTRY_COMPARE(lostLines(), stepMs == 0 ? 2 : i + 1);
    }
    // The counts still held back are logged at the link's end.
    m_manager.reset();

    const LogReader log(logFilePath);
    const QStringList info = log.messages("[INF]");
    const QStringList warnings = log.messages("[WRN]");
    int acceptedLeftOut = 0;
    int rejectedLeftOut = 0;
    int lostLeftOut = 0;
    const int accepted =
        linesOf(info, "Got client connection", "more client connections were not logged", &acceptedLeftOut);
    const int rejected = linesOf(warnings, "Rejecting connection",
                                 "more rejected connections were not logged", &rejectedLeftOut);
    const int lost = linesOf(info, lostLine, "more lost connections were not logged", &lostLeftOut);
    const int expectedLines = stepMs == 0 ? 1 : connections;
    QCOMPARE(accepted, expectedLines);
    QCOMPARE(info.count("Sending configuration"), expectedLines);
    QCOMPARE(info.count("Syncing data"), expectedLines);
    QVERIFY(rejected <= 1);
    // Every connection is accounted for: accepted or rejected, logged or counted.
    QCOMPARE(accepted + acceptedLeftOut + rejected + rejectedLeftOut, attempts);
    QCOMPARE(lost + lostLeftOut, accepted + acceptedLeftOut);
    QCOMPARE(info.count("Syncing data") + countedIn(info, "more syncs of new connections were not logged"),
             accepted + acceptedLeftOut);
    // Of the loop's connections, all but the first are left out, and so is the last one's.
    if (stepMs == 0)
        QCOMPARE(acceptedLeftOut, greeted);
}

void TestServer::clientLoopCannotWashTheLog_data()
{
    QTest::addColumn<QByteArray>("frame"); // what each connection sends before it closes
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("line");      // a pattern of the line each one causes, when logged
    QTest::addColumn<QString>("countText"); // the count of those left out, at the link's end
    QTest::addColumn<qint64>("answerCap");  // answers held back before a close; -1: as set

    const auto row = [](const char* name, const QByteArray& frame, const char* level, const QString& line,
                        const char* countText, qint64 answerCap = -1) {
        QTest::newRow(name) << frame << QString(level) << line << QString(countText) << answerCap;
    };
    const QByteArray text(9000, 'a');
    const QString quoted = QString(100, 'a') + "... (9000 characters)";
    const QString unknownId = QRegularExpression::escape("Unknow protocol ID 77");
    const char* unknownIdsLeftOut = "more messages with an unknown protocol ID were not logged";
    const QString check = QRegularExpression::escape("Performing password validation");
    const char* checksLeftOut = "more password checks were not logged";
    row("unknown id", "SOM77| EOM", "[WRN]", unknownId, unknownIdsLeftOut);
    row("unknown id, long payload", "SOM77|" + text + "EOM", "[WRN]", unknownId, unknownIdsLeftOut);
    row("long frame without a separator", "SOM" + text + "EOM", "[ERR]",
        QRegularExpression::escape("Unknown message: " + quoted), "more unknown messages were not logged");
    row("long frame without a message id", "SOM" + text.left(8999) + "|EOM", "[ERR]",
        QRegularExpression::escape("Unnable to get message ID for: " + quoted),
        "more messages without a message ID were not logged");
    // Its line quotes the payload, and is logged with the refusal's.
    row("long CNPJ, not asked for", "SOM1|" + text + "EOM", "[WRN]",
        QRegularExpression::escape("Request 1 refused: credentials were not requested on this connection"),
        "more refused requests were not logged");
    row("wrong password", "SOM5|erradaEOM", "[INF]", check, checksLeftOut);
    row("right password", "SOM5|" + kTestAdminPassword.toUtf8() + "EOM", "[INF]", check, checksLeftOut);
    row("a message without an end, past the cap", "SOM" + QByteArray(FrameCodec::kMaxUnframedBytes + 1, 'a'),
        "[ERR]", "Closing connection: \\d+ bytes received without a complete message",
        "more connections closed without a complete message were not logged");
    // Closed as soon as the greeting waits to be taken.
    row("answers not taken", "", "[ERR]", "Closing connection: \\d+ bytes of answers not taken by the peer",
        "more connections closed with their answers not taken were not logged", 0);
}

// A process that connects, sends one message and closes, in a loop for 30 s of
// the log clock: each kind of line once a second at most, across connections,
// every message accounted for, no line quoting more than a bounded part of what
// was sent, the log grown by less than 20 KB.
void TestServer::clientLoopCannotWashTheLog()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, level);
    QFETCH(QString, line);
    QFETCH(QString, countText);
    QFETCH(qint64, answerCap);
    Server::Limits limits = Server::limits();
    if (answerCap >= 0)
        limits.maxPendingWriteBytes = answerCap;
    limits.connectionLogIntervalMs = 1000;
    limits.logClock = testLogClock;
    Server::setLimits(limits);
    testLogClockMs.store(1000000);
    QVERIFY(startLink(true, 1));
    const int port = LinkClient::publishedPort();
    const qint64 logBefore = QFileInfo(logFilePath).size();
    const int linesBefore = LogReader(logFilePath).rawLines().size();

    const int seconds = 30;
    const int perSecond = 20;
    for (int i = 0; i < seconds * perSecond; ++i) {
        testLogClockMs += 1000 / perSecond;
        // Greeted, or closed unanswered while the one before is still held.
        for (int attempt = 0;; ++attempt) {
            QVERIFY(attempt < 100);
            RawPeer peer(port);
            QVERIFY(peer.isValid());
            if (!peer.isAnswered())
                continue;
            QVERIFY(peer.sendAndWaitClosed(frame));
            break;
        }
    }
    // The counts still held back are logged at the link's end.
    m_manager.reset();

    const qint64 grown = QFileInfo(logFilePath).size() - logBefore;
    const LogReader log(logFilePath);
    int leftOut = 0;
    const int logged = linesMatching(log.messages(level), line, countText, &leftOut);
    QCOMPARE(logged + leftOut, seconds * perSecond);
    QVERIFY2(logged >= 1 && logged <= seconds + 1, qPrintable(QString::number(logged)));
    for (const QString& added : log.rawLines().mid(linesBefore))
        QVERIFY2(added.size() < 300, qPrintable(added.left(300)));
    QVERIFY2(grown < 20 * 1024, qPrintable(QString::number(grown) + " bytes, ending with\n" +
                                           log.rawLines().mid(log.rawLines().size() - 12).join('\n')));
}

void TestServer::failedPasswordSaveIsNoSuccess_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("change (6)") << "6|nova";
    QTest::newRow("restore (7)") << "7| ";
}

void TestServer::failedPasswordSaveIsNoSuccess()
{
    QFETCH(QString, request);
    changeAdminPassword("outra");
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    client.send("5|outra");
    QVERIFY(sync(client));
    // A folder in the file's place: settingsConfig.ini cannot be replaced.
    QVERIFY(QFile::remove(configFilePath));
    QVERIFY(QDir().mkpath(configFilePath + "/inside"));
    client.send(request);
    QVERIFY(sync(client));
    QCOMPARE(idsOf(client.messages().mid(2)), (QList<int>{200, 500, 400, 201, 400}));
    // The password in force is the one a restart would load.
    QVERIFY(checkAdminPassword(AdminData, "outra"));
    QVERIFY(!checkAdminPassword(AdminData, "nova"));
    QVERIFY(!checkAdminPassword(AdminData, kTestAdminPassword));
    QVERIFY(logHas("[ERR]", QStringLiteral("Password not %1: %2 could not be saved")
                                .arg(request.startsWith('6') ? "changed" : "restored")
                                .arg(configFilePath)));
    // With room again the same request goes through.
    QVERIFY(QDir(configFilePath).removeRecursively());
    client.send(request);
    QVERIFY(sync(client));
    QCOMPARE(idOf(client.messages().at(client.messages().size() - 2)), 300);
    QVERIFY(checkAdminPassword(AdminData, request.startsWith('6') ? QString("nova") : kTestAdminPassword));
    QVERIFY(loadConfig());
    QVERIFY(checkAdminPassword(AdminData, request.startsWith('6') ? QString("nova") : kTestAdminPassword));
}

// A new settings file that took its place is in force even when its folder
// cannot be synced afterwards: answered as done, logged as an error.
void TestServer::passwordInPlaceIsInForce()
{
    changeAdminPassword("outra");
    QVERIFY(startLink(true, 1));
    LinkClient client;
    QVERIFY(connectGreeted(client));
    client.send("5|outra");
    QVERIFY(sync(client));
    failSyncsForTesting(SyncKind::Folder, EIO);
    const auto restore = qScopeGuard([] { failSyncsForTesting(SyncKind::Folder, 0); });
    client.send("6|nova-senha");
    QVERIFY(sync(client));
    QCOMPARE(idsOf(client.messages().mid(2)), (QList<int>{200, 500, 400, 300, 400}));
    QVERIFY(checkAdminPassword(AdminData, "nova-senha"));
    QVERIFY(logHas("[ERR]", configFilePath + " was written, but its folder could not be synced: " +
                                QString::fromLocal8Bit(strerror(EIO))));
    QVERIFY(loadConfig());
    QVERIFY(checkAdminPassword(AdminData, "nova-senha"));
}

QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
