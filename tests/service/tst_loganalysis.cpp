// The device-log analysis: a pass moves each record to the code its key's latest
// log line carries (the segment rule), cancellations mark their sales, broken logs
// change nothing and every pass ends with finished(); the delivered result files
// and the tracked records expire. Passes run in the test's thread unless a test
// needs the device front's analysis thread.
#include "cloudconfig.h"
#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "httpstub.h"
#include "loganalysis.h"
#include "satinterface.h"
#include "satsimulator.h"
#include "sefazquery.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "testkit.h"
#include "timer.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>
#include <thread>

namespace {

// Each key is CFe followed by 44 digits. The last four digits, 4565, 4563 and 4561, tell them
// apart in the short forms that stateOnDisk() and deviceLogRoad() compare.
const QString kSale = QStringLiteral("CFe35240111222333000181590009000040001231234565");
const QString kCancel = QStringLiteral("CFe35240111222333000181590009000040001241234563");
const QString kOther = QStringLiteral("CFe35240111222333000181590009000040001251234561");
// While this is the security key, a pass makes no SEFAZ query. init() sets it, so a test that
// wants queries has to set another one.
const QString kPlaceholderKey = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");

// "<S>", "<C>" and "<O>" in a log snippet stand for the three keys' 44 digits.
QByteArray expand(QByteArray snippet)
{
    // mid(3) drops CFe, so a snippet writes CFe before the mark for a full key and the mark alone
    // where only the digits are wanted.
    snippet.replace("<S>", kSale.mid(3).toLatin1());
    snippet.replace("<C>", kCancel.mid(3).toLatin1());
    snippet.replace("<O>", kOther.mid(3).toLatin1());
    return snippet;
}

// Builds a record as if an analysis had already been over it: tracked is 1, and with 0 the expiry
// would keep it whatever its age. In these tests type 0 is a sale and 1 a cancellation, and state
// -1 means that no code has been found yet. Tests of the expiry overwrite the expiration time set
// here.
CuponState record(const QString& key, int type, int state)
{
    CuponState made;
    made.tracked = 1;
    made.cfeId = key;
    made.type = type;
    made.state = state;
    made.creationTime = QDateTime(QDate(2024, 1, 5), QTime(10, 0));
    made.expirationTime = made.creationTime.addSecs(kCuponLifetimeSeconds);
    return made;
}

// Adds to the map without clearing it, so repeated calls build up one set, and a record with a
// known key is replaced. An empty list still creates the map, which init() relies on.
void putRecords(const QVector<CuponState>& records)
{
    QMutexLocker locker(&cuponMapMutex);
    if (!cuponMap)
        cuponMap = new CuponMap;
    for (const CuponState& one : records)
        cuponMap->insert(one.cfeId, one);
}

// Returns a copy taken under the lock, so the caller can look at it while another thread changes
// the map. An unknown key gives a default record. A test that holds the lock itself reads cuponMap
// directly instead.
CuponState recordOf(const QString& key)
{
    QMutexLocker locker(&cuponMapMutex);
    return cuponMap ? cuponMap->value(key) : CuponState();
}

void setSecurityKey(const QString& key)
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig.securityKey = key;
}

// The pass's rule written plainly, for the comparison with the indexed pass: the
// last occurrence of the term by search, its segment, the term removed, the codes.
int referenceCode(const QString& log, const QString& key)
{
    // Only the first run of digits in the key is searched for. A key without digits leaves no term
    // to search, so it has no code.
    const QRegularExpressionMatch digits = QRegularExpression(QStringLiteral("[0-9]+")).match(key);
    if (!digits.hasMatch())
        return -1;
    const QString term = digits.captured();
    // The last occurrence decides, even where it lies inside a longer run of digits.
    const int at = log.lastIndexOf(term);
    if (at < 0)
        return -1;
    // The segment starts at the nearest bar before the key, which may be on an earlier line, or at
    // the start of the text if there is none. It ends with the first line feed after the key, or
    // with the text. A time stamp in the first field of a line is left out because a later bar is
    // nearer to the key.
    const int bar = log.lastIndexOf(QLatin1Char('|'), at);
    const int feed = log.indexOf(QLatin1Char('\n'), at);
    const int start = bar < 0 ? 0 : bar;
    QString rest = log.mid(start, feed < 0 ? -1 : feed - start + 1);
    // Each occurrence in the segment goes, and the digits around it may join: with S for the key's
    // digits, |1S24 ok becomes |124 ok and yields 124.
    rest.remove(term);
    QVector<int> codes;
    const QRegularExpression run(QStringLiteral("[0-9]+"));
    for (auto it = run.globalMatch(rest); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // A run that makes up the whole remainder is no code. The key's digits followed directly
        // by 124 leave just 124, so the loop ends with nothing found.
        if (match.capturedLength() == rest.size())
            break;
        bool ok = false;
        // toInt skips leading zeros, so 0100 counts as 100, and it fails on a run too large for an
        // int, such as 99999999999124.
        const int value = match.captured().toInt(&ok);
        if (ok && value >= 100 && value <= 999)
            codes << value;
    }
    // Two codes are as good as none, even if they are equal.
    return codes.size() == 1 ? codes.first() : -1;
}

// A SOAP answer of the lot query whose result carries one lot of these receipts
// (key, error text) in CDATA.
QByteArray sefazAnswer(const QVector<QPair<QString, QString>>& receipts)
{
    // The keys and error texts go in unescaped, so they must be free of markup and of the mark
    // that ends CDATA.
    QString cfes;
    for (const auto& receipt : receipts)
        cfes += "<Cfe><Chave>" + receipt.first + "</Chave><Situacao>06000</Situacao><cfeErros>" +
                receipt.second + "</cfeErros></Cfe>";
    // Without receipts the lot is still there, but it counts 0 and has no InfCfe element. That is
    // the answer for nothing found.
    const QString lot = receipts.isEmpty()
                            ? QStringLiteral("<Lote><NRec>1</NRec><QtdeCupoms>0</QtdeCupoms></Lote>")
                            : "<Lote><NRec>1</NRec><QtdeCupoms>" + QString::number(receipts.size()) +
                                  "</QtdeCupoms><InfCfe>" + cfes + "</InfCfe></Lote>";
    // CDATA makes the inner document plain text to a reader of the envelope, so it has to be
    // parsed a second time.
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><CfeConsultarLotesResponse "
            "xmlns=\"http://www.fazenda.sp.gov.br/sat/wsdl/"
            "CfeConsultaLotes\"><CfeConsultarLotesResult><![CDATA["
            "<consLoteResp xmlns=\"http://www.fazenda.sp.gov.br/sat\" versao=\"0.07\">" +
            lot +
            "</consLoteResp>]]></CfeConsultarLotesResult></CfeConsultarLotesResponse></soap:Body></"
            "soap:Envelope>")
        .toUtf8();
}

// A device answer file of a sale or of a cancellation, settled in "New".
void placeAnswer(const QString& name, const QString& key, const QString& saleKey = QString())
{
    QByteArray answer;
    // Without a sale key the answer is a sale's. Counting fields from 0, field 6 carries the
    // receipt as Base64, field 7 a time and field 8 the key; a cancellation's answer ends there.
    if (saleKey.isEmpty()) {
        const QByteArray xml = "<CFe><infCFe Id=\"" + key.toLatin1() + "\" versao=\"0.07\"></infCFe></CFe>";
        answer = "123456|06000|0000|Emitido com sucesso.|||" + xml.toBase64() + "|20240105100000|" +
                 key.toLatin1() + "|10.00||qrcode";
    } else {
        // chCanc is the one place in this answer that names the sale, so the pairing of the two
        // records has to come from the decoded XML.
        const QByteArray xml = "<CFeCanc><infCFe Id=\"" + key.toLatin1() + "\" chCanc=\"" +
                               saleKey.toLatin1() + "\" versao=\"0.07\"></infCFe></CFeCanc>";
        answer = "123457|07000|0000|Cupom cancelado com sucesso.|||" + xml.toBase64() + "|20240105101000|" +
                 key.toLatin1();
    }
    const QString path = newFolder + "/" + name;
    testkit::writeFile(path, answer);
    QFile file(path);
    // setFileTime needs an open file. A failing check in this helper marks the test as failed but
    // returns only from the helper.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
}

// A state file's state, cancelled mark and paired key.
QString stateOnDisk(const QString& key)
{
    bool ok = false;
    // Gives the state, the cancelled mark and the last four digits of the paired key: 124/1/4563
    // is a record in state 124, marked 1 and paired with kCancel. A file that cannot be read gives
    // none, so a waiting test can poll before the file has its content.
    const CuponState read = readCuponState(stateFilePath(key), &ok);
    return ok ? QStringLiteral("%1/%2/%3").arg(read.state).arg(read.cancelled).arg(read.foreign.right(4))
              : QStringLiteral("none");
}

} // namespace

// Drives SATLogAnalitics against the global record map, the data folders and a stub server. Most
// tests put records into cuponMap, hand a log to pass() and read the records back. The
// housekeeping tests call processTimeouts() and updateCuponMap() directly, mostly under a fixed
// clock. Others run the pass in a second thread or go through SatInterface, which owns a thread
// for it. The map, the clock and the query time-out are global, so init() and cleanup() put them
// back around each test.
class TestLogAnalysis : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestLogAnalysis() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    void init();
    void cleanup();

    void segmentRule_data();
    void segmentRule();
    void indexAgreesWithSearch();
    void cancellation_data();
    void cancellation();
    void brokenLog_data();
    void brokenLog();
    void keyWithoutDigitsSkipped();
    void setupStartsTimers();
    void resultFileExpiry_data();
    void resultFileExpiry();
    void corruptResultReportedOnce();
    void recordExpiry_data();
    void recordExpiry();
    void reloadedRecordExpiresAfterOnePass();
    void stopJoinsAnalysisThread();
    void sefazLookup_data();
    void sefazLookup();
    void silentSefazLeavesMapUsable();
    void silentSefazLeavesTheRestForTheNextPass();
    void stopEndsLookups();
    void deviceLogRoad();

private:
    // Records S and O whose log codes change them, and X, marked changed but
    // without a code; SEFAZ's endpoint is the stub. Returns the log.
    QByteArray prepareLookup(const QString& securityKey);
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }
    // One pass over `plainLog`, in this thread; checks that it ends with finished().
    void pass(const QByteArray& plainLog);

    std::unique_ptr<SATLogAnalitics> m_analytics;
    // Set by prepareLookup() and null in tests that do not call it.
    std::unique_ptr<testkit::HttpStub> m_sefaz;
};

// The base class comes first because it sets up the folders and file paths. The placeholder key
// keeps passes away from SEFAZ, and the empty putRecords() makes sure there is a map. The analysis
// object is new for each test, so what it remembers, such as the broken files it has reported,
// does not carry over.
void TestLogAnalysis::init()
{
    DataFolderTest::init();
    setSecurityKey(kPlaceholderKey);
    putRecords({});
    m_analytics = std::make_unique<SATLogAnalitics>();
}

// The analysis object goes before the stub it may have queried and before the map it works on. The
// time-out and the clock are global and would otherwise leak into the next test.
void TestLogAnalysis::cleanup()
{
    m_analytics.reset();
    m_sefaz.reset();
    setSefazQueryTimeout(0);
    resetCuponMap();
    setTestClock(QDateTime());
    DataFolderTest::cleanup();
}

// runAnalitics works in the calling thread, so the signal can be counted right after the call
// without an event loop. This helper takes plain text and encodes it; brokenLog() goes round it
// because its input is already encoded, or meant to be unreadable.
void TestLogAnalysis::pass(const QByteArray& plainLog)
{
    QSignalSpy finished(m_analytics.get(), &SATLogAnalitics::finished);
    m_analytics->runAnalitics(QString::fromLatin1(plainLog.toBase64()));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!isAnaliticsRunning());
}

void TestLogAnalysis::segmentRule_data()
{
    QTest::addColumn<QByteArray>("snippet");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after"); // the record is marked changed when it differs from before

    // The segment runs from the bar after SAT to the line feed, so the time stamp is not even
    // looked at.
    QTest::newRow("one line") << QByteArray("20240105100001|SAT|CFe<S>|124\n") << -1 << 124;
    QTest::newRow("last occurrence wins")
        << QByteArray("20240105100001|SAT|CFe<S>|124\n20240105100502|SAT|CFe<S>|100\n") << -1 << 100;
    // Position in the log decides and not the value: a later 124 beats an earlier 100.
    QTest::newRow("last occurrence wins, not the larger")
        << QByteArray("20240105100001|SAT|CFe<S>|100\n20240105100502|SAT|CFe<S>|124\n") << -1 << 124;
    QTest::newRow("another key's line after")
        << QByteArray("1|SAT|CFe<S>|124\n2|SAT|CFe<O>|100\n") << -1 << 124;
    // Both 100 and 124 stand in the segment, so the log says nothing definite and the old state
    // stays.
    QTest::newRow("two codes leave the record")
        << QByteArray("20240105100001|SAT|CFe<S>|100|124\n") << 124 << 124;
    // The runs fall out one by one: 20240105100001 does not fit an int, 2018 and 1000 are above
    // 999, and 45 and 99 are below 100.
    QTest::newRow("only out-of-range runs")
        << QByteArray("SAT|CFe<S> 20240105100001 2018 45 1000 99\n") << -1 << -1;
    QTest::newRow("0100 counts as 100") << QByteArray("SAT|CFe<S>|0100\n") << -1 << 100;
    QTest::newRow("leading zeros") << QByteArray("SAT|CFe<S>|000000000000000124\n") << -1 << 124;
    QTest::newRow("too long for a number") << QByteArray("SAT|CFe<S>|99999999999124\n") << -1 << -1;
    QTest::newRow("code before the key") << QByteArray("SAT|124 CFe<S>\n") << -1 << 124;
    // With no bar the segment reaches back to the start of the text, takes in 100 as well as 124,
    // and so has two codes.
    QTest::newRow("no | before: from the start of the text")
        << QByteArray("code 100 first\nCFe<S> 124\n") << -1 << -1;
    QTest::newRow("no | before, one code") << QByteArray("CFe<S> 124\n") << -1 << 124;
    // The search for the bar does not stop at a line feed, so 100 from the line above joins 124 in
    // the segment.
    QTest::newRow("| on an earlier line starts the segment")
        << QByteArray("a|x 100\nCFe<S> 124\n") << -1 << -1;
    QTest::newRow("no line feed after") << QByteArray("x|SAT|CFe<S>|124") << -1 << 124;
    QTest::newRow("the segment ends at the line feed")
        << QByteArray("x|SAT|CFe<S>|124\n100 on the next line\n") << -1 << 124;
    QTest::newRow("nothing but one run of digits") << QByteArray("<S>124") << -1 << -1;
    // The key is found inside the longer run. Removing it leaves |9|124, where 9 is too small to
    // be a code.
    QTest::newRow("key inside a longer run of digits") << QByteArray("x|9<S>|124\n") << -1 << 124;
    // The segment starts at the bar between the two keys and so holds only the second one.
    QTest::newRow("key twice on its line") << QByteArray("x|CFe<S>|CFe<S>|124\n") << -1 << 124;
    QTest::newRow("runs joined where the key was removed") << QByteArray("x|1<S>24 ok\n") << -1 << 124;
    QTest::newRow("equal code: unchanged") << QByteArray("x|SAT|CFe<S>|100\n") << 100 << 100;
    QTest::newRow("key not in the log") << QByteArray("x|SAT|CFe<O>|100\n") << -1 << -1;
    // A log that does not mention the key is no reason to reset its state, so 116 stays.
    QTest::newRow("empty log") << QByteArray() << 116 << 116;
}

void TestLogAnalysis::segmentRule()
{
    QFETCH(QByteArray, snippet);
    QFETCH(int, before);
    QFETCH(int, after);
    putRecords({record(kSale, 0, before)});
    pass(expand(snippet));
    const CuponState result = recordOf(kSale);
    QCOMPARE(result.state, after);
    // Finding a code is not enough to mark a record: the row with 100 before and after must leave
    // the mark clear.
    QCOMPARE(result.changed, after != before);
    QCOMPARE(result.cancelled, 0);
}

// Compares DeviceLogIndex with referenceCode() on 200 random logs. The seed is fixed, so a failure
// comes back on the next run, and its message prints the key and the log, enough to turn it into a
// row of segmentRule_data().
void TestLogAnalysis::indexAgreesWithSearch()
{
    // Keys that share digits, logs whose digit runs overlap them at every offset.
    QRandomGenerator random(19);
    QStringList keys;
    for (int i = 0; i < 40; ++i) {
        QString digits = kSale.mid(3);
        // bounded(3) gives 0 to 2 and the loop counts down through 0, so one to three digits are
        // overwritten with 0 or 1. The keys stay close to kSale and to one another; duplicates
        // drop out below.
        for (int changes = random.bounded(3); changes >= 0; --changes)
            digits[random.bounded(44)] = QLatin1Char(char('0' + random.bounded(2)));
        keys << QStringLiteral("CFe") + digits;
    }
    // A key of two digits can turn up inside other runs, and a key of 44 zeros can match at
    // several offsets in a longer run of zeros.
    keys << QStringLiteral("CFe12") << QStringLiteral("CFe") + QString(44, QLatin1Char('0'));
    keys.removeDuplicates();
    // tracked is later filled by walking this list, so codes() receives its keys in ascending
    // order.
    keys.sort();
    // One index for all rounds, as in the analysis: nothing of a round stays for the next.
    DeviceLogIndex index;
    for (int round = 0; round < 200; ++round) {
        QString log;
        // The log is made of 1 to 11 bursts, each of 1 to 7 pieces around one key. A line feed is
        // just one of the nine pieces, so a burst is not a line and a segment can span several
        // bursts.
        for (int line = random.bounded(1, 12); line > 0; --line) {
            const QString& key = keys.at(random.bounded(keys.size()));
            const QStringList pieces{QStringLiteral("|"),
                                     QStringLiteral("\n"),
                                     QStringLiteral(" "),
                                     QString::number(random.bounded(1000)),
                                     key,
                                     key.mid(3),
                                     key.mid(3, random.bounded(44)),
                                     QStringLiteral("0"),
                                     QString(44, QLatin1Char('0'))};
            for (int piece = random.bounded(1, 8); piece > 0; --piece)
                log += pieces.at(random.bounded(pieces.size()));
        }
        // Each round tracks some of the keys.
        QStringList tracked;
        for (const QString& key : qAsConst(keys)) {
            if (random.bounded(3) != 0)
                tracked << key;
        }
        // The log is plain ASCII, so positions in these bytes and in the QString that
        // referenceCode() searches are the same. The result has one entry per tracked key, in the
        // same order, with -1 for no code.
        const QVector<int> codes = index.codes(log.toLatin1(), tracked);
        QCOMPARE(codes.size(), tracked.size());
        for (int i = 0; i < tracked.size(); ++i) {
            const int expected = referenceCode(log, tracked.at(i));
            if (codes.at(i) != expected)
                QFAIL(qPrintable(QStringLiteral("key %1 in log [%2]: %3, expected %4")
                                     .arg(tracked.at(i), log)
                                     .arg(codes.at(i))
                                     .arg(expected)));
        }
    }
}

void TestLogAnalysis::cancellation_data()
{
    QTest::addColumn<bool>("saleTracked");
    QTest::newRow("sale in the map") << true;
    QTest::newRow("sale unknown") << false;
}

// The cancellation points at its sale through foreign, and code 101 on it must reach the sale as
// well. The sale starts with cancelled at 1, set here by hand, and ends with 2.
void TestLogAnalysis::cancellation()
{
    QFETCH(bool, saleTracked);
    CuponState cancel = record(kCancel, 1, -1);
    cancel.foreign = kSale;
    CuponState sale = record(kSale, 0, 100);
    sale.cancelled = 1;
    sale.foreign = kCancel;
    putRecords({cancel});
    if (saleTracked)
        putRecords({sale});

    // The sale's own code, 100, equals its state. If the sale comes out changed, that is the work
    // of the cancellation alone.
    pass(expand("1|SAT|CFe<S>|100\n2|SAT|CFe<C>|101\n"));

    const CuponState cancelled = recordOf(kCancel);
    QCOMPARE(cancelled.state, 101);
    QVERIFY(cancelled.changed);
    QCOMPARE(cancelled.foreign, kSale);
    if (saleTracked) {
        const CuponState sold = recordOf(kSale);
        QCOMPARE(sold.state, 100);
        QVERIFY(sold.changed);
        QCOMPARE(sold.cancelled, 2);
        QCOMPARE(sold.foreign, kCancel);
        QCOMPARE(log().messages("[INF]").filter("Sell "), QStringList{"Sell " + kSale + " was cancelled"});
    } else {
        QCOMPARE(log().messages("[INF]").filter("Sell "),
                 QStringList{"Could not find Sell " + kSale + " for update"});
        QMutexLocker locker(&cuponMapMutex);
        // A missing sale is only logged; no record is made up for it.
        QCOMPARE(cuponMap->keys(), QStringList{kCancel});
    }

    // The same code again changes nothing and updates no sale.
    {
        QMutexLocker locker(&cuponMapMutex);
        // Clears the marks of the first pass, so that a mark seen after the second pass can only
        // come from that one.
        for (CuponState& one : *cuponMap)
            one.changed = false;
    }
    pass(expand("2|SAT|CFe<C>|101\n"));
    QVERIFY(!recordOf(kCancel).changed);
    QCOMPARE(log().messages("[INF]").filter("Sell ").size(), 1);
}

void TestLogAnalysis::brokenLog_data()
{
    QTest::addColumn<QString>("activelog64");
    QTest::addColumn<int>("after");

    const QString good = QString::fromLatin1(expand("1|SAT|CFe<S>|124\n").toBase64());
    QString noisy;
    // Puts five characters after characters 0, 7, 14 and so on. An equals sign is among them, so
    // padding in the middle of the text must not end the decoding.
    for (int i = 0; i < good.size(); ++i)
        noisy += good.at(i) + (i % 7 == 0 ? QString::fromUtf8("*\n\xc3\xa9 =") : QString());

    QTest::newRow("plain") << good << 124;
    QTest::newRow("characters outside the alphabet skipped") << noisy << 124;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("no Base64 at all") << QStringLiteral("!!! *** ???") << -1;
    // The letters and digits of the plain log are themselves Base64 characters, so this does
    // decode to bytes, but the key is not among them.
    QTest::newRow("text instead of Base64") << QString::fromLatin1(expand("1|SAT|CFe<S>|124\n")) << -1;
    // The log has 58 bytes, or 80 Base64 characters. Dropping 8 leaves 72, or 54 bytes, which end
    // just after the bar that follows the key: the key is found, but its code is gone.
    QTest::newRow("cut short") << good.left(good.size() - 8) << -1;
    // The key's line is well formed but stands after the zero byte, so it is not read.
    QTest::newRow("zero byte ends the log")
        << QString::fromLatin1(("0|x\n" + QByteArray(1, '\0') + expand("1|SAT|CFe<S>|124\n")).toBase64())
        << -1;
    // Stray bytes before the bar and after the code must not hide the ASCII digits between them.
    QTest::newRow("invalid UTF-8 around it")
        << QString::fromLatin1(("\xff\xfe|" + expand("CFe<S>|124\xc3\n")).toBase64()) << 124;
}

void TestLogAnalysis::brokenLog()
{
    QFETCH(QString, activelog64);
    QFETCH(int, after);
    putRecords({record(kSale, 0, -1)});
    QSignalSpy finished(m_analytics.get(), &SATLogAnalitics::finished);
    m_analytics->runAnalitics(activelog64);
    QCOMPARE(finished.count(), 1);
    QVERIFY(!isAnaliticsRunning());
    QCOMPARE(recordOf(kSale).state, after);
}

void TestLogAnalysis::keyWithoutDigitsSkipped()
{
    // A key whose whole text would be the search term; it finds nothing.
    CuponState odd = record(QStringLiteral("CFe"), 0, -1);
    putRecords({odd, record(kSale, 0, -1)});
    // CFe stands alone in the first line and begins the key in the second, so a text search for it
    // could end at 124 or at 100. Neither may be taken.
    pass(expand("x|CFe|124\ny|CFe<S>|100\n"));
    QCOMPARE(recordOf(QStringLiteral("CFe")).state, -1);
    QCOMPARE(recordOf(kSale).state, 100);
}

void TestLogAnalysis::setupStartsTimers()
{
    m_analytics->performSetup();
    Timer* timeouts = m_analytics->timeoutsTimer();
    Timer* expiry = m_analytics->cuponMapTimer();
    QVERIFY(timeouts && expiry);
    QVERIFY(timeouts->isActive() && expiry->isActive());
    // The intervals are in milliseconds: two minutes between runs of processTimeouts() and eight
    // between runs of updateCuponMap().
    QCOMPARE(timeouts->interval(), 120000);
    QCOMPARE(expiry->interval(), 480000);
    // An expired record in one of these states is kept; recordExpiry() goes through the same four.
    QCOMPARE(m_analytics->protectedStates(), (QVector<int>{-1, 124, 116, 600}));

    // Each housekeeping slot re-arms its own single-shot timer.
    timeouts->stop();
    expiry->stop();
    m_analytics->processTimeouts();
    m_analytics->updateCuponMap();
    QVERIFY(timeouts->isActive() && expiry->isActive());
    QCOMPARE(timeouts->interval(), 120000);
    QCOMPARE(expiry->interval(), 480000);

    m_analytics->endExecution();
    QVERIFY(!m_analytics->timeoutsTimer() && !m_analytics->cuponMapTimer());
}

// ageMs is how far the test clock stands after the stamp, and a negative age puts the stamp in the
// future. The limit is strict: a file goes only once more than 86400000 ms have passed. The error
// column says just whether a message is due, as the test builds the expected text from the path.
void TestLogAnalysis::resultFileExpiry_data()
{
    QTest::addColumn<QByteArray>("content"); // "<T>" stands for the time stamp
    QTest::addColumn<qint64>("ageMs");       // of the time stamp, when the run looks
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("error");

    const QByteArray result = "{\"CFE_ID\":\"x\",\"TIMESTAMP\":\"<T>\"}";
    const qint64 day = 24 * 3600 * 1000;
    QTest::newRow("exactly 24 h stays") << result << day << false << QString();
    QTest::newRow("24 h and 1 ms goes") << result << day + 1 << true << QString();
    QTest::newRow("a week goes") << result << 7 * day << true << QString();
    QTest::newRow("fresh stays") << result << qint64(1000) << false << QString();
    QTest::newRow("in the future stays") << result << -day << false << QString();
    // Valid JSON without a usable stamp gives no age to judge by, so in this row and the next two
    // the file stays, and without an error.
    QTest::newRow("array stays silently") << QByteArray("[\"<T>\"]") << 2 * day << false << QString();
    QTest::newRow("no TIMESTAMP stays") << QByteArray("{\"STAMP\":\"<T>\"}") << 2 * day << false << QString();
    QTest::newRow("unreadable TIMESTAMP stays")
        << QByteArray("{\"TIMESTAMP\":\"05/01/2024\"}") << 2 * day << false << QString();
    // The text is cut at the first zero byte. What stands before it is a complete object, so the
    // file can be read and has expired.
    QTest::newRow("text after a zero byte ignored")
        << result + QByteArray(1, '\0') + "garbage" << day + 1 << true << QString();
    // The closing brace is missing. Text that does not parse is reported and kept, although it is
    // two days old.
    QTest::newRow("not JSON stays, reported")
        << QByteArray("{\"TIMESTAMP\":\"<T>\"") << 2 * day << false << QStringLiteral("r.json");
}

void TestLogAnalysis::resultFileExpiry()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, ageMs);
    QFETCH(bool, removed);
    QFETCH(QString, error);

    // The stamp's text form has no milliseconds. A fraction here would be lost on the way and
    // shift the row that is 1 ms past the limit.
    const QDateTime stamp(QDate(2024, 1, 5), QTime(10, 0, 0));
    content.replace("<T>", stamp.toString("yyyy-MM-dd hh:mm:ss").toLatin1());
    const QString path = resultsSentFolder + "/r.json";
    testkit::writeFile(path, content);
    // A file of another kind in the same folder must be neither removed nor reported as corrupt.
    testkit::writeFile(resultsSentFolder + "/other.txt", "not a result");
    setTestClock(stamp.addMSecs(ageMs));

    m_analytics->processTimeouts();

    QCOMPARE(QFile::exists(path), !removed);
    QVERIFY(QFile::exists(resultsSentFolder + "/other.txt"));
    QCOMPARE(log().messages("[INF]").filter("timed out"),
             removed ? QStringList{"Cupom r.json timed out, removing it"} : QStringList());
    QCOMPARE(log().messages("[ERR]"),
             error.isEmpty() ? QStringList() : QStringList{"Possible file corruption in " + path});
}

// The analysis object remembers which broken files it has reported. Without that, the two-minute
// timer would log the same file on each run.
void TestLogAnalysis::corruptResultReportedOnce()
{
    const QString broken = resultsSentFolder + "/broken.json";
    testkit::writeFile(broken, "not json");
    m_analytics->processTimeouts();
    m_analytics->processTimeouts();
    QCOMPARE(log().messages("[ERR]").size(), 1);

    // Once gone and back, it is reported again.
    QVERIFY(QFile::remove(broken));
    // This run finds the file gone and forgets it. It has to come between the removal and the new
    // file, or the new one would look like a file that was there all along.
    m_analytics->processTimeouts();
    testkit::writeFile(broken, "still not json");
    m_analytics->processTimeouts();
    QCOMPARE(log().messages("[ERR]"),
             (QStringList{"Possible file corruption in " + broken, "Possible file corruption in " + broken}));
    QVERIFY(QFile::exists(broken));
}

void TestLogAnalysis::recordExpiry_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("tracked");
    QTest::addColumn<qint64>("expiredForMs"); // how long ago the expiration time passed
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("protectedLogged");
    // What keeps an expired record: "" nothing, "unannounced" its state never
    // announced, "cancel unannounced" its cancel mark never announced, "changed"
    // an analysis change not yet written, "answer" its answer still in "New".
    QTest::addColumn<QString>("hold");

    // Expiry counts whole seconds: 1000 ms past the time is enough, 999 ms is not.
    QTest::newRow("passed 1 s ago goes") << 100 << 1 << qint64(1000) << false << false << "";
    QTest::newRow("passed a day ago goes") << 101 << 1 << qint64(86400000) << false << false << "";
    QTest::newRow("passed 999 ms ago stays") << 100 << 1 << qint64(999) << true << false << "";
    QTest::newRow("expiring now stays") << 100 << 1 << qint64(0) << true << false << "";
    QTest::newRow("not yet expired stays") << 100 << 1 << qint64(-60000) << true << false << "";
    // Protection does not depend on the time: the record is kept, and the message logged, before
    // expiry as well as after it.
    for (int state : {-1, 116, 124, 600}) {
        QTest::addRow("protected %d past expiry", state)
            << state << 1 << qint64(86400000) << true << true << "";
        QTest::addRow("protected %d before expiry", state)
            << state << 1 << qint64(-60000) << true << true << "";
    }
    // With tracked at 0 the record is left alone however old it is, and nothing is logged even for
    // a protected state.
    QTest::newRow("read back, past expiry") << 100 << 0 << qint64(86400000) << true << false << "";
    QTest::newRow("read back, protected") << 124 << 0 << qint64(86400000) << true << false << "";
    // Each of these holds is enough by itself to keep a record that is a day past its time.
    for (const char* hold : {"unannounced", "cancel unannounced", "changed", "answer"})
        QTest::addRow("past expiry, %s, stays", hold)
            << 100 << 1 << qint64(86400000) << true << false << QString::fromLatin1(hold);
}

void TestLogAnalysis::recordExpiry()
{
    QFETCH(int, state);
    QFETCH(int, tracked);
    QFETCH(qint64, expiredForMs);
    QFETCH(bool, kept);
    QFETCH(bool, protectedLogged);
    QFETCH(QString, hold);

    // The half second matters for the 999 ms row: its expiration time is 11:59:59.501, so the
    // clock shows a new second although no full second has passed.
    const QDateTime now(QDate(2024, 1, 5), QTime(12, 0, 0, 500));
    CuponState one = record(kSale, 0, state);
    one.tracked = tracked;
    one.expirationTime = now.addMSecs(-expiredForMs);
    // In the unannounced row the announced state 99 differs from the record's 100. Elsewhere the
    // two are equal, so no row is held back by accident.
    one.announcedState = hold == "unannounced" ? 99 : state;
    one.announcedCancelled = 0;
    one.cancelled = hold == "cancel unannounced" ? 1 : 0;
    one.changed = hold == "changed";
    one.answerWaiting = hold == "answer";
    // A second record with ten minutes left shows that removing one leaves the rest of the map
    // alone.
    CuponState fresh = record(kOther, 0, 100);
    fresh.expirationTime = now.addSecs(600);
    putRecords({one, fresh});
    // Both state files are written first, because removal has to cover the file as well as the
    // map.
    QVERIFY(writeCuponState(one.stateFile(), one));
    QVERIFY(writeCuponState(fresh.stateFile(), fresh));
    setTestClock(now);

    m_analytics->updateCuponMap();

    {
        QMutexLocker locker(&cuponMapMutex);
        QCOMPARE(cuponMap->contains(kSale), kept);
        QVERIFY(cuponMap->contains(kOther));
    }
    QCOMPARE(QFile::exists(one.stateFile()), kept);
    QVERIFY(QFile::exists(fresh.stateFile()));
    QCOMPARE(log().messages("[INF]").filter("protected"),
             protectedLogged ? QStringList{"Cupom " + kSale + " is protected, preserving states"}
                             : QStringList());
    QCOMPARE(log().messages("[INF]").filter("wait until their last state is announced").size(),
             hold.isEmpty() ? 0 : 1);
}

void TestLogAnalysis::reloadedRecordExpiresAfterOnePass()
{
    // A record read back from "Pending", long past its expiration time.
    CuponState old = record(kSale, 0, 100);
    old.expirationTime = QDateTime::currentDateTime().addDays(-2);
    // The state counts as announced and no other hold is set, so tracked alone decides whether the
    // record may go.
    old.announcedState = 100;
    QVERIFY(writeCuponState(old.stateFile(), old));
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.LogAnalyzeTimeout = 2;
        ServiceConfig.LogAnalyzeCuponTimeout = 1;
    }
    // Dropping the map forces the scan to build the record from its file.
    resetCuponMap();
    SatInterface front(0);
    front.allowStart();
    front.scanCupons();
    // A record read from disk starts at 0 and may expire only after an analysis has been over it.
    QCOMPARE(recordOf(kSale).tracked, 0);
    SATLogAnalitics* analytics = front.analytics();
    // The object belongs to the analysis thread, so the slot has to run there. The blocking
    // connection returns once the slot is done, which lets the next line check the map. Called
    // from that same thread it would deadlock.
    QVERIFY(QMetaObject::invokeMethod(analytics, "updateCuponMap", Qt::BlockingQueuedConnection));
    QCOMPARE(recordOf(kSale).state, 100);

    // One pass, through the analysis thread and back to the front.
    emit front.startAnalitics(QString::fromLatin1(expand("1|SAT|CFe<S>|100\n").toBase64()));
    // The log carries the code that the record already has, so its state stays at 100 and tracked
    // is what shows the pass. The macro runs the event loop while it waits, so queued calls from
    // the analysis thread are handled here.
    QTRY_COMPARE_WITH_TIMEOUT(recordOf(kSale).tracked, 1, testkit::scaledTimeout(5000));
    QVERIFY(QMetaObject::invokeMethod(analytics, "updateCuponMap", Qt::BlockingQueuedConnection));
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(!cuponMap->contains(kSale));
    }
    QVERIFY(!QFile::exists(old.stateFile()));
    front.endExecution();
}

void TestLogAnalysis::stopJoinsAnalysisThread()
{
    SatInterface front(0);
    front.allowStart();
    // A QPointer turns null when its object is deleted, so it can be checked after endExecution()
    // without touching freed memory.
    QPointer<QThread> thread = front.analiticsThread();
    QPointer<SATLogAnalitics> analytics = front.analytics();
    QVERIFY(thread && analytics);
    QCOMPARE(analytics->thread(), thread.data());
    QTRY_VERIFY_WITH_TIMEOUT(thread->isRunning(), testkit::scaledTimeout(5000));
    front.endExecution();
    // Deleted only once the thread has ended.
    QVERIFY(thread.isNull());
    QVERIFY(analytics.isNull());
    QVERIFY(!front.analytics());
    QVERIFY(!log().messages("[ERR]").filter("analysis").size());
}

// S and O are the records with a line in the returned log. Their creation times, 10:00 and 11:00,
// differ so that each query can be recognised by its period.
QByteArray TestLogAnalysis::prepareLookup(const QString& securityKey)
{
    m_sefaz = std::make_unique<testkit::HttpStub>();
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.securityKey = securityKey;
        ServiceConfig.SAT = QStringLiteral("900004019");
        ServiceConfig.ufCode = 35;
        ServiceConfig.Version = QStringLiteral("0.07");
        SefazConfig.activeUrl = m_sefaz->url("/sefaz");
        SefazConfig.soapAction = QStringLiteral("urn:lotes");
    }
    setTestClock(QDateTime(QDate(2024, 1, 5), QTime(12, 0)));
    CuponState sale = record(kSale, 0, -1);
    CuponState other = record(kOther, 0, -1);
    other.creationTime = QDateTime(QDate(2024, 1, 5), QTime(11, 0));
    CuponState marked = record(kCancel, 0, -1);
    marked.changed = true;
    for (CuponState* one : {&sale, &other, &marked}) {
        // Starting from valid and a known message lets the outcomes be told apart: 0:antes means
        // asked without a usable answer, 1:antes means not asked.
        one->sefazValid = true;
        one->sefazMessage = QStringLiteral("antes");
    }
    putRecords({sale, other, marked});
    return expand("1|SAT|CFe<S>|100\n2|SAT|CFe<O>|124\n");
}

void TestLogAnalysis::sefazLookup_data()
{
    QTest::addColumn<bool>("keyDelivered");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("expected"); // S and O: "valid:message"

    QTest::newRow("lot found with two receipts")
        << true << 200 << sefazAnswer({{kSale, ""}, {kOther, "  Chave duplicada "}})
        << QStringList{"1:Nenhum erro", "1:Nenhum Erro"};
    // The answer leaves O out, so its valid mark is cleared while the old message stays.
    QTest::newRow("one of them listed")
        << true << 200 << sefazAnswer({{kSale, ""}}) << QStringList{"1:Nenhum erro", "0:antes"};
    QTest::newRow("not found") << true << 200 << sefazAnswer({}) << QStringList{"0:antes", "0:antes"};
    QTest::newRow("unreadable answer")
        << true << 200 << QByteArray("Service Unavailable") << QStringList{"0:antes", "0:antes"};
    // The body would do for both records, but the status decides.
    QTest::newRow("HTTP error") << true << 500 << sefazAnswer({{kSale, ""}, {kOther, ""}})
                                << QStringList{"0:antes", "0:antes"};
    QTest::newRow("security key not delivered")
        << false << 200 << sefazAnswer({{kSale, ""}, {kOther, ""}}) << QStringList{"1:antes", "1:antes"};
}

void TestLogAnalysis::sefazLookup()
{
    QFETCH(bool, keyDelivered);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, expected);

    const QByteArray plainLog = prepareLookup(
        keyDelivered ? QStringLiteral("a1b2c3d4-0000-4000-8000-1234567890ab") : kPlaceholderKey);
    m_sefaz->setRoute("/sefaz", testkit::HttpRoute{status, answer, 0, false});
    pass(plainLog);

    QStringList found;
    for (const QString& key : {kSale, kOther}) {
        const CuponState one = recordOf(key);
        found << QStringLiteral("%1:%2").arg(int(one.sefazValid)).arg(one.sefazMessage);
    }
    QCOMPARE(found, expected);
    // Asked about each changed record with a code, each over its own period.
    const QVector<testkit::HttpRequestRecord> requests = m_sefaz->requests();
    QCOMPARE(requests.size(), keyDelivered ? 2 : 0);
    // The period starts one hour before the record's creation and ends at the test clock's noon,
    // written as day, month, year and time without separators. S comes first, as in the order of
    // the keys.
    const QStringList starts{"05012024090000", "05012024100000"};
    for (int i = 0; i < requests.size(); ++i) {
        const QByteArray& body = requests.at(i).body;
        QVERIFY2(body.contains("<dhInicial>" + starts.at(i).toLatin1() + "</dhInicial>"), body.constData());
        QVERIFY(body.contains("<dhFinal>05012024120000</dhFinal>"));
        QVERIFY(body.contains("<nserieSAT>900004019</nserieSAT>"));
    }
    // The record without a code is not asked about, and keeps its fields.
    const CuponState marked = recordOf(kCancel);
    QVERIFY(marked.sefazValid);
    QCOMPARE(marked.sefazMessage, QStringLiteral("antes"));
    QCOMPARE(log().messages("[INF]").filter("WS lookup"),
             QStringList{keyDelivered ? "Performing WS lookup"
                                      : "Not performing WS lookup because access key was not updated"});
}

// A query can last until its time-out, so the pass must not hold the map's lock meanwhile, and the
// codes from the log must already be in the map by then.
void TestLogAnalysis::silentSefazLeavesMapUsable()
{
    const QByteArray plainLog = prepareLookup(QStringLiteral("a1b2c3d4-0000-4000-8000-1234567890ab"));
    setSefazQueryTimeout(testkit::scaledTimeout(1500));
    // With true in its last field the route takes the request and sends no answer.
    m_sefaz->setRoute("/sefaz", testkit::HttpRoute{200, QByteArray(), 0, true});
    QSignalSpy finished(m_analytics.get(), &SATLogAnalitics::finished);
    SATLogAnalitics* analytics = m_analytics.get();
    const QString activelog64 = QString::fromLatin1(plainLog.toBase64());
    // The pass blocks until the query gives up, so it gets a thread of its own and this one stays
    // free to look at the map.
    std::thread pass([analytics, activelog64] { analytics->runAnalitics(activelog64); });

    // While the pass waits for SEFAZ, the map is free and already holds the new
    // states, and the receipt scan is not held back.
    QTRY_COMPARE_WITH_TIMEOUT(m_sefaz->requestCount(), 1, testkit::scaledTimeout(5000));
    // From here to the join, results are only put aside: a failing check returns from the test,
    // and destroying a thread that is still joinable ends the program.
    bool locked = false;
    int state = 0;
    // Waits at most 500 against the query's 1500, both scaled alike, so getting the lock means
    // that it was free during the query and not just after it.
    if (cuponMapMutex.tryLock(testkit::scaledTimeout(500))) {
        locked = true;
        state = cuponMap->value(kSale).state;
        cuponMapMutex.unlock();
    }
    const bool runningMeanwhile = isAnaliticsRunning();
    const bool scanHeldMeanwhile = analiticsHoldsScan();
    pass.join();

    QVERIFY(locked);
    QCOMPARE(state, 100);
    QVERIFY(runningMeanwhile);
    QVERIFY(!scanHeldMeanwhile);
    QVERIFY(!isAnaliticsRunning());
    QCOMPARE(finished.count(), 1);
    // The time-out ends the pass's queries: the other record waits for the next pass.
    QCOMPARE(m_sefaz->requestCount(), 1);
    QCOMPARE(log().messages("[WRN]"),
             QStringList{"SEFAZ did not answer in time, leaving the other 1 receipts for the next analysis"});
    const CuponState sale = recordOf(kSale);
    QCOMPARE(sale.state, 100);
    QVERIFY(sale.changed);
    QVERIFY(!sale.sefazValid);
    QCOMPARE(sale.sefazMessage, QStringLiteral("antes"));
    // The other record has its new state from the log although SEFAZ was not asked about it.
    QCOMPARE(recordOf(kOther).state, 124);
}

// Eight records have codes: S, O and the six made here. The first query times out, which leaves
// seven; the second pass asks about those, so the stub counts 1 + 7 = 8 requests.
void TestLogAnalysis::silentSefazLeavesTheRestForTheNextPass()
{
    const QByteArray plainLog = prepareLookup(QStringLiteral("a1b2c3d4-0000-4000-8000-1234567890ab"));
    QVector<CuponState> many;
    QByteArray longerLog = plainLog;
    QVector<QPair<QString, QString>> listed;
    for (int i = 0; i < 6; ++i) {
        // The key has 34 fixed digits and i padded with zeros to ten, 44 in all.
        const QString key =
            QStringLiteral("CFe3524011234567800019559000004019000%1").arg(i, 10, 10, QLatin1Char('0'));
        many << record(key, 0, -1);
        longerLog += "9|SAT|" + key.toLatin1() + "|100\n";
        listed << qMakePair(key, QString());
    }
    putRecords(many);
    setSefazQueryTimeout(testkit::scaledTimeout(1000));
    m_sefaz->setRoute("/sefaz", testkit::HttpRoute{200, QByteArray(), 0, true});
    pass(longerLog);
    QCOMPARE(m_sefaz->requestCount(), 1);
    QCOMPARE(log().messages("[WRN]"),
             QStringList{"SEFAZ did not answer in time, leaving the other 7 receipts for the next analysis"});

    // The device front writes and signals the changes (the marks cleared); SEFAZ
    // answers again. The next pass, with no new code, asks about the seven left.
    {
        QMutexLocker locker(&cuponMapMutex);
        for (CuponState& one : *cuponMap)
            one.changed = false;
    }
    listed << qMakePair(kSale, QString()) << qMakePair(kOther, QString());
    // The answer lists all eight receipts, so whichever record a query is about is found in it.
    m_sefaz->setRoute("/sefaz", testkit::HttpRoute{200, sefazAnswer(listed), 0, false});
    pass(longerLog);
    QCOMPARE(m_sefaz->requestCount(), 8);
    int told = 0;
    int known = 0;
    // The lock is held to the end of the test, so the last check reads the map directly and not
    // through recordOf().
    QMutexLocker locker(&cuponMapMutex);
    for (const CuponState& one : qAsConst(*cuponMap)) {
        told += one.changed ? 1 : 0;
        known += one.sefazValid ? 1 : 0;
    }
    // Each answered record is marked, so that its answer is written and signalled;
    // the one whose query timed out is not asked again, X keeps its fields.
    QCOMPARE(told, 7);
    // These are the seven answered records and X, which was valid from the start. The one that
    // timed out is not among them.
    QCOMPARE(known, 8);
    QVERIFY(cuponMap->value(kCancel).sefazValid);
}

void TestLogAnalysis::stopEndsLookups()
{
    const QByteArray plainLog = prepareLookup(QStringLiteral("a1b2c3d4-0000-4000-8000-1234567890ab"));
    setSefazQueryTimeout(testkit::scaledTimeout(1000));
    m_sefaz->setRoute("/sefaz", testkit::HttpRoute{200, QByteArray(), 0, true});
    SATLogAnalitics* analytics = m_analytics.get();
    const QString activelog64 = QString::fromLatin1(plainLog.toBase64());
    std::thread pass([analytics, activelog64] { analytics->runAnalitics(activelog64); });
    // The stop has to arrive while the first query is under way, so the test waits until the stub
    // has seen the request.
    QTRY_COMPARE_WITH_TIMEOUT(m_sefaz->requestCount(), 1, testkit::scaledTimeout(5000));
    analytics->requestStop();
    pass.join();
    // The second record is not asked about once the stop came.
    QCOMPARE(m_sefaz->requestCount(), 1);
    QVERIFY(!isAnaliticsRunning());
}

// The whole road on the simulated device: answers in "New", the device log
// extracted and analysed in the analysis thread, the state files rewritten; then
// the log advances (124 -> 100, the cancellation 101) and the next analysis follows it.
void TestLogAnalysis::deviceLogRoad()
{
    const QByteArray code = "246813579";
    testkit::SatSimulator device;
    device.setActivationCode(code);
    QByteArray deviceLog = expand("20240105100001|SAT|CFe<S>|124\n");
    device.setLog(deviceLog);
    testkit::HttpStub endpoint;
    endpoint.setRoute("/pcupom", testkit::HttpRoute{200, "ok", 0, false});
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CodigoAtivacao = QString::fromLatin1(code);
        ServiceConfig.CNPJ = QStringLiteral("11222333000181");
        ServiceConfig.LogAnalyzeTimeout = 2;
        ServiceConfig.LogAnalyzeCuponTimeout = 1;
    }
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.serial = QStringLiteral("900004019");
        CloudConfig.cupomUrl = endpoint.url("/pcupom");
    }
    placeAnswer("s.sat", kSale);
    // The cancellation names the sale, so the scan has to link the two both ways: the state files
    // checked below carry each other's last four digits.
    placeAnswer("c.sat", kCancel, kSale);

    SatInterface front(0);
    QStringList updates;
    connect(&front, &SatInterface::cuponStatusUpdate, this, [&](const QString& key, const CuponState& one) {
        updates << QStringLiteral("%1:%2/%3").arg(key.right(4)).arg(one.state).arg(one.cancelled);
    });
    // The monitor's part of the log exchange.
    int extractions = 0;
    // Runs the extraction command and then tells the front that the log is there. The queued
    // connection lets the code that sent the signal return before the command starts.
    connect(
        &front, &SatInterface::request_threaded_log, this,
        [&] {
            ++extractions;
            front.sendCommand(QStringLiteral("ExtrairLog"), QVariant());
            front.onThreadedLogDeliver();
        },
        Qt::QueuedConnection);
    front.updateActivationCode();
    front.allowStart();
    // The scan reads both answers before it returns, so the next line can check the state file
    // without waiting.
    front.scanCupons();
    QCOMPARE(stateOnDisk(kSale), QStringLiteral("-1/1/4563"));

    QTRY_COMPARE_WITH_TIMEOUT(stateOnDisk(kSale), QStringLiteral("124/1/4563"),
                              testkit::scaledTimeout(10000));
    // The first log has no line for the cancellation, so its state stays at -1.
    QCOMPARE(stateOnDisk(kCancel), QStringLiteral("-1/0/4565"));
    QCOMPARE(extractions, 1);
    QVERIFY(front.analysisTimer()->isActive());

    deviceLog += expand("20240105100502|SAT|CFe<S>|100\n20240105101003|SAT|CFe<C>|101\n");
    device.setLog(deviceLog);
    // Starts the second analysis directly instead of waiting for the timer checked above.
    front.runAnalitics();
    // Waiting for the cancellation covers the sale too, whose update comes before it in the list
    // below.
    QTRY_COMPARE_WITH_TIMEOUT(stateOnDisk(kCancel), QStringLiteral("101/0/4565"),
                              testkit::scaledTimeout(10000));
    QCOMPARE(stateOnDisk(kSale), QStringLiteral("100/2/4563"));
    QCOMPARE(extractions, 2);
    // The scan accounts for the first three: the sale is found, it is marked by its cancellation,
    // and the cancellation is found. The first analysis adds 124; the second adds 100 with the
    // mark raised to 2, then 101.
    QCOMPARE(updates,
             (QStringList{"4565:-1/0", "4565:-1/1", "4563:-1/0", "4565:124/1", "4565:100/2", "4563:101/0"}));
    QCOMPARE(endpoint.requestCount(), 2);
    front.endExecution();
}

QTEST_GUILESS_MAIN(TestLogAnalysis)
#include "tst_loganalysis.moc"
