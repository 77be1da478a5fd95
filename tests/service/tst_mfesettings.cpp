/*
 * Checks how the MF-e settings load and save, along with the socket port file and a few flags kept
 * in globals. The cases set globals directly, call the load or save function, then compare the
 * globals or the bytes on disk. One case expects the settings file to be missing although earlier
 * ones wrote it, so each case needs a fresh data folder.
 */
#include "config.h"
#include "globals.h"
#include "mfesettings.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "testkit.h"
#include "util.h"

#include <QFile>
#include <QtTest>

#include <memory>

class TestMfeSettings : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestMfeSettings() : DataFolderTest(InitFilePaths) {}

private slots:
    void missingFileGivesDefaultsAndGoldenFile();
    void load_data();
    void load();
    void saveRoundTrip();
    void socketPortFileHoldsOnlyTheDigits();
    void failedSavesKeepOldFiles();
    void awaitingCredentials();
    void analiticsRunning();
    void candidateCnpj();
};

namespace {

QString inputFolder()
{
    QMutexLocker locker(&mfeSettingsMutex);
    return integradorInputFolder;
}

QString outputFolder()
{
    QMutexLocker locker(&mfeSettingsMutex);
    return integradorOutputFolder;
}

} // namespace

void TestMfeSettings::missingFileGivesDefaultsAndGoldenFile()
{
    // A value unlike the default, so the folder checked below must have come from the load.
    QCOMPARE(inputFolder(), QString(".")); // before the load
    // Starts from the opposite of the default: a load that finds no file must still reset the
    // mode.
    mfeMode.store(true);
    QVERIFY(!loadMfeSettings());
    QVERIFY(!mfeMode.load());
    QCOMPARE(inputFolder(), QString("C:\\Integrador\\Input"));
    QCOMPARE(outputFolder(), QString("C:\\Integrador\\Output"));
    saveMfeSettings();
    QCOMPARE(testkit::readFile(mfeSettingsFilePath), testkit::testData("mfe-defaults.ini"));
}

void TestMfeSettings::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QString>("input");

    QTest::newRow("MF-e") << QByteArray(R"({"MFE": 1, "INPUT": "/srv/in"})") << true << "/srv/in";
    // The number is cut to an integer before the test against zero: 0.5 becomes 0, while -1 stays
    // non-zero.
    QTest::newRow("half truncates to SAT")
        << QByteArray(R"({"MFE": 0.5})") << false << "C:\\Integrador\\Input";
    QTest::newRow("text reads as 0") << QByteArray(R"({"MFE": "1"})") << false << "C:\\Integrador\\Input";
    QTest::newRow("negative is MF-e") << QByteArray(R"({"MFE": -1})") << true << "C:\\Integrador\\Input";
    QTest::newRow("huge is MF-e") << QByteArray(R"({"MFE": 1e40})") << true << "C:\\Integrador\\Input";
    // A key of the wrong type gives an empty folder; only a missing key gives the default.
    QTest::newRow("folder of the wrong type") << QByteArray(R"({"INPUT": 5})") << false << "";
    QTest::newRow("not JSON") << QByteArray("MFE=1") << false << "C:\\Integrador\\Input";
}

void TestMfeSettings::load()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, mfe);
    QFETCH(QString, input);
    testkit::writeFile(mfeSettingsFilePath, content);
    // True even for the "not JSON" row: the result tells that a file was there, not that it could
    // be parsed.
    QVERIFY(loadMfeSettings());
    QCOMPARE(mfeMode.load(), mfe);
    QCOMPARE(inputFolder(), input);
}

void TestMfeSettings::saveRoundTrip()
{
    mfeMode.store(true);
    {
        QMutexLocker locker(&mfeSettingsMutex);
        // The bytes c3 a3 are one UTF-8 letter, so the round trip also covers text outside ASCII.
        integradorInputFolder = QString::fromUtf8("/srv/integrador/Entrada S\xc3\xa3o");
        integradorOutputFolder = "/srv/integrador/Saida";
    }
    saveMfeSettings();
    QVERIFY(testkit::readFile(mfeSettingsFilePath).contains("    \"MFE\": 1,\n"));
    // Without this the checks below would pass on the values still in memory.
    resetGlobals();
    QVERIFY(loadMfeSettings());
    QVERIFY(mfeMode.load());
    QCOMPARE(inputFolder(), QString::fromUtf8("/srv/integrador/Entrada S\xc3\xa3o"));
    QCOMPARE(outputFolder(), QString("/srv/integrador/Saida"));
}

void TestMfeSettings::socketPortFileHoldsOnlyTheDigits()
{
    saveSocketPort(50123);
    QCOMPARE(testkit::readFile(socketFilePath), QByteArray("50123"));
    QCOMPARE(copyServiceConfig().socketPort, 50123);
    // Shorter than the first number: a file overwritten without being cut would read "80123".
    saveSocketPort(8);
    QCOMPARE(testkit::readFile(socketFilePath), QByteArray("8"));
    // The tray program's user reads it.
    QVERIFY(testkit::fileMode(socketFilePath) & 0044);
}

void TestMfeSettings::failedSavesKeepOldFiles()
{
    QVERIFY(!loadMfeSettings());
    saveMfeSettings();
    const QByteArray before = testkit::readFile(mfeSettingsFilePath);
    {
        QMutexLocker locker(&mfeSettingsMutex);
        // 65536 characters cannot fit in the 16384 bytes allowed below, so the save must fail.
        integradorInputFolder = QString(64 * 1024, 'x');
    }
    {
        testkit::FailingWrites full(16 * 1024);
        saveMfeSettings();
    }
    QCOMPARE(testkit::readFile(mfeSettingsFilePath), before);
    testkit::LogReader log(logFilePath);
    QVERIFY(!log.messages("[ERR]").filter("mfe.ini").isEmpty());
}

void TestMfeSettings::awaitingCredentials()
{
    QVERIFY(!isAwaitingCredentials());
    setAwaitingCredentials();
    QVERIFY(isAwaitingCredentials());
    clearAwaitingCredentials();
    QVERIFY(!isAwaitingCredentials());
}

void TestMfeSettings::analiticsRunning()
{
    QVERIFY(!isAnaliticsRunning());
    setAnaliticsRunning();
    QVERIFY(isAnaliticsRunning());
    clearAnaliticsRunning();
    QVERIFY(!isAnaliticsRunning());
}

void TestMfeSettings::candidateCnpj()
{
    CandidateCnpj now = candidateCnpjSnapshot();
    QVERIFY(now.cnpj.isEmpty() && !now.valid && !now.pending);

    setCandidateCnpj("12345678000195", true, true); // typed in the tray program
    // Clears the pending flag alone; the number and its valid flag stay.
    clearCnpjValidationPending();                   // accepted by the portal
    now = candidateCnpjSnapshot();
    QCOMPARE(now.cnpj, QString("12345678000195"));
    QVERIFY(now.valid && !now.pending);

    dropCandidateCnpj(); // refused, or the link dropped while pending
    now = candidateCnpjSnapshot();
    // A dropped candidate reads "-1", not the empty text it has at the start.
    QCOMPARE(now.cnpj, QString("-1"));
    QVERIFY(!now.valid && !now.pending);
}

QTEST_GUILESS_MAIN(TestMfeSettings)
#include "tst_mfesettings.moc"
