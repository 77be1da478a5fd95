// The link client in its own thread against a scripted service end: frames cut
// whatever the reads look like, texts that would cut a frame refused, the port
// file read at every attempt, a fresh start on each new connection, and the
// service's refusal while it serves another client told apart from a lost link.
#include "client.h"
#include "linkpeer.h"
#include "traykit.h"

#include <QThread>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillmark;
using traykit::LinkPeer;

namespace {

// A Client in a thread of its own, as the message layer runs it; what it emits is
// recorded in the test thread.
class ClientRun : public QObject {
public:
    ClientRun()
    {
        m_thread.setObjectName(QStringLiteral("clientThread"));
        m_client = new Client();
        m_client->moveToThread(&m_thread);
        connect(
            m_client, &Client::dataRead, this, [this](const QString& text) { texts << text; },
            Qt::QueuedConnection);
        connect(
            m_client, &Client::connected, this, [this] { ++connects; }, Qt::QueuedConnection);
        connect(
            m_client, &Client::disconnected, this, [this] { ++disconnects; }, Qt::QueuedConnection);
        connect(
            m_client, &Client::servingAnother, this, [this] { ++servingAnother; }, Qt::QueuedConnection);
        connect(&m_thread, &QThread::finished, m_client, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(m_client, "start", Qt::QueuedConnection);
    }
    ~ClientRun() override
    {
        m_thread.quit();
        m_thread.wait();
    }

    void write(const QString& text)
    {
        QMetaObject::invokeMethod(m_client, "writeToServer", Qt::QueuedConnection, Q_ARG(QString, text));
    }
    bool waitForTexts(int count, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return texts.size() >= count; }, testkit::scaledTimeout(timeoutMs));
    }
    bool waitForConnects(int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return connects >= count; }, testkit::scaledTimeout(timeoutMs));
    }

    QStringList texts;
    int connects = 0;
    int disconnects = 0;
    int servingAnother = 0;

private:
    QThread m_thread;
    Client* m_client = nullptr;
};

bool waitForLogLine(const QString& level, const QString& message, int count = 1, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] { return traykit::logMessages(level).count(message) >= count; },
                           testkit::scaledTimeout(timeoutMs));
}

const QString kUnicodeText =
    QString::fromUtf8("12|{\"MSG\":\"Autoriza\xc3\xa7\xc3\xa3o \xe2\x9c\x93 \xf0\x9f\x98\x80\"}");

} // namespace

class TestClient : public QObject {
    Q_OBJECT

private slots:
    void init() { m_folder = std::make_unique<traykit::TrayFolder>(); }
    void cleanup() { m_folder.reset(); }

    void cutsFramesWhateverTheReads_data();
    void cutsFramesWhateverTheReads();
    void framesSplitAtEveryByte();
    void refusesTextsThatWouldCutTheFrame_data();
    void refusesTextsThatWouldCutTheFrame();
    void waitsForThePortFileAndDropsTextsMeanwhile();
    void reconnectsToANewPortWithAFreshBuffer();
    void stalledAttemptDoesNotStopTheRetries();
    void peerFloodingWithoutFramesIsCutOff();
    void portHeldByAnotherUserIsRefused();
    void serviceServingAnotherClientIsToldAndTriedAgain();

private:
    // Has `peer` listen on a port that the port file names.
    bool publish(LinkPeer& peer);
    // A peer published and a client connected to it.
    std::unique_ptr<ClientRun> connectClient(LinkPeer& peer);

    std::unique_ptr<traykit::TrayFolder> m_folder;
};

bool TestClient::publish(LinkPeer& peer)
{
    if (!peer.listen())
        return false;
    m_folder->writePort(peer.port());
    return true;
}

std::unique_ptr<ClientRun> TestClient::connectClient(LinkPeer& peer)
{
    if (!publish(peer))
        return nullptr;
    auto client = std::make_unique<ClientRun>();
    if (!peer.waitForConnections(1))
        return nullptr;
    // The service's greeting brings the link up.
    peer.sendFrame(QStringLiteral("99| "));
    if (!client->waitForConnects(1) || !client->waitForTexts(1))
        return nullptr;
    client->texts.clear();
    return client;
}

void TestClient::cutsFramesWhateverTheReads_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("two frames in one read")
        << QList<QByteArray>{"SOM12|aEOMSOM13| EOM"} << QStringList{"12|a", "13| "};
    QTest::newRow("bytes before SOM dropped")
        << QList<QByteArray>{"GET / HTTP/1.1\r\n\r\nSOM99| EOM"} << QStringList{"99| "};
    QTest::newRow("empty frame") << QList<QByteArray>{"SOMEOM"} << QStringList{""};
    QTest::newRow("lower-case markers are text")
        << QList<QByteArray>{"SOM89|som eomEOM"} << QStringList{"89|som eom"};
    QTest::newRow("frame in three pieces")
        << QList<QByteArray>{"SOM5", "00|{\"a\"", ":1}EOM"} << QStringList{"500|{\"a\":1}"};
    QTest::newRow("split inside the markers")
        << QList<QByteArray>{"SO", "M1|aE", "OMS", "OM2|bEO", "M"} << QStringList{"1|a", "2|b"};
    QTest::newRow("split inside a UTF-8 character")
        << QList<QByteArray>{"SOM12|Autoriza\xc3", "\xa7\xc3", "\xa3oEOM"}
        << QStringList{QString::fromUtf8("12|Autoriza\xc3\xa7\xc3\xa3o")};
}

void TestClient::cutsFramesWhateverTheReads()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, texts);

    LinkPeer peer;
    const std::unique_ptr<ClientRun> run = connectClient(peer);
    QVERIFY(run);
    ClientRun& client = *run;
    for (const QByteArray& read : reads)
        peer.send(read);
    // A last frame shows that nothing more came out of the reads above.
    peer.sendFrame(QStringLiteral("0|end"));
    QVERIFY(client.waitForTexts(texts.size() + 1));
    QCOMPARE(client.texts, texts + QStringList{"0|end"});
}

void TestClient::framesSplitAtEveryByte()
{
    LinkPeer peer;
    const std::unique_ptr<ClientRun> run = connectClient(peer);
    QVERIFY(run);
    ClientRun& client = *run;

    const QByteArray frame = "SOM" + kUnicodeText.toUtf8() + "EOM";
    for (int at = 1; at < frame.size(); ++at) {
        peer.send(frame.left(at));
        peer.send(frame.mid(at));
    }
    for (char byte : frame)
        peer.send(QByteArray(1, byte));
    const int expected = frame.size();
    QVERIFY(client.waitForTexts(expected));
    QCOMPARE(client.texts, QStringList(QVector<QString>(expected, kUnicodeText).toList()));
}

void TestClient::refusesTextsThatWouldCutTheFrame_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("EOM in a password")
        << QStringLiteral("6|GEOMETRIA1")
        << QStringLiteral("Message 6 not sent: its text holds \"EOM\" or a NUL");
    QTest::newRow("NUL in an activation code")
        << (QStringLiteral("10|abc") + QChar(0) + QStringLiteral("def"))
        << QStringLiteral("Message 10 not sent: its text holds \"EOM\" or a NUL");
}

void TestClient::refusesTextsThatWouldCutTheFrame()
{
    QFETCH(QString, text);
    QFETCH(QString, logLine);

    LinkPeer peer;
    const std::unique_ptr<ClientRun> run = connectClient(peer);
    QVERIFY(run);
    ClientRun& client = *run;
    client.write(text);
    client.write(QString::fromUtf8("5|senha \xc3\xa7"));
    QVERIFY(peer.waitForReceived("SOM5|senha \xc3\xa7"
                                 "EOM"));
    QCOMPARE(traykit::logMessages("[ERR]"), QStringList{logLine});
    // No part of the secret reaches the log.
    QVERIFY(!testkit::readFile(QStringLiteral("monitor_log.txt")).contains("METRIA"));
}

void TestClient::waitsForThePortFileAndDropsTextsMeanwhile()
{
    ClientRun client;
    client.write(QStringLiteral("9| "));
    // The port file is looked for again at every attempt.
    QVERIFY(waitForLogLine(QStringLiteral("[WRN]"), QStringLiteral("Unnable to locate service port"), 2));
    QCOMPARE(client.connects, 0);

    LinkPeer peer;
    QVERIFY(peer.listen());
    m_folder->writePort(peer.port());
    QVERIFY(peer.waitForConnections(1));
    peer.sendFrame(QStringLiteral("99| "));
    QVERIFY(client.waitForConnects(1));
    QVERIFY(traykit::logMessages("[INF]").contains(
        QStringLiteral("Trying to connect to port %1").arg(peer.port())));
    QVERIFY(traykit::logMessages("[INF]").contains(QStringLiteral("Connected to Service")));

    // What was handed over while there was no connection never leaves.
    client.write(QStringLiteral("1|12345678000195"));
    QVERIFY(peer.waitForReceived("SOM1|12345678000195EOM"));
}

void TestClient::reconnectsToANewPortWithAFreshBuffer()
{
    LinkPeer first;
    const std::unique_ptr<ClientRun> run = connectClient(first);
    QVERIFY(run);
    ClientRun& client = *run;
    first.sendFrame(QStringLiteral("99| "));
    // The connection ends inside a frame.
    first.send("SOM12|{\"half\":");
    QVERIFY(client.waitForTexts(1));
    first.drop();
    first.stopListening();
    QVERIFY(QTest::qWaitFor([&] { return client.disconnects == 1; }, testkit::scaledTimeout(10000)));
    QVERIFY(traykit::logMessages("[WRN]").contains(QStringLiteral("Lost connection to Service")));

    LinkPeer second;
    QVERIFY(second.listen());
    QVERIFY(second.port() != first.port());
    m_folder->writePort(second.port());
    QVERIFY(second.waitForConnections(1));
    second.sendFrame(QStringLiteral("15| "));
    QVERIFY(client.waitForConnects(2));
    QVERIFY(client.waitForTexts(2));
    QCOMPARE(client.texts, (QStringList{"99| ", "15| "}));
    QCOMPARE(first.connections(), 1);
}

void TestClient::stalledAttemptDoesNotStopTheRetries()
{
    // A listener whose queue of connections is full answers no new one: an attempt
    // on it neither succeeds nor fails before the client's wait ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(fd, 0) == 0);
    QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    const int stalledPort = ntohs(address.sin_port);
    QTcpSocket filler;
    filler.connectToHost(QHostAddress::LocalHost, quint16(stalledPort));
    QVERIFY(filler.waitForConnected(testkit::scaledTimeout(5000)));

    m_folder->writePort(stalledPort);
    ClientRun client;
    QVERIFY(waitForLogLine(QStringLiteral("[WRN]"),
                           QStringLiteral("Could not connect to Service, trying again ...")));

    // The next attempt reads the port file again and reaches the service there.
    LinkPeer peer;
    QVERIFY(peer.listen());
    m_folder->writePort(peer.port());
    QVERIFY(peer.waitForConnections(1, 20000));
    peer.sendFrame(QStringLiteral("99| "));
    QVERIFY(client.waitForConnects(1));
    ::close(fd);
}

void TestClient::peerFloodingWithoutFramesIsCutOff()
{
    LinkPeer peer;
    const std::unique_ptr<ClientRun> run = connectClient(peer);
    QVERIFY(run);
    ClientRun& client = *run;
    peer.sendFrame(QStringLiteral("99| "));
    peer.send("SOM12|" + QByteArray(FrameCodec::kMaxUnframedBytes, 'x'));
    QVERIFY(peer.waitForClosedByClient());
    QVERIFY(QTest::qWaitFor([&] { return client.disconnects == 1; }, testkit::scaledTimeout(10000)));
    QCOMPARE(client.texts, QStringList{"99| "});
    const QStringList errors = traykit::logMessages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Closing connection: "), qPrintable(errors.first()));
}

void TestClient::portHeldByAnotherUserIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("Needs root to give the port file to another user");
    // The listener is this process's; the port file another user's, as if that
    // user had written it, or had taken the port of a service that is gone.
    LinkPeer peer;
    QVERIFY(publish(peer));
    QVERIFY(::chown(QFile::encodeName(m_folder->portFile()).constData(), 65534, 65534) == 0);
    ClientRun client;
    QVERIFY(peer.waitForConnections(1));
    QVERIFY(peer.waitForClosedByClient());
    QCOMPARE(peer.received(), QByteArray());
    const QString refusal =
        QStringLiteral("Refusing port %1: it is not held by the owner of the service port file")
            .arg(peer.port());
    QCOMPARE(traykit::logMessages("[ERR]"), QStringList{refusal});
    client.write(QStringLiteral("5|senha"));

    // Once the port file is the listener's own, the next attempt goes through.
    QVERIFY(::chown(QFile::encodeName(m_folder->portFile()).constData(), ::geteuid(), ::getegid()) == 0);
    QVERIFY(peer.waitForConnections(2));
    peer.sendFrame(QStringLiteral("99| "));
    QVERIFY(client.waitForConnects(1));
    client.write(QStringLiteral("9| "));
    QVERIFY(peer.waitForReceived("SOM9| EOM"));
    QCOMPARE(client.connects, 1);
    QCOMPARE(client.disconnects, 0);
    QVERIFY(!traykit::logMessages("[WRN]").contains(QStringLiteral("Lost connection to Service")));
}

void TestClient::serviceServingAnotherClientIsToldAndTriedAgain()
{
    const QString refusal = QStringLiteral("The service closed the connection without a greeting: it serves "
                                           "another Quillmark program, trying again ...");
    LinkPeer peer;
    peer.setRefusing(true);
    QVERIFY(publish(peer));
    ClientRun client;
    client.write(QStringLiteral("5|senha"));
    // Told once for a run of refusals, which go on every 5 seconds.
    QVERIFY(peer.waitForRefused(2, 20000));
    QVERIFY(QTest::qWaitFor([&] { return client.servingAnother == 1; }, testkit::scaledTimeout(10000)));
    QCOMPARE(traykit::logMessages("[WRN]").count(refusal), 1);
    QVERIFY(!traykit::logMessages("[WRN]").contains(QStringLiteral("Lost connection to Service")));
    QVERIFY(traykit::logMessages("[ERR]").isEmpty());
    QCOMPARE(client.connects, 0);
    QCOMPARE(client.disconnects, 0);

    // The other client gone, the next attempt is greeted; nothing handed over before leaves.
    peer.setRefusing(false);
    QVERIFY(peer.waitForConnections(1, 20000));
    peer.sendFrame(QStringLiteral("99| "));
    QVERIFY(client.waitForConnects(1));
    client.write(QStringLiteral("9| "));
    QVERIFY(peer.waitForReceived("SOM9| EOM"));
    QCOMPARE(client.texts, QStringList{"99| "});
    QCOMPARE(client.servingAnother, 1);

    // Lost, then refused again: told again; then the service gone: told as down.
    peer.setRefusing(true);
    peer.drop();
    QVERIFY(QTest::qWaitFor([&] { return client.disconnects == 1 && client.servingAnother == 2; },
                            testkit::scaledTimeout(20000)));
    peer.stopListening();
    QVERIFY(QTest::qWaitFor([&] { return client.disconnects == 2; }, testkit::scaledTimeout(20000)));
    QCOMPARE(client.servingAnother, 2);
    QCOMPARE(client.connects, 1);
    QCOMPARE(traykit::logMessages("[WRN]").count(refusal), 2);
}

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
