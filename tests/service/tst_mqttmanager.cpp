// The MQTT cloud client with the HTTP stub as its registration portal and a real
// mosquitto broker (TLS on 8883 with the test CA where the case needs it).
// Registration rules are driven by calling the connection step from the test
// thread; the connection itself runs in the client's own loop thread. The
// client object lives in the test thread, so its signals to the monitor are
// emitted here; its link messages may come from the loop thread.
#include "apimqtt.h"
#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "httpstub.h"
#include "messageid.h"
#include "mosquittobroker.h"
#include "mqttmanager.h"
#include "mqttpeer.h"
#include "networking.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "testkit.h"
#include "testpki.h"
#include "util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::LogReader;
using testkit::MosquittoBroker;
using testkit::MqttPeer;

namespace {

const QString kSerial = QStringLiteral("900004019");
const QString kCnpj = QStringLiteral("12345678000195");
const QString kUser = QStringLiteral("device-user");
const QString kPassword = QStringLiteral("device-secret");
const QString kClientId = QStringLiteral("d:org:type:dev1");
// In cloud mode the client uses these three topics whatever the portal's reply names; topicRules()
// checks that.
const QString kStatusTopic = QStringLiteral("iot-2/evt/evt_status/fmt/json");
const QString kCupomTopic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");
const QString kCommandTopic = QStringLiteral("iot-2/cmd/evt_cmd/fmt/json");

QByteArray registerPath(const QString& cnpj = kCnpj)
{
    return "/iot/register/" + kSerial.toUtf8() + '/' + cnpj.toUtf8();
}

// The portal's answer accepting kCnpj; `port` is the broker's port text.
QJsonObject acceptingReply(const QString& port, const QByteArray& caPem = QByteArray())
{
    // The certificate travels as base64 of the PEM text, and an empty `caPem` gives an empty
    // field. The state "RJ" is what registrationAcceptedConnectsOverTls() later expects as code
    // 33.
    return QJsonObject{{"cnpj", kCnpj},
                       {"porta", port},
                       {"usuario", kUser},
                       {"senha", kPassword},
                       {"clientId", kClientId},
                       {"certificado", QString::fromLatin1(caPem.toBase64())},
                       {"enderecoDeConexao", "localhost"},
                       {"chaveDeSeguranca", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                       {"uf", "RJ"}};
}

// Leaves the status at the stub's default, so only the body makes the reply an accepting one.
HttpRoute jsonRoute(const QJsonObject& reply)
{
    HttpRoute route;
    route.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    return route;
}

// Writes all three values under one lock, because the client's loop thread may be using the same
// record. Leaving out `useGateway` sets it back to 0, so a gateway case must pass it or write the
// fields itself.
void setCloud(const QString& portalUrl, int useGateway = 0, const QString& serial = kSerial)
{
    QMutexLocker lock(&mqttSettingsMutex);
    CloudConfig.portalUrl = portalUrl;
    CloudConfig.serial = serial;
    CloudConfig.useGateway = useGateway;
}

// Records the link messages the client sends. The connection is queued, so
// messages sent from the client's loop thread land in the test thread.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    // Has to be built before the client sends anything, as earlier messages are not replayed. The
    // recorder belongs to the thread that creates it, and the queued slot runs there, so the list
    // needs no lock.
    explicit LinkRecorder(MQTTManager* manager)
    {
        connect(manager, &MQTTManager::request_server_write, this, &LinkRecorder::record,
                Qt::QueuedConnection);
    }
    // The ids sent so far, after delivering what is queued; -1 for a message
    // whose payload is not the one blank all of them carry.
    QList<int> ids()
    {
        // Queued messages reach record() only when this thread handles events; without this step a
        // message already sent would be missing from the list.
        QCoreApplication::processEvents();
        return m_ids;
    }

private slots:
    void record(const QString& data, int id) { m_ids.append(data == " " ? id : -1); }

private:
    QList<int> m_ids;
};

// Builds a new reader on each call, so a check that polls does not depend on when a reader loads
// the file.
LogReader serviceLog()
{
    return LogReader(logFilePath);
}

// Drives the client from the test thread in cases that never start its loop thread. Each round
// runs one library step and then the events it queued. The condition is tested before the
// deadline, so a result from the last round still counts; false means the time ran out.
bool pumpUntil(const std::function<bool()>& done, int ms = 10000)
{
    QDeadlineTimer deadline(testkit::scaledTimeout(ms));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        mqtt_loop();
        QCoreApplication::processEvents();
    }
    return true;
}

// A loopback port whose queue of connections to accept is full: a new
// connection to it is never answered (its opening packets are dropped).
class UnansweredPort {
public:
    // On failure it returns early with the port still 0, which is how the caller learns that the
    // set-up did not work.
    UnansweredPort()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address has port 0, so bind() lets the system choose one and getsockname() writes
        // the chosen port back into `address`. The fillers below then connect to that same
        // address. A backlog of 0 keeps the queue as short as the system allows.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // Connections the listener never takes fill its queue.
        for (int& filler : m_fillers) {
            // Non-blocking, because a connection that finds the queue full gets no answer and
            // would hold up the constructor. The result of connect() is not looked at: for such a
            // socket it normally just reports that the attempt is under way.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
        }
        // Set last, so a non-zero port means that the listener is up and the fillers have been
        // sent.
        m_port = ntohs(address.sin_port);
    }
    // The fillers must stay open as long as the object lives, since they are what keeps the queue
    // full. Descriptors still at -1, after an early return in the constructor, are skipped.
    ~UnansweredPort()
    {
        for (int fd : m_fillers)
            if (fd >= 0)
                ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    // A copy would close the same descriptors a second time, perhaps after the system had given
    // the numbers to other files.
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
    quint16 m_port = 0;
};

} // namespace

// Cases drive the client in one of two ways. Some call connectToServer() or pumpUntil() and leave
// the loop thread unstarted, so each step has finished when the call returns. The others call
// start() and wait for signals, log lines or requests. Mixing both in one case would have two
// threads working the same connection.
class TestMqttManager : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestMqttManager() : DataFolderTest(InitFilePaths) {}

private slots:
    void initTestCase()
    {
        // One set of certificates serves all cases. The test CA is trusted before any of them
        // runs, because several stubs answer over TLS with a certificate from this set.
        m_pki = std::make_unique<testkit::TestPki>();
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
        m_pki->trustTestCa();
    }
    void init()
    {
        // The fixture prepares the data folder first, since the settings are loaded from it. The
        // recorder comes last: it needs the client to exist, and it must be connected before a
        // case makes the client send anything.
        DataFolderTest::init();
        loadMqttSettings(); // the defaults: "LocalPort" 443
        m_manager = std::make_unique<MQTTManager>();
        m_writes = std::make_unique<LinkRecorder>(m_manager.get());
    }
    void cleanup()
    {
        // The reverse order of init(). The client goes before the fixture cleans up, as its loop
        // thread could otherwise still use the data folder and the globals while they are being
        // reset.
        m_writes.reset();
        m_manager.reset(); // stops its loop
        DataFolderTest::cleanup();
    }

    void registrationAcceptedConnectsOverTls();
    void connectedClientPublishesAndTakesCommands();
    void backlogIsDeliveredWhole();
    void registrationOutcome_data();
    void registrationOutcome();
    void attemptsAreThrottled();
    void urlSegmentsAreEncoded();
    void topicRules_data();
    void topicRules();
    void publishDroppedUnlessConnected();
    void republishSkipsWhatIsOnItsWay();
    void serialChangeDropsTheCnpj();
    void brokerRestartTakesLinkDownAndUp();
    void wrongCaRefusesTheConnection();
    void gatewayModeUsesPlainMqttAndReplyTopics();
    void goodReadReachesTheLoopThread();
    void stopCutsTheRegistrationRequestShort();
    void loopThreadReleasesItsNetworkStateBeforeItEnds();
    void stopEndsAConnectionNotAnswered();

private:
    // A CNPJ awaits registration after a good status read.
    void readyToRegister(const QString& cnpj = kCnpj);
    // Starts `broker` and sets the wrapper up for it (plain, no registration).
    bool initOnPlainBroker(MosquittoBroker& broker);
    // The portal accepting with `reply`, a CNPJ ready, the client's loop started.
    void startRegistration(HttpStub& portal, const QJsonObject& reply);
    // The same, and true once the broker accepted the connection.
    bool startRegistered(HttpStub& portal, const QJsonObject& reply);

    std::unique_ptr<testkit::TestPki> m_pki;
    std::unique_ptr<MQTTManager> m_manager;
    std::unique_ptr<LinkRecorder> m_writes;
};

// Stores the credentials directly, so no portal is involved, and initialises the wrapper
// afterwards because it works from what is stored. It neither connects nor starts the loop thread:
// the caller still has to call mqtt_connect() and pump.
bool TestMqttManager::initOnPlainBroker(MosquittoBroker& broker)
{
    if (!broker.start()) {
        // Printed here because the caller sees only false, which would not tell why the broker
        // failed to start.
        qWarning("%s", qPrintable(broker.error()));
        return false;
    }
    storeCredentials(QString::number(broker.port()), kUser, kPassword, kClientId, "127.0.0.1", QString(),
                     kStatusTopic, kCupomTopic, kCommandTopic, "key", "SP");
    mqtt_init(m_manager.get());
    return true;
}

// Both calls are needed for a request to go out: attemptsAreThrottled() shows that a pending CNPJ
// without a good read, or a good read without a CNPJ, sends nothing.
void TestMqttManager::readyToRegister(const QString& cnpj)
{
    setCandidateCnpj(cnpj, true, true);
    m_manager->setGoodRead(true);
}

// The route, the portal address and the CNPJ are all in place before start(), because the loop
// thread may send its request at once. A failing QVERIFY leaves only this helper, not the case
// that called it; startRegistered() would then wait out its time and return false.
void TestMqttManager::startRegistration(HttpStub& portal, const QJsonObject& reply)
{
    QVERIFY(portal.isListening());
    portal.setRoute(registerPath(), jsonRoute(reply));
    setCloud(portal.url("/"));
    readyToRegister();
    m_manager->start();
}

bool TestMqttManager::startRegistered(HttpStub& portal, const QJsonObject& reply)
{
    // Created before the client starts, so that a quick connection is not missed. The count is
    // looked at before waiting, because wait() returns true only for a signal that arrives during
    // the wait.
    QSignalSpy up(m_manager.get(), &MQTTManager::inform_conn_up);
    startRegistration(portal, reply);
    return up.count() == 1 || up.wait(testkit::scaledTimeout(15000));
}

void TestMqttManager::registrationAcceptedConnectsOverTls()
{
    // The port is fixed at 8883 because that is where the client is expected to use TLS; the cases
    // with a port chosen at run time go over plain TCP.
    MosquittoBroker broker(MosquittoBroker::tls(8883, m_pki->caFile(), m_pki->server(), kUser, kPassword));
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    {
        QMutexLocker lock(&configSaveMutex);
        // "-1" stands for no CNPJ, so the number found after the registration must come from the
        // portal's reply.
        ServiceConfig.CNPJ = "-1";
    }
    const QByteArray caPem = testkit::readFile(m_pki->caFile());
    HttpStub portal(&m_pki->server());
    QVERIFY(startRegistered(portal, acceptingReply("8883", caPem)));

    QCOMPARE(m_writes->ids(), QList<int>{toInt(MessageId::CnpjValidatedSuccessfully)});
    // 0 means connected. The state is polled because the loop thread sets it, and the signal alone
    // does not prove that it has been set already.
    QTRY_COMPARE_WITH_TIMEOUT(mqttConnectionState.load(), 0, testkit::scaledTimeout(10000));
    QCOMPARE(portal.requests().at(0).target, registerPath());
    // The certificate has to be decoded from base64 and stored byte for byte, since the TLS
    // connection is checked against it.
    QCOMPARE(testkit::readFile(dataFolder + "messaging.pem"), caPem);
    QVERIFY(QFile::exists(mqttSettingsFilePath));
    const CloudConfigRecord cloud = copyCloudConfig();
    QCOMPARE(cloud.mqttUser, kUser);
    QCOMPARE(cloud.clientId, kClientId);
    QCOMPARE(cloud.mqttHost, QString("localhost"));
    QCOMPARE(cloud.mqttPort, QString("8883"));
    const ServiceConfigRecord config = copyServiceConfig();
    QCOMPARE(config.CNPJ, kCnpj);
    QVERIFY(config.cnpjValid);
    QCOMPARE(config.securityKey, QString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    QCOMPARE(config.ufCode, 33);
    QVERIFY(!candidateCnpjSnapshot().pending);
    QVERIFY(broker.output().contains("New client connected from 127.0.0.1"));
    // In mosquitto's log p2 stands for MQTT 3.1.1, c1 for a clean session, and k50 for a
    // keep-alive of 50 seconds. A change to any of these in the client shows up here.
    QVERIFY(broker.output().contains("as " + kClientId + " (p2, c1, k50, u'" + kUser + "')"));

    const LogReader log = serviceLog();
    QVERIFY(log.contains("[INF]", "Trying to acquire credentials for " + kCnpj));
    QVERIFY(log.contains("[INF]", "Successfully got credentials for SAT/MFE " + kSerial));
    QVERIFY(log.contains("[INF]", "MQTT Init: Settings TLS for connection to port 8883"));
    QVERIFY(log.contains("[INF]", "MQTT connecting using local port 443"));
    // Searches the raw file rather than one level, so the password may not turn up in any line.
    QVERIFY(!testkit::readFile(logFilePath).contains(kPassword.toUtf8()));
    // Credentials are taken once per run.
    QCOMPARE(portal.requestCount(), 1);
}

void TestMqttManager::connectedClientPublishesAndTakesCommands()
{
    // The leading 0 leaves the choice of port to the broker; the reply below carries the port it
    // got. The last entry is the one user allowed to log in.
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    HttpStub portal(&m_pki->server());
    QJsonObject reply = acceptingReply(QString::number(broker.port()));
    reply["enderecoDeConexao"] = "127.0.0.1";
    QVERIFY(startRegistered(portal, reply));
    QTRY_COMPARE_WITH_TIMEOUT(mqttConnectionState.load(), 0, testkit::scaledTimeout(10000));

    MqttPeer peer;
    QVERIFY(peer.connectTo(broker.peerPort(), kUser, kPassword));
    // The peer subscribes before anything is published, because a broker does not pass an ordinary
    // message on to those who subscribe later.
    QVERIFY(peer.subscribe(kCupomTopic));

    // What the monitor does on each connection: subscribe the command topic.
    m_manager->subscribe(kCommandTopic);
    // The command may be sent only after the broker has confirmed the subscription; a message
    // published earlier would be lost and the wait for it would time out.
    QTRY_VERIFY_WITH_TIMEOUT(
        serviceLog().contains("[INF]", "MQTT Subscribe: Received confirmation from broker"),
        testkit::scaledTimeout(10000));
    QSignalSpy commands(m_manager.get(), &MQTTManager::inform_sub_msg);
    const QByteArray command = R"({"STATUS":{"MaxIntern":"30"}})";
    QVERIFY(peer.publish(kCommandTopic, command));
    QTRY_COMPARE_WITH_TIMEOUT(commands.count(), 1, testkit::scaledTimeout(10000));
    QCOMPARE(commands.at(0).at(0).toString(), QString::fromUtf8(command));

    QSignalSpy confirmed(m_manager.get(), &MQTTManager::inform_mqtt_msg);
    // The tag looks like a result file's path, but no such file is created here. The client only
    // has to hand the same text back with the delivery report, which tells the receiver what was
    // delivered.
    const QString tag = resultsToSendFolder + "/CFe35200000000000000000000000000000000000000001&100&0.json";
    m_manager->publish(kCupomTopic, R"({"STATE":100})", tag);
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), 1, testkit::scaledTimeout(10000));
    QCOMPARE(confirmed.at(0).at(0).toString(), tag);
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages().size(), 1, testkit::scaledTimeout(10000));
    QCOMPARE(peer.messages().at(0).second, QByteArray(R"({"STATE":100})"));
    QVERIFY(serviceLog().contains("[INF]", "MQTT Publish: Message was published for cupom event"));
}

// A backlog handed over at once (a shop back online after a day) goes out
// through the run loop: every delivery report arrives, each once.
void TestMqttManager::backlogIsDeliveredWhole()
{
    constexpr int kPublications = 3000;
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    HttpStub portal(&m_pki->server());
    QJsonObject reply = acceptingReply(QString::number(broker.port()));
    reply["enderecoDeConexao"] = "127.0.0.1";
    QVERIFY(startRegistered(portal, reply));
    QTRY_COMPARE_WITH_TIMEOUT(mqttConnectionState.load(), 0, testkit::scaledTimeout(10000));

    QSignalSpy confirmed(m_manager.get(), &MQTTManager::inform_mqtt_msg);
    // 1024 letters each, so the backlog comes to 3000 * 1024 = 3072000 bytes of payload.
    const QString payload(1024, QLatin1Char('r'));
    // No events are handled between the publications, so the reports reach this thread only in the
    // wait below, after the whole backlog has been handed over.
    for (int i = 0; i < kPublications; ++i)
        m_manager->publish(kCupomTopic, payload,
                           resultsToSendFolder + QStringLiteral("/CFe%1&100&0.json").arg(i));
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), kPublications, testkit::scaledTimeout(60000));
    QCOMPARE(mqttPendingCount(), 0);
    // The count alone could hide one report lost and another doubled. With 3000 reports and 3000
    // different tags, each publication was reported exactly once.
    QSet<QString> tags;
    for (const QList<QVariant>& report : qAsConst(confirmed))
        tags.insert(report.at(0).toString());
    QCOMPARE(tags.size(), kPublications);
    QVERIFY(tags.contains(resultsToSendFolder + "/CFe0&100&0.json"));
    QVERIFY(tags.contains(resultsToSendFolder + QStringLiteral("/CFe%1&100&0.json").arg(kPublications - 1)));
    // Nothing comes twice later on.
    QTest::qWait(200);
    QCOMPARE(confirmed.count(), kPublications);
}

void TestMqttManager::registrationOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("noPortal");
    QTest::addColumn<bool>("hangs");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("logged");
    // A refusal is a verdict: the CNPJ is dropped and the user must give another. Unreachable is
    // no verdict, so the CNPJ is kept for a later try. A 200 with an unusable body and a 404 count
    // as refusals; a 503, a 302, a closed port and a time-out count as unreachable.
    const int refused = toInt(MessageId::CnpjNotValid);
    const int unreachable = toInt(MessageId::UnableToValidateCnpj);
    // Same digits as kCnpj, but with punctuation: the comparison is by exact text, so this counts
    // as another number.
    QTest::newRow("other cnpj") << 200 << QByteArray(R"({"cnpj":"12.345.678/0001-95","clientId":"x"})")
                                << false << false << refused
                                << "[ERR]Critical error: CNPJ does not match registered one";
    QTest::newRow("no cnpj") << 200 << QByteArray(R"({"clientId":"x"})") << false << false << refused
                             << "[ERR]Critical error: CNPJ does not match registered one";
    // The expected line gives only the size and the status. For "<html>ok</html>" that is 15 bytes
    // and HTTP status 200; the body itself must not be logged.
    const auto notRegistration = [](const QByteArray& body, int status) {
        return QString("[ERR]Server replied with %1 bytes that are not a registration (HTTP status %2)")
            .arg(body.size())
            .arg(status);
    };
    QTest::newRow("not json") << 200 << QByteArray("<html>ok</html>") << false << false << refused
                              << notRegistration("<html>ok</html>", 200);
    // A reply cut short still holds the credentials: they stay out of the log.
    const QByteArray cut(R"({"cnpj":"98765432000198","user":"mqtt-user","password":"segredo-mqtt)");
    QTest::newRow("cut reply") << 200 << cut << false << false << refused << notRegistration(cut, 200);
    // An empty 200 logs the same text as a 503 but is still a refusal, so the log line alone does
    // not tell the two outcomes apart.
    QTest::newRow("empty") << 200 << QByteArray() << false << false << refused
                           << "[ERR]Unnable to get a server reply";
    QTest::newRow("portal refuses") << 404 << QByteArray("unknown device") << false << false << refused
                                    << notRegistration("unknown device", 404);
    QTest::newRow("server error") << 503 << QByteArray() << false << false << unreachable
                                  << "[ERR]Unnable to get a server reply";
    QTest::newRow("redirect") << 302 << QByteArray() << false << false << unreachable
                              << "[ERR]Unnable to get a server reply";
    // The status 0 here and in the next row is only a filler, as no answer is sent in either.
    QTest::newRow("nothing listens") << 0 << QByteArray() << true << false << unreachable
                                     << "[ERR]Unnable to get a server reply";
    QTest::newRow("no answer in time")
        << 0 << QByteArray() << false << true << unreachable << "[ERR]Unnable to get a server reply";
}

void TestMqttManager::registrationOutcome()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, noPortal);
    QFETCH(bool, hangs);
    QFETCH(int, answer);
    QFETCH(QString, logged);
    HttpStub portal;
    HttpRoute route;
    route.status = status;
    route.body = body;
    route.never = hangs;
    portal.setRoute(registerPath(), route);
    // Short, so that the row in which the portal never answers ends quickly.
    setHttpTimeout(300);
    // For "nothing listens" the address names a port without a listener, so the connection itself
    // fails and the stub is never asked.
    setCloud(noPortal ? QString("http://127.0.0.1:%1/").arg(testkit::freeLoopbackPort()) : portal.url("/"));
    {
        QMutexLocker lock(&configSaveMutex);
        // Differs from the candidate, so the checks below can tell whether the outcome cleared the
        // stored number, kept it or replaced it.
        ServiceConfig.CNPJ = "98765432000198";
        ServiceConfig.cnpjValid = true;
    }
    readyToRegister();

    // Runs in the test thread and returns after the attempt is over, so everything below can be
    // checked without waiting.
    m_manager->connectToServer();
    QCOMPARE(m_writes->ids(), QList<int>{answer});
    const LogReader log = serviceLog();
    // `logged` holds the level and the text in one string: the first 5 characters, such as
    // "[ERR]", are the level.
    QVERIFY2(log.contains(logged.left(5), logged.mid(5)), qPrintable(log.rawLines().join('\n')));
    // An empty body is left out because every text contains the empty string, and the check would
    // fail for no reason.
    if (!body.isEmpty())
        QVERIFY(!log.rawLines().join('\n').contains(QString::fromUtf8(body)));
    QVERIFY(!mqtt_is_initialised());
    // 1 is the state without a connection here; no row gets as far as setting up the MQTT client.
    QCOMPARE(mqttConnectionState.load(), 1);
    const CandidateCnpj candidate = candidateCnpjSnapshot();
    const ServiceConfigRecord config = copyServiceConfig();
    if (answer == toInt(MessageId::CnpjNotValid)) {
        QCOMPARE(candidate.cnpj, QString("-1"));
        QVERIFY(!candidate.valid);
        QVERIFY(!candidate.pending);
        QCOMPARE(config.CNPJ, QString("-1"));
        QVERIFY(!config.cnpjValid);
        QVERIFY(!QFile::exists(configFilePath)); // in memory only
    } else {
        // Without a verdict nothing may change: the candidate stays pending, so the next attempt
        // can send it again, and the older stored number remains in use.
        QCOMPARE(candidate.cnpj, kCnpj);
        QVERIFY(candidate.valid);
        QVERIFY(candidate.pending);
        QCOMPARE(config.CNPJ, QString("98765432000198"));
        QVERIFY(log.contains("[WRN]", "Could not reach IBM, will try again in 30 seconds"));
    }
}

void TestMqttManager::attemptsAreThrottled()
{
    HttpStub portal;
    HttpRoute unavailable;
    unavailable.status = 503;
    portal.setRoute(registerPath(), unavailable);
    setCloud(portal.url("/"));
    const QDateTime start = QDateTime::currentDateTime();
    // A fixed clock lets the case step over the 30-second pause without waiting, and test its
    // limit to the millisecond.
    setTestClock(start);

    // Nothing before a good status read, nor without a CNPJ to register.
    setCandidateCnpj(kCnpj, true, true);
    m_manager->connectToServer();
    m_manager->setGoodRead(true);
    setCandidateCnpj("-1", false, false);
    m_manager->connectToServer();
    QCOMPARE(portal.requestCount(), 0);

    // The clock has not moved since the two calls above, so this also shows that a call which
    // sends nothing does not start the pause.
    readyToRegister();
    m_manager->connectToServer();
    QCOMPARE(portal.requestCount(), 1);
    // Exactly 30000 ms after the attempt is still too early; the next try at 30001 ms goes out.
    // The pause has to be exceeded, not just reached.
    setTestClock(start.addMSecs(30000));
    m_manager->connectToServer();
    QCOMPARE(portal.requestCount(), 1);
    setTestClock(start.addMSecs(30001));
    m_manager->connectToServer();
    QCOMPARE(portal.requestCount(), 2);

    // A refusal lets the next CNPJ through at once.
    portal.setRoute(registerPath(), HttpRoute{404, {}, 0, false});
    // 60002 is 30001 + 30001, the first millisecond at which the pause after the second attempt is
    // over.
    setTestClock(start.addMSecs(60002));
    m_manager->connectToServer();
    QCOMPARE(portal.requestCount(), 3);
    const QString next = "11222333000181";
    readyToRegister(next);
    // The clock still stands at 60002, so only the refusal just before can have lifted the pause.
    m_manager->connectToServer();
    QCOMPARE(portal.requestCount(), 4);
    QCOMPARE(portal.requests().at(3).target, registerPath(next));
    // Four requests give four messages: the calls that were held back told the user nothing.
    const QList<int> ids{toInt(MessageId::UnableToValidateCnpj), toInt(MessageId::UnableToValidateCnpj),
                         toInt(MessageId::CnpjNotValid), toInt(MessageId::CnpjNotValid)};
    QCOMPARE(m_writes->ids(), ids);
}

void TestMqttManager::urlSegmentsAreEncoded()
{
    HttpStub portal;
    // The serial has a slash, a space and a question mark. Unencoded, the slash would add a path
    // segment and the question mark would start a query. They become %2F, %20 and %3F, while dots
    // and hyphens stay as they are.
    setCloud(portal.url("/"), 0, "SN/1 2?");
    readyToRegister("12.345.678/0001-95");
    m_manager->connectToServer();
    // No route is set for this path, as only the request line matters and not what the portal
    // answers.
    QCOMPARE(portal.requestCount(), 1);
    QCOMPARE(portal.requests().at(0).target, QByteArray("/iot/register/SN%2F1%202%3F/12.345.678%2F0001-95"));
}

void TestMqttManager::topicRules_data()
{
    QTest::addColumn<int>("useGateway");
    QTest::addColumn<QJsonObject>("topics");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("cupom");
    // The topics name "custom-device-type" on purpose: in gateway mode the command and status
    // topics must come out with "gateway-device-type" instead, while a receipt topic given in the
    // reply is kept unchanged.
    const QJsonObject given{{"clientId", "d:org:dev7"},
                            {"url", "iot-2/type/custom-device-type/id/dev7/cmd/evt_cmd/fmt/json"},
                            {"topico", "iot-2/type/custom-device-type/id/dev7/evt/evt_status/fmt/json"},
                            {"cupom_topic", "iot-2/type/custom-device-type/id/dev7/evt/cupom/fmt/json"}};
    QTest::newRow("cloud: fixed topics") << 0 << given << kCommandTopic << kStatusTopic << kCupomTopic;
    QTest::newRow("gateway: topics of the reply")
        << 1 << given << "iot-2/type/gateway-device-type/id/dev7/cmd/evt_cmd/fmt/json"
        << "iot-2/type/gateway-device-type/id/dev7/evt/evt_status/fmt/json"
        << "iot-2/type/custom-device-type/id/dev7/evt/cupom/fmt/json";
    QJsonObject noCupom = given;
    // Without a receipt topic in the reply one is built from the client id, using the part behind
    // the last colon: "d:org:dev7" gives "dev7".
    noCupom.remove("cupom_topic");
    QTest::newRow("gateway: default receipt topic")
        << 1 << noCupom << "iot-2/type/gateway-device-type/id/dev7/cmd/evt_cmd/fmt/json"
        << "iot-2/type/gateway-device-type/id/dev7/evt/evt_status/fmt/json"
        << "iot-2/type/gateway-device-type/id/dev7/evt/evt_cupom/fmt/json";
    // An id without a colon is used whole, so the receipt topic names dev8 while the command topic
    // still carries dev7 from the reply. A status topic that is not text, here the number 12, is
    // stored as empty.
    noCupom["clientId"] = "dev8";
    noCupom["topico"] = 12;
    QTest::newRow("gateway: client id without colon")
        << 1 << noCupom << "iot-2/type/gateway-device-type/id/dev7/cmd/evt_cmd/fmt/json"
        << ""
        << "iot-2/type/gateway-device-type/id/dev8/evt/evt_cupom/fmt/json";
}

void TestMqttManager::topicRules()
{
    QFETCH(int, useGateway);
    QFETCH(QJsonObject, topics);
    QFETCH(QString, command);
    QFETCH(QString, status);
    QFETCH(QString, cupom);
    // Nothing listens at the broker address: only the stored topics matter here.
    QJsonObject reply = acceptingReply(QString::number(testkit::freeLoopbackPort()));
    reply["enderecoDeConexao"] = "127.0.0.1";
    // Lays the row's fields over the accepting reply; `clientId` is among them and replaces the
    // usual one.
    for (auto it = topics.begin(); it != topics.end(); ++it)
        reply[it.key()] = it.value();
    HttpStub portal;
    portal.setRoute(registerPath(), jsonRoute(reply));
    setCloud(portal.url("/"), useGateway);
    readyToRegister();

    m_manager->connectToServer();
    // The user is told of success although no broker answers: the message is about the
    // registration, not about the MQTT connection.
    QCOMPARE(m_writes->ids(), QList<int>{toInt(MessageId::CnpjValidatedSuccessfully)});
    const CloudConfigRecord cloud = copyCloudConfig();
    QCOMPARE(cloud.commandTopic, command);
    QCOMPARE(cloud.statusTopic, status);
    QCOMPARE(cloud.cupomTopic, cupom);
}

// Checks three situations in turn: a file already confirmed on this connection, the same file
// after a new connection, and a file whose report is still queued. The loop thread is not started,
// so the case decides when the library works and when reports are delivered.
void TestMqttManager::republishSkipsWhatIsOnItsWay()
{
    MosquittoBroker broker({0, {}, {}, {}, {}});
    QVERIFY(initOnPlainBroker(broker));
    QSignalSpy up(m_manager.get(), &MQTTManager::inform_conn_up);
    QSignalSpy confirmed(m_manager.get(), &MQTTManager::inform_mqtt_msg);
    QVERIFY(mqtt_connect());
    QVERIFY(pumpUntil([&] { return up.count() == 1; }));
    const QString skipped = "MQTT Publish: a.json is on its way already, not published again";

    // Confirmed since the connection went up: its file is being moved.
    m_manager->publish(kCupomTopic, "{}", "a.json");
    QVERIFY(pumpUntil([&] { return confirmed.count() == 1; }));
    m_manager->republish(kCupomTopic, "{}", "a.json");
    QCOMPARE(serviceLog().messages("[INF]").filter(skipped).size(), 1);
    // A skipped file is not counted as pending; otherwise the count would never return to 0.
    QCOMPARE(mqttPendingCount(), 0);

    // A new connection forgets it: the waiting file goes out again.
    m_manager->connectionUp();
    m_manager->republish(kCupomTopic, "{}", "a.json");
    QVERIFY(pumpUntil([&] { return confirmed.count() == 2; }));
    // Still the one line from before, so this second call did publish instead of being skipped.
    QCOMPARE(serviceLog().messages("[INF]").filter(skipped).size(), 1);

    // Confirmed by the broker, the report not yet taken in this thread: still on its way.
    m_manager->publish(kCupomTopic, "{}", "b.json");
    QDeadlineTimer deadline(testkit::scaledTimeout(10000));
    while (mqttPendingCount() > 0 && !deadline.hasExpired())
        mqtt_loop(); // the library step only: the report waits for this thread's events
    QCOMPARE(mqttPendingCount(), 0);
    // Nothing is pending in the library any more, yet the count stays at 2: the broker's
    // confirmation and the report to this thread are separate steps, and republish() has to cover
    // the gap between them.
    QCOMPARE(confirmed.count(), 2);
    m_manager->republish(kCupomTopic, "{}", "b.json");
    QCOMPARE(serviceLog()
                 .messages("[INF]")
                 .filter("MQTT Publish: b.json is on its way already, not published again")
                 .size(),
             1);
    QVERIFY(pumpUntil([&] { return confirmed.count() == 3; }));
    QCOMPARE(mqttPendingCount(), 0);
    // Dealt with by the monitor: the client keeps no tag.
    m_manager->forgetConfirmation("a.json");
    m_manager->forgetConfirmation("b.json");
    QCOMPARE(m_manager->confirmedTagCount(), 0);
}

void TestMqttManager::publishDroppedUnlessConnected()
{
    MosquittoBroker broker({0, {}, {}, {}, {}});
    // The wrapper is initialised but mqtt_connect() has not been called yet, which the first part
    // of the case depends on.
    QVERIFY(initOnPlainBroker(broker));

    // The state says connected but the wrapper is not: the publication fails.
    mqttConnectionState = 0;
    m_manager->publish(kStatusTopic, "{}", QString());
    QVERIFY(serviceLog().contains(
        "[ERR]", "Oops, internal error, unnable to publish. MQTT operations will likely not work"));

    QSignalSpy up(m_manager.get(), &MQTTManager::inform_conn_up);
    QVERIFY(mqtt_connect());
    QVERIFY(pumpUntil([&] { return up.count() == 1; }));
    // The real connection stays up here; the state value alone makes publish() drop the message. 2
    // and 1 are both states other than connected.
    for (int state : {2, 1}) {
        mqttConnectionState = state;
        // Comparing the number of lines catches any message at all: a dropped publication is
        // silent, unlike the failed one above.
        const int lines = serviceLog().lines().size();
        m_manager->publish(kStatusTopic, "{}", "dropped");
        QCOMPARE(serviceLog().lines().size(), lines);
        QCOMPARE(mqttPendingCount(), 0);
    }
    mqttConnectionState = 0;
    QSignalSpy confirmed(m_manager.get(), &MQTTManager::inform_mqtt_msg);
    m_manager->publish(kStatusTopic, "{}", QString());
    // Counted as soon as publish() returns, before any library step has run. No loop thread exists
    // here, so the confirmation can come only from the pumping below.
    QCOMPARE(mqttPendingCount(), 1);
    QVERIFY(pumpUntil([&] { return confirmed.count() == 1; }));
    // A publication without a tag is reported too, with an empty text, so a receiver must expect
    // reports that name no file.
    QCOMPARE(confirmed.at(0).at(0).toString(), QString());
    QVERIFY(serviceLog().contains("[INF]", "MQTT Publish: Message was published for status event"));
}

void TestMqttManager::serialChangeDropsTheCnpj()
{
    // Fills both places that hold a CNPJ, the saved configuration and the candidate, because a
    // change of serial has to clear the two of them.
    saveValidCnpj(kCnpj);
    readyToRegister();
    m_manager->validate_on_SATSerial_change();
    QCOMPARE(m_writes->ids(), QList<int>{toInt(MessageId::RequestCnpjFromUser)});
    QCOMPARE(candidateCnpjSnapshot().cnpj, QString("-1"));
    QVERIFY(!candidateCnpjSnapshot().valid);
    QCOMPARE(copyServiceConfig().CNPJ, QString("-1"));
    QVERIFY(!copyServiceConfig().cnpjValid);
    QVERIFY(serviceLog().contains("[INF]", "Not a valid Serial/CNPJ combination, destroying MQTT Client"));
}

void TestMqttManager::brokerRestartTakesLinkDownAndUp()
{
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    HttpStub portal(&m_pki->server());
    QJsonObject reply = acceptingReply(QString::number(broker.port()));
    reply["enderecoDeConexao"] = "127.0.0.1";
    QVERIFY(startRegistered(portal, reply));
    QTRY_COMPARE_WITH_TIMEOUT(mqttConnectionState.load(), 0, testkit::scaledTimeout(10000));

    // Both spies start after the first connection, so they count only what the restart causes.
    QSignalSpy down(m_manager.get(), &MQTTManager::inform_conn_down);
    QSignalSpy up(m_manager.get(), &MQTTManager::inform_conn_up);
    broker.stop();
    QVERIFY(down.wait(testkit::scaledTimeout(10000)) || down.count() > 0);
    // Any value but 0 will do, because the client may already be trying to reconnect when the
    // state is read.
    QVERIFY(mqttConnectionState.load() != 0);
    QCOMPARE(up.count(), 0);

    // The client comes back with the address and port it has stored, so the broker must be
    // reachable on the same port as before.
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    QVERIFY(up.wait(testkit::scaledTimeout(10000)) || up.count() > 0);
    QTRY_COMPARE_WITH_TIMEOUT(mqttConnectionState.load(), 0, testkit::scaledTimeout(10000));
    // Still the first request: reconnecting uses the stored credentials and does not register
    // again.
    QCOMPARE(portal.requestCount(), 1);
}

void TestMqttManager::wrongCaRefusesTheConnection()
{
    // A broker whose certificate the CA from the portal did not sign.
    MosquittoBroker broker(MosquittoBroker::tls(8883, m_pki->caFile(), m_pki->unknownCa(), kUser, kPassword));
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    HttpStub portal(&m_pki->server());
    // Both spies exist before the client starts, because a refused handshake can be over very
    // quickly.
    QSignalSpy up(m_manager.get(), &MQTTManager::inform_conn_up);
    QSignalSpy down(m_manager.get(), &MQTTManager::inform_conn_down);
    // Uses startRegistration() and not startRegistered(), which would spend its whole time waiting
    // for a connection that must not come up.
    startRegistration(portal, acceptingReply("8883", testkit::readFile(m_pki->caFile())));
    QVERIFY(down.wait(testkit::scaledTimeout(15000)));
    QCOMPARE(up.count(), 0);
    QCOMPARE(m_writes->ids(), QList<int>{toInt(MessageId::CnpjValidatedSuccessfully)});
    QVERIFY(mqttConnectionState.load() != 0);
    QVERIFY(serviceLog().contains("[INF]", "Connection error, trying to reconnect"));
    // The broker writes this line for an accepted MQTT login. The client has to give up during the
    // TLS handshake, before it sends its user and password.
    QVERIFY2(!broker.output().contains("New client connected"), qPrintable(broker.output()));
}

void TestMqttManager::gatewayModeUsesPlainMqttAndReplyTopics()
{
    MosquittoBroker::Options options;
    // The reply below names port 8883, yet the client must come to 1883 without TLS: in gateway
    // mode the port from the portal does not decide.
    options.port = 1883;
    MosquittoBroker broker(options);
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    {
        QMutexLocker lock(&mqttSettingsMutex);
        CloudConfig.useGateway = 1;
        CloudConfig.gatewayIp = "127.0.0.1";
    }
    // Must follow the two assignments above, since it works from them; the gateway counts as
    // active only afterwards.
    configureGateway();
    QVERIFY(copyCloudConfig().gatewayActive);

    QJsonObject reply = acceptingReply("8883");
    reply["url"] = "iot-2/type/custom-device-type/id/dev1/cmd/evt_cmd/fmt/json";
    reply["topico"] = "iot-2/type/custom-device-type/id/dev1/evt/evt_status/fmt/json";
    // The gateway's portal answers plain HTTP; the stub stands at its address.
    HttpStub portal;
    portal.setRoute(registerPath(), jsonRoute(reply));
    {
        // Written by hand because setCloud() without its second argument would set `useGateway`
        // back to 0. It also comes after configureGateway(), so that the stub's address is the one
        // in force.
        QMutexLocker lock(&mqttSettingsMutex);
        CloudConfig.portalUrl = portal.url("/");
        CloudConfig.serial = kSerial;
    }
    readyToRegister();
    QSignalSpy up(m_manager.get(), &MQTTManager::inform_conn_up);
    m_manager->start();
    QVERIFY(up.wait(testkit::scaledTimeout(15000)) || up.count() == 1);
    QTRY_COMPARE_WITH_TIMEOUT(mqttConnectionState.load(), 0, testkit::scaledTimeout(10000));
    QVERIFY(!serviceLog().messages("[INF]").join('\n').contains("Settings TLS"));
    QVERIFY(broker.output().contains("on port 1883"));
    QVERIFY(broker.output().contains("as " + kClientId));

    const CloudConfigRecord cloud = copyCloudConfig();
    QCOMPARE(cloud.statusTopic, QString("iot-2/type/gateway-device-type/id/dev1/evt/evt_status/fmt/json"));
    // The reply has no receipt topic, so the client builds this one from the "dev1" at the end of
    // its id.
    QCOMPARE(cloud.cupomTopic, QString("iot-2/type/gateway-device-type/id/dev1/evt/evt_cupom/fmt/json"));
    MqttPeer peer;
    // No user is given, as this broker was started without any.
    QVERIFY(peer.connectTo(broker.peerPort()));
    QVERIFY(peer.subscribe(cloud.statusTopic));
    QSignalSpy confirmed(m_manager.get(), &MQTTManager::inform_mqtt_msg);
    m_manager->publish(cloud.statusTopic, R"({"CNPJ":"12345678000195"})", QString());
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), 1, testkit::scaledTimeout(10000));
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages().size(), 1, testkit::scaledTimeout(10000));
    QCOMPARE(peer.messages().at(0).first, cloud.statusTopic);
}

void TestMqttManager::goodReadReachesTheLoopThread()
{
    // The monitor tells of its reads from its own thread while the loop runs.
    HttpStub portal;
    HttpRoute unavailable;
    unavailable.status = 503;
    portal.setRoute(registerPath(), unavailable);
    setCloud(portal.url("/"));
    setCandidateCnpj(kCnpj, true, true);
    // The CNPJ is ready but no good read has been reported, so the running loop has to hold its
    // request back until the flag is set.
    m_manager->start();
    // Many changes in a row give the two threads a chance to meet on the flag. The last value is
    // true, so the loop must end up seeing it and send its request.
    for (int i = 0; i < 200; ++i)
        m_manager->setGoodRead(i % 2 == 1);
    m_manager->setGoodRead(true);
    QTRY_VERIFY_WITH_TIMEOUT(portal.requestCount() >= 1, testkit::scaledTimeout(10000));
    QCOMPARE(portal.requests().at(0).target, registerPath());
}

void TestMqttManager::stopCutsTheRegistrationRequestShort()
{
    // The portal reads the request and never answers; its time-out lies far
    // beyond the stop's bound.
    HttpStub portal;
    HttpRoute silent;
    silent.never = true;
    portal.setRoute(registerPath(), silent);
    setCloud(portal.url("/"));
    // 120 seconds against the 10 allowed for the stop: if the stop merely waited for the request
    // to time out, the case would fail.
    setHttpTimeout(testkit::scaledTimeout(120000));
    readyToRegister();
    m_manager->start();
    // The stop must come while a request is open; stopping sooner would end the loop without
    // anything to cut short.
    QTRY_VERIFY_WITH_TIMEOUT(portal.requestCount() == 1, testkit::scaledTimeout(10000));

    m_manager->stopLoop();
    QVERIFY(m_manager->wait(testkit::scaledTimeout(10000)));
    QVERIFY(m_manager->isFinished());
    // No verdict: the CNPJ still awaits registration, and the user is told nothing.
    QVERIFY(serviceLog().contains("[INF]", "Registration request ended by the stop"));
    QVERIFY(!serviceLog().contains("[WRN]", "Could not reach IBM, will try again in 30 seconds"));
    QCOMPARE(m_writes->ids(), QList<int>());
    QVERIFY(candidateCnpjSnapshot().pending);
}

void TestMqttManager::loopThreadReleasesItsNetworkStateBeforeItEnds()
{
    HttpStub portal;
    HttpRoute unavailable;
    unavailable.status = 503;
    portal.setRoute(registerPath(), unavailable);
    setCloud(portal.url("/"));
    readyToRegister();
    // Starts as true, so the case fails if the lambda never runs.
    std::atomic<bool> heldAtFinish{true};
    // The direct connection makes the lambda run in the thread that is ending, just where
    // threadHoldsHttpHandle() has to be asked. Queued, it would run in the test thread and tell
    // about that thread instead.
    connect(
        m_manager.get(), &QThread::finished, this, [&] { heldAtFinish = threadHoldsHttpHandle(); },
        Qt::DirectConnection);
    m_manager->start();
    QTRY_VERIFY_WITH_TIMEOUT(portal.requestCount() == 1, testkit::scaledTimeout(10000));
    // Waits until the attempt is over, so the loop thread has used HTTP and the stop finds it
    // between attempts.
    QTRY_VERIFY_WITH_TIMEOUT(
        serviceLog().contains("[WRN]", "Could not reach IBM, will try again in 30 seconds"),
        testkit::scaledTimeout(10000));

    m_manager->stopLoop();
    QVERIFY(m_manager->wait(testkit::scaledTimeout(10000)));
    // Read after wait() has returned, when the loop thread is done and the value can no longer
    // change.
    QVERIFY(!heldAtFinish);
}

void TestMqttManager::stopEndsAConnectionNotAnswered()
{
    UnansweredPort silent;
    // A port of 0 means that the silent listener could not be set up.
    QVERIFY(silent.port() != 0);
    // With credentials already stored and the wrapper initialised, the loop goes straight to
    // connecting and needs no portal.
    storeCredentials(QString::number(silent.port()), kUser, kPassword, kClientId, "127.0.0.1", QString(),
                     kStatusTopic, kCupomTopic, kCommandTopic, "key", "SP");
    mqtt_init(m_manager.get());
    m_manager->start();
    // This line shows that the attempt has begun; a stop before it would not test an open
    // connection attempt.
    QTRY_VERIFY_WITH_TIMEOUT(serviceLog().contains("[INF]", "MQTT connecting using local port 443"),
                             testkit::scaledTimeout(10000));

    m_manager->stopLoop();
    QVERIFY(m_manager->wait(testkit::scaledTimeout(10000)));
    // Ends in state 2, not 1 as after a failed registration: here the client had been set up and
    // was connecting when it was stopped.
    QCOMPARE(mqttConnectionState.load(), 2);
}

// Runs on QCoreApplication, so no display is needed, yet there are events for the queued signals
// and the waits. The include after it is required because classes with Q_OBJECT are defined in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestMqttManager)
#include "tst_mqttmanager.moc"
