// Receipt records and their state files in "Pending": the file format, reading
// back what the format leaves open, and the reload of the folder.
#include "cuponstate.h"
#include "globals.h"
#include "loganalysis.h"
#include "receiptfiles.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <ctime>
#include <memory>

using testkit::TempDataFolder;

namespace {

// kSale sorts before kCancel, and the reload test expects the map's keys in that order.
const QString kSale = QStringLiteral("CFe35240111222333000181590009000040001231234565");
const QString kCancel = QStringLiteral("CFe35240111222333000181590009000040001241234563");

// Reads the text as local time, so the instant depends on the zone set in initTestCase. Text that
// does not fit the pattern gives an invalid time.
QDateTime at(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyyMMddhhmmss"));
}

// The base record of the tests: a sale with state -1 and thirty minutes between creation and
// expiration. It is marked as tracked on purpose, since that mark is not stored and must read back
// as 0.
CuponState freshSale()
{
    CuponState record;
    record.tracked = 1;
    record.cfeId = kSale;
    record.state = -1;
    record.type = 0;
    record.creationTime = at("20240105100000");
    record.expirationTime = at("20240105103000");
    return record;
}

} // namespace

class TestCuponState : public QObject {
    Q_OBJECT
private slots:
    // A zone that changed its clocks: São Paulo in 2018 (forward at 00:00 on
    // 4 November, back at 00:00 on 18 February). Set before any time is read.
    void initTestCase()
    {
        qputenv("TZ", "America/Sao_Paulo");
        // The C library keeps the zone it has already read; tzset makes it take up the new value
        // of TZ.
        tzset();
    }
    void init()
    {
        m_data = std::make_unique<TempDataFolder>();
        initFilePaths();
        cuponMap = new CuponMap;
    }
    void cleanup() { m_data.reset(); }

    void roundTrip_data();
    void roundTrip();
    void announcedMarkReads_data();
    void announcedMarkReads();
    void readsWhatTheFormatLeavesOpen_data();
    void readsWhatTheFormatLeavesOpen();
    void failedWriteKeepsThePreviousFile();
    void reloadReadsEveryStateFile();
    void damagedStateFileIsMovedAside_data();
    void damagedStateFileIsMovedAside();
    void stateFileOfAnySizeUpToTheLimitLoads_data();
    void stateFileOfAnySizeUpToTheLimitLoads();
    void reloadKeepsTheLocalTimes_data();
    void reloadKeepsTheLocalTimes();
    void reloadInSlicesReadsWhatOneReadDoes();

private:
    // Made anew at each call, so it follows logFilePath, which may differ from one test to the
    // next.
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }
    std::unique_ptr<TempDataFolder> m_data;
};

void TestCuponState::roundTrip_data()
{
    QTest::addColumn<CuponState>("record");
    QTest::addColumn<QByteArray>("expectedFile"); // empty: not compared

    // The file is compact JSON with sorted keys, capitals before small letters, which puts
    // "CFE_ID" before "CreationTime" and "STATE" before "Type". A record that was not announced
    // gets no "ANNOUNCED" object.
    QTest::newRow("fresh sale")
        << freshSale()
        << QByteArray(
               "{\"CANCELLED\":0,\"CFE_ID\":\"" + kSale.toLatin1() +
               "\",\"CreationTime\":\"20240105100000\",\"ExpirationTime\":\"20240105103000\","
               "\"FOREIGN\":\"\",\"SEFAZSTATUS\":{\"MESSAGE\":\"\",\"VALID\":0},\"STATE\":-1,\"Type\":0}");

    CuponState sefaz = freshSale();
    sefaz.state = 100;
    sefaz.sefazValid = true;
    // The literal is split before "da" because d and a are hexadecimal digits: unsplit, the
    // compiler would read them as part of the escape \xad. In the file the accents stay plain
    // UTF-8 and just the quotes are escaped.
    sefaz.sefazMessage = QString::fromUtf8("Autoriza\xc3\xa7\xc3\xa3o: a\xc3\xa7\xc3\xa3o \"conclu\xc3\xad"
                                           "da\"");
    QTest::newRow("SEFAZ message with accents")
        << sefaz
        << QByteArray("{\"CANCELLED\":0,\"CFE_ID\":\"" + kSale.toLatin1() +
                      "\",\"CreationTime\":\"20240105100000\",\"ExpirationTime\":\"20240105103000\","
                      "\"FOREIGN\":\"\",\"SEFAZSTATUS\":{\"MESSAGE\":\"Autoriza\xc3\xa7\xc3\xa3o: "
                      "a\xc3\xa7\xc3\xa3o \\\"conclu\xc3\xad"
                      "da\\\"\",\"VALID\":1},\"STATE\":100,\"Type\":0}");

    CuponState cancelled = freshSale();
    cancelled.state = 100;
    cancelled.cancelled = 2;
    cancelled.foreign = kCancel;
    QTest::newRow("cancelled 2") << cancelled << QByteArray();

    // The counterpart of the row above: the sale's foreign key names the cancellation, and the
    // cancellation's names the sale.
    CuponState cancellation = freshSale();
    cancellation.cfeId = kCancel;
    cancellation.type = 1;
    cancellation.state = 124;
    cancellation.foreign = kSale;
    QTest::newRow("cancellation") << cancellation << QByteArray();

    // The mark stores the state and cancel mark last announced, apart from the current ones. Here
    // CANCELLED is 2 in the record and 1 in the mark, and the file has to keep both.
    CuponState announced = cancelled;
    announced.announcedState = 100;
    announced.announcedCancelled = 1;
    QTest::newRow("announced before its cancellation's code")
        << announced
        << QByteArray("{\"ANNOUNCED\":{\"CANCELLED\":1,\"STATE\":100},\"CANCELLED\":2,\"CFE_ID\":\"" +
                      kSale.toLatin1() +
                      "\",\"CreationTime\":\"20240105100000\",\"ExpirationTime\":\"20240105103000\","
                      "\"FOREIGN\":\"" +
                      kCancel.toLatin1() +
                      "\",\"SEFAZSTATUS\":{\"MESSAGE\":\"\",\"VALID\":0},\"STATE\":100,\"Type\":0}");
}

// Writes a record, compares the bytes where the row gives them, then reads the file back and
// compares field by field. The fields tracked and changed belong to the running service and not to
// the file, so they come back as 0 and false whatever was written.
void TestCuponState::roundTrip()
{
    QFETCH(CuponState, record);
    QFETCH(QByteArray, expectedFile);
    const QString path = stateFilePath(record.cfeId);
    QCOMPARE(path, pendingFolder + "/" + record.cfeId + ".sat");
    QVERIFY(writeCuponState(path, record));
    if (!expectedFile.isEmpty())
        QCOMPARE(testkit::readFile(path), expectedFile);
    // Octal mode: the owner may write, everybody may read.
    QCOMPARE(testkit::fileMode(path), 0644);

    bool ok = false;
    const CuponState read = readCuponState(path, &ok);
    QVERIFY(ok);
    QCOMPARE(read.tracked, 0);
    QCOMPARE(read.stateFile(), path);
    QCOMPARE(read.cfeId, record.cfeId);
    QCOMPARE(read.state, record.state);
    QCOMPARE(read.sefazMessage, record.sefazMessage);
    QCOMPARE(read.sefazValid, record.sefazValid);
    QCOMPARE(read.type, record.type);
    QCOMPARE(read.foreign, record.foreign);
    QCOMPARE(read.cancelled, record.cancelled);
    QCOMPARE(read.changed, false);
    QCOMPARE(read.creationTime, record.creationTime);
    QCOMPARE(read.expirationTime, record.expirationTime);
    // For a record without a mark this also shows that a missing "ANNOUNCED" reads back as the
    // value a new record starts with.
    QCOMPARE(read.announcedState, record.announcedState);
    QCOMPARE(read.announcedCancelled, record.announcedCancelled);
}

// A record counts as announced when both the state and the cancel mark in "ANNOUNCED" equal its
// current ones. State 100 with a mark of -1 is therefore still to be announced, and so is state
// 100 with CANCELLED 1 beside a mark of 100 and 0.
void TestCuponState::announcedMarkReads_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("announcedState");
    QTest::addColumn<bool>("announced");

    const int none = CuponState::kNotAnnounced;
    QTest::newRow("written before the mark existed") << QByteArray("{\"STATE\":100}") << none << false;
    QTest::newRow("announced") << QByteArray("{\"STATE\":100,\"ANNOUNCED\":{\"STATE\":100,\"CANCELLED\":0}}")
                               << 100 << true;
    QTest::newRow("an earlier state announced")
        << QByteArray("{\"STATE\":100,\"ANNOUNCED\":{\"STATE\":-1,\"CANCELLED\":0}}") << -1 << false;
    QTest::newRow("its cancel mark not announced")
        << QByteArray("{\"STATE\":100,\"CANCELLED\":1,\"ANNOUNCED\":{\"STATE\":100,\"CANCELLED\":0}}") << 100
        << false;
    // The record's own state is 0 here, so a missing mark state must not be read as 0: it would
    // equal the record's state and pass for announced. It has to come out as kNotAnnounced, and
    // the same goes for the mark of the wrong type in the next row.
    QTest::newRow("no state in the mark")
        << QByteArray("{\"STATE\":0,\"ANNOUNCED\":{\"CANCELLED\":0}}") << none << false;
    QTest::newRow("mark of the wrong type") << QByteArray("{\"STATE\":0,\"ANNOUNCED\":0}") << none << false;
}

void TestCuponState::announcedMarkReads()
{
    QFETCH(QByteArray, content);
    // Both readers: one file, and the reload of the folder.
    testkit::writeFile(stateFilePath(kSale), content);
    bool ok = false;
    const CuponState read = readCuponState(stateFilePath(kSale), &ok);
    QVERIFY(ok);
    QTEST(read.announcedState, "announcedState");
    QTEST(read.isAnnounced(), "announced");
    // The contents hold no receipt key. Reading one file does without it, but the folder reload
    // refuses a file without a key, so it is added before the second half.
    QJsonObject object = QJsonDocument::fromJson(content).object();
    object.insert("CFE_ID", kSale);
    testkit::writeFile(stateFilePath(kSale), QJsonDocument(object).toJson());
    QMutexLocker locker(&cuponMapMutex);
    cuponMap->clear();
    QVERIFY(loadPendingCupons(pendingFolder));
    QTEST(cuponMap->value(kSale).announcedState, "announcedState");
    QTEST(cuponMap->value(kSale).isAnnounced(), "announced");
}

// Separates two kinds of gap. An object that parses but lacks keys is read with success and gives
// 0 for state and type; a file that is no JSON object is reported as failed and leaves both at -1.
void TestCuponState::readsWhatTheFormatLeavesOpen_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("cancelled");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("timesValid");

    QTest::newRow("missing keys") << QByteArray("{\"CFE_ID\":\"x\"}") << true << 0 << 0 << 0 << false << ""
                                  << false;
    // Fractions are cut towards zero, 124.9 to 124 and -1.5 to -1. Type 5 is neither sale nor
    // cancellation and becomes -1, and a VALID of 2 counts as true.
    QTest::newRow("Type 5, VALID 2, numbers truncated")
        << QByteArray("{\"STATE\":124.9,\"Type\":5,\"CANCELLED\":-1.5,\"SEFAZSTATUS\":{\"VALID\":2,"
                      "\"MESSAGE\":\"m\"},\"CreationTime\":\"20240105100000\","
                      "\"ExpirationTime\":\"20240105103000\"}")
        << true << 124 << -1 << -1 << true << "m" << true;
    // Text is not converted to a number: "100" and "1" both read as 0. An array where the SEFAZ
    // object belongs counts as absent, and a number is no time.
    QTest::newRow("wrong types") << QByteArray("{\"STATE\":\"100\",\"Type\":\"1\",\"SEFAZSTATUS\":[1],"
                                               "\"CreationTime\":5}")
                                 << true << 0 << 0 << 0 << false << "" << false;
    // Converting a double that does not fit into an int is undefined in C++, so the reader has to
    // limit the value first.
    QTest::newRow("huge number saturates")
        << QByteArray("{\"STATE\":1e30}") << true << INT_MAX << 0 << 0 << false << "" << false;
    QTest::newRow("empty file") << QByteArray() << false << -1 << -1 << 0 << false << "" << false;
    QTest::newRow("array") << QByteArray("[1,2]") << false << -1 << -1 << 0 << false << "" << false;
    QTest::newRow("cut off") << QByteArray("{\"STATE\":1") << false << -1 << -1 << 0 << false << "" << false;
}

void TestCuponState::readsWhatTheFormatLeavesOpen()
{
    QFETCH(QByteArray, content);
    const QString path = pendingFolder + "/any.sat";
    testkit::writeFile(path, content);
    QFETCH(bool, ok);
    // Starts as the opposite of the expected result, so the check fails if the reader does not set
    // it.
    bool readOk = !ok;
    const CuponState read = readCuponState(path, &readOk);
    QCOMPARE(readOk, ok);
    QTEST(read.state, "state");
    QTEST(read.type, "type");
    QTEST(read.cancelled, "cancelled");
    QTEST(read.sefazValid, "valid");
    QTEST(read.sefazMessage, "message");
    QFETCH(bool, timesValid);
    QCOMPARE(read.creationTime.isValid(), timesValid);
    QCOMPARE(read.expirationTime.isValid(), timesValid);
    QCOMPARE(read.tracked, 0);
    QCOMPARE(read.changed, false);
}

void TestCuponState::failedWriteKeepsThePreviousFile()
{
    const QString path = stateFilePath(kSale);
    QVERIFY(writeCuponState(path, freshSale()));
    const QByteArray before = testkit::readFile(path);

    // A folder that is not there: nothing written, reported.
    QVERIFY(!writeCuponState(QDir::tempPath() + "/no-such-folder-4711/x.sat", freshSale()));
    QVERIFY(log().messages("[ERR]").join('\n').contains("no-such-folder-4711"));

    // A full disk in the middle of a write leaves the previous file whole.
    CuponState changed = freshSale();
    // The message alone is four times the 16 KiB allowed below, so the write must fail with part
    // of the record still to come.
    changed.sefazMessage = QString(64 * 1024, QLatin1Char('m'));
    {
        // The block ends the simulated failure before the files are looked at.
        testkit::FailingWrites full(16 * 1024);
        QVERIFY(!writeCuponState(path, changed));
    }
    QCOMPARE(testkit::readFile(path), before);
    // One name in the listing means that the failed write left no partial or temporary file
    // behind.
    QCOMPARE(QDir(pendingFolder).entryList(QDir::Files), QStringList{kSale + ".sat"});
}

void TestCuponState::damagedStateFileIsMovedAside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("folder"); // a folder in the file's place
    QTest::addColumn<QString>("reason");

    QByteArray binary(3000, 0);
    // A linear congruential generator with a fixed seed gives the same bytes on every run. The
    // unsigned product wraps modulo 2^32, which is well defined, and the top byte is taken because
    // the low bits of such a generator repeat after short periods.
    quint32 x = 29;
    for (char& c : binary) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    const QByteArray good = "{\"CFE_ID\":\"" + kSale.toLatin1() + "\",\"STATE\":124,\"Type\":0}";
    QTest::newRow("empty") << QByteArray() << false << "not JSON: ";
    // Twenty bytes end inside the key's text, after its first nine characters, so neither the
    // string nor the object is closed.
    QTest::newRow("truncated") << good.left(20) << false << "not JSON: ";
    QTest::newRow("binary") << binary << false << "not JSON: ";
    QTest::newRow("an array") << QByteArray("[1]") << false << "not a JSON object";
    QTest::newRow("no key") << QByteArray("{\"STATE\":100}") << false << "no receipt key under \"CFE_ID\"";
    // The key becomes part of a file name in stateFilePath, so text that is not of a receipt key's
    // form must not get into the map, least of all with path separators in it.
    QTest::newRow("a key that is no receipt key")
        << QByteArray("{\"CFE_ID\":\"CFe../../x\"}") << false << "no receipt key under \"CFE_ID\"";
    // Spaces after the closing brace are valid JSON, so this content would parse; its size is the
    // sole reason to refuse it.
    QTest::newRow("2 MiB") << good + QByteArray(2 * 1024 * 1024, ' ') << false << "larger than 1 MiB";
    // The padding brings the total to exactly one byte over the limit. The limit itself is
    // accepted, as stateFileOfAnySizeUpToTheLimitLoads shows.
    QTest::newRow("1 MiB and a byte")
        << good + QByteArray(int(kMaxReceiptFileBytes) + 1 - good.size(), ' ') << false << "larger than 1 MiB";
    QTest::newRow("a folder") << QByteArray() << true << "not a regular file";
}

// Puts one damaged entry beside one good record. The reload must load the good one, rename the
// damaged one with its content intact and log a single error that gives the reason and the new
// name.
void TestCuponState::damagedStateFileIsMovedAside()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, folder);
    QFETCH(QString, reason);
    const QString path = pendingFolder + "/damaged.sat";
    // The folder gets a subfolder, so that the check below can tell that it was moved with what it
    // held.
    if (folder)
        QVERIFY(QDir().mkpath(path + "/inside"));
    else
        testkit::writeFile(path, content);
    CuponState sale = freshSale();
    QVERIFY(writeCuponState(stateFilePath(kSale), sale));

    QVERIFY(loadPendingCupons(pendingFolder));
    QCOMPARE(cuponMap->keys(), QStringList{kSale});
    // AllEntries is needed because the entry moved aside can be a folder as well as a file.
    const QStringList aside =
        QDir(pendingFolder).entryList({"damaged.sat.bad-*"}, QDir::AllEntries | QDir::NoDotAndDotDot);
    QCOMPARE(aside.size(), 1);
    // The suffix is exactly 14 digits; \A and \z allow nothing before or after the name.
    QVERIFY(QRegularExpression("\\Adamaged\\.sat\\.bad-\\d{14}\\z").match(aside.first()).hasMatch());
    QVERIFY(!QFileInfo::exists(path));
    if (folder)
        QVERIFY(QFileInfo(pendingFolder + "/" + aside.first() + "/inside").isDir());
    else
        QCOMPARE(testkit::readFile(pendingFolder + "/" + aside.first()), content);
    const QStringList errors = log().messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    // The message is checked from both ends because the JSON parser's own words may stand between
    // them, after "not JSON: ".
    QVERIFY2(errors.first().startsWith(path + " cannot be read (" + reason) &&
                 errors.first().endsWith("; moved aside to " + pendingFolder + "/" + aside.first() +
                                         ", nothing is posted or published from it"),
             qPrintable(errors.first()));

    // Once aside, the next reload does not meet it again.
    cuponMap->clear();
    QVERIFY(loadPendingCupons(pendingFolder));
    // The log still holds the first error, so a count of one means that the second reload added
    // none.
    QCOMPARE(log().messages("[ERR]").size(), 1);
}

void TestCuponState::stateFileOfAnySizeUpToTheLimitLoads_data()
{
    QTest::addColumn<int>("size");
    // The sizes around 4096 catch a reader that loses or repeats bytes at the end of a block,
    // 70000 lies beyond 64 KiB, and the last one is the limit itself, which must still load.
    for (const int size : {4095, 4096, 4097, 8192, 70000, int(kMaxReceiptFileBytes)})
        QTest::addRow("%d bytes", size) << size;
}

// The reload reads a state file whole, whatever its size up to the limit.
void TestCuponState::stateFileOfAnySizeUpToTheLimitLoads()
{
    QFETCH(int, size);
    const QByteArray good = "{\"CFE_ID\":\"" + kSale.toLatin1() + "\",\"STATE\":124,\"Type\":0}";
    // The padding goes before the closing brace: a file cut short is no JSON.
    QByteArray content = good.left(good.size() - 1) + QByteArray(size - good.size(), ' ') + "}";
    // The closing brace is taken off, the spaces go in and the brace is put back: (good - 1) +
    // (size - good) + 1 = size.
    QCOMPARE(content.size(), size);
    testkit::writeFile(stateFilePath(kSale), content);
    QVERIFY(loadPendingCupons(pendingFolder));
    QCOMPARE(cuponMap->value(kSale).state, 124);
    QVERIFY(log().messages("[ERR]").isEmpty());
}

void TestCuponState::reloadReadsEveryStateFile()
{
    CuponState sale = freshSale();
    sale.state = 124;
    // Names of earlier runs (the answer file's) still load, in any letter case.
    QVERIFY(writeCuponState(pendingFolder + "/venda-cprx-1.SAT", sale));
    CuponState cancellation = freshSale();
    cancellation.cfeId = kCancel;
    cancellation.type = 1;
    QVERIFY(writeCuponState(stateFilePath(kCancel), cancellation));
    // Two files of one key: the later in the listing order ("a" after "z") wins.
    CuponState older = cancellation;
    // A state of its own shows which file won; 999 in the map would mean that the older one did.
    older.state = 999;
    QVERIFY(writeCuponState(pendingFolder + "/z-older.sat", older));
    QVERIFY(writeCuponState(pendingFolder + "/a-newer.sat", cancellation));
    // Must be passed over for its extension. In the listing order "o" comes after "v", so if it
    // were read its state 1 would replace the sale's 124.
    testkit::writeFile(pendingFolder + "/other.json",
                       "{\"CFE_ID\":\"" + kSale.toLatin1() + "\",\"STATE\":1}");
    const QStringList before = QDir(pendingFolder).entryList(QDir::Files, QDir::Name);

    QVERIFY(loadPendingCupons(pendingFolder));
    QCOMPARE(cuponMap->keys(), (QStringList{kSale, kCancel}));
    QCOMPARE(cuponMap->value(kSale).state, 124);
    // The record remembers the file it came from, with the letter case of the name, and not the
    // path that stateFilePath would make from its key.
    QCOMPARE(cuponMap->value(kSale).stateFile(), pendingFolder + "/venda-cprx-1.SAT");
    QCOMPARE(cuponMap->value(kSale).tracked, 0);
    QCOMPARE(cuponMap->value(kCancel).state, -1);
    // The file under the key's own name holds the same record as "a-newer.sat", so the path and
    // not the state tells which of the two was taken last.
    QCOMPARE(cuponMap->value(kCancel).stateFile(), pendingFolder + "/a-newer.sat");

    // Nothing was moved or removed.
    QCOMPARE(QDir(pendingFolder).entryList(QDir::Files, QDir::Name), before);
    QCOMPARE(log().messages("[ERR]"), QStringList());

    // An empty folder loads nothing.
    QVERIFY(QDir().mkpath(m_data->appData() + "/empty"));
    cuponMap->clear();
    // False here means that there was nothing to load, and the map stays empty.
    QVERIFY(!loadPendingCupons(m_data->appData() + "/empty"));
    QVERIFY(cuponMap->isEmpty());
}

void TestCuponState::reloadKeepsTheLocalTimes_data()
{
    QTest::addColumn<QString>("creation");
    QTest::addColumn<QString>("expiration");

    // Forward: 2018-11-04 00:00 was 01:00.
    QTest::newRow("the evening before the hour is skipped") << "20181103233000"
                                                            << "20181104010000";
    // A time in the gap names no real instant. The test fixes no result of its own and asks for
    // the one that QDateTime::fromString gives.
    QTest::newRow("the skipped hour's first second") << "20181104000000"
                                                     << "20181104010000";
    QTest::newRow("inside the skipped hour") << "20181104003000"
                                             << "20181104013000";
    QTest::newRow("after the skipped hour") << "20181104011500"
                                            << "20181104014500";
    // Back: 2018-02-18 00:00 was 2018-02-17 23:00 again.
    QTest::newRow("before the repeated hour") << "20180217223000"
                                              << "20180217230000";
    // These texts occurred twice that night, an hour apart, and do not say which pass is meant.
    // The reader must choose the same pass as QDateTime::fromString.
    QTest::newRow("inside the repeated hour") << "20180217231500"
                                              << "20180217234500";
    // Thirty minutes after the first 23:59:59 the clock shows 23:29:59 for the second time, so the
    // expiration's text is lower than the creation's.
    QTest::newRow("the repeated hour's last second") << "20180217235959"
                                                     << "20180217232959";
    QTest::newRow("after the repeated hour") << "20180218003000"
                                             << "20180218010000";
    // Texts that are no 14-digit time.
    QTest::newRow("30 February") << "20180230120000"
                                 << "20180230123000";
    // Fourteen digits alone do not make a time: the hour has to lie within the day.
    QTest::newRow("hour 24") << "20180105240000"
                             << "20180105243000";
    QTest::newRow("13 digits") << "2018010510000"
                               << "";
    QTest::newRow("separators") << "2018-01-05 10:00:00"
                                << "not a time";
}

// The records read back name the instants that QDateTime::fromString gives in
// local time, are written back in the same texts and expire at the same moment.
void TestCuponState::reloadKeepsTheLocalTimes()
{
    QFETCH(QString, creation);
    QFETCH(QString, expiration);
    const QString format = QStringLiteral("yyyyMMddhhmmss");
    // The reference values come straight from Qt. Everything read, formatted, written or expired
    // below is measured against them.
    const QDateTime oldCreation = QDateTime::fromString(creation, format);
    const QDateTime oldExpiration = QDateTime::fromString(expiration, format);
    testkit::writeFile(stateFilePath(kSale), "{\"CFE_ID\":\"" + kSale.toLatin1() + "\",\"CreationTime\":\"" +
                                                 creation.toLatin1() + "\",\"ExpirationTime\":\"" +
                                                 expiration.toLatin1() + "\",\"STATE\":100,\"Type\":0}");
    QVERIFY(loadPendingCupons(pendingFolder));
    const CuponState read = cuponMap->value(kSale);

    // Validity is compared first because an invalid time has no meaningful millisecond count. Two
    // valid times must be the same instant, which equal local texts would not prove inside the
    // repeated hour.
    const auto sameInstant = [](const QDateTime& got, const QDateTime& old) {
        return got.isValid() == old.isValid() &&
               (!old.isValid() || got.toMSecsSinceEpoch() == old.toMSecsSinceEpoch());
    };
    QVERIFY2(sameInstant(read.creationTime, oldCreation),
             qPrintable(read.creationTime.toString(Qt::ISODate)));
    QVERIFY2(sameInstant(read.expirationTime, oldExpiration),
             qPrintable(read.expirationTime.toString(Qt::ISODate)));
    // The texts made of them: the state file, the result file's, the SEFAZ lookup's window.
    for (const QString& textFormat : {format, QStringLiteral("dd/MM/yyyy hh:mm:ss")}) {
        // Holds for invalid times too, for which QDateTime::toString gives an empty text.
        QCOMPARE(localTimeText(read.creationTime, textFormat), oldCreation.toString(textFormat));
        QCOMPARE(localTimeText(read.expirationTime, textFormat), oldExpiration.toString(textFormat));
    }
    // The hour is taken off the instant and not off the clock's reading: from 01:15 after the
    // skipped hour it leads back to 23:15 of the evening before.
    QCOMPARE(localTimeText(read.creationTime.addSecs(-3600), "ddMMyyyyhhmmss"),
             oldCreation.addSecs(-3600).toString("ddMMyyyyhhmmss"));
    QVERIFY(writeCuponState(read.stateFile(), read));
    const QByteArray written = testkit::readFile(stateFilePath(kSale));
    // The text written is the reference time formatted again, not the text first read. For a
    // creation time that did not parse, the file must hold an empty string.
    QVERIFY2(written.contains("\"CreationTime\":\"" + oldCreation.toString(format).toLatin1() + "\""),
             written.constData());
    QVERIFY2(written.contains("\"ExpirationTime\":\"" + oldExpiration.toString(format).toLatin1() + "\""),
             written.constData());

    // The expiry, as the analysis decides it after its pass, around the old expiration.
    const QDateTime around =
        oldExpiration.isValid() ? oldExpiration : QDateTime(QDate(2018, 11, 4), QTime(12, 0));
    // An invalid expiration gives no moment to test around, so noon of a fixed day stands in for
    // it, and the record must then stay in the map at every shift.
    SATLogAnalitics analytics;
    for (const qint64 shiftMs : {-1000, -1, 0, 999, 1000, 86400000}) {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(around.toMSecsSinceEpoch() + shiftMs);
        // A new copy goes into the map for each shift, because the update before it may have
        // removed the record.
        CuponState tracked = read;
        tracked.tracked = 1;
        // The mark equals the record's own state and cancel mark, so the record counts as
        // announced and the clock is left to decide.
        tracked.announcedState = tracked.state;
        tracked.announcedCancelled = tracked.cancelled;
        cuponMap->insert(kSale, tracked);
        setTestClock(now);
        analytics.updateCuponMap();
        // secsTo cuts to whole seconds: 999 ms after the expiration it gives 0 and the record
        // stays, at 1000 ms it gives -1 and the record goes. With an invalid expiration it returns
        // 0, so such a record does not expire.
        const bool oldExpired = now.secsTo(oldExpiration) < 0;
        QVERIFY2(cuponMap->contains(kSale) != oldExpired, qPrintable(now.toString(Qt::ISODateWithMs)));
    }
    setTestClock(QDateTime());
}

// The reload a slice at a time ends with the map that one whole read gives.
void TestCuponState::reloadInSlicesReadsWhatOneReadDoes()
{
    CuponState record = freshSale();
    QStringList keys;
    for (int i = 0; i < 40; ++i) {
        // The last three characters become 100 to 139. The keys keep their length and rise with i,
        // so the list can be compared directly with the map's sorted keys.
        record.cfeId = kSale.left(kSale.size() - 3) + QString::number(100 + i);
        record.state = i;
        keys << record.cfeId;
        // Every fourth under another name; two files of one key ("b" read after "c").
        const QString name = i % 4 == 0 ? QString("c-%1.SAT").arg(i) : record.cfeId + ".sat";
        // Ten files get a "c-" name, for i = 0, 4, up to 36, and the other thirty are named after
        // their key.
        QVERIFY(writeCuponState(pendingFolder + "/" + name, record));
    }
    // Later in the order: a lower first letter, or the same one and a greater name.
    record.cfeId = keys.at(4);
    // 999 and 888 lie outside the loop's states of 0 to 39, so they show which of the two files of
    // a key was used.
    record.state = 999;
    QVERIFY(writeCuponState(pendingFolder + "/b-later.sat", record));
    record.cfeId = keys.at(8);
    record.state = 888;
    // Competes with "c-8.SAT": the first letter is the same and the name is greater, so it is read
    // later and wins.
    QVERIFY(writeCuponState(pendingFolder + "/c-9x.sat", record));
    // Counts as an entry read but gives no record: 40 + 2 + 1 = 43 entries and 42 records, for 40
    // different keys.
    testkit::writeFile(pendingFolder + "/damaged.sat", "{");

    PendingReload reload(pendingFolder);
    int turns = 1;
    // The call that returns true does not enter the body, so turns starts at 1 to count it.
    while (!reload.readSome(5)) {
        // The limit holds for the sum so far: after n turns at most 5n files may have been read.
        QVERIFY(reload.filesRead() <= 5 * turns);
        ++turns;
    }
    QVERIFY(reload.loaded());
    // Nine turns to read the 43 entries; the ninth and a tenth put the 42
    // records in (40 a turn).
    QCOMPARE(turns, 10);
    QCOMPARE(reload.filesRead(), 43);
    // Copied because the shared map is cleared and filled again below for the comparison.
    const CuponMap sliced = *cuponMap;
    QCOMPARE(sliced.keys(), keys);
    QCOMPARE(sliced.value(keys.at(4)).state, 999);
    QCOMPARE(sliced.value(keys.at(4)).stateFile(), pendingFolder + "/b-later.sat");
    QCOMPARE(sliced.value(keys.at(8)).state, 888);
    QCOMPARE(sliced.value(keys.at(8)).stateFile(), pendingFolder + "/c-9x.sat");
    QCOMPARE(sliced.value(keys.at(12)).stateFile(), pendingFolder + "/c-12.SAT");
    QCOMPARE(sliced.value(keys.at(9)).stateFile(), stateFilePath(keys.at(9)));
    // This key has a single file, so no second one may be noted for it.
    QVERIFY(sliced.value(keys.at(9)).otherStateFile.isEmpty());
    QCOMPARE(log().messages("[ERR]").size(), 1);

    cuponMap->clear();
    // Written again because the reload in slices has already dealt with the first one; the whole
    // read should face the same kind of entry.
    testkit::writeFile(pendingFolder + "/damaged.sat", "{");
    QVERIFY(loadPendingCupons(pendingFolder));
    QCOMPARE(cuponMap->keys(), sliced.keys());
    for (const QString& key : keys) {
        // The state and the path together show that both ways chose the same file for a key,
        // including the two keys that have two.
        QCOMPARE(cuponMap->value(key).state, sliced.value(key).state);
        QCOMPARE(cuponMap->value(key).stateFile(), sliced.value(key).stateFile());
    }
}

QTEST_GUILESS_MAIN(TestCuponState)
#include "tst_cuponstate.moc"
