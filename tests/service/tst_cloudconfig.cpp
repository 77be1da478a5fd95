/*
 * Exercises the cloud side of the configuration: reading and writing its JSON file, storing the
 * broker credentials and certificate, and deriving the addresses in use with or without a gateway.
 * Tests that need particular values load the defaults first, then change the shared CloudConfig
 * under mqttSettingsMutex and check a copy from copyCloudConfig. The addresses are derived only
 * when configureGateway runs, so it has to be called after a load or a change. The last test runs
 * that derivation in a second thread while the first keeps reading the result.
 */
#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "testkit.h"
#include "util.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <climits>
#include <memory>

using testkit::LogReader;

class TestCloudConfig : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestCloudConfig() : DataFolderTest(InitFilePaths) {}

private slots:
    void init()
    {
        DataFolderTest::init();
        // False is the expected answer, as the new folder has no file yet. The call still fills
        // the service records with defaults, among them the SefazConfig endpoint that the gateway
        // tests compare with.
        QVERIFY(!loadConfig());
    }

    void missingFileGivesDefaultsAndGoldenFile();
    void load_data();
    void load();
    void gateway_data();
    void gateway();
    void stateCodeForUf_data();
    void stateCodeForUf();
    void storeCredentials_data();
    void storeCredentials();
    void failedWritesKeepOldFiles();
    void activeUrlIsReadWhileTheGatewayChanges();
};

void TestCloudConfig::missingFileGivesDefaultsAndGoldenFile()
{
    // A missing file is reported as false but leaves the defaults in CloudConfig, and these are
    // what the save then writes and the golden file pins down.
    QVERIFY(!loadMqttSettings());
    saveMqttSettings();
    QCOMPARE(testkit::readFile(mqttSettingsFilePath), testkit::testData("settingsMQTT-defaults.ini"));
    // The file is readable and writable by its owner only.
    QCOMPARE(testkit::fileMode(mqttSettingsFilePath), 0600);

    configureGateway();
    const CloudConfigRecord c = copyCloudConfig();
    QCOMPARE(c.portalUrl, QString("https://portal.test.invalid/"));
    QCOMPARE(c.cupomUrl, QString("https://api.test.invalid/pcupom"));
    QCOMPARE(c.logUrl, QString("https://api.test.invalid/weblog"));
    QCOMPARE(activeSefazUrl(),
             QString("https://sefaz.test.invalid/CFeConsultarLotes/CfeConsultarLotes.asmx"));
    QVERIFY(!c.gatewayActive);
}

void TestCloudConfig::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("localPort");
    QTest::addColumn<int>("useGateway");
    QTest::addColumn<QString>("gatewayIp");
    QTest::addColumn<QString>("endPoint");

    QTest::newRow("present") << QByteArray(R"({"LocalPort": 1883, "UseGateway": 1, "GatewayIP": "10.0.0.2",
                                              "EndPoint": "https://p/"})")
                             << 1883 << 1 << "10.0.0.2"
                             << "https://p/";
    // A key that is present with the wrong type gives 0 or an empty text, not the default. The
    // text "1883" is not converted and true does not count as 1.
    QTest::newRow("wrong types") << QByteArray(R"({"LocalPort": "1883", "UseGateway": true, "GatewayIP": 10,
                                                  "EndPoint": null})")
                                 << 0 << 0 << ""
                                 << "";
    // Numbers beyond int are clamped: 1e10 becomes 2147483647 and -1e10 becomes -2147483648. The
    // two absent keys keep their defaults.
    QTest::newRow("out of range") << QByteArray(R"({"LocalPort": 1e10, "UseGateway": -1e10})") << INT_MAX
                                  << INT_MIN << "127.0.0.1"
                                  << "https://portal.test.invalid/";
    QTest::newRow("not JSON") << QByteArray("LocalPort=1") << 443 << 0 << "127.0.0.1"
                              << "https://portal.test.invalid/";
}

void TestCloudConfig::load()
{
    QFETCH(QByteArray, content);
    QFETCH(int, localPort);
    QFETCH(int, useGateway);
    QFETCH(QString, gatewayIp);
    QFETCH(QString, endPoint);
    testkit::writeFile(mqttSettingsFilePath, content);
    {
        QMutexLocker locker(&mqttSettingsMutex);
        // Set on purpose before the load, so that the last check can tell a cleared flag from one
        // that was never set.
        CloudConfig.gatewayActive = true;
    }
    // True is expected for every row, the one that is not JSON included. Only the values show that
    // the defaults were used there.
    QVERIFY(loadMqttSettings());
    const CloudConfigRecord c = copyCloudConfig();
    QCOMPARE(c.localPort, localPort);
    QCOMPARE(c.useGateway, useGateway);
    QCOMPARE(c.gatewayIp, gatewayIp);
    QCOMPARE(c.endPoint, endPoint);
    QVERIFY(!c.gatewayActive); // cleared by every load
}

void TestCloudConfig::gateway_data()
{
    QTest::addColumn<int>("useGateway");
    QTest::addColumn<QString>("gatewayIp");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("logLine"); // "[ERR]" or "[INF]" line expected, "" for none

    QTest::newRow("off") << 0 << "10.1.2.3" << false << "";
    QTest::newRow("on, IPv4") << 1 << "10.1.2.3" << true << "Gateway Config: Targeting 10.1.2.3 ...";
    // Only the shape of four groups of digits is checked, not their range, so 999 passes.
    QTest::newRow("on, nines") << 1 << "999.999.999.999" << true
                               << "Gateway Config: Targeting 999.999.999.999 ...";
    QTest::newRow("on, host name")
        << 1 << "gateway.local" << false
        << "Gatway Config: IP gateway.local not accepted, IP must be in format XXX.XXX.XXX.XXX";
    QTest::newRow("on, three groups")
        << 1 << "10.1.2" << false
        << "Gatway Config: IP 10.1.2 not accepted, IP must be in format XXX.XXX.XXX.XXX";
}

void TestCloudConfig::gateway()
{
    QFETCH(int, useGateway);
    QFETCH(QString, gatewayIp);
    QFETCH(bool, active);
    QFETCH(QString, logLine);
    QVERIFY(!loadMqttSettings());
    {
        // The two values are set after the load, which would overwrite them, and before
        // configureGateway, which acts on them.
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.useGateway = useGateway;
        CloudConfig.gatewayIp = gatewayIp;
    }
    ::storeCredentials("8883", "user", "p4ss", "client-1", "broker.test.invalid", "", "s", "c", "k", "key",
                       "SP");
    configureGateway();

    const CloudConfigRecord c = copyCloudConfig();
    QCOMPARE(c.gatewayActive, active);
    QByteArray clientId, host, user, password, port, caFile;
    int localPort = 0;
    // localPort starts at 0 so that the 443 checked below must come from the call. Like the user
    // and the client id, it is the same with and without the gateway.
    getMqttParameters(clientId, host, user, password, port, caFile, localPort);
    QCOMPARE(clientId, QByteArray("client-1"));
    QCOMPARE(user, QByteArray("user"));
    QCOMPARE(localPort, 443);
    if (active) {
        const QString a = "http://" + gatewayIp;
        QCOMPARE(c.portalUrl, a + ":80/");
        QCOMPARE(c.cupomUrl, a + ":8080/pcupom");
        QCOMPARE(c.logUrl, a + ":8080/weblog");
        QCOMPARE(activeSefazUrl(), a + ":90/");
        QCOMPARE(host, gatewayIp.toUtf8());
        QCOMPARE(port, QByteArray("1883"));
        // With the gateway on, a single blank takes the place of the password and of the CA file
        // path. The stored values stay as they were and are not handed out.
        QCOMPARE(password, QByteArray(" "));
        QCOMPARE(caFile, QByteArray(" "));
    } else {
        // A rejected gateway address has the same effect as a gateway switched off: every address
        // is the configured one.
        QCOMPARE(c.portalUrl, QString("https://portal.test.invalid/"));
        QCOMPARE(c.cupomUrl, QString("https://api.test.invalid/pcupom"));
        QCOMPARE(c.logUrl, QString("https://api.test.invalid/weblog"));
        QCOMPARE(activeSefazUrl(), SefazConfig.endpoint);
        QCOMPARE(host, QByteArray("broker.test.invalid"));
        QCOMPARE(port, QByteArray("8883"));
        QCOMPARE(password, QByteArray("p4ss"));
        QCOMPARE(caFile, (m_data->dataFolder() + "messaging.pem").toUtf8());
    }

    LogReader log(logFilePath);
    // Both levels are put together because the rows give the text of the line but not its level.
    const QStringList lines = log.messages("[INF]") + log.messages("[ERR]");
    // "Gat" is the common start of the two spellings found in the expected lines, so this rules
    // out both.
    if (logLine.isEmpty())
        QVERIFY(lines.filter("Gat").isEmpty());
    else
        QVERIFY2(lines.contains(logLine), qPrintable(lines.join('\n')));
    if (active)
        QVERIFY(log.contains("[INF]", "Gateway Config: Target successfull"));
    // Holds for every row: the broker password must not turn up in any log line.
    QVERIFY(!log.rawLines().join('\n').contains("p4ss"));
}

void TestCloudConfig::stateCodeForUf_data()
{
    QTest::addColumn<QString>("uf");
    QTest::addColumn<int>("code");
    const QList<QPair<QString, int>> table = {
        {"RO", 11}, {"AC", 12}, {"AM", 13}, {"RR", 14}, {"PA", 15}, {"AP", 16}, {"TO", 17},
        {"MA", 21}, {"PI", 22}, {"CE", 23}, {"RN", 24}, {"PB", 25}, {"PE", 26}, {"AL", 27},
        {"SE", 28}, {"BA", 29}, {"MG", 31}, {"ES", 32}, {"RJ", 33}, {"SP", 35}, {"PR", 41},
        {"SC", 42}, {"RS", 43}, {"MS", 50}, {"MT", 51}, {"GO", 52}, {"DF", 53}};
    for (const auto& row : table)
        QTest::newRow(qPrintable(row.first)) << row.first << row.second;
    // The lookup itself is case-sensitive: "rj" gives the fallback 35, not the 33 of "RJ".
    // Trimming and upper-casing are done by storeCredentials before it asks.
    QTest::newRow("lower case") << "rj" << 35;
    QTest::newRow("outside the table") << "XX" << 35;
    QTest::newRow("empty") << "" << 35;
}

void TestCloudConfig::stateCodeForUf()
{
    QFETCH(QString, uf);
    QFETCH(int, code);
    // The leading colons are needed, since inside the class the plain name means the test slot.
    QCOMPARE(::stateCodeForUf(uf), code);
}

void TestCloudConfig::storeCredentials_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("uf");
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<int>("ufCode");

    const QByteArray pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
    // The certificate arrives as base64 of the whole PEM text, header lines included, and is
    // decoded before it is written.
    const QString base64 = QString::fromLatin1(pem.toBase64());
    QString wrapped;
    // Breaks the text into lines of 16 characters with CR LF, which the decoder has to skip to
    // arrive at the same bytes.
    for (int i = 0; i < base64.size(); i += 16)
        wrapped += base64.mid(i, 16) + "\r\n";
    QTest::newRow("one line") << base64 << "SP" << pem << 35;
    QTest::newRow("line breaks, state trimmed and upper-cased") << wrapped << " rj " << pem << 33;
    // An empty certificate does not keep the old file: messaging.pem ends up empty.
    QTest::newRow("empty certificate, unknown state") << ""
                                                      << "zz" << QByteArray() << 35;
}

void TestCloudConfig::storeCredentials()
{
    QFETCH(QString, certificate);
    QFETCH(QString, uf);
    QFETCH(QByteArray, pem);
    QFETCH(int, ufCode);
    // With an old file in place the test shows replacement, not just creation, and that the file
    // mode is right afterwards.
    testkit::writeFile(m_data->dataFolder() + "messaging.pem", "old certificate");
    ::storeCredentials("8883", "u", "pw", "id", "host", certificate, "status/t", "cupom/t", "command/t",
                       "0c1d-key", uf);

    const QString pemPath = m_data->dataFolder() + "messaging.pem";
    QCOMPARE(testkit::readFile(pemPath), pem);
    QCOMPARE(testkit::fileMode(pemPath), 0600);
    const CloudConfigRecord c = copyCloudConfig();
    QCOMPARE(c.mqttPort, QString("8883"));
    QCOMPARE(c.mqttUser, QString("u"));
    QCOMPARE(c.mqttPassword, QString("pw"));
    QCOMPARE(c.clientId, QString("id"));
    QCOMPARE(c.mqttHost, QString("host"));
    QCOMPARE(c.caFilePath, pemPath);
    QCOMPARE(c.statusTopic, QString("status/t"));
    QCOMPARE(c.cupomTopic, QString("cupom/t"));
    QCOMPARE(c.commandTopic, QString("command/t"));
    // One call feeds two records: the security key and the state code go to the service
    // configuration, the rest to the cloud one.
    const ServiceConfigRecord s = copyServiceConfig();
    QCOMPARE(s.securityKey, QString("0c1d-key"));
    QCOMPARE(s.ufCode, ufCode);
}

void TestCloudConfig::failedWritesKeepOldFiles()
{
    QVERIFY(!loadMqttSettings());
    saveMqttSettings();
    const QString pemPath = m_data->dataFolder() + "messaging.pem";
    testkit::writeFile(pemPath, "old certificate");
    const QByteArray settingsBefore = testkit::readFile(mqttSettingsFilePath);
    {
        QMutexLocker locker(&mqttSettingsMutex);
        // The text alone is 64 KiB, four times the 16 KiB allowed below, so the save is bound to
        // fail.
        CloudConfig.endPoint = QString(64 * 1024, 'x');
    }
    {
        // The write limit lasts only for this block. The files and the log are read back after it
        // has ended.
        testkit::FailingWrites full(16 * 1024);
        saveMqttSettings();
        ::storeCredentials("8883", "u", "pw", "id", "host", QByteArray(64 * 1024, 'a').toBase64(), "s", "c",
                           "k", "key", "SP");
    }
    QCOMPARE(testkit::readFile(mqttSettingsFilePath), settingsBefore);
    QCOMPARE(testkit::readFile(pemPath), QByteArray("old certificate"));
    const QStringList errors = LogReader(logFilePath).messages("[ERR]");
    // Each failed write is reported once, under the name of its own file, and does not stop the
    // other from being tried.
    QCOMPARE(errors.filter("settingsMQTT.ini").size(), 1);
    QCOMPARE(errors.filter("messaging.pem").size(), 1);
}

void TestCloudConfig::activeUrlIsReadWhileTheGatewayChanges()
{
    // The lot query reads the address in the log analysis thread while a
    // configuration command may switch the gateway in the start-up thread.
    QVERIFY(!loadMqttSettings());
    configureGateway();
    // Taken before the writer starts, while the gateway is off, so it is one of the only two
    // addresses the reader may ever see.
    const QString configured = activeSefazUrl();
    std::atomic<bool> stop{false};
    std::unique_ptr<QThread> writer(QThread::create([&stop] {
        // Even rounds switch the gateway off and odd ones on. The lock covers only the two
        // assignments and is released before configureGateway is called.
        for (int i = 0; !stop.load(); ++i) {
            {
                QMutexLocker locker(&mqttSettingsMutex);
                CloudConfig.useGateway = i % 2;
                CloudConfig.gatewayIp = "10.0.0.9";
            }
            configureGateway();
        }
    }));
    writer->start();
    QStringList seen;
    QElapsedTimer clock;
    clock.start();
    // Until both addresses were seen many times over, or the deadline.
    for (int i = 0; !(seen.size() == 2 && i > 20000) && clock.elapsed() < testkit::scaledTimeout(5000); ++i) {
        const QString url = activeSefazUrl();
        if (!seen.contains(url))
            seen.append(url);
    }
    stop.store(true);
    // The thread's function refers to the local flag, so it must have ended before anything here
    // can leave the test.
    writer->wait();
    // The order of first sight depends on the threads. Sorted, "http:" comes before "https:",
    // because ":" is less than "s".
    seen.sort();
    QCOMPARE(seen, (QStringList{"http://10.0.0.9:90/", configured}));
}

QTEST_GUILESS_MAIN(TestCloudConfig)
#include "tst_cloudconfig.moc"
