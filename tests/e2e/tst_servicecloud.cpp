// The service program and the cloud: a CNPJ from the tray program leads to the
// registration with the portal (the HTTP stub), the TLS connection to a real
// mosquitto broker on 8883 and the status publication a plain subscriber sees.
#include "httpstub.h"
#include "linkclient.h"
#include "mosquittobroker.h"
#include "mqttpeer.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"
#include "testpki.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

#include <signal.h>

using e2e::ServiceProcess;
using testkit::HttpRoute;
using testkit::HttpStub;
using testkit::LinkClient;
using testkit::MosquittoBroker;
using testkit::MqttPeer;
using testkit::SatSimulator;

namespace {

// The simulated device is set to this code and the tray sends the same one in message 10, so the
// two uses must stay equal for the device to accept it.
const QByteArray kActivationCode = "demo-0042";
const QString kSerial = QStringLiteral("900004019");
const QString kCnpj = QStringLiteral("12345678000195");
// The broker demands this user and password, and the service gets them only from the portal's
// reply, so a successful login shows that the reply was used.
const QString kUser = QStringLiteral("device-user");
const QString kPassword = QStringLiteral("device-secret-77");
const QString kClientId = QStringLiteral("d:org:type:dev1");
const QString kStatusTopic = QStringLiteral("iot-2/evt/evt_status/fmt/json");

// The number before the first bar: "102| " gives 102. Text that does not start with a number and a
// bar gives 0.
int messageId(const QString& message)
{
    return message.section(QLatin1Char('|'), 0, 0).toInt();
}

} // namespace

class TestServiceCloud : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Made once for the whole run. If it is not valid, the failure here makes Qt Test skip the
        // test functions.
        m_pki = std::make_unique<testkit::TestPki>();
        QVERIFY2(m_pki->isValid(), qPrintable(m_pki->error()));
    }

    void init()
    {
        // Set before the service is started, so that a minute of its clock lasts one second and
        // the waits below are long enough.
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        DataFolderTest::init();
    }
    void cleanup()
    {
        DataFolderTest::cleanup();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void cnpjLeadsToRegistrationConnectionAndStatus();

private:
    std::unique_ptr<testkit::TestPki> m_pki;
};

void TestServiceCloud::cnpjLeadsToRegistrationConnectionAndStatus()
{
    SatSimulator device;
    device.setActivationCode(kActivationCode);
    // The port must agree with "porta" in the portal's reply below. The subscriber comes in
    // through another port, peerPort().
    MosquittoBroker broker(MosquittoBroker::tls(8883, m_pki->caFile(), m_pki->server(), kUser, kPassword));
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttPeer subscriber;
    QVERIFY(subscriber.connectTo(broker.peerPort(), kUser, kPassword));
    // Subscribed before the service exists, so its first publication cannot be missed.
    QVERIFY(subscriber.subscribe(kStatusTopic));

    const QByteArray caPem = e2e::readFile(m_pki->caFile());
    HttpStub portal;
    QVERIFY(portal.isListening());
    // The certificate travels as base64 of the whole PEM file; the comparison with messaging.pem
    // at the end expects the same bytes back.
    const QJsonObject reply{{"cnpj", kCnpj},
                            {"porta", "8883"},
                            {"usuario", kUser},
                            {"senha", kPassword},
                            {"clientId", kClientId},
                            {"certificado", QString::fromLatin1(caPem.toBase64())},
                            {"enderecoDeConexao", "localhost"}};
    // The path holds the serial and then the CNPJ, here /iot/register/900004019/12345678000195, so
    // the service must have read the device's serial before it can ask.
    portal.setRoute("/iot/register/" + kSerial.toUtf8() + '/' + kCnpj.toUtf8(),
                    HttpRoute{200, QJsonDocument(reply).toJson(QJsonDocument::Compact), 0, false});
    // The installation points the service at the portal.
    QVERIFY(QDir().mkpath(m_data->dataFolder()));
    QFile mqttSettings(m_data->dataFolder() + "settingsMQTT.ini");
    QVERIFY(mqttSettings.open(QIODevice::WriteOnly));
    mqttSettings.write(QJsonDocument(QJsonObject{{"EndPoint", portal.url("/")}}).toJson());
    // Closing flushes the buffered text, so the file is complete before the service starts.
    mqttSettings.close();

    // Declared after the device, the broker and the portal, so it is destroyed before them, even
    // when a check fails midway.
    ServiceProcess service(m_data->dataFolder());
    QVERIFY(service.start({QStringLiteral("-e")}, m_data->appData()));
    LinkClient tray;
    QVERIFY(tray.connectToService(service.port()));
    QVERIFY(tray.waitForMessages(2));
    QCOMPARE(messageId(tray.messages().at(0)), 15);
    tray.send("10|" + QString::fromLatin1(kActivationCode));
    tray.send("1|" + kCnpj);

    QVERIFY2(e2e::waitFor([&] { return tray.messages().contains(QStringLiteral("102| ")); }, 60000),
             qPrintable(tray.messages().join('\n')));
    QVERIFY2(e2e::waitFor([&] { return !subscriber.messages().isEmpty(); }, 60000),
             qPrintable(broker.output()));
    const auto publication = subscriber.messages().first();
    QCOMPARE(publication.first, kStatusTopic);
    const QJsonObject status = QJsonDocument::fromJson(publication.second).object();
    QCOMPARE(status.value("CNPJ").toString(), kCnpj);
    QCOMPARE(status.value("STT").toObject().value("STA").toObject().value("SRE").toString(), kSerial);

    // One registration is enough: the service must not ask the portal again while it connects and
    // publishes.
    QCOMPARE(portal.requestCount(), 1);
    // This is mosquitto's own line for an accepted client: p2 is MQTT 3.1.1, c1 a clean session,
    // k50 a keep-alive of 50 seconds.
    QVERIFY(broker.output().contains("as " + kClientId + " (p2, c1, k50, u'" + kUser + "')"));
    QCOMPARE(e2e::readFile(m_data->dataFolder() + "messaging.pem"), caPem);
    QVERIFY(service.log().contains("[INF]", "Trying to acquire credentials for " + kCnpj));
    QVERIFY(service.log().contains("[INF]", "MQTT Init: Settings TLS for connection to port 8883"));
    // The raw file is searched, so the password may not show up at any log level.
    QVERIFY(!e2e::readFile(m_data->dataFolder() + "service_log.txt").contains(kPassword.toUtf8()));

    QCOMPARE(service.signalAndWait(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestServiceCloud)
#include "tst_servicecloud.moc"
