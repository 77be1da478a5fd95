// The MQTT library wrapper against a real mosquitto broker. The wrapper's steps
// are driven from the test thread, so its owner's entries (queued calls into
// this thread) arrive while the test waits.
#include "apimqtt.h"
#include "cloudconfig.h"
#include "globals.h"
#include "mosquittobroker.h"
#include "mqttmanager.h"
#include "mqttpeer.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using testkit::LogReader;
using testkit::MosquittoBroker;
using testkit::MqttPeer;

namespace {

// One login for both sides: the brokers are started with this pair as their user, and the wrapper
// and the peer present it when they connect.
const QString kUser = QStringLiteral("device-user");
const QString kPassword = QStringLiteral("device-secret");
// The ending "wrapper-dev" matters: failedTlsSetupNeverConnects searches the broker's output for
// it to tell whether this client ever got through.
const QString kClientId = QStringLiteral("d:org:type:wrapper-dev");
const QString kStatusTopic = QStringLiteral("iot-2/evt/evt_status/fmt/json");
const QString kCupomTopic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");
const QString kCommandTopic = QStringLiteral("iot-2/cmd/evt_cmd/fmt/json");

// The certificate is passed empty, so a test that wants TLS to fail still has a messaging.pem to
// remove. With an empty client id the wrapper stays uninitialised.
void storeTestCredentials(const QString& port, const QString& clientId = kClientId)
{
    storeCredentials(port, kUser, kPassword, clientId, QStringLiteral("127.0.0.1"), QString(), kStatusTopic,
                     kCupomTopic, kCommandTopic, QStringLiteral("key"), QStringLiteral("SP"));
}

// Runs library steps and this thread's events until `done` or the deadline.
bool pumpUntil(const std::function<bool()>& done, int ms = 10000)
{
    // The condition is tested before the deadline, so one that already holds succeeds even when no
    // time is left.
    QDeadlineTimer deadline(testkit::scaledTimeout(ms));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // The library step comes first: whatever it queues for the owner is delivered by
        // processEvents in the same pass and is visible to the next done() check.
        mqtt_loop();
        QCoreApplication::processEvents();
    }
    return true;
}

LogReader serviceLog()
{
    return LogReader(logFilePath);
}

} // namespace

class TestApiMqtt : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestApiMqtt() : DataFolderTest(InitFilePaths) {}

private slots:
    void init()
    {
        // The data folder has to exist before the owner is built, and cleanup() undoes the two in
        // reverse.
        DataFolderTest::init();
        m_owner = std::make_unique<MQTTManager>();
    }
    void cleanup()
    {
        // The wrapper was handed a raw pointer to the owner, so it is reset while the owner is
        // still alive. After the reset the next test finds it uninitialised, and connectToBroker
        // initialises it again with that test's port.
        resetMqttWrapper();
        m_owner.reset();
        DataFolderTest::cleanup();
    }

    void pendingPublicationsAreKeyedById();
    void tlsOnlyForTlsPorts_data();
    void tlsOnlyForTlsPorts();
    void failedTlsSetupNeverConnects();
    void portTextNotPlainIsRefused_data();
    void portTextNotPlainIsRefused();
    void emptyClientIdLeavesUninitialised();
    void thirdFailedStepReportsDown();
    void publicationConfirmedWithItsTag_data();
    void publicationConfirmedWithItsTag();
    void publicationRefusedWhileDisconnected();
    void messageReachesOwner();

private:
    // A plain broker with the test login started, the wrapper (initialised for it
    // unless it is already) connected to it.
    bool connectToBroker(MosquittoBroker& broker);

    // Owned here and lent to mqtt_init as a raw pointer. There is a new one for each test, so
    // signals of one test can't be counted in the next.
    std::unique_ptr<MQTTManager> m_owner;
};

bool TestApiMqtt::connectToBroker(MosquittoBroker& broker)
{
    if (!broker.start()) {
        qWarning("%s", qPrintable(broker.error()));
        return false;
    }
    // A caller may have initialised the wrapper before the broker was started, as
    // publicationRefusedWhileDisconnected does. That setup is then kept, and it must already hold
    // this broker's port.
    if (!mqtt_is_initialised()) {
        storeTestCredentials(QString::number(broker.port()));
        mqtt_init(m_owner.get());
    }
    // The spy is in place before the connection is attempted, otherwise an early signal would be
    // missed and the wait would run into its deadline.
    QSignalSpy up(m_owner.get(), &MQTTManager::inform_conn_up);
    return mqtt_connect() && pumpUntil([&] { return up.count() == 1; });
}

void TestApiMqtt::pendingPublicationsAreKeyedById()
{
    // The map is exercised alone here, without a broker. Ids 7 and 8 go in, 7 is reused, and both
    // are then taken out.
    PendingPublications list;
    PendingPublication replaced;
    // insert() returns true only when the id was already taken. It then hands the displaced entry
    // back through the last argument, so its tag isn't lost silently.
    QVERIFY(!list.insert(7, {"first", kCupomTopic}, &replaced));
    QVERIFY(!list.insert(8, {"second", kStatusTopic}, &replaced));
    // The library's ids wrap: a new publication under an id still awaited.
    QVERIFY(list.insert(7, {"third", kCupomTopic}, &replaced));
    QCOMPARE(replaced.tag, QString("first"));
    QCOMPARE(list.size(), 2);
    // The tags still on their way: a replaced one no longer is.
    QVERIFY(!list.awaits("first"));
    QVERIFY(list.awaits("second"));
    QVERIFY(list.awaits("third"));
    // No entry has an empty tag, and asking for one must not match by accident.
    QVERIFY(!list.awaits(""));

    PendingPublication entry;
    QVERIFY(list.take(7, entry));
    QCOMPARE(entry.tag, QString("third"));
    // take() removes what it returns, so a second confirmation for id 7 finds nothing.
    QVERIFY(!list.take(7, entry));
    QVERIFY(list.take(8, entry));
    QCOMPARE(entry.tag, QString("second"));
    QCOMPARE(entry.topic, kStatusTopic);
    QCOMPARE(list.size(), 0);
    QVERIFY(!list.awaits("second"));
    QVERIFY(!list.awaits("third"));
}

void TestApiMqtt::tlsOnlyForTlsPorts_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("tls");
    QTest::newRow("8883") << "8883" << true;
    QTest::newRow("443") << "443" << true;
    QTest::newRow("1883") << "1883" << false;
    // The port is compared as text: "08883" and "8883 " stand for the same number but don't select
    // TLS. What happens when such a port is used to connect is checked in
    // portTextNotPlainIsRefused.
    QTest::newRow("08883") << "08883" << false;
    QTest::newRow("8883 with blank") << "8883 " << false;
}

void TestApiMqtt::tlsOnlyForTlsPorts()
{
    QFETCH(QString, port);
    QFETCH(bool, tls);
    storeTestCredentials(port);
    mqtt_init(m_owner.get());
    QVERIFY(mqtt_is_initialised());
    const LogReader log = serviceLog();
    // The comparison works both ways: the line must be there for a TLS port and must be absent for
    // any other.
    QCOMPARE(log.contains("[INF]", "MQTT Init: Settings TLS for connection to port " + port), tls);
    QVERIFY(log.contains("[INF]", "Client initialized"));
}

// Without its CA file the client must not fall back to a connection in the
// clear: here a plain broker listens on the TLS port and would accept it.
void TestApiMqtt::failedTlsSetupNeverConnects()
{
    MosquittoBroker::Options options;
    // The port is fixed because only the texts "443" and "8883" select TLS. The test therefore
    // needs 8883 to be free on the machine.
    options.port = 8883;
    options.users = {{kUser, kPassword}};
    MosquittoBroker broker(options);
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    storeTestCredentials("8883");
    // storeCredentials has just written this file, so remove() must succeed. If it did not, the
    // test would no longer be about a missing CA file.
    QVERIFY(QFile::remove(dataFolder + "messaging.pem"));

    mqtt_init(m_owner.get());
    // The wrapper counts as initialised although TLS failed. The difference shows only in the log,
    // where "Client initialized" is absent and one error stands instead.
    QVERIFY(mqtt_is_initialised());
    QVERIFY(!serviceLog().contains("[INF]", "Client initialized"));
    QVERIFY(serviceLog().messages("[ERR]").filter("MQTT Init: TLS could not be set up").size() == 1);

    QSignalSpy up(m_owner.get(), &MQTTManager::inform_conn_up);
    QSignalSpy down(m_owner.get(), &MQTTManager::inform_conn_down);
    // Even now mqtt_connect returns true. The failure reaches the owner later as inform_conn_down,
    // once enough steps have run.
    QVERIFY(mqtt_connect());
    QVERIFY(pumpUntil([&] { return down.count() == 1; }));
    QCOMPARE(up.count(), 0);
    // The absence of inform_conn_up alone would not prove that nothing was sent. The broker's own
    // output must not mention the client id either.
    QVERIFY2(!broker.output().contains("wrapper-dev"), qPrintable(broker.output()));
}

void TestApiMqtt::portTextNotPlainIsRefused_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("leading zero") << "08883";
    QTest::newRow("blank before") << " 8883";
    QTest::newRow("blank after") << "8883 ";
    QTest::newRow("not a number") << "88a3";
    QTest::newRow("out of range") << "70000";
    QTest::newRow("empty") << "";
}

// Only "443" and "8883" select TLS: any other text that a lenient conversion
// would still read as 8883 must not connect (in the clear) at all.
void TestApiMqtt::portTextNotPlainIsRefused()
{
    QFETCH(QString, port);
    storeTestCredentials(port);
    mqtt_init(m_owner.get());
    // True here does not mean connected, the refusal is only logged. Comparing the complete error
    // list also shows that no network error followed, so no attempt was made.
    QVERIFY(mqtt_connect());
    QCOMPARE(serviceLog().messages("[ERR]"), QStringList{"MQTT Connection: Invalid parameters"});
}

void TestApiMqtt::emptyClientIdLeavesUninitialised()
{
    // The port is a good one, so the client id is the only thing that can stop the initialisation.
    // It begins, which the log shows, but does not finish.
    storeTestCredentials("1883", QString());
    mqtt_init(m_owner.get());
    QVERIFY(!mqtt_is_initialised());
    QVERIFY(serviceLog().contains("[INF]", "Initing MQTT client"));
    QVERIFY(!serviceLog().contains("[INF]", "Client initialized"));
}

void TestApiMqtt::thirdFailedStepReportsDown()
{
    // Nothing listens there.
    storeTestCredentials(QString::number(testkit::freeLoopbackPort()));
    mqtt_init(m_owner.get());
    QSignalSpy down(m_owner.get(), &MQTTManager::inform_conn_down);
    QVERIFY(mqtt_connect());
    // The first attempt already fails inside mqtt_connect and logs one system error, yet the call
    // returns true and leaves the retries to mqtt_loop.
    QVERIFY(serviceLog().messages("[ERR]").filter("MQTT Connection: System call error [").size() == 1);

    // In round 1 the count stays 0 after two steps and becomes 1 with the third. In round 2 it
    // stays 1 after two steps and becomes 2 with the third, so the failure counter starts again
    // after each report.
    for (int round = 1; round <= 2; ++round) {
        mqtt_loop();
        mqtt_loop();
        // Events are run before each count, because the report is queued into this thread. Without
        // this the first check would pass even if the signal had come too early.
        QCoreApplication::processEvents();
        QCOMPARE(down.count(), round - 1);
        mqtt_loop();
        QCoreApplication::processEvents();
        QCOMPARE(down.count(), round);
        QCOMPARE(mqttConnectionState.load(), 1);
    }
    // Two rounds of three failed steps, each with its own line, make 6.
    QCOMPARE(serviceLog().messages("[INF]").count("Connection error, trying to reconnect"), 6);
}

void TestApiMqtt::publicationConfirmedWithItsTag_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("kind");
    QTest::newRow("status") << kStatusTopic << 100 << "status";
    QTest::newRow("cupom") << kCupomTopic << 100 << "cupom";
    // The two sides of the limit: with 131072 as the maximum, 131071 bytes give no error, while
    // 131072 bytes log one and are still delivered and confirmed.
    QTest::newRow("largest without warning") << kStatusTopic << kMqttMaxPayload - 1 << "status";
    QTest::newRow("too large, sent all the same") << kStatusTopic << kMqttMaxPayload << "status";
}

void TestApiMqtt::publicationConfirmedWithItsTag()
{
    QFETCH(QString, topic);
    QFETCH(int, size);
    QFETCH(QString, kind);
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    QVERIFY(connectToBroker(broker));
    MqttPeer peer;
    QVERIFY(peer.connectTo(broker.peerPort(), kUser, kPassword));
    // The peer subscribes before the publication goes out, since the broker passes a plain message
    // only to those subscribed at that moment.
    QVERIFY(peer.subscribe(topic));

    const QString payload(size, QLatin1Char('s'));
    // The tag is the caller's own text and must come back unchanged. This one looks like a path
    // and contains "&", so any cutting or escaping would show.
    const QString tag = dataFolder + "Cupons/ResultsToSend/CFe1&0&0.json";
    QSignalSpy confirmed(m_owner.get(), &MQTTManager::inform_mqtt_msg);
    QVERIFY(mqtt_publish(topic, payload, tag));
    // The entry is pending as soon as mqtt_publish returns, before any step has run, so the
    // confirmation can't arrive ahead of it. It goes away with the confirmation.
    QCOMPARE(mqttPendingCount(), 1);
    QVERIFY(pumpUntil([&] { return confirmed.count() == 1; }));
    QCOMPARE(confirmed.at(0).at(0).toString(), tag);
    QCOMPARE(mqttPendingCount(), 0);
    // The broker's confirmation to the wrapper and its delivery to the peer are independent, so
    // the message may still be on its way here.
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages().size(), 1, testkit::scaledTimeout(10000));
    QCOMPARE(peer.messages().at(0).second, payload.toUtf8());

    const LogReader log = serviceLog();
    QVERIFY(log.contains("[INF]", "MQTT Publish: Message was published for " + kind + " event"));
    QVERIFY(log.contains("[INF]",
                         QString("MQTT API: Publishing on topic=%1, QOS=1, size=%2").arg(topic).arg(size)));
    const bool tooLarge = size >= kMqttMaxPayload;
    QCOMPARE(log.contains("[ERR]", "MQTT API: Payload violation for " + tag), tooLarge);
    QCOMPARE(log.contains("[ERR]",
                          QString("MQTT API: Maximum payload is set to 131072 and message is %1").arg(size)),
             tooLarge);
    // The library's debug lines (one per packet) stay out of the service log.
    QVERIFY(log.messages().filter("MQTT Log:").filter("PUBLISH").isEmpty());
}

void TestApiMqtt::publicationRefusedWhileDisconnected()
{
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    // The broker object already knows its port but has not been started. Initialisation thus
    // succeeds and only the connection is missing.
    storeTestCredentials(QString::number(broker.port()));
    mqtt_init(m_owner.get());
    const int linesBefore = serviceLog().lines().size();
    QVERIFY(!mqtt_publish(kStatusTopic, "{}", "tag"));
    QVERIFY(!mqtt_subscribe(kCommandTopic));
    QCOMPARE(mqttPendingCount(), 0);
    // A refused call leaves no trace: no pending entry and no log line, so a caller sees the
    // refusal only in the return value.
    QCOMPARE(serviceLog().lines().size(), linesBefore);

    // And once the broker has gone away again.
    QVERIFY(connectToBroker(broker));
    QSignalSpy down(m_owner.get(), &MQTTManager::inform_conn_down);
    // The wrapper learns of the stopped broker only through its steps, so the publication is tried
    // after inform_conn_down has come.
    broker.stop();
    QVERIFY(pumpUntil([&] { return down.count() == 1; }));
    QVERIFY(!mqtt_publish(kStatusTopic, "{}", "tag"));
    QCOMPARE(mqttPendingCount(), 0);
}

void TestApiMqtt::messageReachesOwner()
{
    MosquittoBroker broker({0, {}, {}, {}, {{kUser, kPassword}}});
    QVERIFY(connectToBroker(broker));
    QVERIFY(mqtt_subscribe(kCommandTopic));
    // The peer may publish only after the broker has confirmed the subscription, otherwise the
    // command could be dropped and the test would wait in vain.
    QVERIFY(pumpUntil(
        [] { return serviceLog().contains("[INF]", "MQTT Subscribe: Received confirmation from broker"); }));

    MqttPeer peer;
    QVERIFY(peer.connectTo(broker.peerPort(), kUser, kPassword));
    // The accented letters take two bytes each in UTF-8, so a payload read in another encoding
    // would come back as a different text.
    const QString command = QString::fromUtf8(R"({"STATUS":{"MaxIntern":"25","Região":"ção"}})");
    QSignalSpy arrived(m_owner.get(), &MQTTManager::inform_sub_msg);
    QVERIFY(peer.publish(kCommandTopic, command.toUtf8()));
    QVERIFY(pumpUntil([&] { return arrived.count() == 1; }));
    QCOMPARE(arrived.at(0).at(0).toString(), command);
    QVERIFY(serviceLog().contains("[INF]", "MQTT Receive: Got message " + command));
}

QTEST_GUILESS_MAIN(TestApiMqtt)
#include "tst_apimqtt.moc"
