/*
 * Checks how the service settings are read from JSON, filled up with defaults, written back and
 * erased. The lowest layer is tested first, with readers for one value and for one file;
 * loadConfig and saveConfig are then tested on the file in the fixture's data folder. recordState
 * flattens the global records into one JSON object, so a test can name just the fields it cares
 * about or compare two whole states. The final test looks at the field tables themselves and
 * touches no file.
 */
#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "mfesettings.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "testkit.h"
#include "util.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QtTest>

#include <climits>
#include <memory>

using testkit::LogReader;

class TestConfig : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestConfig() : DataFolderTest(InitFilePaths) {}

private slots:
    void jsonReaders_data();
    void jsonReaders();
    void readSettingsObject_data();
    void readSettingsObject();

    void missingFileGivesDefaultsAndGoldenFile();
    void load_data();
    void load();
    void roundTripKeepsEveryField();
    void saveValidCnpjWritesTheCnpj();
    void eraseConfig();
    void failedSaveKeepsOldFile();
    void tablesNameEachKeyAndFieldOnce();
};

namespace {

// Every field of the three records, under names of their own, to compare against.
QJsonObject recordState()
{
    // The service record is read through its copy function, while AdminData and SefazConfig are
    // read directly.
    const ServiceConfigRecord c = copyServiceConfig();
    // A field that is added to a record must be added here too. Otherwise neither load() nor the
    // round trip would notice that it is lost.
    return QJsonObject{
        {"cnpjValid", c.cnpjValid},
        {"UserBound", c.UserBound},
        {"socketPort", c.socketPort},
        {"SearchTimeout", c.SearchTimeout},
        {"TransTimeout", c.TransTimeout},
        {"BatteryLevel", c.BatteryLevel},
        {"MinCertTimeout", c.MinCertTimeout},
        {"MaxIntern", c.MaxIntern},
        {"AllowForcedSend", c.AllowForcedSend},
        {"AllowPopups", c.AllowPopups},
        {"PopupTimeout", c.PopupTimeout},
        {"CommTimeout", c.CommTimeout},
        {"ConnDownTimeout", c.ConnDownTimeout},
        {"AlertBatteryLevelActive", c.AlertBatteryLevelActive},
        {"AlertSEFAZTransActive", c.AlertSEFAZTransActive},
        {"AlertCuponActive", c.AlertCuponActive},
        {"AlertConnectionActive", c.AlertConnectionActive},
        {"AlertSEFAZCommActive", c.AlertSEFAZCommActive},
        {"AlertSEFAZMessageActive", c.AlertSEFAZMessageActive},
        {"AlertCertActive", c.AlertCertActive},
        {"CNPJ", c.CNPJ},
        {"SAT", c.SAT},
        {"WatsonTrans", c.WatsonTrans},
        {"CodigoAtivacao", c.CodigoAtivacao},
        {"LogAnalyzeTimeout", c.LogAnalyzeTimeout},
        {"LogAnalyzeCuponTimeout", c.LogAnalyzeCuponTimeout},
        {"securityKey", c.securityKey},
        {"Version", c.Version},
        {"ufCode", c.ufCode},
        {"TransmitListStatus", c.TransmitListStatus},
        {"adminHash", AdminData.hash},
        {"adminSalt", AdminData.salt},
        {"adminLevel", AdminData.level},
        {"sefazEndpoint", SefazConfig.endpoint},
        {"sefazActiveUrl", SefazConfig.activeUrl},
        {"sefazSoapAction", SefazConfig.soapAction},
    };
}

// Keys of rows that repeat an earlier row's key (in the same object) or field.
template <typename Record, std::size_t N> QStringList repeatedRows(const SettingsField<Record> (&fields)[N])
{
    QStringList repeated;
    for (std::size_t i = 0; i < N; ++i) {
        const SettingsField<Record>& row = fields[i];
        // Only earlier rows are looked at, so a pair is reported once and the first of equal rows
        // is not reported itself. An empty list means that there are no repeats.
        for (std::size_t j = 0; j < i; ++j) {
            const SettingsField<Record>& earlier = fields[j];
            // The same key is allowed in different objects of the file, so the object must match
            // as well.
            const bool sameKey = *row.key == *earlier.key && row.object == earlier.object;
            // A row refers either to a number field or to a text field. Comparing one kind with
            // the other meets an unset pointer, so they do not count as equal.
            const bool sameField = row.number ? row.number == earlier.number : row.text == earlier.text;
            if (sameKey || sameField)
                repeated << *row.key;
        }
    }
    return repeated;
}

// The hash expected when the file brings no usable one, both for a missing file and for the
// incomplete AdminData rows.
const char* const kFactoryHash = "ed4be24cde62d13b088292c32f4d25a34ee1f48ae77510352f086f9af4cf613e";

} // namespace

void TestConfig::jsonReaders_data()
{
    QTest::addColumn<QByteArray>("json");  // the object; the key read is "k"
    QTest::addColumn<int>("asInt");        // default 7
    QTest::addColumn<QString>("asString"); // default "def"
    QTest::addColumn<bool>("asBool");      // default true
    QTest::addColumn<QString>("assigned"); // target "old" before

    // Only an absent key gives the default. In the rows below the key is there, so a value of the
    // wrong type gives 0, an empty text or false instead.
    QTest::newRow("absent") << QByteArray("{\"x\": 1}") << 7 << "def" << true << "old";
    QTest::newRow("integer") << QByteArray("{\"k\": 5}") << 5 << "" << true << "";
    // Fractions are cut towards zero, not rounded: 5.9 gives 5 and -2.9 in the next row gives -2.
    QTest::newRow("fraction") << QByteArray("{\"k\": 5.9}") << 5 << "" << true << "";
    QTest::newRow("negative fraction") << QByteArray("{\"k\": -2.9}") << -2 << "" << true << "";
    // The truth value follows the cut-off number: 0.5 becomes 0 and so reads as false.
    QTest::newRow("half") << QByteArray("{\"k\": 0.5}") << 0 << "" << false << "";
    QTest::newRow("zero") << QByteArray("{\"k\": 0}") << 0 << "" << false << "";
    QTest::newRow("text") << QByteArray("{\"k\": \"5\"}") << 0 << "5" << false << "5";
    QTest::newRow("empty text") << QByteArray("{\"k\": \"\"}") << 0 << "" << false << "";
    // A JSON true is not a number here and reads as 0 and false, even though the default is true.
    // Flags in the file have to be written as 0 or 1.
    QTest::newRow("bool") << QByteArray("{\"k\": true}") << 0 << "" << false << "";
    QTest::newRow("null") << QByteArray("{\"k\": null}") << 0 << "" << false << "";
    QTest::newRow("array") << QByteArray("{\"k\": [1]}") << 0 << "" << false << "";
    QTest::newRow("object") << QByteArray("{\"k\": {\"k\": 1}}") << 0 << "" << false << "";
    // 1e12 is far beyond int and is clamped to 2147483647. The row below does the same at the
    // lower end.
    QTest::newRow("above int range") << QByteArray("{\"k\": 1e12}") << INT_MAX << "" << true << "";
    QTest::newRow("below int range") << QByteArray("{\"k\": -99999999999}") << INT_MIN << "" << true << "";
    QTest::newRow("int max") << QByteArray("{\"k\": 2147483647}") << INT_MAX << "" << true << "";
}

void TestConfig::jsonReaders()
{
    QFETCH(QByteArray, json);
    QFETCH(int, asInt);
    QFETCH(QString, asString);
    QFETCH(bool, asBool);
    QFETCH(QString, assigned);
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    // Text that fails to parse gives an empty object, and every reader would then answer as for an
    // absent key. This catches a mistake in a row itself.
    QVERIFY(!object.isEmpty());

    QCOMPARE(jsonInt("k", 7, object), asInt);
    QCOMPARE(jsonString("k", "def", object), asString);
    QCOMPARE(jsonBool("k", true, object), asBool);
    QString target = "old";
    // Unlike jsonString this has no default. An absent key leaves the target as it was, while a
    // value of the wrong type empties it.
    assignJsonString(target, "k", object);
    QCOMPARE(target, assigned);
}

void TestConfig::readSettingsObject_data()
{
    QTest::addColumn<bool>("createFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected"); // compact JSON of the object read
    QTest::addColumn<bool>("read");           // a document was read (else moved aside when present)

    QTest::newRow("missing") << false << QByteArray() << QByteArray("{}") << false;
    QTest::newRow("empty") << true << QByteArray() << QByteArray("{}") << false;
    QTest::newRow("not JSON") << true << QByteArray("SearchTimeout=5") << QByteArray("{}") << false;
    // Valid JSON, but the top level must be an object, so it is treated like a file that can't be
    // read.
    QTest::newRow("array") << true << QByteArray("[{\"a\": 1}]") << QByteArray("{}") << false;
    QTest::newRow("object") << true << QByteArray("{\"a\": \"S\xc3\xa3o\"}")
                            << QByteArray("{\"a\":\"S\xc3\xa3o\"}") << true;
    // The length is given because the text would otherwise end at its first zero byte and the
    // garbage would never reach the file. It is 8 for the object, 1 for the zero, 7 for the word
    // and 1 for the literal's own ending.
    QTest::newRow("NUL ends the text")
        << true << QByteArray("{\"a\": 1}\0garbage", 17) << QByteArray("{\"a\":1}") << true;
}

void TestConfig::readSettingsObject()
{
    QFETCH(bool, createFile);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QFETCH(bool, read);
    const QString path = dataFolder + "any.ini";
    if (createFile)
        testkit::writeFile(path, content);
    // Starts as the opposite of what is expected, so the comparison fails if the call leaves the
    // flag untouched.
    bool opened = !read;
    const QJsonObject object = ::readSettingsObject(path, &opened);
    QCOMPARE(opened, read);
    QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Compact), expected);
    // A file that could not be read is kept aside, not in the way of the defaults.
    QCOMPARE(QFileInfo::exists(path), read);
}

void TestConfig::missingFileGivesDefaultsAndGoldenFile()
{
    // The result only says whether a file was read. The records are filled either way, which the
    // values below confirm.
    QVERIFY(!loadConfig());
    const QJsonObject state = recordState();
    QCOMPARE(state["CNPJ"].toString(), QString("-1"));
    QCOMPARE(state["cnpjValid"].toBool(), false);
    QCOMPARE(state["securityKey"].toString(), QString("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
    QCOMPARE(state["ufCode"].toInt(), 35);
    QCOMPARE(state["adminHash"].toString(), QString(kFactoryHash));
    QCOMPARE(state["sefazActiveUrl"].toString(), QString()); // configureGateway's business

    saveConfig();
    // Compared byte for byte, so a changed default, key order or layout needs a new golden file.
    QCOMPARE(testkit::readFile(configFilePath), testkit::testData("settingsConfig-defaults.ini"));
    QCOMPARE(testkit::fileMode(configFilePath), 0600);
}

void TestConfig::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected"); // fields of recordState() that must hold

    // "5" is not converted and gives 0. TransTimeout is not in the file and keeps its default of
    // 2, so one bad value does not affect its neighbours.
    QTest::newRow("number as text") << QByteArray(R"({"SearchTimeout": "5"})")
                                    << QByteArray(R"({"SearchTimeout": 0, "TransTimeout": 2})");
    QTest::newRow("fraction") << QByteArray(R"({"SearchTimeout": 5.9, "MaxIntern": -2.9})")
                              << QByteArray(R"({"SearchTimeout": 5, "MaxIntern": -2})");
    QTest::newRow("out of range") << QByteArray(R"({"PopupTimeout": 1e300, "MaxIntern": -1e20})")
                                  << QByteArray(R"({"PopupTimeout": 2147483647, "MaxIntern": -2147483648})");
    // A number is no text, so the field is emptied. It does not fall back to "-1", which stands
    // only for an absent key.
    QTest::newRow("CNPJ as number") << QByteArray(R"({"CNPJ": 123})")
                                    << QByteArray(R"({"CNPJ": "", "cnpjValid": false})");
    // Punctuation is removed only when the number is valid. In the next row "12.345" fails the
    // check and keeps its dot.
    QTest::newRow("valid CNPJ, punctuated") << QByteArray(R"({"CNPJ": "12.345.678/0001-95"})")
                                            << QByteArray(R"({"CNPJ": "12345678000195", "cnpjValid": true})");
    QTest::newRow("invalid CNPJ kept as it is")
        << QByteArray(R"({"CNPJ": "12.345"})") << QByteArray(R"({"CNPJ": "12.345", "cnpjValid": false})");
    // One end has a blank and the other a tab, and both are removed.
    QTest::newRow("code with blanks at its ends")
        << QByteArray(R"({"CodigoAtivacao": " 12345678	"})") << QByteArray(R"({"CodigoAtivacao": "12345678"})");
    // A lone blank is the default of this field. Trimming would turn it into an empty text, so it
    // is left alone.
    QTest::newRow("the blank start value")
        << QByteArray(R"({"CodigoAtivacao": " "})") << QByteArray(R"({"CodigoAtivacao": " "})");
    // Each value differs from what a missing file would give where that is possible, so a field
    // that is not read shows up. The CNPJ field also accepts a number of 11 digits. socketPort,
    // securityKey, ufCode and sefazActiveUrl are not in the input and are expected at their start
    // values.
    QTest::newRow("every field")
        << QByteArray(R"({"UserBound": 1, "SearchTimeout": 3, "TransTimeout": 4, "BatteryLevel": 2,
            "MinCertTimeout": 30, "MaxIntern": 50, "AllowForcedSend": 1, "AllowPopups": 1,
            "PopupTimeout": 20, "CommTimeout": 5, "ConnDownTimeout": 6, "AlertBatteryLevelActive": 0,
            "AlertSEFAZTransActive": 0, "AlertCuponActive": 0, "AlertConnectionActive": 0,
            "AlertSEFAZCommActive": 0, "AlertSEFAZMessageActive": 0, "AlertCertActive": 0,
            "CNPJ": "123.456.789-09", "SAT": "900004019", "WatsonTrans": 7, "CodigoAtivacao": "s3nh@",
            "LogAnalyzeTimeout": 8, "LogAnalyzeCuponTimeout": 9, "TransmitListStatus": 0,
            "Sefaz": {"Version": "0.08", "Endpoint": "https://e/", "SOAPAction": "http://a/"},
            "AdminData": {"CryptoHash": "ab", "CryptoSalt": "12", "CryptoLevel": 2}})")
        << QByteArray(R"({"cnpjValid": true, "UserBound": 1, "socketPort": 0, "SearchTimeout": 3,
            "TransTimeout": 4, "BatteryLevel": 2, "MinCertTimeout": 30, "MaxIntern": 50,
            "AllowForcedSend": 1, "AllowPopups": 1, "PopupTimeout": 20, "CommTimeout": 5,
            "ConnDownTimeout": 6, "AlertBatteryLevelActive": 0, "AlertSEFAZTransActive": 0,
            "AlertCuponActive": 0, "AlertConnectionActive": 0, "AlertSEFAZCommActive": 0,
            "AlertSEFAZMessageActive": 0, "AlertCertActive": 0, "CNPJ": "12345678909",
            "SAT": "900004019", "WatsonTrans": 7, "CodigoAtivacao": "s3nh@", "LogAnalyzeTimeout": 8,
            "LogAnalyzeCuponTimeout": 9, "securityKey": "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx",
            "Version": "0.08", "ufCode": 35, "TransmitListStatus": 0, "adminHash": "ab",
            "adminSalt": "12", "adminLevel": 2, "sefazEndpoint": "https://e/",
            "sefazActiveUrl": "", "sefazSoapAction": "http://a/"})");
    // A piece of an object without its braces. The AdminData rows put the braces around it and add
    // the level each expects.
    const QByteArray factory =
        QByteArray(R"("adminHash": ")") + kFactoryHash + R"(", "adminSalt": "1700000000")";
    QTest::newRow("AdminData empty") << QByteArray(R"({"AdminData": {}})")
                                     << "{" + factory + R"(, "adminLevel": 7})";
    // The level is taken from the file by itself, so 3 stands next to the factory hash and salt.
    QTest::newRow("AdminData level only")
        << QByteArray(R"({"AdminData": {"CryptoLevel": 3}})") << "{" + factory + R"(, "adminLevel": 3})";
    QTest::newRow("AdminData not an object")
        << QByteArray(R"({"AdminData": "x"})") << "{" + factory + R"(, "adminLevel": 7})";
    // Read as empty texts: an empty credential gives way to the factory one.
    QTest::newRow("AdminData wrong types")
        << QByteArray(R"({"AdminData": {"CryptoHash": 1, "CryptoSalt": null, "CryptoLevel": "7"}})")
        << "{" + factory + R"(, "adminLevel": 7})";
    // Inside the nested object the rules are the same: Version has the wrong type and becomes
    // empty, while the two absent keys keep their defaults.
    QTest::newRow("Sefaz partial") << QByteArray(R"({"Sefaz": {"Version": 1}})")
                                   << QByteArray(R"({"Version": "", "sefazEndpoint":
            "https://sefaz.test.invalid/CFeConsultarLotes/CfeConsultarLotes.asmx",
            "sefazSoapAction": "http://sefaz.test.invalid/sat/wsdl/CfeConsultar"})");
    // These four are fields of the record but not settings of the file. Values given for them are
    // ignored, so a file can't mark its own CNPJ as valid.
    QTest::newRow("keys kept out of the file")
        << QByteArray(R"({"securityKey": "k", "ufCode": 33, "socketPort": 9, "cnpjValid": 1})")
        << QByteArray(R"({"securityKey": "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "ufCode": 35,
            "socketPort": 0, "cnpjValid": false})");
    QTest::newRow("array") << QByteArray("[1, 2]")
                           << QByteArray(R"({"SearchTimeout": 1, "MaxIntern": 100, "CNPJ": "-1"})");
    QTest::newRow("not JSON") << QByteArray("SearchTimeout = 5")
                              << QByteArray(R"({"SearchTimeout": 1, "CodigoAtivacao": " "})");
}

void TestConfig::load()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    testkit::writeFile(configFilePath, content);
    // A document that is not an object is moved aside: defaults, and nothing read.
    const bool document = QJsonDocument::fromJson(content).isObject();
    // True depends only on the file being an object. Wrong types and unknown keys inside it do not
    // make the load fail.
    QCOMPARE(loadConfig(), document);

    const QJsonObject want = QJsonDocument::fromJson(expected).object();
    // Without this a typing error in an expected text would leave nothing to compare, and the row
    // would pass.
    QVERIFY(!want.isEmpty());
    const QJsonObject state = recordState();
    // Only the fields named by the row are compared. A name that recordState does not have gives
    // an undefined value and fails, so a misspelt one is noticed.
    for (auto it = want.begin(); it != want.end(); ++it)
        QVERIFY2(state.value(it.key()) == it.value(), qPrintable(it.key()));
}

void TestConfig::roundTripKeepsEveryField()
{
    // A mixture of awkward input: a key nobody knows, escaped characters, a number beyond int and
    // two incomplete nested objects.
    testkit::writeFile(configFilePath,
              R"({"TransmitListStatus": 0, "UnknownKey": 1, "CodigoAtivacao": "S\u00e3o \"a\"",
        "MaxIntern": 1e12, "Sefaz": {"Version": "0.08"}, "AdminData": {"CryptoLevel": 3}})");
    QVERIFY(loadConfig());
    const QJsonObject loaded = recordState();
    saveConfig();

    const QByteArray written = testkit::readFile(configFilePath);
    // The file is built from the records and not patched, so a key without a field is gone after
    // the first save.
    QVERIFY(!written.contains("UnknownKey"));
    QVERIFY(written.contains("\"TransmitListStatus\": 0,\n"));
    // The clamped value is what gets saved: 1e12 comes back as 2147483647. That is why only the
    // second file can equal the first one written.
    QVERIFY(written.contains("\"MaxIntern\": 2147483647,\n"));
    // The escaped letter is written as its two UTF-8 bytes, while the quotation marks must stay
    // escaped to keep the text valid JSON.
    QVERIFY(written.contains("\"CodigoAtivacao\": \"S\xc3\xa3o \\\"a\\\"\",\n"));

    // Clears what the first load left in memory. Without it the second load could miss a field and
    // the comparison would still hold.
    resetConfigRecords();
    QVERIFY(loadConfig());
    QCOMPARE(recordState(), loaded);
    saveConfig();
    // A second save gives the same bytes, so repeated saving does not change the file any further.
    QCOMPARE(testkit::readFile(configFilePath), written);
}

void TestConfig::saveValidCnpjWritesTheCnpj()
{
    QVERIFY(!loadConfig());
    saveValidCnpj("12.345.678/0001-95"); // stored as its digits
    QCOMPARE(recordState()["cnpjValid"].toBool(), true);
    // No saveConfig was called here, so the file must have been written by saveValidCnpj itself.
    const QJsonObject file = ::readSettingsObject(configFilePath);
    QCOMPARE(file["CNPJ"].toString(), QString("12345678000195"));
    // The whole configuration is written, not the CNPJ alone. The number counts the top-level
    // keys, with each nested object as one, and changes when a saved setting is added.
    QCOMPARE(file.size(), 31);
}

void TestConfig::eraseConfig()
{
    QVERIFY(!loadConfig());
    saveConfig();
    // Makes sure there is something to erase, otherwise the check after the call would prove
    // nothing.
    QVERIFY(QFile::exists(configFilePath));
    ::eraseConfig();
    QVERIFY(!QFile::exists(configFilePath));
    ::eraseConfig(); // a missing file is no error
    // Loading after an erase is the same as a first start: false, with the defaults in place.
    QVERIFY(!loadConfig());
}

void TestConfig::failedSaveKeepsOldFile()
{
    QVERIFY(!loadConfig());
    saveConfig();
    const QByteArray before = testkit::readFile(configFilePath);
    {
        // The record is shared, so even the test changes it under the lock. The 64 KiB text makes
        // the new file larger than the 16 KiB that may be written below.
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.SAT = QString(64 * 1024, 'x');
    }
    {
        // The limit ends with this block, before the file and the log are read.
        testkit::FailingWrites full(16 * 1024);
        saveConfig();
    }
    // The old settings survive whole. A save that emptied or overwrote the file in place would
    // lose them at the first failed write.
    QCOMPARE(testkit::readFile(configFilePath), before);
    LogReader log(logFilePath);
    QVERIFY(!log.messages("[ERR]").filter("settingsConfig.ini").isEmpty());
}

void TestConfig::tablesNameEachKeyAndFieldOnce()
{
    // A key or field named twice: one field would take another's value, or a
    // command would apply and log it twice.
    QCOMPARE(repeatedRows(kServiceConfigFields), QStringList());
    QCOMPARE(repeatedRows(kAdminDataFields), QStringList());
    QCOMPARE(repeatedRows(kSefazConfigFields), QStringList());
    QCOMPARE(repeatedRows(kCloudConfigFields), QStringList());
    // Each table is checked by itself, so a key that occurs in two of them is not reported.
    QCOMPARE(repeatedRows(kMfeSettingsFields), QStringList());
}

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
