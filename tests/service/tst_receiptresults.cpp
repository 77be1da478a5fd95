// The monitor's receipt results: result files in "ResultsToSend", receipt
// publications, link message 89, delivery reports moving files to "ResultsSent",
// updates held until a CNPJ is stored, and the catch-up on each cloud connection.
#include "filesync.h"
#include "httpstub.h"
#include "loganalysis.h"
#include "messageid.h"
#include "monitortest.h"
#include "networking.h"
#include "receiptresult.h"
#include "receiptscan.h"
#include "servicelog.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <thread>

using monitortest::Outputs;
using monitortest::startTime;
using testkit::LogReader;

namespace {

// The tests filter Outputs.ids() by this id to find the messages about receipts; the cloud link's
// messages go through the same signal, so a bare count of writes would mix the two.
constexpr int kCupomMessage = toInt(MessageId::CupomStatusUpdate);
// "CFe" and 44 digits. kSale and kCancel share their first 34 digits and differ in the last ten,
// so receiptKey(n) would give kSale itself at n = 12345678; the small numbers used below never
// meet it.
const QString kSale = QStringLiteral("CFe35240112345678000195590000040190000012345678");
const QString kCancel = QStringLiteral("CFe35240112345678000195590000040190000023456789");
// init() stores it as the valid CNPJ before each test. Tests that need a service without a
// credential overwrite it with "-1" and store it again when the wait is to end.
const QString kCnpj = QStringLiteral("12345678000195");
// Results are published on this topic, while kCommandTopic is the one onConnect() subscribes to;
// the tests compare both as whole strings.
const QString kCupomTopic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");
const QString kCommandTopic = QStringLiteral("iot-2/cmd/cmd_config/fmt/json");
// Its text is "1" once the link is up and "0" once it is down. connectionStepsInOrder() expects it
// as "700 1", the id followed by the text.
constexpr int kCloudStatus = toInt(MessageId::CloudConnectionStatus);

// The receipt key numbered `n`.
QString receiptKey(int n)
{
    // The prefix has 34 digits and the number fills ten, zero-padded, which gives the 44 digits of
    // a receipt key: n = 3 ends in "0000000003". The fixed width makes names sort in number order,
    // which the comparisons with filesIn() and with QMap keys rely on.
    return QStringLiteral("CFe3524011234567800019559000004019000%1").arg(n, 10, 10, QLatin1Char('0'));
}

// Builds a record whose times hang on startTime(), so the expected texts can be fixed strings. A
// record from here expires kCuponLifetimeSeconds after its creation; tests about expiry set
// expirationTime themselves.
CuponState makeRecord(const QString& key, int state, int cancelled = 0, bool valid = false,
                      const QString& message = QString(), const QString& foreign = QString())
{
    CuponState record;
    record.tracked = 1;
    record.cfeId = key;
    record.state = state;
    record.cancelled = cancelled;
    record.sefazValid = valid;
    record.sefazMessage = message;
    record.foreign = foreign;
    // A minute before the test clock's start: a result written at 10:30:00 has CREATION 10:29:00,
    // so a mix-up of creation and writing time shows in the comparison.
    record.creationTime = startTime().addSecs(-60);
    record.expirationTime = record.creationTime.addSecs(kCuponLifetimeSeconds);
    return record;
}

QString resultPath(const QString& name)
{
    // A result's name is the key, the state and the cancelled value joined by "&": state 100 and
    // cancelled 2 give "<key>&100&2.json". The full path is also the publication's tag and the key
    // of its entry in pendingPublishes().
    return resultsToSendFolder + QLatin1Char('/') + name;
}

QString sentPath(const QString& name)
{
    // A delivered result keeps its name when it moves, so the same `name` serves resultPath() and
    // sentPath().
    return resultsSentFolder + QLatin1Char('/') + name;
}

QStringList filesIn(const QString& folder)
{
    // Hidden files count too, so a temporary file left behind by a write breaks an exact
    // comparison. Folders do not, so a folder put in a result's place by blockResult() is not
    // listed. A missing folder gives an empty list, the same as an empty one.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // Sorted as plain strings, so expected lists must be in that order too: "&100&" comes before
    // "&124&".
    names.sort();
    return names;
}

bool containsAll(const QStringList& list, const QStringList& wanted)
{
    // Looks at membership alone: order and extra names do not matter, and an empty `wanted`
    // passes, so callers must pass names that were really collected.
    return std::all_of(wanted.cbegin(), wanted.cend(),
                       [&](const QString& name) { return list.contains(name); });
}

LogReader serviceLog()
{
    // Makes a new reader at each call. Tests call it after the step whose messages they check, and
    // call it again after a further step.
    return LogReader(logFilePath);
}

// The map holds only `record`, and "Pending" its state file.
bool startWithRecord(const CuponState& record)
{
    // Held until the state file is written, so no other thread sees the new map before its record
    // and file agree. `record` must not refer into the old map, which is deleted here.
    QMutexLocker locker(&cuponMapMutex);
    delete cuponMap;
    cuponMap = new CuponMap;
    cuponMap->insert(record.cfeId, record);
    // The insertion itself cannot report a failure, so the result tells whether the state file was
    // written; callers check it, since a later reload would find nothing without it.
    return writeCuponState(record.stateFile(), record);
}

// No room for the result file `name`: a folder in its place, in either folder;
// or room again.
bool blockResult(const QString& name, bool blocked)
{
    // A file cannot be renamed over a folder, whatever the rights of the user running the test, so
    // this fails a write more reliably than file permissions. Both folders are blocked because a
    // result that is already delivered would be written straight to "ResultsSent".
    if (blocked)
        return QDir().mkpath(resultPath(name)) && QDir().mkpath(sentPath(name));
    // Removing a folder that is not there counts as success in Qt, so this also works when only
    // one of the two was made.
    return QDir(resultPath(name)).removeRecursively() && QDir(sentPath(name)).removeRecursively();
}

// The map as the next start finds it in "Pending".
bool reloadPending()
{
    // Plays a restart within one process: what was in memory alone is dropped, and the new map
    // holds just what the state files say. Call it once the first SatManager is done, or the two
    // runs would share the new map.
    QMutexLocker locker(&cuponMapMutex);
    delete cuponMap;
    cuponMap = new CuponMap;
    return loadPendingCupons(pendingFolder);
}

} // namespace

// Each test sets the link state, drives a SatManager by calling its slots directly, and then
// compares three traces: the signals recorded by Outputs, the files in the two result folders, and
// the service log. mqttConnectionState is 0 for a link that is up and 1 for one that is down.
class TestReceiptResults : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestReceiptResults() : DataFolderTest(EnterFolder) {}

private slots:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // the files or settings of the one before.
    void init()
    {
        // This init() hides the base's, which would not run without this call. It goes first
        // because the lines below store settings for the data folder it prepares.
        DataFolderTest::init();
        monitortest::prepareProcess();
        saveValidCnpj(kCnpj);
        // Held to the end of the function, so the serial and the two topics change together for
        // any thread that reads CloudConfig under the same lock.
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.serial = monitortest::kSerial;
        CloudConfig.cupomTopic = kCupomTopic;
        CloudConfig.commandTopic = kCommandTopic;
    }

    void frontUpdatesReachTheMonitor();
    // Qt Test calls a slot named like a test with "_data" added to fill the table, then runs the
    // test once per row. Both must be private slots, and the names must match exactly.
    void resultOfAnUpdate_data();
    void resultOfAnUpdate();
    void sameStateRewritesOneFile();
    void failedWriteKeepsTheEarlierFile();
    void keyThatIsNoReceiptKeyIsRefused_data();
    void keyThatIsNoReceiptKeyIsRefused();
    void deliveryReport_data();
    void deliveryReport();
    void failedMoveKeepsFileAndEntry();
    void updatesWaitForTheCnpj_data();
    void updatesWaitForTheCnpj();

    void connectionWithEmptyFolders();
    void republishWaitingResult_data();
    void republishWaitingResult();
    void twoConnectionsPublishTwiceWithOneEntry();
    void connectionStepsInOrder();
    void heldUpdateGoesOutOnceOnConnection();
    void resendDeletesOnlySuccessfulPosts_data();
    void resendDeletesOnlySuccessfulPosts();
    void unreadableQueuedPostIsMovedAside_data();
    void unreadableQueuedPostIsMovedAside();
    void secondConnectionDuringResendPostsEachOnce();
    void silentEndpointCostsOneTimeOut();
    void timedOutResendBacksOff();
    void stopCutsTheHeldPostShort();

    void catchUpAnnouncesWhatNoResultHolds();
    void eachResultPublishedOnceWritten();
    void unwritableResultInABatchIsOwedAlone();
    void catchUpWaitsForTheCnpj();
    void rewriteOfAPublishedResultGoesOutAgain();
    void cloudLinkToldOncePerChange();
    void unwrittenResultWrittenOnceThereIsRoom_data();
    void unwrittenResultWrittenOnceThereIsRoom();
    void queuedPostsResentWhileTheLinkStaysUp();
    void heldResultGoesOutOnceOverAStop_data();
    void heldResultGoesOutOnceOverAStop();
    void deliveryOnAFullDiskSurvivesAStop();
    void heldResultsAreBounded();
    void killedBatchIsToldAtTheTraysConnection();
    void unrecordedAnnouncementTriedAgain();
    void announcedResultRewritesNoStateFile();
    void resultRemovedByTheServiceIsRecordedFirst_data();
    void resultRemovedByTheServiceIsRecordedFirst();
    void damagedResultWaitsForTheReload();
    void newestAnnouncementRecordedWhateverTheWriteOrder_data();
    void newestAnnouncementRecordedWhateverTheWriteOrder();
    void publishedUnwrittenResultSurvivesAStop_data();
    void publishedUnwrittenResultSurvivesAStop();
    void unannouncedRecordOutlivesItsExpiry();

private:
    // Starts a stub answering receipt posts with `status` at the configured
    // address; the effective (gateway) address goes elsewhere.
    void routePosts(testkit::HttpStub& stub, const testkit::HttpRoute& route);
    // Spins this thread until the resend pass (and any pass after it) has ended.
    static bool waitForResend(const SatManager& manager);
    // The log's messages written since `from` lines.
    static QStringList messagesSince(int from);
};

void TestReceiptResults::frontUpdatesReachTheMonitor()
{
    // Link down, so the one output to expect is the message to the tray; no publication mixes in.
    mqttConnectionState = 1;
    SatManager manager;
    manager.setupInterface(); // the front in its device thread, not started
    Outputs out(manager);
    // Emitted from another thread, as the device thread does.
    std::thread emitter(
        [front = manager.satInterface()] { emit front->cuponStatusUpdate(kSale, makeRecord(kSale, 100)); });
    // After the join the signal has been emitted but not yet handled: sender and receiver are in
    // different threads, so Qt queues the call with copies of its arguments. The wait below runs
    // the event loop that delivers it.
    emitter.join();
    QTRY_COMPARE_WITH_TIMEOUT(out.ids(), QList<int>{kCupomMessage}, testkit::scaledTimeout(5000));
    QVERIFY(QFile::exists(resultPath(kSale + "&100&0.json")));
}

void TestReceiptResults::resultOfAnUpdate_data()
{
    QTest::addColumn<CuponState>("record");
    QTest::addColumn<bool>("linkUp");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("fileContent");
    QTest::addColumn<QByteArray>("payloadCompact"); // empty: nothing published
    QTest::addColumn<QString>("guiMessage");        // %1: the result file's path

    // Compact JSON with the members in alphabetical order, as QJsonObject keeps them. The file has
    // dates with the time of day, and sefazValid becomes 0 or 1.
    const QByteArray saleFile =
        "{\"CANCELLED\":0,\"CFE_ID\":\"" + kSale.toUtf8() +
        "\",\"CNPJ\":\"12345678000195\",\"CREATION\":\"2024-01-15 10:29:00\",\"FOREIGN\":\"\","
        "\"SAT\":\"900004019\",\"SEFAZSTATUS\":{\"MESSAGE\":\"\",\"VALID\":0},\"STATE\":-1,"
        "\"TIMESTAMP\":\"2024-01-15 10:30:00\"}";
    // The same members as the file, but CREATION and TIMESTAMP are cut to the day and written day
    // first. The file keeps the full times, so a later publication can be made from it.
    const QByteArray salePayload =
        "{\"CANCELLED\":0,\"CFE_ID\":\"" + kSale.toUtf8() +
        "\",\"CNPJ\":\"12345678000195\",\"CREATION\":\"15/01/2024\",\"FOREIGN\":\"\","
        "\"SAT\":\"900004019\",\"SEFAZSTATUS\":{\"MESSAGE\":\"\",\"VALID\":0},\"STATE\":-1,"
        "\"TIMESTAMP\":\"15/01/2024\"}";
    // The path depends on the test's data folder, which is not known when the table is built, so
    // %1 is filled in by the test itself.
    const QString saleGui = "{\"CUPOM_KEY\":\"" + kSale +
                            "\",\"CUPOM_PATH\":\"%1\",\"CUPOM_SEFAZ_MSG\":\"\",\"CUPOM_SEFAZ_VALID\":0,"
                            "\"CUPOM_STATE\":-1,\"CUPOM_TIMESTAMP\":\"2024-01-15 10:30:00\"}";
    QTest::newRow("new sale, link up")
        << makeRecord(kSale, -1) << true << kSale + "&-1&0.json" << saleFile << salePayload << saleGui;
    // The empty payload is the mark for "not published"; file and tray message are the same as in
    // the row above, since neither depends on the link.
    QTest::newRow("new sale, link down: written and shown, not published")
        << makeRecord(kSale, -1) << false << kSale + "&-1&0.json" << saleFile << QByteArray() << saleGui;

    // A SEFAZ text with quotes, blanks and accents stays as it is, in UTF-8.
    const QString message = QString::fromUtf8("Autoriza\xc3\xa7\xc3\xa3o \"ok\" a b");
    const QByteArray messageJson = "Autoriza\xc3\xa7\xc3\xa3o \\\"ok\\\" a b";
    // Fills each member the plain sale leaves at its default: cancelled 2, a foreign key, a
    // verdict and its text. The cancelled value also shows in the file name, which ends in
    // "&100&2.json".
    QTest::newRow("cancelled sale ruled on")
        << makeRecord(kSale, 100, 2, true, message, kCancel) << true << kSale + "&100&2.json"
        << QByteArray("{\"CANCELLED\":2,\"CFE_ID\":\"" + kSale.toUtf8() +
                      "\",\"CNPJ\":\"12345678000195\",\"CREATION\":\"2024-01-15 10:29:00\",\"FOREIGN\":\"" +
                      kCancel.toUtf8() + "\",\"SAT\":\"900004019\",\"SEFAZSTATUS\":{\"MESSAGE\":\"" +
                      messageJson + "\",\"VALID\":1},\"STATE\":100,\"TIMESTAMP\":\"2024-01-15 10:30:00\"}")
        << QByteArray("{\"CANCELLED\":2,\"CFE_ID\":\"" + kSale.toUtf8() +
                      "\",\"CNPJ\":\"12345678000195\",\"CREATION\":\"15/01/2024\",\"FOREIGN\":\"" +
                      kCancel.toUtf8() + "\",\"SAT\":\"900004019\",\"SEFAZSTATUS\":{\"MESSAGE\":\"" +
                      messageJson + "\",\"VALID\":1},\"STATE\":100,\"TIMESTAMP\":\"15/01/2024\"}")
        << QString(
               "{\"CUPOM_KEY\":\"" + kSale + "\",\"CUPOM_PATH\":\"%1\",\"CUPOM_SEFAZ_MSG\":\"" +
               QString::fromUtf8(messageJson) +
               "\",\"CUPOM_SEFAZ_VALID\":1,\"CUPOM_STATE\":100,\"CUPOM_TIMESTAMP\":\"2024-01-15 10:30:00\"}");
}

void TestReceiptResults::resultOfAnUpdate()
{
    QFETCH(CuponState, record);
    QFETCH(bool, linkUp);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, fileContent);
    QFETCH(QByteArray, payloadCompact);
    QFETCH(QString, guiMessage);
    // The value is inverted against common sense: 0 stands for connected.
    mqttConnectionState = linkUp ? 0 : 1;
    SatManager manager;
    Outputs out(manager);

    // A direct call handles the update before it returns, so the checks below need no event loop.
    // The queued way in, queueCuponStatusUpdate(), is different: there the tests run
    // deliverAnswers() first.
    manager.cuponStatusUpdate(record.cfeId, record);

    const QString path = resultPath(fileName);
    // An exact comparison: it also fails if a temporary file is left beside the result.
    QCOMPARE(filesIn(resultsToSendFolder), QStringList{fileName});
    QCOMPARE(testkit::readFile(path), fileContent);
    // Octal: the owner may write, everybody may read.
    QCOMPARE(testkit::fileMode(path), 0644);
    QCOMPARE(out.ids(), QList<int>{kCupomMessage});
    QCOMPARE(out.text(kCupomMessage), guiMessage.arg(path));
    const LogReader log = serviceLog();
    QVERIFY(log.contains("[INF]",
                         "Cupom " + record.cfeId + " has changed state to " + QString::number(record.state)));
    QVERIFY(log.contains("[INF]", "Cupom saved to " + path));
    // With the link down the result is still written and told, but no entry may be made in
    // pendingPublishes(), since no delivery report can come for a publication that was never sent.
    if (payloadCompact.isEmpty()) {
        QCOMPARE(out.publishes.size(), 0);
        QVERIFY(manager.pendingPublishes().isEmpty());
        QVERIFY(log.contains("[WRN]", "Could not publish, no connection."));
        return;
    }
    QCOMPARE(out.publishes.size(), 1);
    QCOMPARE(out.publishes.at(0).at(0).toString(), kCupomTopic);
    // The third argument is the tag. It comes back through mqttMessageResponse() with the delivery
    // report, and the path in it is how the report finds its file.
    QCOMPARE(out.publishes.at(0).at(2).toString(), path);
    // Indented as Qt writes it: a member a line, four blanks a level, a line feed at the end.
    const QString payload = out.lastPayload();
    QCOMPARE(payload,
             QString::fromUtf8(QJsonDocument::fromJson(payloadCompact).toJson(QJsonDocument::Indented)));
    QVERIFY(payload.startsWith("{\n    \"CANCELLED\": ") && payload.endsWith("\n}\n"));
    QCOMPARE(QJsonDocument::fromJson(payload.toUtf8()).toJson(QJsonDocument::Compact), payloadCompact);
    // One entry under the path of the file, holding the receipt's key for the log line written
    // when the report arrives.
    QCOMPARE(manager.pendingPublishes().keys(), QStringList{path});
    QCOMPARE(manager.pendingPublishes().value(path).cfeId, record.cfeId);
    QVERIFY(log.contains("[INF]", "Requesting publish for cupom: " + record.cfeId));
}

void TestReceiptResults::sameStateRewritesOneFile()
{
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, -1));
    // Five seconds on, so the second write has TIMESTAMP 10:30:05. With an unmoved clock both
    // writes would be identical, and a skipped rewrite would pass unseen.
    advanceTestClock(5000);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, -1));
    const QString first = resultPath(kSale + "&-1&0.json");
    QCOMPARE(filesIn(resultsToSendFolder), QStringList{QFileInfo(first).fileName()});
    QCOMPARE(monitortest::jsonObject(testkit::readFile(first))["TIMESTAMP"].toString(),
             QStringLiteral("2024-01-15 10:30:05"));
    // Two publications of one file share a single entry, because the entry is keyed by the path.
    QCOMPARE(manager.pendingPublishes().keys(), QStringList{first});

    // A new state is a new file; the older one waits for its own report.
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100));
    const QString second = resultPath(kSale + "&100&0.json");
    QVERIFY(QFile::exists(first));
    QVERIFY(QFile::exists(second));
    // The state is part of the name, so state 100 neither replaces the file of state -1 nor its
    // entry; each waits for a report with its own tag.
    QCOMPARE(manager.pendingPublishes().size(), 2);
    // Two for the first file, which was written twice, and one for the second.
    QCOMPARE(out.publishes.size(), 3);
}

void TestReceiptResults::failedWriteKeepsTheEarlierFile()
{
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100));
    const QString path = resultPath(kSale + "&100&0.json");
    const QByteArray before = testkit::readFile(path);
    QVERIFY(!before.isEmpty());

    CuponState longer = makeRecord(kSale, 100);
    // 64 KiB of text, four times the 16 KiB that FailingWrites lets through below, so this write
    // is sure to fail while the short result before it fitted.
    longer.sefazMessage = QString(64 * 1024, QLatin1Char('m'));
    {
        // Works for this block alone: when it goes out of scope, writes succeed again, and the
        // retry further down relies on that.
        testkit::FailingWrites full(16 * 1024);
        manager.cuponStatusUpdate(kSale, longer);
    }
    // The earlier file is whole and alone; the update is held, nothing on disk
    // holding it (no record of it is owed).
    QCOMPARE(testkit::readFile(path), before);
    QCOMPARE(filesIn(resultsToSendFolder), QStringList{QFileInfo(path).fileName()});
    QCOMPARE(out.publishes.size(), 1);
    QCOMPARE(out.ids(), QList<int>{kCupomMessage});
    const LogReader log = serviceLog();
    // The failure must be logged with the path, and the success line must appear once, for the
    // first write, not for the failed one.
    QVERIFY(!log.messages("[ERR]").filter(path).isEmpty());
    QCOMPARE(log.messages("[INF]").filter("Cupom saved to").size(), 1);

    // Room again: written, then published and told.
    manager.onReceiptRetry();
    QVERIFY(testkit::readFile(path).contains(longer.sefazMessage.toUtf8()));
    QCOMPARE(out.publishes.size(), 2);
    QVERIFY(out.lastPayload().contains(longer.sefazMessage));
    QCOMPARE(out.ids(), (QList<int>{kCupomMessage, kCupomMessage}));
}

void TestReceiptResults::keyThatIsNoReceiptKeyIsRefused_data()
{
    QTest::addColumn<QString>("key");
    // A key becomes part of a file name. Joined unchecked, this one would climb out of the result
    // folder.
    QTest::newRow("parent folder") << "../../CFe35240112345678000195590000040190000012345678";
    // After "CFe" this one has 44 characters, the right length, but one of them is a slash: a
    // check of the length alone would let it through.
    QTest::newRow("separator") << "CFe3524011234567800019559000004019000/012345678";
    QTest::newRow("short") << "CFe123";
    QTest::newRow("empty") << "";
}

void TestReceiptResults::keyThatIsNoReceiptKeyIsRefused()
{
    QFETCH(QString, key);
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    manager.cuponStatusUpdate(key, makeRecord(key, 100));
    QCOMPARE(filesIn(resultsToSendFolder), QStringList());
    // Nor anywhere else under the data folder.
    QDirIterator files(m_data->appData(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        QVERIFY2(!files.next().contains(QLatin1Char('&')), qPrintable(files.filePath()));
    // A refused update leaves no trace but one log line: the tray is not told and nothing is
    // published, although the link is up.
    QCOMPARE(out.writes.size(), 0);
    QCOMPARE(out.publishes.size(), 0);
    QCOMPARE(serviceLog().messages("[ERR]").filter("Refusing cupom update").size(), 1);
}

void TestReceiptResults::deliveryReport_data()
{
    QTest::addColumn<QString>("tag");     // %1: the published file's path
    QTest::addColumn<bool>("sentBefore"); // a file of that name already in ResultsSent
    QTest::addColumn<bool>("moved");
    QTest::addColumn<QString>("errorLine"); // "" for none
    // %1 is replaced by the path in the test, so the same table works for any data folder. The
    // empty tag has no place marker and stays empty.
    QTest::newRow("its own tag") << "%1" << false << true << "";
    QTest::newRow("replaces an older copy in ResultsSent") << "%1" << true << true << "";
    QTest::newRow("empty tag: the status message's") << "" << false << false << "";
    // A tag that merely begins with a known path is no match: the file and its entry stay, and the
    // error line names the tag.
    QTest::newRow("unknown tag") << "%1.other" << false << false
                                 << "Critical Error: Unexpected key received %1.other, unsure of action "
                                    "required, dropping";
}

void TestReceiptResults::deliveryReport()
{
    QFETCH(QString, tag);
    QFETCH(bool, sentBefore);
    QFETCH(bool, moved);
    QFETCH(QString, errorLine);
    mqttConnectionState = 0;
    SatManager manager;
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100));
    const QString name = kSale + "&100&0.json";
    const QString path = resultPath(name);
    const QByteArray content = testkit::readFile(path);
    // With an older copy in place the move has to replace it. The content check below tells
    // "older" from the new result.
    if (sentBefore)
        testkit::writeFile(sentPath(name), "older");
    // Counted before the report, so the row with the empty tag can show that it adds no line at
    // all to the log.
    const qint64 linesBefore = serviceLog().lines().size();

    manager.mqttMessageResponse(tag.arg(path));

    QCOMPARE(QFile::exists(path), !moved);
    // Entry and file go together: an entry that outlived its file would make the next report try
    // to move a file that is gone.
    QCOMPARE(manager.pendingPublishes().contains(path), !moved);
    if (moved) {
        QCOMPARE(testkit::readFile(sentPath(name)), content);
        QCOMPARE(filesIn(resultsSentFolder), QStringList{name});
        QVERIFY(serviceLog().contains("[INF]", "Received confirmation for cupom " + kSale));
        // A second report of the same publication moves nothing again.
        manager.mqttMessageResponse(path);
        // The first report removed the entry, so the second one finds nothing under its tag. It is
        // logged as unexpected and the delivered file stays as it is.
        QCOMPARE(testkit::readFile(sentPath(name)), content);
        QCOMPARE(serviceLog().messages("[ERR]").filter("Unexpected key received " + path).size(), 1);
        return;
    }
    QCOMPARE(filesIn(resultsSentFolder), QStringList());
    const LogReader log = serviceLog();
    if (errorLine.isEmpty())
        QCOMPARE(log.lines().size(), linesBefore);
    else
        QVERIFY(log.contains("[ERR]", errorLine.arg(path)));
}

void TestReceiptResults::failedMoveKeepsFileAndEntry()
{
    mqttConnectionState = 0;
    SatManager manager;
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100));
    const QString name = kSale + "&100&0.json";
    const QString path = resultPath(name);
    const QByteArray content = testkit::readFile(path);
    // A folder in the way: no rename replaces it, whoever runs the test.
    QVERIFY(QDir().mkpath(sentPath(name) + "/inside"));

    manager.mqttMessageResponse(path);
    QCOMPARE(testkit::readFile(path), content);
    // The entry has to survive the failed move. If it were dropped first, the later report below
    // would be an unknown tag and the file would stay in "ResultsToSend".
    QVERIFY(manager.pendingPublishes().contains(path));
    QCOMPARE(serviceLog().messages("[ERR]").filter("Could not move file " + path).size(), 1);

    // The entry is still there: a later report moves the file.
    QVERIFY(QDir(sentPath(name)).removeRecursively());
    manager.mqttMessageResponse(path);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(testkit::readFile(sentPath(name)), content);
    QVERIFY(manager.pendingPublishes().isEmpty());
}

void TestReceiptResults::updatesWaitForTheCnpj_data()
{
    QTest::addColumn<QString>("release"); // what follows the stored CNPJ
    // Two events can end the wait: the next update, whichever receipt it is for, and the periodic
    // onTimeout(). Either must be enough by itself.
    QTest::newRow("next update") << "update";
    QTest::newRow("status poll") << "poll";
}

void TestReceiptResults::updatesWaitForTheCnpj()
{
    QFETCH(QString, release);
    {
        // Takes the credential stored by init() away again. The block ends the lock before the
        // manager runs and before saveValidCnpj() is called.
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = QStringLiteral("-1");
        ServiceConfig.cnpjValid = false;
    }
    mqttConnectionState = 0;
    SatManager manager;
    manager.setupInterface(); // the poll's timer; the device thread is not started
    Outputs out(manager);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, -1));
    // Two updates for one key leave one held entry, the one with state 100; state -1 is never
    // written. The error line is logged for both, hence the count of 2 below.
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100)); // the newest is kept
    QCOMPARE(filesIn(resultsToSendFolder), QStringList());
    QCOMPARE(out.writes.size() + out.publishes.size(), 0);
    QCOMPARE(serviceLog()
                 .messages("[ERR]")
                 .filter("Critical Error: Processed cupom but have no credential")
                 .size(),
             2);
    manager.onTimeout(); // no CNPJ yet: still held
    QCOMPARE(manager.heldUpdateCount(), 1);

    saveValidCnpj(kCnpj);
    // The release comes from a different receipt. The held update goes out before the new one, as
    // the order of the tags below shows.
    if (release == "update")
        manager.cuponStatusUpdate(kCancel, makeRecord(kCancel, -1, 0, false, QString(), kSale));
    else
        manager.onTimeout();
    // Shows that releasing also clears the held entry: a second poll must not write, publish or
    // tell it again.
    manager.onTimeout(); // once only

    const QString held = resultPath(kSale + "&100&0.json");
    QVERIFY(QFile::exists(held));
    // The CNPJ in the file is the one stored after the update came, so the content is made at the
    // release and not when the update was held.
    QCOMPARE(monitortest::jsonObject(testkit::readFile(held))["CNPJ"].toString(), kCnpj);
    QCOMPARE(manager.heldUpdateCount(), 0);
    QStringList tags;
    for (const QList<QVariant>& call : out.publishes)
        tags << call.at(2).toString();
    QStringList expected{held};
    if (release == "update")
        expected << resultPath(kCancel + "&-1&0.json");
    QCOMPARE(tags, expected);
    // One tray message for each result that went out: one after a poll, two after an update. The
    // states of the cloud link do not appear, because onConnect() is not called here.
    QCOMPARE(out.ids(), monitortest::repeated(expected.size(), kCupomMessage));
}

void TestReceiptResults::routePosts(testkit::HttpStub& stub, const testkit::HttpRoute& route)
{
    // A failed QVERIFY in a helper leaves just the helper. The test is marked as failed but goes
    // on, with the addresses not set.
    QVERIFY(stub.isListening());
    stub.setRoute("/cupom", route);
    // The gateway's address gets a working route too, so a post sent there by mistake would
    // succeed and be seen as a wrong target in the stub's records.
    stub.setRoute("/gateway/cupom", testkit::HttpRoute{});
    QMutexLocker locker(&mqttSettingsMutex);
    CloudConfig.endpointRed = stub.url("/cupom");
    CloudConfig.cupomUrl = stub.url("/gateway/cupom");
}

bool TestReceiptResults::waitForResend(const SatManager& manager)
{
    // Runs the event loop while waiting, up to 20 scaled seconds. With no pass under way it
    // returns true at once, so it has to be called after the step that starts one; onConnect()
    // marks the pass as running before it returns.
    return QTest::qWaitFor([&manager] { return !manager.isResendingQueuedPosts(); },
                           testkit::scaledTimeout(20000));
}

QStringList TestReceiptResults::messagesSince(int from)
{
    QStringList messages;
    const LogReader log = serviceLog();
    // `from` is the number of lines counted earlier, hence the index of the first new one. If
    // nothing was logged since, the list is empty.
    for (int i = from; i < log.lines().size(); ++i)
        messages << log.lines().at(i).level + " " + log.lines().at(i).message;
    return messages;
}

void TestReceiptResults::connectionWithEmptyFolders()
{
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    QSignalSpy subscriptions(&manager, &SatManager::request_subscribe);
    // Taken after the manager is made, so lines from its construction do not count.
    const int from = serviceLog().lines().size();

    manager.onConnect();
    QVERIFY(waitForResend(manager));

    QCOMPARE(subscriptions.size(), 1);
    QCOMPARE(subscriptions.at(0).at(0).toString(), kCommandTopic);
    QCOMPARE(out.ids(), QList<int>{kCloudStatus});
    QCOMPARE(out.text(kCloudStatus), QStringLiteral("1"));
    QCOMPARE(out.republishes.size(), 0);
    // An exact list: with nothing to send, a connection may log these three lines and no others.
    // Both folders are checked even when they are empty.
    QCOMPARE(messagesSince(from), (QStringList{"[INF] Request MQTT subscribe on " + kCommandTopic,
                                               "[INF] Checking folder " + resultsToSendFolder,
                                               "[INF] Checking folder " + dataToSendFolder}));
}

void TestReceiptResults::republishWaitingResult_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("payload"); // compact; empty: not published
    // Pieces of one result in the order in which the payload must come out. `head` ends after the
    // CNPJ, so a row can put CONTENT and CREATION between the two.
    const QByteArray rest = "\"FOREIGN\":\"\",\"SAT\":\"900004019\",\"SEFAZSTATUS\":{\"MESSAGE\":\"x y\","
                            "\"VALID\":1},\"STATE\":100";
    const QByteArray head =
        "\"CANCELLED\":0,\"CFE_ID\":\"" + kSale.toUtf8() + "\",\"CNPJ\":\"12345678000195\",";
    // TIMESTAMP lies just past midnight, a day after CREATION, so the row shows that each date is
    // converted by itself.
    QTest::newRow("dates to the day")
        << kSale + "&100&0.json"
        << QByteArray("{" + head + "\"CREATION\":\"2024-01-15 10:29:00\"," + rest +
                      ",\"TIMESTAMP\":\"2024-01-16 00:00:01\"}")
        << QByteArray("{" + head + "\"CREATION\":\"15/01/2024\"," + rest + ",\"TIMESTAMP\":\"16/01/2024\"}");
    // CONTENT is left out of the payload but stays in the file. The extension is matched whatever
    // its case, and the layout of the file does not show in the payload.
    QTest::newRow("indented, CONTENT dropped, upper-case extension")
        << kSale + "&100&0.JSON"
        << QJsonDocument::fromJson("{" + head + "\"CONTENT\":\"abc\",\"CREATION\":\"2024-01-15 10:29:00\"," +
                                   rest + ",\"TIMESTAMP\":\"2024-01-15 10:30:00\"}")
               .toJson(QJsonDocument::Indented)
        << QByteArray("{" + head + "\"CREATION\":\"15/01/2024\"," + rest + ",\"TIMESTAMP\":\"15/01/2024\"}");
    // A date that is missing or has another form does not stop the result: it goes out as an empty
    // string, and CREATION is added even though the file has none.
    QTest::newRow("dates missing or in another form")
        << kSale + "&100&0.json" << QByteArray("{" + head + rest + ",\"TIMESTAMP\":\"15/01/2024 10:30\"}")
        << QByteArray("{" + head + "\"CREATION\":\"\"," + rest + ",\"TIMESTAMP\":\"\"}");
    // What follows the first zero byte is ignored, so the garbage does not make the file damaged.
    // The byte is added as a QByteArray of its own because a C string literal would end there.
    QTest::newRow("text ends at a NUL")
        << kSale + "&100&0.json"
        << QByteArray("{" + head + "\"CREATION\":\"2024-01-15 10:29:00\"," + rest +
                      ",\"TIMESTAMP\":\"2024-01-16 00:00:01\"}" + QByteArray(1, '\0') + "garbage")
        << QByteArray("{" + head + "\"CREATION\":\"15/01/2024\"," + rest + ",\"TIMESTAMP\":\"16/01/2024\"}");
    // Damaged files are moved aside, once.
    QTest::newRow("not a JSON object") << kSale + "&100&0.json" << QByteArray("[1,2]") << QByteArray();
    QTest::newRow("half written") << kSale + "&100&0.json" << QByteArray("{\"CANCELLED\":0,\"CF")
                                  << QByteArray();
    QTest::newRow("empty") << kSale + "&100&0.json" << QByteArray() << QByteArray();
    // Valid JSON with everything but a proper key: "CFe1" stands where the receipt key should be.
    // It counts as damaged just like text that cannot be parsed.
    QTest::newRow("no receipt key") << kSale + "&100&0.json"
                                    << QByteArray("{" + head + rest + "}").replace(kSale.toUtf8(), "CFe1")
                                    << QByteArray();
    // The blanks after the object are still valid JSON, so the size alone makes this file
    // unreadable to the service.
    QTest::newRow("2 MiB") << kSale + "&100&0.json"
                           << QByteArray("{" + head + rest + "}" + QByteArray(2 * 1024 * 1024, ' '))
                           << QByteArray();
    // "<folder>" is no content but a mark for the test, which then makes a folder under the
    // result's name.
    QTest::newRow("a folder") << kSale + "&100&0.json" << QByteArray("<folder>") << QByteArray();
    // A name that does not end in ".json" is not a result: it is neither published nor moved aside
    // nor logged.
    QTest::newRow("not a result file's extension")
        << kSale + "&100&0.json.tmp" << QByteArray("{}") << QByteArray();
}

void TestReceiptResults::republishWaitingResult()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, payload);
    const QString path = resultPath(name);
    const bool folder = content == "<folder>";
    if (folder)
        QVERIFY(QDir().mkpath(path + "/inside"));
    else
        testkit::writeFile(path, content);
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);

    manager.onConnect();

    const LogReader log = serviceLog();
    if (payload.isEmpty()) {
        // The first connection moves the damaged file aside under another name, so the second must
        // find nothing: one file aside and one error line after both.
        manager.onConnect(); // a second connection meets it no more
        QCOMPARE(out.republishes.size(), 0);
        QCOMPARE(out.publishes.size(), 0);
        QVERIFY(manager.pendingPublishes().isEmpty());
        // AllEntries, because a folder in a result's place is moved aside as well and filesIn()
        // would not list it.
        const QStringList aside = QDir(resultsToSendFolder).entryList({name + ".bad-*"}, QDir::AllEntries);
        const QStringList errors = serviceLog().messages("[ERR]").filter(" cannot be read (");
        if (name.endsWith(".tmp")) {
            QCOMPARE(testkit::readFile(path), content);
            QVERIFY(aside.isEmpty() && errors.isEmpty());
            return;
        }
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(aside.size(), 1);
        // The content is kept byte for byte in the file set aside, so nothing that might still be
        // read by hand is lost.
        if (!folder)
            QCOMPARE(testkit::readFile(resultsToSendFolder + "/" + aside.first()), content);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(path + " cannot be read (") &&
                     errors.first().endsWith(", nothing is posted or published from it"),
                 qPrintable(errors.first()));
        return;
    }
    QCOMPARE(testkit::readFile(path), content); // it stays until its delivery report
    // A file found in the folder goes out through request_republish, a result just written through
    // request_publish; Outputs records the two apart.
    QCOMPARE(out.republishes.size(), 1);
    QCOMPARE(out.republishes.at(0).at(0).toString(), kCupomTopic);
    QCOMPARE(out.republishes.at(0).at(1).toString(), QString::fromUtf8(payload));
    QCOMPARE(out.republishes.at(0).at(2).toString(), path);
    QCOMPARE(manager.pendingPublishes().keys(), QStringList{path});
    QCOMPARE(manager.pendingPublishes().value(path).cfeId, kSale);
    // This message has the bare name, not the path as in the messages about saving.
    QVERIFY(log.contains("[INF]", "Retrying file " + name));

    // Its delivery report moves it like any other.
    manager.mqttMessageResponse(path);
    QCOMPARE(testkit::readFile(sentPath(name)), content);
    QVERIFY(!QFile::exists(path));
}

void TestReceiptResults::twoConnectionsPublishTwiceWithOneEntry()
{
    mqttConnectionState = 1;
    SatManager manager;
    Outputs out(manager);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100)); // link down: waits
    QCOMPARE(out.publishes.size(), 0);
    mqttConnectionState = 0;
    manager.onConnect();
    manager.onConnect();
    const QString path = resultPath(kSale + "&100&0.json");
    QCOMPARE(out.republishes.size(), 2);
    QCOMPARE(out.republishes.at(0).at(2).toString(), path);
    QCOMPARE(out.republishes.at(1).at(2).toString(), path);
    // The payload is made from the file, not from the clock, so two connections in a row give the
    // same text.
    QCOMPARE(out.republishes.at(0).at(1), out.republishes.at(1).at(1));
    QCOMPARE(manager.pendingPublishes().keys(), QStringList{path});
}

void TestReceiptResults::connectionStepsInOrder()
{
    testkit::HttpStub stub;
    routePosts(stub, testkit::HttpRoute{});
    // The waiting result is for kSale and the queued post for kCancel, so each log line below can
    // be told apart by its key.
    testkit::writeFile(
        resultPath(kSale + "&100&0.json"),
        resultFileContent(makeRecord(kSale, 100), ReceiptResultContext{kCnpj, "1", startTime()}));
    // The arguments are the content, the serial, the CNPJ and the key. The file is named after the
    // key, "<key>.json".
    QVERIFY(queueCuponPost("Q09OVEVOVA==", monitortest::kSerial, kCnpj, kCancel));
    mqttConnectionState = 0;
    SatManager manager;
    QStringList steps;
    connect(&manager, &SatManager::request_subscribe, [&steps] { steps << "subscribe"; });
    connect(&manager, &SatManager::request_server_write,
            [&steps](const QString& text, int id) { steps << QString::number(id) + " " + text; });
    connect(&manager, &SatManager::request_republish, [&steps] { steps << "publish"; });
    const int from = serviceLog().lines().size();

    manager.onConnect();
    // The pass counts as running as soon as onConnect() returns, and its posts are made in another
    // thread, so a slow endpoint does not hold up the monitor.
    QVERIFY(manager.isResendingQueuedPosts()); // the posts follow, in the resend thread
    QVERIFY(waitForResend(manager));

    // The subscription comes first, then the tray hears of the link, and the waiting results
    // follow. The signals are emitted within onConnect(), which is why their order can be compared
    // exactly.
    QCOMPARE(steps, (QStringList{"subscribe", "700 1", "publish"}));
    // Checks the order of these lines, the waiting results before the queued posts and the removal
    // of a queue file after its post.
    QVERIFY(testkit::inOrder(
        messagesSince(from),
        {"[INF] Request MQTT subscribe on " + kCommandTopic, "[INF] Checking folder " + resultsToSendFolder,
         "[INF] Retrying file " + kSale + "&100&0.json", "[INF] Checking folder " + dataToSendFolder,
         "[INF] Trying to POST for " + kCancel, "[INF] Removing file " + kCancel + ".json"}));
    QCOMPARE(stub.requestCount(), 1);
}

void TestReceiptResults::heldUpdateGoesOutOnceOnConnection()
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = QStringLiteral("-1");
        ServiceConfig.cnpjValid = false;
    }
    mqttConnectionState = 1;
    SatManager manager;
    Outputs out(manager);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100));
    QCOMPARE(out.writes.size(), 0);

    // The registration stores the CNPJ, then the link comes up.
    saveValidCnpj(kCnpj);
    mqttConnectionState = 0;
    manager.onConnect();
    const QString path = resultPath(kSale + "&100&0.json");
    QVERIFY(QFile::exists(path));
    // The held update is written and told, and goes out with the waiting files of this connection.
    // A second republication would mean that it was sent once as held and once as found in the
    // folder.
    QCOMPARE(out.republishes.size(), 1);
    QCOMPARE(out.republishes.at(0).at(2).toString(), path);
    // The order matters: the tray hears that the link is up before it hears of the receipt.
    QCOMPARE(out.ids(), (QList<int>{kCloudStatus, kCupomMessage}));
    QCOMPARE(manager.heldUpdateCount(), 0);
}

void TestReceiptResults::resendDeletesOnlySuccessfulPosts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("posted");
    QTest::newRow("200") << 200 << true;
    QTest::newRow("204") << 204 << true;
    // A redirect counts as a failure: the post is not sent to another address and its file stays
    // in the queue.
    QTest::newRow("302 not followed") << 302 << false;
    QTest::newRow("404") << 404 << false;
    QTest::newRow("500") << 500 << false;
}

void TestReceiptResults::resendDeletesOnlySuccessfulPosts()
{
    QFETCH(int, status);
    QFETCH(bool, posted);
    testkit::HttpStub stub;
    testkit::HttpRoute route;
    route.status = status;
    routePosts(stub, route);
    QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, kSale));
    const QString path = dataToSendFolder + "/" + kSale + ".json";
    mqttConnectionState = 0;
    SatManager manager;

    manager.onConnect();
    QVERIFY(waitForResend(manager));

    // One post, to the configured receipt address (not the gateway's), of the queued fields.
    QCOMPARE(stub.requestCount(), 1);
    // The queued file's fields are compared one by one after the round trip through the disk; the
    // path of the request proves which of the two addresses was used.
    const testkit::HttpRequestRecord request = stub.requests().at(0);
    QCOMPARE(request.target, QByteArray("/cupom"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    QCOMPARE(body.value("CFe").toString(), kSale);
    QCOMPARE(body.value("CNPJ").toString(), kCnpj);
    QCOMPARE(body.value("ID").toString(), QStringLiteral("900004019"));
    QCOMPARE(body.value("content").toString(), QStringLiteral("Q09OVEVOVA=="));
    // Deleting a file whose post failed would lose the receipt, and keeping one that was accepted
    // would send it again. 200 and 204 delete it, the other statuses in the table leave it.
    QCOMPARE(QFile::exists(path), !posted);
    QCOMPARE(serviceLog().contains("[INF]", "Removing file " + kSale + ".json"), posted);

    // A kept post is tried again at the next connection, once.
    manager.onConnect();
    QVERIFY(waitForResend(manager));
    // One request in total for an accepted post, two for a kept one: one try per connection.
    QCOMPARE(stub.requestCount(), posted ? 1 : 2);
}

void TestReceiptResults::unreadableQueuedPostIsMovedAside_data()
{
    QTest::addColumn<QByteArray>("content"); // "<folder>": a folder in its place
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "not JSON: ";
    QTest::newRow("not JSON") << QByteArray("CFe|CONTENT") << "not JSON: ";
    QTest::newRow("half written") << QByteArray("{\n    \"CFe\": \"CFe3524") << "not JSON: ";
    QTest::newRow("an array") << QByteArray("[]") << "not a JSON object";
    // The object is sound but lacks "CFe". The reason must name the member, so that the log tells
    // this apart from broken JSON.
    QTest::newRow("no key") << QByteArray("{\"CONTENT\": \"Q09OVEVOVA==\"}")
                            << "no receipt key under \"CFe\"";
    // Also lacks a key, but the reason given must be the size: the limit of 1 MiB is checked
    // before the text is looked into.
    QTest::newRow("2 MiB without a key") << "{\"pad\": \"" + QByteArray(2 * 1024 * 1024, 'p') + "\"}"
                                         << "larger than 1 MiB";
    QTest::newRow("a folder") << QByteArray("<folder>") << "not a regular file";
}

void TestReceiptResults::unreadableQueuedPostIsMovedAside()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    testkit::HttpStub stub;
    routePosts(stub, testkit::HttpRoute{});
    const QString name = kSale + ".json";
    const QString path = dataToSendFolder + "/" + name;
    const bool folder = content == "<folder>";
    if (folder)
        QVERIFY(QDir().mkpath(path + "/inside"));
    else
        testkit::writeFile(path, content);
    mqttConnectionState = 0;
    SatManager manager;
    manager.onConnect();
    QVERIFY(waitForResend(manager));
    // The second connection shows that a file set aside is not looked at again; otherwise there
    // would be a second error line or a second ".bad-" name.
    manager.onConnect();
    QVERIFY(waitForResend(manager));
    QCOMPARE(stub.requestCount(), 0);
    QVERIFY(!QFileInfo::exists(path));
    const QStringList aside = QDir(dataToSendFolder).entryList({name + ".bad-*"}, QDir::AllEntries);
    QCOMPARE(aside.size(), 1);
    if (!folder)
        QCOMPARE(testkit::readFile(dataToSendFolder + "/" + aside.first()), content);
    const QStringList errors = serviceLog().messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    // The line gives the path, the reason and the new name, so the file set aside can be found
    // from the log alone.
    QVERIFY2(errors.first().startsWith(path + " cannot be read (" + reason) &&
                 errors.first().endsWith("; moved aside to " + dataToSendFolder + "/" + aside.first() +
                                         ", nothing is posted or published from it"),
             qPrintable(errors.first()));
}

void TestReceiptResults::secondConnectionDuringResendPostsEachOnce()
{
    testkit::HttpStub stub;
    // Each post answered late, so that the pass is still under way below.
    routePosts(stub, testkit::HttpRoute{200, "", testkit::scaledTimeout(500), false});
    for (int i = 1; i <= 3; ++i)
        QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, receiptKey(i)));
    mqttConnectionState = 0;
    SatManager manager;

    manager.onConnect();
    // The first post is under way in the resend thread.
    QTRY_COMPARE_WITH_TIMEOUT(stub.requestCount(), 1, testkit::scaledTimeout(10000));
    QVERIFY(manager.isResendingQueuedPosts());
    // The link drops and comes back while two posts are still to go, and a scan
    // queues one more meanwhile.
    QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, receiptKey(4)));
    // Connections during a pass must not start a second one beside it, which would post the
    // remaining files twice, nor be forgotten, which would leave the fourth file. They lead to one
    // more pass after the running one.
    manager.onConnect();
    manager.onConnect();
    QVERIFY(waitForResend(manager));

    QMap<QString, int> posts;
    for (const testkit::HttpRequestRecord& request : stub.requests())
        ++posts[QJsonDocument::fromJson(request.body).object().value("CFe").toString()];
    // QMap sorts its keys, and the zero-padded numbers of receiptKey() sort as they count. Each of
    // the four keys is posted once.
    QCOMPARE(posts.keys(), (QStringList{receiptKey(1), receiptKey(2), receiptKey(3), receiptKey(4)}));
    QCOMPARE(posts.values(), (QList<int>{1, 1, 1, 1}));
    QCOMPARE(filesIn(dataToSendFolder), QStringList());
}

void TestReceiptResults::silentEndpointCostsOneTimeOut()
{
    // 300 scaled milliseconds, so that waiting out a silent endpoint stays short in a test.
    setHttpTimeout(testkit::scaledTimeout(300));
    testkit::HttpStub stub;
    testkit::HttpRoute silent;
    silent.never = true;
    routePosts(stub, silent);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, receiptKey(i)));
    mqttConnectionState = 0;
    SatManager manager;

    manager.onConnect();
    QVERIFY(waitForResend(manager));
    // Three posts are queued but the endpoint sees one: after a time-out the pass gives up on the
    // rest. Waiting for each would cost three time-outs, and more with a longer queue.
    QCOMPARE(stub.requestCount(), 1);
    QCOMPARE(filesIn(dataToSendFolder).size(), 3);
    QCOMPARE(serviceLog().messages("[WRN]").filter("did not answer in time").size(), 1);

    // Each later connection costs one more time-out, no more.
    manager.onConnect();
    QVERIFY(waitForResend(manager));
    // Being silent once does not shut the queue for good: a new connection tries again, with one
    // request as before.
    QCOMPARE(stub.requestCount(), 2);
    QCOMPARE(filesIn(dataToSendFolder).size(), 3);
}

// After a pass that timed out, the retry timer's passes (a minute apart) wait
// 2 minutes, then 4, then 8; a new connection ends the wait, and a pass that
// gets through ends the back-off.
void TestReceiptResults::timedOutResendBacksOff()
{
    setHttpTimeout(testkit::scaledTimeout(300));
    testkit::HttpStub stub;
    testkit::HttpRoute silent;
    silent.never = true;
    routePosts(stub, silent);
    QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, kSale));
    mqttConnectionState = 0;
    SatManager manager;
    manager.setupInterface(); // the retry timer, its thread not started

    manager.onConnect();
    QVERIFY(waitForResend(manager));
    QCOMPARE(stub.requestCount(), 1);
    QCOMPARE(manager.resendBackoffMinutes(), 2);
    QList<int> passesAt;
    // Each round plays one tick of the retry timer, a minute, without waiting for it. The wait is
    // counted in ticks, so no real time has to pass.
    for (int minute = 1; minute <= 15; ++minute) {
        const int before = stub.requestCount();
        emit manager.receiptRetryTimer()->timeout();
        QVERIFY(waitForResend(manager));
        if (stub.requestCount() > before)
            passesAt << minute;
    }
    // The connection's pass times out at minute 0 and sets a wait of 2, so the next try is at 2.
    // Then come waits of 4 and 8, giving 2 + 4 = 6 and 6 + 8 = 14, and the try at 14 sets 16.
    QCOMPARE(passesAt, (QList<int>{2, 6, 14}));
    QCOMPARE(manager.resendBackoffMinutes(), 16);
    // One line for each pass that timed out: the connection's and those at minutes 2, 6 and 14.
    // Ticks that merely wait log nothing.
    QCOMPARE(serviceLog().messages("[INF]").filter("Queued receipt posts wait ").size(), 4);

    stub.setRoute("/cupom", testkit::HttpRoute{});
    manager.onConnect();
    QVERIFY(waitForResend(manager));
    // Four requests timed out and the fifth got through. The connection did not wait for the 16
    // minutes that were still set.
    QCOMPARE(stub.requestCount(), 5);
    QCOMPARE(filesIn(dataToSendFolder), QStringList());
    QCOMPARE(manager.resendBackoffMinutes(), 0);
}

// The orderly stop does not wait out a post the endpoint holds: the post is cut
// short, the resend thread ends within the stop's wait, the file stays queued.
void TestReceiptResults::stopCutsTheHeldPostShort()
{
    // Two scaled minutes, far more than the stop may take, so the thread cannot end in time by way
    // of the time-out; it has to be interrupted.
    setHttpTimeout(testkit::scaledTimeout(120000));
    testkit::HttpStub stub;
    testkit::HttpRoute silent;
    silent.never = true;
    routePosts(stub, silent);
    QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, kSale));
    mqttConnectionState = 0;
    SatManager manager;
    manager.onConnect();
    // Without this the stop might come before the post has left, and the test would not show that
    // a post under way is cut.
    QTRY_COMPARE_WITH_TIMEOUT(stub.requestCount(), 1, testkit::scaledTimeout(10000));

    manager.stopManager();
    QVERIFY(manager.resendThread()->isFinished());
    QVERIFY(!manager.isResendingQueuedPosts());
    // Being cut short by the stop is not a failure: it leaves no error line, and the queued file
    // is there for the next start.
    QCOMPARE(serviceLog().messages("[ERR]"), QStringList());
    QCOMPARE(filesIn(dataToSendFolder), QStringList{kSale + ".json"});
    QCOMPARE(stub.requestCount(), 1);
}

void TestReceiptResults::eachResultPublishedOnceWritten()
{
    mqttConnectionState = 0;
    SatManager manager;
    // As the MQTT client gets them: queued, in the monitor's thread.
    QObject client;
    QList<int> writtenAtPublish;
    // The context object and the queued connection put the lambda behind the event loop, so it
    // counts the files at the time a client would really handle the publication.
    connect(
        &manager, &SatManager::request_publish, &client,
        [&writtenAtPublish] { writtenAtPublish << filesIn(resultsToSendFolder).size(); },
        Qt::QueuedConnection);
    // More than two batches' worth: each batch's files are flushed together.
    const int count = 2 * SatManager::kResultWriteBatch + 1;
    for (int i = 1; i <= count; ++i)
        manager.queueCuponStatusUpdate(receiptKey(i), makeRecord(receiptKey(i), 100));
    QTRY_COMPARE(writtenAtPublish.size(), count);
    // Each goes out with its file in place, and the first are not held back
    // until the whole queue is written.
    for (int i = 0; i < count; ++i)
        QVERIFY2(writtenAtPublish.at(i) >= i + 1, qPrintable(QString::number(i)));
    // At the first publication no more than one batch may be on disk. If the whole queue were
    // written first, this would be 2 * kResultWriteBatch + 1.
    QVERIFY(writtenAtPublish.first() <= SatManager::kResultWriteBatch);
    QCOMPARE(filesIn(resultsToSendFolder).size(), count);
}

// One file of a batch that cannot take its place: that result alone is owed
// (its record holds it), the others are written, and all go out in the order
// they came.
void TestReceiptResults::unwritableResultInABatchIsOwedAlone()
{
    mqttConnectionState = 0;
    const QString blocked = receiptKey(2) + "&100&0.json";
    QVERIFY(QDir().mkpath(resultPath(blocked)));
    {
        // The records have to be in the map, because the one whose file fails is where the owed
        // result is noted.
        QMutexLocker locker(&cuponMapMutex);
        cuponMap = new CuponMap;
        for (int i = 1; i <= 3; ++i)
            cuponMap->insert(receiptKey(i), makeRecord(receiptKey(i), 100));
    }
    SatManager manager;
    Outputs out(manager);
    for (int i = 1; i <= 3; ++i)
        manager.queueCuponStatusUpdate(receiptKey(i), makeRecord(receiptKey(i), 100));
    monitortest::deliverAnswers(manager);
    // The second result is published although its file could not be written: its state file
    // already says that it is owed, so a stop cannot make it go out twice. The order stays 1, 2,
    // 3.
    QCOMPARE(out.publishes.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(out.publishes.at(i).at(2).toString(), resultPath(receiptKey(i + 1) + "&100&0.json"));
    QCOMPARE(manager.unwrittenResultCount(), 1);
    QCOMPARE(filesIn(resultsToSendFolder),
             (QStringList{receiptKey(1) + "&100&0.json", receiptKey(3) + "&100&0.json"}));
    QCOMPARE(serviceLog().messages("[ERR]").size(), 1);
    QVERIFY(serviceLog().messages("[ERR]").first().contains(blocked));
    bool ok = false;
    // Read from the disk and not from the map: what counts is what a restart would find.
    QCOMPARE(readCuponState(stateFilePath(receiptKey(2)), &ok).owedResults.size(), 1);

    // Room again: the retry writes it, without a second publication.
    QVERIFY(QDir(resultPath(blocked)).removeRecursively());
    manager.onReceiptRetry();
    QCOMPARE(manager.unwrittenResultCount(), 0);
    // Writing an owed file is not a new announcement, so the number of publications stays at
    // three.
    QCOMPARE(out.publishes.size(), 3);
    QCOMPARE(filesIn(resultsToSendFolder).size(), 3);
}

void TestReceiptResults::catchUpAnnouncesWhatNoResultHolds()
{
    mqttConnectionState = 0;
    // Each key stands for one case: `waiting` has its result in "ResultsToSend", `sent` was
    // delivered in an earlier state, `never` has no result, and `moved` has changed state since it
    // was asked for.
    const QString waiting = receiptKey(1);
    const QString sent = receiptKey(2);
    const QString never = receiptKey(3);
    const QString moved = receiptKey(5);
    const ReceiptResultContext context{kCnpj, monitortest::kSerial, startTime()};
    testkit::writeFile(resultPath(waiting + "&100&0.json"),
                       resultFileContent(makeRecord(waiting, 100), context));
    // The delivered file is for cancelled 0, while the record below has cancelled 1. The names
    // differ, so the newer result still has to be announced.
    testkit::writeFile(sentPath(sent + "&100&0.json"), resultFileContent(makeRecord(sent, 100), context));
    // The records as "Pending" holds them.
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap = new CuponMap;
        for (const CuponState& record :
             {makeRecord(waiting, 100), makeRecord(sent, 100, 1), makeRecord(never, 100),
              makeRecord(receiptKey(4), -1), makeRecord(moved, 100)}) {
            cuponMap->insert(record.cfeId, record);
            QVERIFY(writeCuponState(record.stateFile(), record));
        }
    }
    SatManager manager;
    Outputs out(manager);

    // As the device front hands them over: an update, then the catch-up of the
    // map (one of them twice, as two requests would; one asked for in a state
    // its record has left since, its update behind it).
    manager.queueCuponStatusUpdate(receiptKey(4), makeRecord(receiptKey(4), -1));
    for (const CuponState& record :
         {makeRecord(waiting, 100), makeRecord(sent, 100, 1), makeRecord(never, 100),
          makeRecord(receiptKey(4), -1), makeRecord(never, 100), makeRecord(moved, -1)})
        manager.queueCuponCatchUp(record.cfeId, record.state, record.cancelled);
    monitortest::deliverAnswers(manager);

    QStringList tags;
    for (const QList<QVariant>& call : out.publishes)
        tags << call.at(2).toString().section('/', -1);
    // `waiting` is missing because its file goes out with the next connection, and `moved` because
    // the catch-up asked for state -1 while its record has 100. `never` was asked for twice and
    // appears once.
    QCOMPARE(tags, (QStringList{receiptKey(4) + "&-1&0.json", sent + "&100&1.json", never + "&100&0.json"}));
    QCOMPARE(out.ids(), monitortest::repeated(3, kCupomMessage));
    QCOMPARE(filesIn(resultsToSendFolder),
             (QStringList{waiting + "&100&0.json", sent + "&100&1.json", never + "&100&0.json",
                          receiptKey(4) + "&-1&0.json"}));
    // For `sent` and `never`, the two results the catch-up had to make itself; the fourth key was
    // announced by its update.
    QCOMPARE(serviceLog().messages("[INF]").filter("was never announced").size(), 2);

    // What is in the road is put into each record once the queue has drained,
    // a result found on disk too; the record that moved on is not. Their state
    // files are not rewritten for it: the result files are its record.
    QCOMPARE(manager.unrecordedAnnouncementCount(), 0);
    bool ok = false;
    for (const QString& key : {waiting, sent, never, receiptKey(4), moved}) {
        // The state file still says "not announced" while the record in the map is announced.
        // While a result file exists it is the proof, and this saves a write of each state file.
        QCOMPARE(readCuponState(stateFilePath(key), &ok).announcedState, CuponState::kNotAnnounced);
        QMutexLocker locker(&cuponMapMutex);
        QCOMPARE(cuponMap->value(key).isAnnounced(), key != moved);
    }

    // Caught up already: a later catch-up announces nothing, whatever the
    // service has done with the result files since (removed after a day, moved
    // aside as damaged), also after a restart.
    out.clear();
    // Sets up the two ways a result file can vanish: this one is delivered, then given a timestamp
    // two days old so that the clean-up takes it; the other is damaged so that the connection
    // moves it aside.
    manager.mqttMessageResponse(resultPath(never + "&100&0.json"));
    const ReceiptResultContext dayOld{kCnpj, monitortest::kSerial, startTime().addDays(-2)};
    testkit::writeFile(sentPath(never + "&100&0.json"), resultFileContent(makeRecord(never, 100), dayOld));
    SATLogAnalitics analytics;
    analytics.processTimeouts();
    testkit::writeFile(resultPath(sent + "&100&1.json"), "{damaged");
    manager.onConnect();
    QCOMPARE(filesIn(resultsSentFolder), QStringList{sent + "&100&0.json"});
    QCOMPARE(filesIn(resultsToSendFolder).filter(sent).size(), 1);
    QVERIFY(filesIn(resultsToSendFolder).filter(sent).first().contains(".bad-"));
    // Once the result file is gone it proves nothing, so by now the announcement must be in the
    // state file. Otherwise the catch-up after a restart would announce the receipt again.
    for (const QString& key : {never, sent})
        QVERIFY2(readCuponState(stateFilePath(key), &ok).isAnnounced(), qPrintable(key));
    out.clear();
    for (const QString& key : {never, sent})
        manager.queueCuponCatchUp(key, 100, key == sent ? 1 : 0);
    monitortest::deliverAnswers(manager);
    QCOMPARE(out.writes.size() + out.publishes.size(), 0);
    // From here on only the state files speak for the two receipts; a new manager has nothing in
    // memory about them.
    QVERIFY(reloadPending());
    SatManager restarted;
    Outputs afterRestart(restarted);
    for (const QString& key : {never, sent})
        restarted.queueCuponCatchUp(key, 100, key == sent ? 1 : 0);
    monitortest::deliverAnswers(restarted);
    QCOMPARE(afterRestart.writes.size() + afterRestart.publishes.size(), 0);
}

void TestReceiptResults::catchUpWaitsForTheCnpj()
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = QStringLiteral("-1");
        ServiceConfig.cnpjValid = false;
    }
    mqttConnectionState = 1;
    SatManager manager;
    Outputs out(manager);
    QSignalSpy asked(&manager, &SatManager::request_catch_up);
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap = new CuponMap;
        for (int n = 1; n <= 3; ++n)
            cuponMap->insert(receiptKey(n), makeRecord(receiptKey(n), 100));
    }
    // Unlike an update, a catch-up is not held in memory, since its records are in the map and can
    // be asked for again. Three refusals give one error line, where updatesWaitForTheCnpj()
    // expects one for each update.
    for (int n = 1; n <= 3; ++n)
        manager.queueCuponCatchUp(receiptKey(n), 100, 0);
    monitortest::deliverAnswers(manager);
    QCOMPARE(filesIn(resultsToSendFolder), QStringList());
    QCOMPARE(out.writes.size(), 0);
    // Kept on disk, not in memory: one line for the lot.
    QCOMPARE(manager.heldUpdateCount(), 0);
    QCOMPARE(serviceLog()
                 .messages("[ERR]")
                 .filter("Critical Error: Processed cupom but have no credential")
                 .size(),
             1);
    // Called while no CNPJ is stored: the slot checks for itself and asks for nothing.
    manager.onCnpjValidated();
    QCOMPARE(asked.count(), 0);

    // The registration stores the CNPJ: the device front is asked for the catch-up, once.
    saveValidCnpj(kCnpj);
    manager.onCnpjValidated();
    manager.onCnpjValidated();
    mqttConnectionState = 0;
    manager.onConnect();
    // Two calls of the slot and a connection, yet one request: the first of them settles the
    // refused catch-up.
    QCOMPARE(asked.count(), 1);
}

void TestReceiptResults::unwrittenResultWrittenOnceThereIsRoom_data()
{
    QTest::addColumn<bool>("linkUp");
    QTest::addColumn<bool>("reportFirst"); // its delivery report came before there was room
    QTest::addColumn<int>("laterPublishes");

    // The first two rows differ in whether the report comes while the file is still missing. There
    // is no row with the link down and a report, since nothing was published that could be
    // reported.
    QTest::newRow("published, delivered before there was room") << true << true << 0;
    QTest::newRow("published, its report still to come") << true << false << 0;
    QTest::newRow("link down when announced") << false << false << 1;
}

void TestReceiptResults::unwrittenResultWrittenOnceThereIsRoom()
{
    QFETCH(bool, linkUp);
    QFETCH(bool, reportFirst);
    QFETCH(int, laterPublishes);
    const CuponState record = makeRecord(kSale, 100);
    // The record needs its state file, because that is where an owed result is kept.
    QVERIFY(startWithRecord(record));
    const QString name = kSale + "&100&0.json";
    // No room for the result: a folder in its place, in either folder.
    QVERIFY(blockResult(name, true));
    mqttConnectionState = linkUp ? 0 : 1;
    SatManager manager;
    Outputs out(manager);
    manager.queueCuponStatusUpdate(kSale, record);
    monitortest::deliverAnswers(manager);
    QCOMPARE(out.publishes.size(), linkUp ? 1 : 0);
    // Link down: nothing goes out, so nothing is owed; it is held, untold.
    QCOMPARE(out.ids(), linkUp ? QList<int>{kCupomMessage} : QList<int>());
    QCOMPARE(manager.unwrittenResultCount(), 1);
    bool ok = false;
    QVERIFY(!readCuponState(stateFilePath(kSale), &ok).isAnnounced());
    // Published: owed, and its state file says so.
    QCOMPARE(readCuponState(stateFilePath(kSale), &ok).owedResults.size(), linkUp ? 1 : 0);
    // The report comes for a file that does not exist yet. It cannot move anything, so it is kept
    // as a mark on the owed result, which the check after the next retry reads from the state
    // file.
    if (reportFirst)
        manager.mqttMessageResponse(resultPath(name));

    // Still no room: kept, nothing published again.
    manager.onReceiptRetry();
    QCOMPARE(manager.unwrittenResultCount(), 1);
    QCOMPARE(out.publishes.size(), linkUp ? 1 : 0);
    if (linkUp)
        QCOMPARE(readCuponState(stateFilePath(kSale), &ok).owedResults.value(0).delivered, reportFirst);

    QVERIFY(blockResult(name, false));
    mqttConnectionState = 0;
    out.clear();
    // Writes the file and, in the row that started with the link down, sends the publication and
    // message that are still missing. For the others nothing more goes out.
    manager.onReceiptRetry();
    QCOMPARE(manager.unwrittenResultCount(), 0);
    QCOMPARE(out.publishes.size(), laterPublishes);
    QCOMPARE(out.ids(), linkUp ? QList<int>() : QList<int>{kCupomMessage});
    out.clear();
    // A result already reported goes straight to "ResultsSent". In "ResultsToSend" it would be
    // published again at the next connection and wait for a report that has already come.
    QCOMPARE(filesIn(resultsSentFolder), reportFirst ? QStringList{name} : QStringList());
    QCOMPARE(filesIn(resultsToSendFolder), reportFirst ? QStringList() : QStringList{name});
    {
        // Once the file is written nothing is owed any more, and the record counts as announced in
        // each row.
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(cuponMap->value(kSale).isAnnounced());
        QVERIFY(cuponMap->value(kSale).owedResults.isEmpty());
    }
    if (!reportFirst) {
        // Its report (of the first publication or of this one) moves it as usual.
        manager.mqttMessageResponse(resultPath(name));
        QCOMPARE(filesIn(resultsSentFolder), QStringList{name});
    }

    // Announced once: a catch-up after a restart finds it on record.
    manager.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(manager);
    manager.onReceiptRetry();
    QCOMPARE(out.publishes.size(), 0);
    QCOMPARE(out.writes.size(), 0);
}

void TestReceiptResults::unrecordedAnnouncementTriedAgain()
{
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    const CuponState other = makeRecord(kCancel, 101);
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap = new CuponMap;
        cuponMap->insert(kSale, record);
        cuponMap->insert(kCancel, other);
        QVERIFY(writeCuponState(other.stateFile(), other));
    }
    // No room for either result, so both are owed once published; a folder in
    // the place of one state file: its record cannot be rewritten, so that
    // result is held, neither published nor told.
    QVERIFY(QDir().mkpath(resultPath(resultFileName(record))));
    QVERIFY(QDir().mkpath(resultPath(resultFileName(other))));
    // This folder stands where kSale's state file belongs, which is why just the other record was
    // written above. Result file and record both fail for kSale, while kCancel can at least be
    // noted as owed.
    QVERIFY(QDir().mkpath(record.stateFile() + "/inside"));
    SatManager manager;
    Outputs out(manager);
    manager.queueCuponStatusUpdate(kSale, record);
    manager.queueCuponStatusUpdate(kCancel, other);
    monitortest::deliverAnswers(manager);
    // The result that can be recorded goes out although the one before it in the queue cannot: a
    // held result does not block those behind it.
    QCOMPARE(out.publishes.size(), 1);
    QCOMPARE(out.publishes.first().at(2).toString(), resultPath(resultFileName(other)));
    QCOMPARE(out.ids(), QList<int>{kCupomMessage});
    bool ok = false;
    QCOMPARE(readCuponState(other.stateFile(), &ok).owedResults.size(), 1);
    {
        QMutexLocker locker(&cuponMapMutex);
        // The map must not claim an owed result that the state file does not have, or the two
        // would disagree after a stop.
        QCOMPARE(cuponMap->value(kSale).owedResults.size(), 0);
    }
    // Told once, however many tries.
    manager.onReceiptRetry();
    manager.onReceiptRetry();
    QCOMPARE(out.publishes.size(), 1);
    // The wait is reported once and not at each tick, so a disk that stays full does not flood the
    // log.
    QCOMPARE(serviceLog().messages("[ERR]").filter("Holding 1 receipt results").size(), 1);

    QVERIFY(QDir(record.stateFile()).removeRecursively());
    manager.onReceiptRetry();
    QCOMPARE(manager.unrecordedAnnouncementCount(), 0);
    const CuponState onDisk = readCuponState(record.stateFile(), &ok);
    QVERIFY(ok);
    // The result's own place is still blocked, so the file is still owed. Having that on disk is
    // enough for the publication to go out.
    QCOMPARE(onDisk.owedResults.size(), 1);
    QCOMPARE(onDisk.owedResults.first().file, resultFileName(record));
    QCOMPARE(out.publishes.size(), 2);
    QCOMPARE(out.publishes.last().at(2).toString(), resultPath(resultFileName(record)));
    QCOMPARE(out.ids(), (QList<int>{kCupomMessage, kCupomMessage}));
}

void TestReceiptResults::announcedResultRewritesNoStateFile()
{
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    QVERIFY(startWithRecord(record));
    const QByteArray before = testkit::readFile(record.stateFile());
    QStringList synced;
    observeSyncsForTesting([&synced](SyncKind, const QString& path) { synced << path; });
    // Takes the observer away when the test ends, also on a failed check. It is declared after
    // `synced`, so it runs before the list the lambda refers to is destroyed.
    const auto restore = qScopeGuard([] { observeSyncsForTesting({}); });
    SatManager manager;
    Outputs out(manager);
    manager.queueCuponStatusUpdate(kSale, record);
    monitortest::deliverAnswers(manager);
    manager.mqttMessageResponse(resultPath(resultFileName(record)));
    manager.onReceiptRetry();
    QCOMPARE(out.publishes.size(), 1);
    QCOMPARE(filesIn(resultsSentFolder), QStringList{resultFileName(record)});
    // Announced and delivered: on record in memory, nothing in "Pending" touched.
    {
        QMutexLocker locker(&cuponMapMutex);
        QVERIFY(cuponMap->value(kSale).isAnnounced());
    }
    // Byte for byte the same after announcement and delivery. The flushed paths are checked as
    // well, because a rewrite with equal content would not show here.
    QCOMPARE(testkit::readFile(record.stateFile()), before);
    QCOMPARE(synced.filter(pendingFolder), QStringList());
    // Guards the check above: with an observer that sees nothing, an empty list for "Pending"
    // would prove nothing.
    QVERIFY(!synced.isEmpty()); // the result file and its folders were
}

void TestReceiptResults::resultRemovedByTheServiceIsRecordedFirst_data()
{
    QTest::addColumn<bool>("damaged"); // moved aside as damaged, or removed by the daily clean-up
    QTest::addColumn<bool>("killed");  // killed between the record and the removal

    QTest::newRow("daily clean-up of ResultsSent") << false << false;
    QTest::newRow("daily clean-up, killed before the removal") << false << true;
    QTest::newRow("damaged result moved aside") << true << false;
    QTest::newRow("damaged result, killed before the move") << true << true;
}

void TestReceiptResults::resultRemovedByTheServiceIsRecordedFirst()
{
    QFETCH(bool, damaged);
    QFETCH(bool, killed);
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    QVERIFY(startWithRecord(record));
    const QString name = resultFileName(record);
    const ReceiptResultContext dayOld{kCnpj, monitortest::kSerial, startTime().addDays(-2)};
    SatManager manager;
    Outputs out(manager);
    manager.queueCuponStatusUpdate(kSale, record);
    monitortest::deliverAnswers(manager);
    QCOMPARE(out.publishes.size(), 1);
    QString path = resultPath(name);
    if (damaged) {
        // Spoils the result in its place after it was published, so the file can no longer prove
        // the announcement and the next connection will move it aside.
        testkit::writeFile(path, "{damaged");
    } else {
        // The delivery moves the result to "ResultsSent"; writing it again with a timestamp two
        // days old makes it due for the clean-up without moving the clock.
        manager.mqttMessageResponse(path);
        path = sentPath(name);
        testkit::writeFile(path, resultFileContent(record, dayOld));
    }
    // No flush while the receipts' lock is held.
    int flushesUnderLock = 0;
    observeSyncsForTesting([&flushesUnderLock](SyncKind, const QString&) {
        // A try from the flushing thread fails if that thread already holds the lock, as long as
        // the mutex is not recursive. A flush can be slow, and holding the lock through it would
        // stop everyone who needs the receipts.
        if (!cuponMapMutex.tryLock())
            ++flushesUnderLock;
        else
            cuponMapMutex.unlock();
    });
    const auto restore = qScopeGuard([] { observeSyncsForTesting({}); });
    SATLogAnalitics analytics;
    if (killed) {
        // Just the first half of a removal: the announcement is recorded, and the returned paths
        // are those whose files may now go. Stopping here leaves what a kill between the two
        // halves would leave.
        QCOMPARE(recordResultsBeforeRemoval({path}), QStringList{path});
    } else if (damaged) {
        manager.onConnect();
    } else {
        analytics.processTimeouts();
    }
    observeSyncsForTesting({});
    QCOMPARE(flushesUnderLock, 0);
    // The file is still there in the killed rows and gone in the others, while the record on disk
    // is announced in both. The record comes first, so no moment has neither proof.
    QCOMPARE(QFile::exists(path), killed);
    bool ok = false;
    QVERIFY(readCuponState(record.stateFile(), &ok).isAnnounced());

    // The restart: announced once, before and after the file goes.
    {
        QMutexLocker locker(&cuponMapMutex);
        delete cuponMap;
        cuponMap = new CuponMap;
        QVERIFY(loadPendingCupons(pendingFolder));
        (*cuponMap)[kSale].tracked = 1;
    }
    SatManager restarted;
    Outputs again(restarted);
    // Asked before and after the file goes. The first catch-up meets record and file together, as
    // after a kill; the second has the record alone.
    restarted.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(restarted);
    if (damaged)
        restarted.onConnect();
    else
        analytics.processTimeouts();
    QVERIFY(!QFile::exists(path));
    restarted.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(restarted);
    QCOMPARE(again.publishes.size() + again.republishes.size(), 0);
    // Counts receipt messages only, because the connection in the damaged rows also tells the
    // state of the link.
    QCOMPARE(again.ids().count(kCupomMessage), 0);
}

void TestReceiptResults::damagedResultWaitsForTheReload()
{
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    const QString path = resultPath(resultFileName(record));
    testkit::writeFile(path, "{damaged");
    testkit::writeFile(sentPath(resultFileName(record)),
                       resultFileContent(record, {kCnpj, monitortest::kSerial, startTime().addDays(-2)}));
    // Started, "Pending" not reloaded yet: whether the receipt has a record there is not known.
    {
        QMutexLocker locker(&cuponMapMutex);
        // An empty map with cuponMapReloading set: the receipt cannot be found, but that does not
        // mean it has no record. Removing its file now would lose the last proof that it was
        // announced.
        cuponMap = new CuponMap;
        cuponMapReloading = true;
    }
    SatManager manager;
    Outputs out(manager);
    manager.onConnect();
    SATLogAnalitics analytics;
    analytics.processTimeouts();
    // Neither the connection nor the clean-up touches a file while the reload is under way,
    // however damaged or old it is.
    QVERIFY(QFile::exists(path));
    QVERIFY(QFile::exists(sentPath(resultFileName(record))));
    QCOMPARE(out.republishes.size(), 0);

    // Reloaded: the record takes the announcement, then the files go.
    {
        // The record goes in and the flag is cleared under one lock, so nobody sees the reload as
        // finished with the record still missing.
        QMutexLocker locker(&cuponMapMutex);
        cuponMap->insert(kSale, record);
        QVERIFY(writeCuponState(record.stateFile(), record));
        cuponMapReloading = false;
    }
    // The damaged file is left to the retry, with no new connection needed; the old one in
    // "ResultsSent" is left to the next clean-up.
    manager.onReceiptRetry();
    analytics.processTimeouts();
    QVERIFY(!QFile::exists(path));
    QCOMPARE(filesIn(resultsToSendFolder).filter(".bad-").size(), 1);
    QVERIFY(!QFile::exists(sentPath(resultFileName(record))));
    bool ok = false;
    QVERIFY(readCuponState(record.stateFile(), &ok).isAnnounced());
    // Both files are removed without an announcement: a file had been found, so the result counts
    // as announced before.
    QCOMPARE(out.publishes.size() + out.republishes.size(), 0);
}

void TestReceiptResults::newestAnnouncementRecordedWhateverTheWriteOrder_data()
{
    QTest::addColumn<bool>("newerFirst"); // room for the newer result before the older one

    QTest::newRow("room for both at once") << false;
    QTest::newRow("room for the newer one first") << true;
}

void TestReceiptResults::newestAnnouncementRecordedWhateverTheWriteOrder()
{
    QFETCH(bool, newerFirst);
    mqttConnectionState = 0;
    // An analysis moved the receipt from 124 to 100 on a full disk; the names
    // sort the other way ("&100&" before "&124&").
    const CuponState older = makeRecord(kSale, 124);
    const CuponState newer = makeRecord(kSale, 100);
    {
        QMutexLocker locker(&cuponMapMutex);
        cuponMap = new CuponMap;
        // The map holds the newer state from the start; the older result is an update that was
        // still on its way.
        cuponMap->insert(kSale, newer);
        QVERIFY(writeCuponState(newer.stateFile(), newer));
    }
    // Both results are blocked, so both are published from their records and stay owed: two
    // unwritten files for one receipt.
    for (const CuponState& record : {older, newer})
        QVERIFY(QDir().mkpath(resultPath(resultFileName(record))));
    SatManager manager;
    Outputs out(manager);
    manager.queueCuponStatusUpdate(kSale, older);
    manager.queueCuponStatusUpdate(kSale, newer);
    monitortest::deliverAnswers(manager);
    QCOMPARE(manager.unwrittenResultCount(), 2);
    QVERIFY(QDir(resultPath(resultFileName(newer))).removeRecursively());
    if (newerFirst) {
        // Only the newer file has room, so the older one is written last. If the last write
        // decided, the record would end up with 124.
        manager.onReceiptRetry();
        QCOMPARE(manager.unwrittenResultCount(), 1);
    }
    QVERIFY(QDir(resultPath(resultFileName(older))).removeRecursively());
    manager.onReceiptRetry();
    QCOMPARE(manager.unwrittenResultCount(), 0);
    QCOMPARE(filesIn(resultsToSendFolder), (QStringList{resultFileName(newer), resultFileName(older)}));
    QCOMPARE(out.publishes.size(), 2);
    {
        QMutexLocker locker(&cuponMapMutex);
        const CuponState& inMap = cuponMap->value(kSale);
        // 100 in both rows: what counts is which announcement is newer, not the order in which the
        // files were written or their names sort.
        QCOMPARE(inMap.announcedState, 100);
        QVERIFY(inMap.owedResults.isEmpty());
    }
    // So it may expire.
    {
        // A record with an announcement missing or a result owed is kept past its expiry, so its
        // removal here shows that both are settled.
        QMutexLocker locker(&cuponMapMutex);
        (*cuponMap)[kSale].expirationTime = startTime().addDays(-1);
    }
    SATLogAnalitics analytics;
    analytics.updateCuponMap();
    QVERIFY(!QFile::exists(newer.stateFile()));
}

void TestReceiptResults::publishedUnwrittenResultSurvivesAStop_data()
{
    QTest::addColumn<bool>("delivered"); // its delivery report came before the stop

    QTest::newRow("its report still to come") << false;
    QTest::newRow("delivered before the stop") << true;
}

void TestReceiptResults::publishedUnwrittenResultSurvivesAStop()
{
    QFETCH(bool, delivered);
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    QVERIFY(startWithRecord(record));
    const QString name = resultFileName(record);
    QVERIFY(blockResult(name, true));
    // Counted over both runs, since the rule is one publication for the result and not one per
    // start.
    int publications = 0;
    {
        SatManager manager;
        Outputs out(manager);
        manager.queueCuponStatusUpdate(kSale, record);
        monitortest::deliverAnswers(manager);
        if (delivered)
            manager.mqttMessageResponse(resultPath(name));
        manager.stopManager();
        publications += out.publishes.size();
        // The stop did not get rid of the owed result by dropping it: it is still counted, and its
        // state file carries it over.
        QCOMPARE(manager.unwrittenResultCount(), 1);
    }
    QVERIFY(blockResult(name, false));

    // The next start: the file is written where it belongs, never published again.
    {
        QMutexLocker locker(&cuponMapMutex);
        delete cuponMap;
        cuponMap = new CuponMap;
        QVERIFY(loadPendingCupons(pendingFolder));
        (*cuponMap)[kSale].tracked = 1;
    }
    SatManager restarted;
    Outputs out(restarted);
    restarted.queueCuponCatchUp(kSale, 100, 0);
    // The catch-up comes first, then the connection, so the file is in its folder before the
    // waiting files are looked through.
    monitortest::deliverAnswers(restarted);
    restarted.onConnect();
    publications += out.publishes.size() + out.republishes.size();
    if (delivered) {
        QCOMPARE(filesIn(resultsSentFolder), QStringList{name});
        QCOMPARE(filesIn(resultsToSendFolder), QStringList());
    } else {
        QCOMPARE(filesIn(resultsToSendFolder), QStringList{name});
        // A connection publishes the waiting file again, as any waiting file.
        publications -= out.republishes.size();
    }
    QCOMPARE(publications, 1);
    // The tray heard of the receipt in the first run, so writing the file later does not tell it
    // again.
    QCOMPARE(out.ids().count(kCupomMessage), 0);
    QMutexLocker locker(&cuponMapMutex);
    QVERIFY(cuponMap->value(kSale).isAnnounced());
    QVERIFY(cuponMap->value(kSale).owedResults.isEmpty());
}

void TestReceiptResults::heldResultGoesOutOnceOverAStop_data()
{
    QTest::addColumn<QString>("end"); // how the first run ends
    QTest::newRow("orderly stop") << "stop";
    QTest::newRow("killed") << "kill";
    QTest::newRow("room before the stop") << "room";
}

// No room for the result file nor for a state file that would hold it owed
// (a full disk): nothing goes out until one of them is on disk, and over a stop,
// a kill or a start the result is published and told once.
void TestReceiptResults::heldResultGoesOutOnceOverAStop()
{
    QFETCH(QString, end);
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    QVERIFY(startWithRecord(record));
    const QString name = resultFileName(record);
    int publications = 0;
    int told = 0;
    {
        SatManager manager;
        Outputs out(manager);
        {
            // 64 bytes are too few for a result file and for a state file, so there is no place to
            // note what was sent. Publishing now could mean a second publication after a kill, so
            // nothing may go out.
            testkit::FailingWrites full(64);
            manager.queueCuponStatusUpdate(kSale, record);
            monitortest::deliverAnswers(manager);
            manager.onReceiptRetry();
            QCOMPARE(out.publishes.size(), 0);
            QCOMPARE(out.writes.size(), 0);
            // Inside the block on purpose: the stop itself happens on the full disk and cannot
            // save the result either.
            if (end == "stop")
                manager.stopManager();
        }
        QCOMPARE(filesIn(resultsToSendFolder), QStringList());
        // Writes work again here, so the retry completes the first run: file, publication and
        // message. The restart must then add nothing.
        if (end == "room") {
            manager.onReceiptRetry();
            QCOMPARE(filesIn(resultsToSendFolder), QStringList{name});
            manager.stopManager();
        }
        publications += out.publishes.size();
        told += out.ids().count(kCupomMessage);
        if (end == "kill")
            manager.disconnect(); // nothing more of it counts
    }
    bool ok = false;
    // Nothing was published without its file, so no state file may speak of an owed result, in
    // none of the three rows.
    QVERIFY(readCuponState(record.stateFile(), &ok).owedResults.isEmpty());

    // The next start, with room.
    QVERIFY(reloadPending());
    SatManager restarted;
    Outputs out(restarted);
    restarted.onTrayReady();
    restarted.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(restarted);
    publications += out.publishes.size();
    told += out.ids().count(kCupomMessage);
    // After a stop or a kill the counts are 0 in the first run and 1 in the second; with room
    // before the stop it is 1 and then 0. The sum is the same.
    QCOMPARE(publications, 1);
    QCOMPARE(told, 1);
    QCOMPARE(filesIn(resultsToSendFolder), QStringList{name});
}

// A full disk holds at most kHeldResultsKept results (memory): the rest are left
// to the catch-up that is asked for once the held ones are out.
void TestReceiptResults::heldResultsAreBounded()
{
    mqttConnectionState = 1;
    // Three more than the limit, so exactly three results have to be let go.
    const int count = SatManager::kHeldResultsKept + 3;
    SatManager manager;
    Outputs out(manager);
    QSignalSpy catchUp(&manager, &SatManager::request_catch_up);
    // No result file can be written: a file in the folder's place.
    QVERIFY(QDir(resultsToSendFolder).removeRecursively());
    // A plain file under the folder's name makes each write fail at once, whichever result it is
    // for; blocking every name with blockResult() is not needed.
    testkit::writeFile(resultsToSendFolder, "not a folder");
    for (int i = 1; i <= count; ++i)
        manager.queueCuponStatusUpdate(receiptKey(i), makeRecord(receiptKey(i), 100));
    monitortest::deliverAnswers(manager);
    manager.onReceiptRetry();
    QVERIFY(QFile::remove(resultsToSendFolder));
    QVERIFY(QDir().mkpath(resultsToSendFolder));
    QCOMPARE(manager.unwrittenResultCount(), SatManager::kHeldResultsKept);
    QCOMPARE(out.writes.size(), 0);
    QCOMPARE(serviceLog().messages("[ERR]").filter("receipt results held").size(), 1);
    // Not asked while the disk is full: the receipts it would bring back could not be kept either.
    QCOMPARE(catchUp.count(), 0);

    // Room again: the held results are written and told, and then the catch-up is requested for
    // the three that were dropped. The next retry does not ask a second time.
    manager.onReceiptRetry();
    QCOMPARE(manager.unwrittenResultCount(), 0);
    QCOMPARE(out.ids().count(kCupomMessage), SatManager::kHeldResultsKept);
    QCOMPARE(filesIn(resultsToSendFolder).size(), SatManager::kHeldResultsKept);
    QCOMPARE(catchUp.count(), 1);
    manager.onReceiptRetry();
    QCOMPARE(catchUp.count(), 1);
}

// An owed result (its file not written, its record holding it) whose delivery
// is reported while no state file can be written: the mark is kept in the
// state file as it stands, so after a stop the file goes to "ResultsSent" and
// is never published again.
void TestReceiptResults::deliveryOnAFullDiskSurvivesAStop()
{
    mqttConnectionState = 0;
    const CuponState record = makeRecord(kSale, 100);
    QVERIFY(startWithRecord(record));
    const QString name = resultFileName(record);
    QVERIFY(blockResult(name, true));
    int publications = 0;
    {
        SatManager manager;
        Outputs out(manager);
        manager.queueCuponStatusUpdate(kSale, record);
        monitortest::deliverAnswers(manager);
        QCOMPARE(out.publishes.size(), 1);
        publications += out.publishes.size();
        bool ok = false;
        QCOMPARE(readCuponState(record.stateFile(), &ok).owedResults.size(), 1);
        // No room for a new state file, while the one in place stays writable.
        const QByteArray text = testkit::readFile(record.stateFile());
        // Finds the mark to be changed in place. The text searched for is eight characters long
        // and its last one is the digit.
        const int mark = text.indexOf("\"SENT\":0");
        QVERIFY(mark > 0);
        // Its data flushed, never under the receipts' lock.
        QStringList synced;
        bool syncedUnderLock = false;
        observeSyncsForTesting([&](SyncKind, const QString& path) {
            synced << path;
            if (cuponMapMutex.tryLock())
                cuponMapMutex.unlock();
            else
                syncedUnderLock = true;
        });
        {
            const auto restore = qScopeGuard([] { observeSyncsForTesting({}); });
            // Lets a file grow to just past the digit: with the mark at offset 200 the digit is
            // byte 207 and the limit 208. Changing the digit in place fits, a whole new state file
            // does not.
            testkit::FailingWrites full(rlim_t(mark + 8));
            manager.mqttMessageResponse(resultPath(name));
            // Also on the full disk, so the mark has to be saved by the report or the stop and not
            // by a later retry.
            manager.stopManager();
        }
        // The change in place is flushed under the file's resolved path, hence
        // canonicalFilePath(). Without a flush a power cut could bring the old mark back.
        QVERIFY2(synced.contains(QFileInfo(record.stateFile()).canonicalFilePath()),
                 qPrintable(synced.join('\n')));
        QVERIFY(!syncedUnderLock);
        // The same size as before: one digit was replaced, with nothing cut off or added, so the
        // rest of the record is still whole.
        QCOMPARE(testkit::readFile(record.stateFile()).size(), text.size());
        const CuponState onDisk = readCuponState(record.stateFile(), &ok);
        QVERIFY(ok);
        QCOMPARE(onDisk.owedResults.size(), 1);
        QVERIFY(onDisk.owedResults.first().delivered);
    }
    QVERIFY(blockResult(name, false));

    QVERIFY(reloadPending());
    SatManager restarted;
    Outputs out(restarted);
    restarted.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(restarted);
    // The connection sends whatever waits in "ResultsToSend". The delivered mark has put the file
    // in "ResultsSent", so the sum stays at the one publication of the first run.
    restarted.onConnect();
    publications += out.publishes.size() + out.republishes.size();
    QCOMPARE(filesIn(resultsSentFolder), QStringList{name});
    QCOMPARE(filesIn(resultsToSendFolder), QStringList());
    QCOMPARE(publications, 1);
}

// A run killed once its batch of result files is in place and before each is
// told: the next start tells the tray of each, as the file says, once a tray is
// ready, and publishes nothing (the waiting files go out with the connection).
void TestReceiptResults::killedBatchIsToldAtTheTraysConnection()
{
    mqttConnectionState = 0;
    QStringList names;
    QList<QStringList> listedAtTell;
    QStringList inPlaceAtTell;
    {
        SatManager manager;
        Outputs out(manager);
        // What a kill at each telling would leave on disk.
        connect(&manager, &SatManager::request_server_write, &manager, [&] {
            listedAtTell << QString::fromUtf8(testkit::readFile(SatManager::untoldResultsPath()))
                                .split('\n', Qt::SkipEmptyParts);
            inPlaceAtTell << filesIn(resultsToSendFolder).join(',');
        });
        for (int i = 1; i <= 3; ++i) {
            CuponState record =
                makeRecord(receiptKey(i), 100, 0, true, QStringLiteral("Autorizado %1").arg(i));
            names << resultFileName(record);
            manager.queueCuponStatusUpdate(record.cfeId, record);
        }
        monitortest::deliverAnswers(manager);
        QCOMPARE(out.ids(), monitortest::repeated(3, kCupomMessage));
        // The list is needed only until the last message of the batch is out. Left behind, it
        // would make the next start tell the same results again.
        QVERIFY(!QFile::exists(SatManager::untoldResultsPath()));
    }
    QCOMPARE(listedAtTell.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Each of the three snapshots names the whole batch, including results told a moment ago.
        // So a kill in the middle may repeat a message but cannot lose one.
        QVERIFY2(containsAll(listedAtTell.at(i), names), qPrintable(listedAtTell.at(i).join(',')));
        QCOMPARE(inPlaceAtTell.at(i), names.join(','));
    }
    // As a kill at the first telling left it.
    testkit::writeFile(SatManager::untoldResultsPath(), listedAtTell.first().join('\n').toUtf8());

    SatManager restarted;
    Outputs out(restarted);
    restarted.queueCuponCatchUp(receiptKey(1), 100, 0);
    monitortest::deliverAnswers(restarted);
    // With no tray ready a message would reach nobody, so the results stay on the list. The
    // catch-up does not tell them either.
    QCOMPARE(out.writes.size(), 0);
    restarted.onTrayReady();
    // A second tray connection gets nothing more: the list is used up by the first.
    restarted.onTrayReady();
    QCOMPARE(out.publishes.size(), 0);
    QCOMPARE(out.ids(), monitortest::repeated(3, kCupomMessage));
    for (int i = 0; i < 3; ++i) {
        const QJsonObject message =
            QJsonDocument::fromJson(out.writes.at(i).at(0).toString().toUtf8()).object();
        QCOMPARE(message.value("CUPOM_PATH").toString(), resultPath(names.at(i)));
        // The text comes from the result file, since the new manager never saw the updates; the
        // numbered texts show that each message belongs to its own file.
        QCOMPARE(message.value("CUPOM_SEFAZ_MSG").toString(), QStringLiteral("Autorizado %1").arg(i + 1));
        QCOMPARE(message.value("CUPOM_STATE").toInt(), 100);
        const QJsonObject file = QJsonDocument::fromJson(testkit::readFile(resultPath(names.at(i)))).object();
        // The time in the message is the one the result was written with, not the time of the late
        // telling.
        QCOMPARE(message.value("CUPOM_TIMESTAMP").toString(), file.value("TIMESTAMP").toString());
    }
    QVERIFY(!QFile::exists(SatManager::untoldResultsPath()));
}

void TestReceiptResults::queuedPostsResentWhileTheLinkStaysUp()
{
    testkit::HttpStub stub;
    routePosts(stub, testkit::HttpRoute{});
    mqttConnectionState = 0;
    SatManager manager;
    manager.setupInterface(); // the retry timer, its thread not started
    manager.onConnect();
    QVERIFY(waitForResend(manager));

    // Queued after the connection came up: the next tick of the retry timer posts it.
    QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, kSale));
    emit manager.receiptRetryTimer()->timeout();
    QVERIFY(waitForResend(manager));
    QCOMPARE(stub.requestCount(), 1);
    QCOMPARE(filesIn(dataToSendFolder), QStringList());

    // A failed post stays queued and is tried again at the next tick.
    stub.setRoute("/cupom", testkit::HttpRoute{500, "no", 0, false});
    QVERIFY(queueCuponPost("Q09OVEVOVA==", "900004019", kCnpj, kCancel));
    emit manager.receiptRetryTimer()->timeout();
    QVERIFY(waitForResend(manager));
    emit manager.receiptRetryTimer()->timeout();
    QVERIFY(waitForResend(manager));
    // One request for the first post and one for each of the two ticks that tried the second. An
    // answer with status 500 is tried again at the next tick; the growing waits are for time-outs.
    QCOMPARE(stub.requestCount(), 3);
    QCOMPARE(filesIn(dataToSendFolder), QStringList{kCancel + ".json"});

    // The link down: they wait for the connection.
    mqttConnectionState = 1;
    emit manager.receiptRetryTimer()->timeout();
    QVERIFY(waitForResend(manager));
    // A tick without a link makes no request, so the count stays at 3 and the file stays queued.
    QCOMPARE(stub.requestCount(), 3);
}

void TestReceiptResults::unannouncedRecordOutlivesItsExpiry()
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = QStringLiteral("-1");
        ServiceConfig.cnpjValid = false;
    }
    mqttConnectionState = 0;
    // Ruled on long ago; its update is held for want of a CNPJ.
    CuponState record = makeRecord(kSale, 100);
    // Already a day past its expiry, so nothing but the missing announcement can keep the record.
    record.expirationTime = startTime().addDays(-1);
    QVERIFY(startWithRecord(record));
    {
        SatManager manager;
        Outputs out(manager);
        manager.queueCuponStatusUpdate(kSale, record);
        monitortest::deliverAnswers(manager);
        QCOMPARE(manager.heldUpdateCount(), 1);
        QCOMPARE(out.writes.size(), 0);

        SATLogAnalitics analytics;
        // The clean-up that would remove an expired record. The state file has to stay, because
        // after the stop below it is all that is left of the receipt.
        analytics.updateCuponMap();
        QVERIFY(QFile::exists(record.stateFile()));
        // A stop: what was held in memory is gone.
    }

    // The next run reloads "Pending"; its catch-up is refused until a CNPJ comes.
    {
        QMutexLocker locker(&cuponMapMutex);
        delete cuponMap;
        cuponMap = new CuponMap;
        QVERIFY(loadPendingCupons(pendingFolder));
        (*cuponMap)[kSale].tracked = 1;
    }
    SatManager manager;
    Outputs out(manager);
    manager.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(manager);
    // The same clean-up in the second run, where the catch-up was refused and nothing is held in
    // memory: the record must be kept on its own account.
    SATLogAnalitics analytics;
    analytics.updateCuponMap();
    QVERIFY(QFile::exists(record.stateFile()));
    QCOMPARE(out.publishes.size(), 0);

    saveValidCnpj(kCnpj);
    manager.onCnpjValidated();
    // Done by hand here: onCnpjValidated() only asks for the catch-up, and no device front runs in
    // this test to answer it.
    manager.queueCuponCatchUp(kSale, 100, 0);
    monitortest::deliverAnswers(manager);
    QCOMPARE(out.publishes.size(), 1);
    QCOMPARE(out.ids(), QList<int>{kCupomMessage});

    // Announced and on record: now it expires.
    analytics.updateCuponMap();
    QVERIFY(!QFile::exists(record.stateFile()));
    QMutexLocker locker(&cuponMapMutex);
    // The record has to leave the map along with its file; if it stayed, it could be caught up
    // again.
    QVERIFY(!cuponMap->contains(kSale));
}

void TestReceiptResults::rewriteOfAPublishedResultGoesOutAgain()
{
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100));
    const QString path = resultPath(kSale + "&100&0.json");
    QCOMPARE(out.publishes.size(), 1);

    // The link drops with that publication on its way; an update rewrites the file.
    mqttConnectionState = 1;
    // Same state, same name, so this rewrites the file that the first publication was made from.
    // With the link down it is not published at once.
    manager.cuponStatusUpdate(kSale, makeRecord(kSale, 100, 0, true, QStringLiteral("Nenhum erro")));
    QCOMPARE(out.publishes.size(), 1);

    // On the new connection the new content is published, not left to the
    // library's resend of the old one.
    mqttConnectionState = 0;
    manager.onConnect();
    // Published as new and not as a waiting file: a republication is for content that has not
    // changed, and here two different contents have the same tag.
    QCOMPARE(out.republishes.size(), 0);
    QCOMPARE(out.publishes.size(), 2);
    QCOMPARE(out.publishes.at(1).at(2).toString(), path);
    QCOMPARE(monitortest::jsonObject(out.publishes.at(1).at(1).toString())["SEFAZSTATUS"]
                 .toObject()["MESSAGE"]
                 .toString(),
             QStringLiteral("Nenhum erro"));

    // The old content's report leaves the file; the new one's moves it.
    QSignalSpy forgotten(&manager, &SatManager::request_forget_confirmation);
    // Two publications are under way with one tag, so the first report belongs to the old content.
    // Moving the file on it would put the new content in "ResultsSent" before it was delivered.
    manager.mqttMessageResponse(path);
    QVERIFY(QFile::exists(path));
    QVERIFY(manager.pendingPublishes().contains(path));
    manager.mqttMessageResponse(path);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(monitortest::jsonObject(testkit::readFile(sentPath(kSale + "&100&0.json")))["SEFAZSTATUS"]
                 .toObject()["MESSAGE"]
                 .toString(),
             QStringLiteral("Nenhum erro"));
    QVERIFY(manager.pendingPublishes().isEmpty());
    // Each report is handed back, so that the MQTT client forgets its tag.
    QCOMPARE(forgotten.count(), 2);
}

void TestReceiptResults::cloudLinkToldOncePerChange()
{
    mqttConnectionState = 1;
    SatManager manager;
    Outputs out(manager);
    // Every failed reconnection reports the link down.
    for (int attempt = 0; attempt < 5; ++attempt)
        manager.onDisconnect();
    mqttConnectionState = 0;
    manager.onConnect();
    manager.onConnect();
    manager.onDisconnect();
    manager.onDisconnect();
    QStringList told;
    for (const QList<QVariant>& call : out.writes)
        if (call.at(1).toInt() == kCloudStatus)
            told << call.at(0).toString();
    QCOMPARE(told, (QStringList{"0", "1", "0"}));
}

// Gives the test an application object without a display. The queued calls, timers and waits above
// need its event loop, and the moc file below is included because the class with Q_OBJECT is
// defined in this source file.
QTEST_GUILESS_MAIN(TestReceiptResults)
#include "tst_receiptresults.moc"
