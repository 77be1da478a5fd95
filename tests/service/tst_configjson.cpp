/*
 * Checks the three JSON forms in which the service hands out its settings. The short and the long
 * form are objects built from a copy of the configuration record, while the flags form comes back
 * as finished text. For the defaults the whole output is compared as text; after the shared
 * settings are changed under their mutexes, the values are read back by key. The last test builds
 * the flags form over and over while a second thread rewrites the folders.
 */
#include "cloudconfig.h"
#include "config.h"
#include "configjson.h"
#include "globals.h"
#include "mfesettings.h"
#include "testkit.h"
#include "util.h"

#include <QJsonDocument>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

class TestConfigJson : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestConfigJson() : DataFolderTest(InitFilePaths) {}

private slots:
    void init()
    {
        DataFolderTest::init();
        QVERIFY(!loadConfig());
        QVERIFY(!loadMqttSettings());
        QVERIFY(!loadMfeSettings());
    }

    void shortFormOfTheDefaults();
    void longFormOfTheDefaults();
    void flagsFormOfTheDefaults();
    void formsFollowTheValues();
    void flagsFormWhileTheFoldersChange();
};

void TestConfigJson::shortFormOfTheDefaults()
{
    const QJsonObject form = buildConfigShortJson(copyServiceConfig());
    // QJsonObject keeps its keys sorted, so the expected text is in alphabetical order whatever
    // order the builder inserts them in.
    QCOMPARE(
        QJsonDocument(form).toJson(QJsonDocument::Compact),
        QByteArray(R"({"ABA":1,"ACA":1,"ACT":1,"AEA":1,"ANA":1,"ASA":1,"ATA":1,"BLL":0,"CAT":" ","CMT":2,)"
                   R"("GWU":0,"MCT":1,"MDT":1,"MFE":0,"MXI":100,"TSL":1,"TST":2})"));
}

void TestConfigJson::longFormOfTheDefaults()
{
    const QJsonObject form = buildConfigJson(copyServiceConfig());
    // The indented layout ends with a line feed, so the raw literal must close on a line of its
    // own.
    QCOMPARE(QJsonDocument(form).toJson(QJsonDocument::Indented), QByteArray(R"({
    "AlertBatteryLevelActive": 1,
    "AlertCertActive": 1,
    "AlertConnectionActive": 1,
    "AlertCuponActive": 1,
    "AlertSEFAZCommActive": 1,
    "AlertSEFAZMessageActive": 1,
    "AlertSEFAZTransActive": 1,
    "BatteryLevel": 0,
    "CodigoAtivacao": " ",
    "CommTimeout": 2,
    "ConnDownTimeout": 1,
    "MFE": 0,
    "MaxIntern": 100,
    "MinCertTimeout": 1,
    "TransTimeout": 2,
    "TransmitListStatus": 1
}
)"));
}

void TestConfigJson::flagsFormOfTheDefaults()
{
    mqttConnectionState.store(0); // the MQTT link is up
    // The builder returns text, so layout and escapes count: JSON doubles the backslashes of the
    // folder paths.
    QCOMPARE(buildConfigFlagsJson(), QString(R"({
    "AllowPopups": 0,
    "CONSTATUS": 0,
    "GatewayIP": "127.0.0.1",
    "INPUT": "C:\\Integrador\\Input",
    "MFE": 0,
    "OUTPUT": "C:\\Integrador\\Output",
    "PopupTimeout": 10,
    "UseGateway": 0
}
)"));
}

void TestConfigJson::formsFollowTheValues()
{
    {
        // The blocks release one mutex before the next is taken, and none is held when the
        // builders run.
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CodigoAtivacao = QString::fromUtf8("nova-ativa\xc3\xa7\xc3\xa3o");
        ServiceConfig.MaxIntern = 7;
        ServiceConfig.AllowPopups = 1;
    }
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.useGateway = 1;
        CloudConfig.gatewayIp = "10.0.0.5";
    }
    {
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = "/srv/in";
    }
    mfeMode.store(true);
    mqttConnectionState.store(2);

    const ServiceConfigRecord copy = copyServiceConfig();
    const QJsonObject shortForm = buildConfigShortJson(copy);
    // The accented value must come through the form unchanged.
    QCOMPARE(shortForm.value("CAT").toString(), copy.CodigoAtivacao);
    QCOMPARE(shortForm.value("MXI").toInt(), 7);
    QCOMPARE(shortForm.value("GWU").toInt(), 1);
    QCOMPARE(shortForm.value("MFE").toInt(), 1);
    // The counts catch a key added or lost: the short form has one more than the long one, GWU,
    // which follows CloudConfig.useGateway.
    QCOMPARE(shortForm.size(), 17);

    const QJsonObject longForm = buildConfigJson(copy);
    QCOMPARE(longForm.value("CodigoAtivacao").toString(), copy.CodigoAtivacao);
    QCOMPARE(longForm.value("MFE").toInt(), 1);
    QCOMPARE(longForm.size(), 16);

    const QJsonObject flags = QJsonDocument::fromJson(buildConfigFlagsJson().toUtf8()).object();
    QCOMPARE(flags, (QJsonObject{{"AllowPopups", 1},
                                 {"CONSTATUS", 2},
                                 {"GatewayIP", "10.0.0.5"},
                                 {"INPUT", "/srv/in"},
                                 {"MFE", 1},
                                 {"OUTPUT", "C:\\Integrador\\Output"},
                                 {"PopupTimeout", 10},
                                 {"UseGateway", 1}}));
}

void TestConfigJson::flagsFormWhileTheFoldersChange()
{
    // The link server builds the flags form while the monitor changes the
    // Integrador folders: the two are copied together, so they always match.
    std::atomic<int> changes{0};
    std::atomic<bool> stop{false};
    std::unique_ptr<QThread> monitor(QThread::create([&] {
        for (int i = 0; !stop.load(); ++i) {
            {
                // Both folders get the same number under one lock, so a reader that copies them
                // under that lock sees a pair.
                QMutexLocker locker(&mfeSettingsMutex);
                integradorInputFolder = QStringLiteral("/in/%1").arg(i);
                integradorOutputFolder = QStringLiteral("/out/%1").arg(i);
            }
            mfeMode.store(i % 2);
            saveMfeSettings();
            ++changes;
        }
    }));
    monitor->start();
    // Until the first change the folders are not a numbered pair and would count as mismatched.
    QTRY_VERIFY_WITH_TIMEOUT(changes.load() > 0, testkit::scaledTimeout(5000));
    QStringList mismatched;
    for (int i = 0; i < 500; ++i) {
        const QJsonObject flags = QJsonDocument::fromJson(buildConfigFlagsJson().toUtf8()).object();
        const QString input = flags.value("INPUT").toString();
        const QString output = flags.value("OUTPUT").toString();
        // The offsets skip "/in/" and "/out/": "/in/37" and "/out/37" both leave "37", while
        // "/in/38" beside "/out/37" is a mismatch. Text that does not parse gives an empty object
        // and fails the size test.
        if (flags.size() != 8 || input.mid(4) != output.mid(5))
            mismatched << input + " " + output;
    }
    stop.store(true);
    // The thread uses this function's locals, so it is joined before the checks, which return at
    // once on failure.
    monitor->wait();
    QVERIFY2(mismatched.isEmpty(), qPrintable(mismatched.join(", ")));
    QVERIFY(changes.load() > 1);
}

QTEST_GUILESS_MAIN(TestConfigJson)
#include "tst_configjson.moc"
