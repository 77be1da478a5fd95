// The monitor's receipt results with the real MQTT client, a mosquitto broker, a
// plain subscriber in the cloud's place and the HTTP stub as registration portal
// and receipt endpoint, wired as the start-up object wires them: an update made
// before the registration waits, goes out once the link is up, reaches the
// subscriber once and moves to "ResultsSent" on its delivery report.
#include "httpstub.h"
#include "messageid.h"
#include "monitortest.h"
#include "mosquittobroker.h"
#include "mqttmanager.h"
#include "mqttpeer.h"
#include "receiptscan.h"
#include "servicelog.h"
#include "testpki.h"

#include <QDir>

#include <memory>

using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::MosquittoBroker;
using testkit::MqttPeer;

namespace {

const QString kSale = QStringLiteral("CFe35240112345678000195590000040190000012345678");
// A second receipt id, so the post queued in the data folder can't be mistaken for one of the
// result files, which carry kSale or the ids numbered in the loop.
const QString kQueued = QStringLiteral("CFe35240112345678000195590000040190000023456789");
const QString kCnpj = QStringLiteral("12345678000195");
const QString kUser = QStringLiteral("device-user");
const QString kPassword = QStringLiteral("device-secret");
const QString kCupomTopic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");

// The state and the cancelled flag end up in the result's file name: makeRecord(100, 0) for kSale
// is expected as kSale + "&100&0.json". Changing either value in a test therefore changes the name
// it has to wait for.
CuponState makeRecord(int state, int cancelled)
{
    CuponState record;
    record.tracked = 1;
    record.cfeId = kSale;
    record.state = state;
    record.cancelled = cancelled;
    record.creationTime = monitortest::startTime();
    return record;
}

// Hidden files are listed too, so a leftover of any kind breaks the exact comparisons. A folder
// that doesn't exist gives an empty list, the same as an empty folder.
QStringList filesIn(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    return names;
}

// The receipt publications the subscriber received, after a marker of its own
// has come back: everything the broker sent before it has arrived.
QVector<QByteArray> receiptsReceived(MqttPeer& peer)
{
    // The peer must already be subscribed to kCupomTopic, or its marker never comes back and the
    // wait runs out. One call per peer is enough: the marker stays in the message list, where a
    // second call could take it for its own.
    QVector<QByteArray> payloads;
    if (!peer.publish(kCupomTopic, "marker"))
        return payloads;
    const bool back = QTest::qWaitFor(
        [&peer] {
            const auto messages = peer.messages();
            return !messages.isEmpty() && messages.last().second == "marker";
        },
        testkit::scaledTimeout(10000));
    // An empty list rather than a partial one, so that the caller's size check fails when the
    // marker is lost.
    if (!back)
        return payloads;
    for (const auto& message : peer.messages()) {
        if (message.first == kCupomTopic && message.second != "marker")
            payloads << message.second;
    }
    return payloads;
}

} // namespace

// Each test builds its own portal, client and monitor; just the test certificates are shared
// between them.
class TestReceiptDelivery : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestReceiptDelivery() : DataFolderTest(EnterFolder) {}

private slots:
    void initTestCase()
    {
        m_pki = std::make_unique<testkit::TestPki>();
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
        m_pki->trustTestCa();
    }
    void init()
    {
        // Qt Test runs this slot before each test function, and the base class's step has to be
        // called by hand because this init() takes its place.
        DataFolderTest::init();
        monitortest::prepareProcess(); // no CNPJ stored, the link down
    }

    void resultsGoOutOnceAndMove();
    void refusingBrokerToldOnce();

private:
    // Created once in initTestCase(). The HTTP stubs are given a pointer to its server identity,
    // so it has to outlive them.
    std::unique_ptr<testkit::TestPki> m_pki;
};

void TestReceiptDelivery::resultsGoOutOnceAndMove()
{
    // The same user and password go into the registration reply and the subscriber's login, so all
    // three places must agree.
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    HttpStub portal(&m_pki->server());
    QVERIFY(portal.isListening());
    const QJsonObject reply{{"cnpj", kCnpj},
                            {"porta", QString::number(broker.port())},
                            {"usuario", kUser},
                            {"senha", kPassword},
                            {"clientId", "d:org:type:dev1"},
                            {"certificado", ""},
                            {"enderecoDeConexao", "127.0.0.1"},
                            {"chaveDeSeguranca", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                            {"uf", "SP"}};
    HttpRoute registration;
    registration.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    // The path ends in serial and CNPJ, so it must match the serial put in CloudConfig and the
    // CNPJ given to setCandidateCnpj().
    portal.setRoute("/iot/register/" + monitortest::kSerial.toUtf8() + '/' + kCnpj.toUtf8(), registration);
    portal.setRoute("/cupom", HttpRoute{});
    {
        // The block gives the mutex back before the client starts.
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.portalUrl = portal.url("/");
        CloudConfig.endpointRed = portal.url("/cupom");
        CloudConfig.serial = monitortest::kSerial;
    }
    // Subscribed before the client starts, since a broker doesn't pass ordinary messages on to
    // someone who subscribes after they were published.
    MqttPeer peer;
    QVERIFY(peer.connectTo(broker.peerPort(), kUser, kPassword));
    QVERIFY(peer.subscribe(kCupomTopic));

    MQTTManager client;
    SatManager monitor;
    // With queued connections no slot runs inside the emitting call. The calls are delivered when
    // the event loop turns, which here happens during the QTRY waits.
    connect(&monitor, &SatManager::request_publish, &client, &MQTTManager::publish, Qt::QueuedConnection);
    connect(&monitor, &SatManager::request_republish, &client, &MQTTManager::republish, Qt::QueuedConnection);
    connect(&monitor, &SatManager::request_subscribe, &client, &MQTTManager::subscribe, Qt::QueuedConnection);
    connect(&client, &MQTTManager::inform_conn_up, &monitor, &SatManager::onConnect, Qt::QueuedConnection);
    connect(&client, &MQTTManager::inform_mqtt_msg, &monitor, &SatManager::mqttMessageResponse,
            Qt::QueuedConnection);
    connect(&monitor, &SatManager::request_forget_confirmation, &client, &MQTTManager::forgetConfirmation,
            Qt::QueuedConnection);
    monitortest::Outputs out(monitor);

    // Before the registration: the update waits, a post waits in DataToSend.
    monitor.cuponStatusUpdate(kSale, makeRecord(100, 0));
    // The link is down, so the update is counted as held instead of being published.
    QCOMPARE(monitor.heldUpdateCount(), 1);
    QVERIFY(queueCuponPost("Q09OVEVOVA==", monitortest::kSerial, kCnpj, kQueued));

    setCandidateCnpj(kCnpj, true, true);
    client.setGoodRead(true);
    client.start();

    const QString first = kSale + "&100&0.json";
    // One wait covers registration, connection, publication and delivery report, because the file
    // appears in this folder at the end of that chain.
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(resultsSentFolder), QStringList{first}, testkit::scaledTimeout(20000));
    QCOMPARE(filesIn(resultsToSendFolder), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(dataToSendFolder), QStringList(), testkit::scaledTimeout(20000));
    // The receipt post being the last request also shows that no registration was repeated after
    // it.
    QCOMPARE(portal.requests().last().target, QByteArray("/cupom"));

    // An update while the link is up goes out at once.
    monitor.cuponStatusUpdate(kSale, makeRecord(100, 1));
    const QString second = kSale + "&100&1.json";
    // The parentheses around the list keep the macro from splitting it at the comma inside the
    // braces.
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(resultsSentFolder), (QStringList{first, second}),
                              testkit::scaledTimeout(20000));
    QVERIFY(monitor.pendingPublishes().isEmpty());

    const QVector<QByteArray> received = receiptsReceived(peer);
    QCOMPARE(received.size(), 2);
    const QJsonObject republished = QJsonDocument::fromJson(received.at(0)).object();
    const QJsonObject published = QJsonDocument::fromJson(received.at(1)).object();
    // The default of -1 matters here: a missing or non-numeric field would otherwise read as 0 and
    // pass for "not cancelled".
    QCOMPARE(republished["CANCELLED"].toInt(-1), 0);
    QCOMPARE(republished["CNPJ"].toString(), kCnpj);
    QCOMPARE(republished["CREATION"].toString(), QStringLiteral("15/01/2024"));
    QCOMPARE(published["CANCELLED"].toInt(-1), 1);
    QCOMPARE(published["SAT"].toString(), monitortest::kSerial);
    // Each update reached the tray once, with the path it was written to.
    QCOMPARE(out.ids(),
             (QList<int>{toInt(MessageId::CloudConnectionStatus), toInt(MessageId::CupomStatusUpdate),
                         toInt(MessageId::CupomStatusUpdate)}));
    QVERIFY(out.text(toInt(MessageId::CupomStatusUpdate)).contains(second));

    // Many deliveries on one connection: the client keeps no tag once its report
    // has been dealt with.
    for (int n = 0; n < 40; ++n) {
        CuponState record = makeRecord(100, 0);
        // The counter is padded to 13 digits, so n = 7 ends in 0000000000007. That keeps the id as
        // long as kSale and makes each one, and so each file name, different.
        record.cfeId = QStringLiteral("CFe3524011234567800019559000004019%1").arg(n, 13, 10, QLatin1Char('0'));
        monitor.cuponStatusUpdate(record.cfeId, record);
    }
    // The two files from the earlier updates plus the 40 from the loop.
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(resultsSentFolder).size(), 42, testkit::scaledTimeout(20000));
    // Polled separately, because the request to forget a tag is queued and may be handled after
    // the file has moved.
    QTRY_COMPARE_WITH_TIMEOUT(client.confirmedTagCount(), 0, testkit::scaledTimeout(5000));
    QCOMPARE(filesIn(resultsToSendFolder), QStringList());
}

// The client keeps failing to connect and reports each failure, while the monitor must pass on
// just the first. Nothing is published, so only the link signals are wired.
void TestReceiptDelivery::refusingBrokerToldOnce()
{
    HttpStub portal(&m_pki->server());
    QVERIFY(portal.isListening());
    // Nothing listens where the registration sends the client.
    const QJsonObject reply{{"cnpj", kCnpj},
                            {"porta", QString::number(testkit::freeLoopbackPort())},
                            {"usuario", kUser},
                            {"senha", kPassword},
                            {"clientId", "d:org:type:dev1"},
                            {"certificado", ""},
                            {"enderecoDeConexao", "127.0.0.1"},
                            {"uf", "SP"}};
    HttpRoute registration;
    registration.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    portal.setRoute("/iot/register/" + monitortest::kSerial.toUtf8() + '/' + kCnpj.toUtf8(), registration);
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.portalUrl = portal.url("/");
        CloudConfig.serial = monitortest::kSerial;
    }
    MQTTManager client;
    SatManager monitor;
    connect(&client, &MQTTManager::inform_conn_up, &monitor, &SatManager::onConnect, Qt::QueuedConnection);
    connect(&client, &MQTTManager::inform_conn_down, &monitor, &SatManager::onDisconnect, Qt::QueuedConnection);
    // The spy counts what the client emits, whereas the monitor's output shows what it made of it;
    // the test rests on the difference between the two.
    QSignalSpy down(&client, &MQTTManager::inform_conn_down);
    monitortest::Outputs out(monitor);
    setCandidateCnpj(kCnpj, true, true);
    client.setGoodRead(true);
    client.start();
    // Each failed round of reconnections reports the link down again.
    QTRY_VERIFY_WITH_TIMEOUT(down.count() >= 3, testkit::scaledTimeout(20000));
    // The order matters: once the client's loop has ended no further report can be emitted, and
    // processEvents() then hands the monitor those still queued. Checking earlier could miss a
    // late second message.
    client.stopLoop();
    client.wait();
    QCoreApplication::processEvents();
    // Three or more reports of a lost link, yet a single status message, with the text "0".
    QCOMPARE(out.ids(), QList<int>{toInt(MessageId::CloudConnectionStatus)});
    QCOMPARE(out.text(toInt(MessageId::CloudConnectionStatus)), QStringLiteral("0"));
}

// No GUI is needed, but the application object is: the queued signals and the timed waits depend
// on its event loop.
QTEST_GUILESS_MAIN(TestReceiptDelivery)
#include "tst_receiptdelivery.moc"
