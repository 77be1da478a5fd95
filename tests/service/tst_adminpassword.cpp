/*
 * Checks how the administrator password is digested, checked, changed and restored, down to what
 * reaches the settings file and the log. The digest tests call adminDigest() directly. The
 * credential tests load the shared AdminData record, from the settings file or else from the
 * factory credential, and pass it to checkAdminPassword(). Changes and restores go through the
 * same record and file, so these tests need the fixture to give them a fresh folder and fresh
 * records.
 */
#include "adminpassword.h"
#include "globals.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "testkit.h"
#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QtTest>

#include <memory>

using testkit::kTestAdminPassword;
using testkit::LogReader;

class TestAdminPassword : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestAdminPassword() : DataFolderTest(InitFilePaths) {}

private slots:
    void adminDigest_data();
    void adminDigest();
    void charactersOutsideTheCodePageCollapse();

    void factoryCredentialChecks_data();
    void factoryCredentialChecks();
    void changeThenCheck();
    void changesInOneSecondGetDifferentSalts();
    void restoreBringsBackTheFactoryCredential();
    void levelZeroRecordHoldsThePlainText();
    void missingDeploymentFileFailsClosed_data();
    void missingDeploymentFileFailsClosed();
};

// Salt and password are joined before the rounds, in an order set by length: a password shorter
// than the salt goes first, otherwise the salt does.
void TestAdminPassword::adminDigest_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("digest");

    // Digests of the windows-1252 bytes, made independently of this code.
    QTest::newRow("shorter than the salt: password first")
        << QString::fromUtf8("\xc3\xa3\xc3\xa7") << "1700000000" << 7
        << "4ff980b3ea0e29b9182c3bf964970fdd2843c4339b7c62dc9919f43c7042e2fb";
    // Ten letters against ten digits: equal length already puts the salt first, so this row pins
    // the boundary.
    QTest::newRow("as long as the salt: salt first")
        << QString::fromUtf8(
               "\xc3\xa7\xc3\xa3\xc3\xa7\xc3\xa3\xc3\xa7\xc3\xa3\xc3\xa7\xc3\xa3\xc3\xa7\xc3\xa3")
        << "1700000000" << 7 << "9637f1f5a143c0d9e4be69f149fd35fb29569431922db255e830743aefcb5517";
    QTest::newRow("longer than the salt: salt first")
        << QString::fromUtf8("Administra\xc3\xa7\xc3\xa3o") << "1700000000" << 7
        << "bebc43c0c0106042f06ae5f060e1f28f8a866d8cc7ea2bd69190e60316b7cc6f";
    QTest::newRow("one round") << QString::fromUtf8("\xc3\xa3\xc3\xa7") << "12" << 1
                               << "9f8f4c407c437bc945bf980974b40e838b0187f22312bb65ae95b596a931c0cd";
    // Without rounds the result is the joined bytes in hexadecimal: 31 32 is the salt 12 and 61 62
    // 63 is abc. The salt leads because three letters are not fewer than two.
    QTest::newRow("level 0: the bytes themselves") << "abc"
                                                   << "12" << 0 << "3132616263";
    QTest::newRow("negative level") << "abc"
                                    << "12" << -3 << "3132616263";
    // The euro sign and the oe ligature are the single bytes 80 and 9c in windows-1252 but do not
    // exist in Latin-1, so a Latin-1 conversion would fail this row.
    QTest::newRow("windows-1252 upper half")
        << QString::fromUtf8("\xe2\x82\xac\xc5\x93") << "" << 0 << "809c";
}

void TestAdminPassword::adminDigest()
{
    QFETCH(QString, password);
    QFETCH(QString, salt);
    QFETCH(int, level);
    QFETCH(QString, digest);
    // The leading colons reach the function under test; without them the name would mean this test
    // slot.
    QCOMPARE(::adminDigest(password, salt, level), digest);
}

// A character the code page lacks is digested as one question mark. The second sample takes two
// code units in a QString and must still give one mark, not two. The last check shows that an
// accented letter the page does have stays distinct from its plain form.
void TestAdminPassword::charactersOutsideTheCodePageCollapse()
{
    const QString a = QString::fromUtf8("senha\xe4\xb8\xad");     // a CJK character
    const QString b = QString::fromUtf8("senha\xf0\x9f\x94\x91"); // beyond 16 bits: one character
    QCOMPARE(::adminDigest(a, "1700000000", 7), ::adminDigest("senha?", "1700000000", 7));
    QCOMPARE(::adminDigest(b, "1700000000", 7), ::adminDigest("senha?", "1700000000", 7));
    QVERIFY(::adminDigest(QString::fromUtf8("senh\xc3\xa3"), "1700000000", 7) !=
            ::adminDigest("senha", "1700000000", 7));
}

void TestAdminPassword::factoryCredentialChecks_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the factory password") << kTestAdminPassword << true;
    QTest::newRow("other letter case") << kTestAdminPassword.toUpper() << false;
    QTest::newRow("without accents") << "Senha-padrao-c" << false;
    // Each UTF-8 byte becomes a character of its own here, as when a caller decodes the password
    // with the wrong charset.
    QTest::newRow("UTF-8 bytes read as windows-1252")
        << QString::fromLatin1(kTestAdminPassword.toUtf8()) << false;
    QTest::newRow("empty") << "" << false;
}

void TestAdminPassword::factoryCredentialChecks()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    QVERIFY(!loadConfig()); // no settingsConfig.ini: the factory credential
    QCOMPARE(checkAdminPassword(AdminData, password), accepted);
}

void TestAdminPassword::changeThenCheck()
{
    QVERIFY(!loadConfig());
    const QString password = QString::fromUtf8("Nova-senha-\xc3\xa7\xc3\xa3");
    changeAdminPassword(password);
    QVERIFY(checkAdminPassword(AdminData, password));
    QVERIFY(!checkAdminPassword(AdminData, password.toUpper()));
    QVERIFY(!checkAdminPassword(AdminData, kTestAdminPassword));

    // The file holds the new credential, and it survives a restart.
    const QJsonObject admin = readSettingsObject(configFilePath).value("AdminData").toObject();
    QCOMPARE(admin.value("CryptoLevel").toInt(), 7);
    QCOMPARE(admin.value("CryptoHash").toString(), AdminData.hash);
    QCOMPARE(admin.value("CryptoHash").toString().size(), 64);
    QCOMPARE(testkit::fileMode(configFilePath), 0600);
    // Emptying the records first makes the reload prove the file; the credential left in memory
    // would otherwise pass the check by itself.
    resetConfigRecords();
    QVERIFY(loadConfig());
    QVERIFY(checkAdminPassword(AdminData, password));

    // No password, and no digest, in the log.
    const QByteArray log = [] {
        QFile file(logFilePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(!log.contains(password.toUtf8()));
    QVERIFY(!log.contains(AdminData.hash.toUtf8()));
}

void TestAdminPassword::changesInOneSecondGetDifferentSalts()
{
    QVERIFY(!loadConfig());
    // The clock is read on both sides because the changes may straddle a second. With both at
    // second T the salts are T+1 and T+2, so they differ although the time does not.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    changeAdminPassword("a");
    const QString first = AdminData.salt;
    changeAdminPassword("a");
    const QString second = AdminData.salt;
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QVERIFY(first != second);
    QVERIFY(AdminData.hash != QString());
    // Seconds since the epoch plus the counter: 1 for the first salt of the run, then 2.
    QVERIFY(first.toLongLong() >= before + 1 && first.toLongLong() <= after + 1);
    QVERIFY(second.toLongLong() >= before + 2 && second.toLongLong() <= after + 2);
    // The salt's length decides the joining order, so with ten digits any password under ten
    // characters goes first.
    QCOMPARE(first.size(), 10);
}

void TestAdminPassword::restoreBringsBackTheFactoryCredential()
{
    QVERIFY(!loadConfig());
    changeAdminPassword("outra");
    QVERIFY(!checkAdminPassword(AdminData, kTestAdminPassword));

    restoreAdminPassword();
    QVERIFY(checkAdminPassword(AdminData, kTestAdminPassword));
    // The whole object is compared: a restore has to write hash, level and salt together and leave
    // no other key.
    const QJsonObject admin = readSettingsObject(configFilePath).value("AdminData").toObject();
    QCOMPARE(admin,
             (QJsonObject{{"CryptoHash", "ed4be24cde62d13b088292c32f4d25a34ee1f48ae77510352f086f9af4cf613e"},
                          {"CryptoLevel", 7},
                          {"CryptoSalt", "1700000000"}}));
}

void TestAdminPassword::levelZeroRecordHoldsThePlainText()
{
    QFile file(configFilePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"AdminData": {"CryptoHash": "3132616263", "CryptoSalt": "12", "CryptoLevel": 0}})");
    // Closing flushes the buffered write; loadConfig() reads the file separately and could
    // otherwise find it empty.
    file.close();
    QVERIFY(loadConfig());
    QVERIFY(checkAdminPassword(AdminData, "abc"));
    QVERIFY(!checkAdminPassword(AdminData, "abd"));

    // A digest in capitals is not what the service writes: the right password fails.
    {
        // Both locks are held while the record is changed directly, adminMutex first. The block
        // ends before the check so that neither is still held there.
        QMutexLocker admin(&adminMutex);
        QMutexLocker save(&configSaveMutex);
        AdminData.level = 7;
        AdminData.hash = ::adminDigest("abc", "12", 7).toUpper();
    }
    QVERIFY(!checkAdminPassword(AdminData, "abc"));
}

void TestAdminPassword::missingDeploymentFileFailsClosed_data()
{
    QTest::addColumn<QByteArray>("settings"); // settingsConfig.ini before the start ("" for none)
    QTest::newRow("no settings file") << QByteArray();
    // At level 0 an empty password with an empty salt digests to empty text, which would equal the
    // empty stored hash. An empty hash must therefore be refused whatever the password.
    QTest::newRow("level 0 without digest") << QByteArray(R"({"AdminData": {"CryptoLevel": 0}})");
}

void TestAdminPassword::missingDeploymentFileFailsClosed()
{
    QFETCH(QByteArray, settings);
    // Set before loadConfig(), so that the load looks for the factory credential under this name
    // and logs the error expected at the end.
    qputenv("ORVANE_DEPLOYMENT_FILE", QFile::encodeName(m_data->appData() + "/none.ini"));
    if (!settings.isEmpty()) {
        // The file closes at the end of this block, before the load reads it.
        QFile file(configFilePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
    }
    loadConfig();
    QVERIFY(AdminData.hash.isEmpty());
    for (const QString& password : {QString(), kTestAdminPassword, QString("12")})
        QVERIFY(!checkAdminPassword(AdminData, password));

    changeAdminPassword("x");
    restoreAdminPassword(); // nothing to restore: stays closed
    QVERIFY(!checkAdminPassword(AdminData, "x"));
    QVERIFY(!checkAdminPassword(AdminData, QString()));

    LogReader log(logFilePath);
    QVERIFY(!log.messages("[ERR]").filter("none.ini").isEmpty());
}

QTEST_GUILESS_MAIN(TestAdminPassword)
#include "tst_adminpassword.moc"
