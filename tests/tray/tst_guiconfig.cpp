// The tray's configuration record and keys, the port file it reads and its
// C-string helper.
#include "configkeys.h"
#include "guiconfig.h"
#include "guiconfigkeys.h"
#include "servicefiles.h"
#include "traykit.h"

#include <QSet>
#include <QtTest>

#include <memory>

using namespace quillmark;

// Checks the tray's start values, the spelling of its configuration keys, the reading of the
// service's port file and the conversion of text to C strings. QtTest runs init before and cleanup
// after each test, so each one works in a fresh TrayFolder that is dropped afterwards. The port
// tests write into that folder, call readServicePort and compare both its result and the exact log
// lines, which requires that no messages of an earlier test remain. The remaining tests work on
// values in memory and do not touch the folder.
class TestGuiConfig : public QObject {
    Q_OBJECT

private slots:
    void init() { m_folder = std::make_unique<traykit::TrayFolder>(); }
    void cleanup() { m_folder.reset(); }

    void defaults();
    void defaultsKeepWhatTheStatusFilledIn();
    void keysSharedWithTheServiceAreSpelledAlike();
    void readsThePortFile_data();
    void readsThePortFile();
    void missingPortFileIsNoPort();
    void noDataFolderIsNoPort();
    void cStringIsUtf8EndingAtANul();
    void cStringsOfSeveralThreadsStayApart();

private:
    // Held by pointer because QtTest uses one object of this class for all tests; init replaces
    // the folder and cleanup releases it.
    std::unique_ptr<traykit::TrayFolder> m_folder;
};

void TestGuiConfig::defaults()
{
    // The creation time cannot be predicted, so it is bracketed by two clock readings. Both ends
    // count as inside, since the clock may not advance between the calls.
    const QDateTime before = QDateTime::currentDateTime();
    GuiConfig config;
    initConfigDefaults(config);
    const QDateTime after = QDateTime::currentDateTime();

    // All seven alert switches start on. The loop stops at the first one that is off, and the
    // failure text does not say which.
    const bool switches[] = {config.alertCuponActive,      config.alertConnectionActive,
                             config.alertSEFAZTransActive, config.alertSEFAZMessageActive,
                             config.alertSEFAZCommActive,  config.alertBatteryLevelActive,
                             config.alertCertActive};
    for (bool on : switches)
        QVERIFY(on);
    QCOMPARE(config.allowPopups, false);
    QCOMPARE(config.popupTimeout, 1);
    // Neither 0 nor 1, the values the bridge tests use for SAT and MF-e: the device is unknown
    // until the service reports it.
    QCOMPARE(config.mfe, -1);
    // One blank, not an empty text. Code that asks whether a start code exists has to treat this
    // blank as none.
    QCOMPARE(config.codigoAtivacao, QStringLiteral(" "));
    QCOMPARE(config.maxIntern, 100);
    QCOMPARE(config.searchTimeout, 60000);
    QCOMPARE(config.transTimeout, 200);
    QCOMPARE(config.commTimeout, 200);
    QCOMPARE(config.connDownTimeout, 1);
    QCOMPARE(config.minCertTimeout, 1);
    QCOMPARE(config.batteryLevel, 0);
    QCOMPARE(config.transmitListStatus, 0);
    QCOMPARE(config.useGateway, 0);
    QCOMPARE(config.watsonPort, 8883);
    QCOMPARE(config.watsonTrans, 1);
    QCOMPARE(config.field26, true);
    QCOMPARE(config.watsonUsername, QStringLiteral("use-token-auth"));
    QCOMPARE(config.watsonDeviceType, QStringLiteral("custom-device-type"));
    QCOMPARE(config.caFile, QStringLiteral("messaging.pem"));
    QVERIFY(config.createdAt >= before && config.createdAt <= after);
}

void TestGuiConfig::defaultsKeepWhatTheStatusFilledIn()
{
    // Six fields are filled before the defaults run. Four have no default and must survive, so
    // initConfigDefaults may not simply assign a new record.
    GuiConfig config;
    config.serialNumber = QStringLiteral("900004019");
    config.networkList = QStringList{QStringLiteral("Conectado")};
    config.mfeInput = QStringLiteral("/in");
    config.gatewayIp = QStringLiteral("10.0.0.1");
    config.codigoAtivacao = QStringLiteral("demo-0042");
    config.clientId = QStringLiteral("d:org:type:id");
    initConfigDefaults(config);
    QCOMPARE(config.serialNumber, QStringLiteral("900004019"));
    QCOMPARE(config.networkList, QStringList{QStringLiteral("Conectado")});
    QCOMPARE(config.mfeInput, QStringLiteral("/in"));
    QCOMPARE(config.gatewayIp, QStringLiteral("10.0.0.1"));
    // Fields with a default of their own take it.
    QCOMPARE(config.codigoAtivacao, QStringLiteral(" "));
    QCOMPARE(config.clientId, QString());
}

void TestGuiConfig::keysSharedWithTheServiceAreSpelledAlike()
{
    // Keys spelled alike collapse into one entry, so the count is of spellings, not of array
    // entries. A new key changes the number expected here.
    QSet<QString> distinct;
    for (const QString* key : GuiConfigKeys::all)
        distinct.insert(*key);
    QCOMPARE(distinct.size(), 35);

    // Both programs exchange JSON under these names, so a difference in one letter would make a
    // setting look absent to the other side. The list is kept by hand: a newly shared key needs
    // its own row.
    const QList<QPair<QString, QString>> shared = {
        {GuiConfigKeys::TransmitListStatus, ConfigKeys::TransmitListStatus},
        {GuiConfigKeys::SearchTimeout, ConfigKeys::SearchTimeout},
        {GuiConfigKeys::BatteryLevel, ConfigKeys::BatteryLevel},
        {GuiConfigKeys::TransTimeout, ConfigKeys::TransTimeout},
        {GuiConfigKeys::CommTimeout, ConfigKeys::CommTimeout},
        {GuiConfigKeys::MaxIntern, ConfigKeys::MaxIntern},
        {GuiConfigKeys::MinCertTimeout, ConfigKeys::MinCertTimeout},
        {GuiConfigKeys::WatsonTrans, ConfigKeys::WatsonTrans},
        {GuiConfigKeys::AllowForcedSend, ConfigKeys::AllowForcedSend},
        {GuiConfigKeys::ConnDownTimeout, ConfigKeys::ConnDownTimeout},
        {GuiConfigKeys::AllowPopups, ConfigKeys::AllowPopups},
        {GuiConfigKeys::PopupTimeout, ConfigKeys::PopupTimeout},
        {GuiConfigKeys::CodigoAtivacao, ConfigKeys::CodigoAtivacao},
        {GuiConfigKeys::AlertCuponActive, ConfigKeys::AlertCuponActive},
        {GuiConfigKeys::AlertConnectionActive, ConfigKeys::AlertConnectionActive},
        {GuiConfigKeys::AlertSEFAZTransActive, ConfigKeys::AlertSEFAZTransActive},
        {GuiConfigKeys::AlertBatteryLevelActive, ConfigKeys::AlertBatteryLevelActive},
        {GuiConfigKeys::AlertSEFAZCommActive, ConfigKeys::AlertSEFAZCommActive},
        {GuiConfigKeys::AlertSEFAZMessageActive, ConfigKeys::AlertSEFAZMessageActive},
        {GuiConfigKeys::AlertCertActive, ConfigKeys::AlertCertActive},
        {GuiConfigKeys::CNPJ, ConfigKeys::CNPJ},
        {GuiConfigKeys::SAT, ConfigKeys::SAT},
        {GuiConfigKeys::MFE, ConfigKeys::MFE},
        {GuiConfigKeys::INPUT, ConfigKeys::INPUT},
        {GuiConfigKeys::OUTPUT, ConfigKeys::OUTPUT},
        {GuiConfigKeys::UseGateway, ConfigKeys::UseGateway},
        {GuiConfigKeys::GatewayIP, ConfigKeys::GatewayIP},
    };
    for (const auto& pair : shared)
        QCOMPARE(pair.first, pair.second);
}

// Rows pair the file's bytes with the port expected. A port is a whole number from 1 to 65535;
// everything else in the table reads as -1.
void TestGuiConfig::readsThePortFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("port");

    QTest::newRow("digits") << QByteArray("5123") << 5123;
    QTest::newRow("highest port") << QByteArray("65535") << 65535;
    // The length is given because the constructor would otherwise stop at the NUL: four digits,
    // the NUL and four letters make 9 bytes. Reading ends at the NUL, so 5123 remains.
    QTest::newRow("digits then a NUL and more") << QByteArray("5123\0junk", 9) << 5123;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("letters") << QByteArray("abc") << -1;
    QTest::newRow("digits then letters") << QByteArray("51ab") << -1;
    // The literal is in two pieces because "\05123" would be read as the octal escape \051
    // followed by "23". Here the text before the NUL is empty, so there is no port.
    QTest::newRow("NUL first") << QByteArray("\0"
                                             "5123",
                                             5)
                               << -1;
    QTest::newRow("zero") << QByteArray("0") << -1;
    QTest::newRow("negative") << QByteArray("-5") << -1;
    // 70000 must be refused, not cut to 16 bits, which would give 70000 - 65536 = 4464, a
    // believable but wrong port.
    QTest::newRow("above 16 bits") << QByteArray("70000") << -1;
}

void TestGuiConfig::readsThePortFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, port);
    m_folder->writePortFile(content);
    QCOMPARE(readServicePort(), port);
    // The path is logged once whatever the content is, so the rows that end in -1 expect the same
    // line.
    QCOMPARE(traykit::logMessages("[INF]"), QStringList{"Loading port from " + m_folder->portFile()});
}

void TestGuiConfig::missingPortFileIsNoPort()
{
    // No writePortFile call comes first. The path is still logged, which shows that it is worked
    // out before the file is opened.
    QCOMPARE(readServicePort(), -1);
    QCOMPARE(traykit::logMessages("[INF]"), QStringList{"Loading port from " + m_folder->portFile()});
}

void TestGuiConfig::noDataFolderIsNoPort()
{
    // Points the data folder at a subfolder that does not exist. This has to follow init, which
    // sets up the folder whose path is used here.
    qputenv("ORVANE_COMMON_APPDATA", QFile::encodeName(m_folder->appData() + "/missing"));
    QCOMPARE(readServicePort(), -1);
    QCOMPARE(traykit::logMessages("[ERR]"), QStringList{"Could not locate writtable folder"});
    // Without a folder there is no path to name, so the function gives up before the loading line.
    QVERIFY(traykit::logMessages("[INF]").isEmpty());
}

void TestGuiConfig::cStringIsUtf8EndingAtANul()
{
    // The escapes are the UTF-8 bytes of two accented letters, two bytes each. The text before the
    // NUL is therefore 12 letters minus the plain count of bytes: 10 plain characters plus 4
    // bytes, 14 bytes in all.
    const QString text = QString::fromUtf8("Autoriza\xc3\xa7\xc3\xa3o") + QChar(0) + QStringLiteral("rest");
    const QByteArray bytes = toCString(text);
    // Building a new array from the bare pointer reads up to the first NUL, just as a C function
    // would, so "rest" must not show.
    QCOMPARE(QByteArray(bytes.constData()), QByteArray("Autoriza\xc3\xa7\xc3\xa3o"));
}

void TestGuiConfig::cStringsOfSeveralThreadsStayApart()
{
    // One counter per thread: each thread adds to its own element, so no lock is used, and the
    // comparison is left to the main thread.
    QVector<int> mismatches(8, 0);
    QVERIFY(testkit::runInThreads(
        8,
        [&mismatches](int thread) {
            for (int round = 0; round < 2000; ++round) {
                const QString text = QStringLiteral("thread %1 round %2").arg(thread).arg(round);
                const QByteArray first = toCString(text);
                // The second conversion runs before the first result is examined. If both shared
                // one buffer, the first text would already be overwritten, even within a single
                // thread.
                const QByteArray second = toCString(QStringLiteral("other %1").arg(round));
                if (QString::fromUtf8(first.constData()) != text || second.isEmpty())
                    ++mismatches[thread];
            }
        },
        testkit::scaledTimeout(30000)));
    QCOMPARE(mismatches, QVector<int>(8, 0));
}

// Runs with a core application, since nothing here needs a window.
QTEST_GUILESS_MAIN(TestGuiConfig)
#include "tst_guiconfig.moc"
