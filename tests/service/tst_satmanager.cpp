#include "database.h"
#include "httpstub.h"
#include "messageid.h"
#include "monitortest.h"
#include "networking.h"
#include "receiptscan.h"
#include "satinterface.h"
#include "satsimulator.h"
#include "servicelog.h"
#include "statussnapshot.h"
#include "timer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

using monitortest::Outputs;
using monitortest::setConfig;
using monitortest::startTime;
using testkit::LogReader;
using testkit::SatSimulator;
using testkit::StatusAnswer;

namespace {

constexpr int kStatus = toInt(MessageId::ReadSatData);
constexpr int kFailed = toInt(MessageId::FailedToReadSat);
constexpr int kConfiguration = toInt(MessageId::ConfigurationUpdate);

QStringList journalOperations(const SatSimulator& device)
{
    QStringList operations;
    for (const SatSimulator::Call& call : device.journal())
        operations << call.operation;
    return operations;
}

int nnkState(const QString& message)
{
    return monitortest::jsonObject(message)["STT"].toObject()["NNK"].toObject()["STT"].toInt();
}

int ledWordOf(const QString& message)
{
    return monitortest::jsonObject(message)["STT"].toObject()["STA"].toObject()["LED"].toInt();
}

// Lines at `level` whose message starts with `prefix`.
int countLogLines(const QString& level, const QString& prefix)
{
    const QStringList messages = LogReader(logFilePath).messages(level);
    return int(std::count_if(messages.cbegin(), messages.cend(),
                             [&prefix](const QString& message) { return message.startsWith(prefix); }));
}

// Holds the monitor's device thread in a status read that the unit answers
// only once released (SatSimulator::release(kHeldRead)).
const QString kHeldRead = QStringLiteral("unit-back");

bool holdDeviceThread(SatManager& manager, SatSimulator& device)
{
    device.script({"ConsultarStatusOperacional hold=" + kHeldRead});
    manager.onTimeout();
    // The script line is taken once the call is under way.
    return QTest::qWaitFor([&device] { return device.scriptLines().isEmpty(); },
                           testkit::scaledTimeout(5000));
}

// A device thread that a stop gave up on, with the front it keeps (the monitor
// leaves both to the process end): released, the thread ends them as a stop
// does, and the test lets them go. Its end is told on a semaphore of our own:
// the thread sanitizer does not see QThread::wait.
class LeftDeviceThread {
public:
    explicit LeftDeviceThread(SatManager& manager)
        : m_thread(manager.deviceThread()), m_front(manager.satInterface())
    {
        QObject::connect(
            m_thread, &QThread::finished, m_thread, [ended = m_ended] { ended->release(); },
            Qt::DirectConnection);
    }

    // Waits for the thread's end, then deletes the thread and the front.
    bool end()
    {
        if (!m_ended->tryAcquire(1, testkit::scaledTimeout(10000)) ||
            !m_thread->wait(testkit::scaledTimeout(10000)))
            return false;
        delete m_front;
        delete m_thread;
        return true;
    }

private:
    QThread* m_thread;
    SatInterface* m_front;
    std::shared_ptr<QSemaphore> m_ended = std::make_shared<QSemaphore>();
};

int countEventRows()
{
    return monitortest::eventRows().size();
}

} // namespace

class TestSatManager : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestSatManager() : DataFolderTest(EnterFolder) {}

private slots:
    void init()
    {
        DataFolderTest::init();
        monitortest::prepareProcess();
        m_device = std::make_unique<SatSimulator>();
        m_device->setActivationCode(monitortest::kActivationCode);
        m_device->setStatus(monitortest::healthy().text());
    }
    void cleanup()
    {
        SatManager::setThreadStopWaitMs(SatManager::kThreadStopWaitMs);
        m_device.reset();
        DataFolderTest::cleanup();
    }

    void startWaitsForBinding_data();
    void startWaitsForBinding();
    void pollCadence_data();
    void pollCadence();
    void pollBeforeFrontStartsSendsNothing();
    void goodReadSendsStatus();
    void readBoundary_data();
    void readBoundary();
    void failedReadsReportedOncePerMinute();
    void publicationCadence();
    void raisedAlertsPublishEveryRead();
    void disconnectedAfterTwoReports();
    void firstPublicationWaitsForLink();
    void changedSerialRequestsRestart();
    void softwareUpdate();
    void slowDeviceNeverHoldsTheMonitor();
    void hungStatusReadCountsAsFailed_data();
    void hungStatusReadCountsAsFailed();
    void networkConfiguration();
    void logExtraction();
    void cloudLinkDown();
    void orderlyStop();
    void stopNamesTheCommandsItDrops();
    void deviceThreadPastItsMonitorHandsNothingOn_data();
    void deviceThreadPastItsMonitorHandsNothingOn();

    void eventUpload_data();
    void eventUpload();
    void eventUploadPassCoversEveryRowOnce_data();
    void eventUploadPassCoversEveryRowOnce();
    void statusReadRunsWhileUploadWaits();
    void silentReceiptEndpointHoldsNothing();

private:
    std::unique_ptr<SatSimulator> m_device;
};

void TestSatManager::startWaitsForBinding_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<QString>("line");
    QTest::newRow("bound") << 1 << "Running SAT Manager";
    QTest::newRow("not bound") << 0 << "Waiting for User Access Code before enabling SATInterface";
}

void TestSatManager::startWaitsForBinding()
{
    QFETCH(int, bound);
    QFETCH(QString, line);
    setConfig(&ServiceConfigRecord::UserBound, bound);

    SatManager manager;
    manager.setupInterface();
    manager.startOrWaitForActivation();
    QVERIFY(LogReader(logFilePath).contains("[INF]", line));
    QCOMPARE(manager.deviceThread()->isRunning(), bool(bound));
    QCOMPARE(manager.statusTimer()->isActive(), bool(bound));
    QCOMPARE(manager.eventPostTimer()->isActive(), bool(bound));
    QCOMPARE(manager.receiptRetryTimer()->isActive(), bool(bound));
    if (bound) {
        QCOMPARE(manager.statusTimer()->interval(), 3000);
        QCOMPARE(manager.eventPostTimer()->interval(), 120000);
        QCOMPARE(manager.receiptRetryTimer()->interval(), minuteLengthMs());
        QTRY_VERIFY_WITH_TIMEOUT(manager.satInterface()->isStarted(), testkit::scaledTimeout(5000));
    }
}

void TestSatManager::pollCadence_data()
{
    QTest::addColumn<int>("searchTimeout");
    QTest::addColumn<int>("searchMs");
    QTest::newRow("7 minutes") << 7 << 420000;
    // A setting of 0 would spin the poll: one minute is the least.
    QTest::newRow("0") << 0 << 60000;
    QTest::newRow("-5") << -5 << 60000;
}

void TestSatManager::pollCadence()
{
    QFETCH(int, searchTimeout);
    QFETCH(int, searchMs);
    setConfig(&ServiceConfigRecord::SearchTimeout, searchTimeout);

    SatManager manager;
    manager.setupInterface();
    QCOMPARE(manager.searchIntervalMs(), searchMs);
    Outputs out(manager);
    QSignalSpy goodRead(&manager, &SatManager::goodReadChanged);
    QVERIFY(monitortest::startAndHoldPoll(manager));

    // Each tick re-arms from the reads before it: its own answer comes later.
    // Failed reads: an empty answer, then one field short of a good read.
    const QList<bool> goodReads = {false, true, true, false, true};
    const QList<int> intervals = {3000, 3000, searchMs, searchMs, searchMs};
    for (int i = 0; i < goodReads.size(); ++i) {
        if (!goodReads.at(i))
            m_device->script(
                {i == 0 ? "ConsultarStatusOperacional empty" : "ConsultarStatusOperacional fields=27"});
        manager.onTimeout();
        QCOMPARE(manager.statusTimer()->interval(), intervals.at(i));
        QVERIFY(manager.statusTimer()->isActive());
        manager.statusTimer()->stop();
        monitortest::deliverAnswers(manager);
        QCOMPARE(manager.statusSnapshot().activeRead, i >= 1);
    }
    // Told once, at the first good read; a failed read later keeps the last good one.
    QCOMPARE(goodRead.size(), 1);
    QCOMPARE(goodRead.at(0).at(0).toBool(), true);
    QCOMPARE(journalOperations(*m_device),
             QStringList(monitortest::repeated(5, QStringLiteral("ConsultarStatusOperacional"))));
    QCOMPARE(out.ids(), (QList<int>{kStatus, kStatus, kStatus}));
}

void TestSatManager::pollBeforeFrontStartsSendsNothing()
{
    SatManager manager;
    manager.setupInterface();
    manager.onTimeout(); // the device thread does not run yet: no blocking call
    QCOMPARE(manager.statusTimer()->interval(), 3000);
    QVERIFY(manager.statusTimer()->isActive());
    QVERIFY(m_device->journal().isEmpty());
}

void TestSatManager::goodReadSendsStatus()
{
    SatManager manager;
    Outputs out(manager);
    manager.process_read(monitortest::healthy().text());

    QCOMPARE(out.ids(), QList<int>{kStatus});
    QCOMPARE(out.text(kStatus), manager.lastStatusJson());
    const QJsonObject message = monitortest::jsonObject(manager.lastStatusJson());
    QCOMPARE(message["ERS"].toObject(), (QJsonObject{{"CNT", 0}}));
    QCOMPARE(message["STT"].toObject()["STA"].toObject()["SRE"].toString(), monitortest::kSerial);
    QCOMPARE(ledWordOf(manager.lastStatusJson()), 2070);
    QVERIFY(manager.statusSnapshot().activeRead);
    QCOMPARE(manager.lastGoodReadTime(), startTime());
    QCOMPARE(copyCloudConfig().serial, monitortest::kSerial);
    QVERIFY(out.publishes.isEmpty()); // the cloud link is down
}

void TestSatManager::readBoundary_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("expectedId");
    QTest::newRow("28 fields") << monitortest::healthy().truncate(28).text() << kStatus;
    QTest::newRow("27 fields") << monitortest::healthy().truncate(27).text() << kFailed;
    QTest::newRow("empty") << QString() << kFailed;
    QTest::newRow("error answer") << "123456|10098|SAT em processamento||" << kFailed;
    // Without a serial the answer cannot be checked against the stored one.
    QTest::newRow("no serial") << monitortest::healthy().serial(QString()).text() << kFailed;
}

void TestSatManager::readBoundary()
{
    QFETCH(QString, answer);
    QFETCH(int, expectedId);
    SatManager manager;
    Outputs out(manager);
    advanceTestClock(61000);
    manager.process_read(answer);
    QCOMPARE(out.ids(), QList<int>{expectedId});
    QCOMPARE(manager.statusSnapshot().activeRead, expectedId == kStatus);
    QCOMPARE(copyServiceConfig().SAT, expectedId == kStatus ? monitortest::kSerial : QString());
}

void TestSatManager::failedReadsReportedOncePerMinute()
{
    SatManager manager;
    Outputs out(manager);
    const QString answer = QStringLiteral("1|10098|SAT em\nprocessamento||");
    const QList<int> secondsAfterStart = {30, 61, 91, 122, 150, 183};
    const QList<bool> reported = {false, true, false, true, false, true};
    for (int i = 0; i < secondsAfterStart.size(); ++i) {
        setTestClock(startTime().addSecs(secondsAfterStart.at(i)));
        manager.process_read(answer);
        QCOMPARE(out.writes.size(), reported.mid(0, i + 1).count(true));
    }
    QCOMPARE(out.ids(), monitortest::repeated(3, kFailed));
    QCOMPARE(out.text(kFailed), QStringLiteral(" "));
    QCOMPARE(
        LogReader(logFilePath).messages("[INF]").count("Failed to read data: 1|10098|SAT em processamento||"),
        3);
}

void TestSatManager::publicationCadence()
{
    setConfig(&ServiceConfigRecord::WatsonTrans, 5);
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);

    // Good reads a minute apart: the first publishes, then the first read more
    // than five minutes after the last publication.
    const QList<bool> published = {true, false, false, false, false, false, true, false};
    for (int minute = 0; minute < published.size(); ++minute) {
        setTestClock(startTime().addSecs(60 * minute));
        manager.process_read(monitortest::healthy(startTime().addSecs(60 * minute)).text());
        QCOMPARE(out.publishes.size(), published.mid(0, minute + 1).count(true));
    }
    QCOMPARE(out.ids(), monitortest::repeated(published.size(), kStatus));
    QCOMPARE(out.publishes.last().at(0).toString(), monitortest::kStatusTopic);
    QCOMPARE(out.lastPayload(), out.writes.at(6).at(0).toString());
    QCOMPARE(out.publishes.last().at(2).toString(), QString());
}

void TestSatManager::raisedAlertsPublishEveryRead()
{
    setConfig(&ServiceConfigRecord::WatsonTrans, 60);
    setConfig(&ServiceConfigRecord::AlertSEFAZMessageActive, 1);
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    for (int minute = 0; minute < 3; ++minute) {
        setTestClock(startTime().addSecs(60 * minute));
        manager.process_read(
            monitortest::healthy(startTime().addSecs(60 * minute)).sefazMessage("Mensagem de teste").text());
    }
    QCOMPARE(out.publishes.size(), 3);
    const QJsonObject errors = monitortest::jsonObject(out.lastPayload())["ERS"].toObject();
    QCOMPARE(errors["CNT"].toInt(), 1);
    QCOMPARE(errors["ER0"].toObject()["IDS"].toInt(), 6);
}

void TestSatManager::disconnectedAfterTwoReports()
{
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    manager.process_read(monitortest::healthy().text());
    QCOMPARE(out.publishes.size(), 1);
    const QString lastGood = manager.lastStatusJson();
    out.clear();

    // Reports at 61 s and 122 s: the second one republishes as disconnected.
    const QList<int> seconds = {61, 122, 183, 244};
    const QList<int> publications = {0, 1, 1, 2};
    for (int i = 0; i < seconds.size(); ++i) {
        setTestClock(startTime().addSecs(seconds.at(i)));
        manager.process_read(QString());
        QCOMPARE(out.publishes.size(), publications.at(i));
    }
    QCOMPARE(out.ids(), monitortest::repeated(4, kFailed)); // never a status message 12
    const QString republished = out.lastPayload();
    QVERIFY(republished != lastGood);
    QCOMPARE(nnkState(republished), 20); // "Desconectado"
    QCOMPARE(ledWordOf(republished), 0);
    QCOMPARE(nnkState(lastGood), 19);
}

void TestSatManager::firstPublicationWaitsForLink()
{
    SatManager manager;
    Outputs out(manager);
    manager.process_read(monitortest::healthy().text());
    QVERIFY(out.publishes.isEmpty());

    mqttConnectionState = 0;
    setTestClock(startTime().addSecs(20));
    manager.process_read(QString()); // failed, not reported: still the first publication
    QCOMPARE(out.publishes.size(), 1);
    QCOMPARE(out.lastPayload(), manager.lastStatusJson());
    QCOMPARE(out.ids(), QList<int>{kStatus});

    setTestClock(startTime().addSecs(40));
    manager.process_read(monitortest::healthy().text());
    QCOMPARE(out.publishes.size(), 1); // within "WatsonTrans"
}

void TestSatManager::changedSerialRequestsRestart()
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.SAT = QStringLiteral("900000001");
    }
    mqttConnectionState = 0;
    SatManager manager;
    Outputs out(manager);
    QSignalSpy goodRead(&manager, &SatManager::goodReadChanged);
    manager.process_read(monitortest::healthy().text());
    QVERIFY(out.writes.isEmpty());
    QVERIFY(out.publishes.isEmpty());
    QCOMPARE(out.restarts.size(), 1);
    QCOMPARE(out.restarts.first().at(0).toInt(), 1);
    QVERIFY(!manager.statusSnapshot().activeRead);
    // The serial was stored before the check: the MQTT client is told twice.
    QCOMPARE(goodRead.size(), 2);
    QCOMPARE(goodRead.at(0).at(0).toBool(), true);
    QCOMPARE(goodRead.at(1).at(0).toBool(), false);
    QCOMPARE(countEventRows(), 0);
    QVERIFY(
        LogReader(logFilePath).contains("[INF]", "SAT/MFE Serial number has changed, requesting restart..."));
}

void TestSatManager::softwareUpdate()
{
    setConfig(&ServiceConfigRecord::SearchTimeout, 2);
    SatManager manager;
    manager.setupInterface();
    manager.updateSAT(); // no good read yet
    QVERIFY(LogReader(logFilePath).contains("[ERR]", "Do not have an active read, rejecting update request"));

    QVERIFY(monitortest::startAndHoldPoll(manager));
    manager.onTimeout();
    monitortest::deliverAnswers(manager);
    QVERIFY(manager.statusSnapshot().activeRead);

    manager.updateSAT(); // cancels the pending poll
    QCOMPARE(manager.statusTimer()->interval(), 300000);
    QVERIFY(manager.statusTimer()->isActive());
    QVERIFY(LogReader(logFilePath).contains("[INF]", "Setting timer to 300000"));
    manager.statusTimer()->stop();
    manager.onTimeout();
    QCOMPARE(manager.statusTimer()->interval(), 120000);
    monitortest::deliverAnswers(manager);
    QCOMPARE(journalOperations(*m_device), (QStringList{"ConsultarStatusOperacional", "AtualizarSoftwareSAT",
                                                        "ConsultarStatusOperacional"}));
}

void TestSatManager::slowDeviceNeverHoldsTheMonitor()
{
    SatManager manager;
    manager.setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(manager));
    m_device->script({"ConsultarStatusOperacional delay=3000"});
    manager.onTimeout(); // back at once: the read runs in the device thread
    QVERIFY(!manager.statusSnapshot().activeRead);
    manager.onTimeout(); // while the first read runs: not asked twice
    QVERIFY(LogReader(logFilePath)
                .contains("[INF]", "ConsultarStatus is still waiting for the device, not asked again"));
    monitortest::deliverAnswers(manager);
    QVERIFY(manager.statusSnapshot().activeRead);
    QCOMPARE(journalOperations(*m_device), QStringList{"ConsultarStatusOperacional"});
    // Once the read has ended, the next is asked.
    manager.onTimeout();
    monitortest::deliverAnswers(manager);
    QCOMPARE(journalOperations(*m_device),
             QStringList(monitortest::repeated(2, QStringLiteral("ConsultarStatusOperacional"))));
}

void TestSatManager::hungStatusReadCountsAsFailed_data()
{
    QTest::addColumn<bool>("goodReadFirst");
    QTest::addColumn<qint64>("boundMs");
    // Polled every 3 s before the first good read: the bound is the least, a minute.
    QTest::newRow("before the first good read") << false << qint64(60000);
    // Polled every "SearchTimeout" (2 min) after it: twice that.
    QTest::newRow("after a good read") << true << qint64(240000);
}

// The maker's library never returns from a hung unit: past its bound the read
// counts as failed, on each poll, as an unreadable device does; the command
// queued behind it waits for the device thread, and the answer that finally
// comes is not put over the failed reads.
void TestSatManager::hungStatusReadCountsAsFailed()
{
    QFETCH(bool, goodReadFirst);
    QFETCH(qint64, boundMs);
    setConfig(&ServiceConfigRecord::SearchTimeout, 2);
    mqttConnectionState = 0;
    SatManager manager;
    manager.setupInterface();
    Outputs out(manager);
    QVERIFY(monitortest::startAndHoldPoll(manager));
    if (goodReadFirst) {
        manager.onTimeout();
        monitortest::deliverAnswers(manager);
        QVERIFY(manager.statusSnapshot().activeRead);
        QCOMPARE(out.publishes.size(), 1);
        out.clear();
    }
    const QDateTime lastGoodRead = manager.lastGoodReadTime();
    QCOMPARE(manager.statusReadBoundMs(), boundMs);

    const int callsBefore = m_device->journal().size();
    m_device->script({"ConsultarStatusOperacional hold=unit-back"});
    const QDateTime asked = nowLocal();
    manager.onTimeout();
    const QString xml = QStringLiteral("<config><tipoLan>DHCP</tipoLan></config>");
    manager.networkConfigure(xml); // behind the read

    setTestClock(asked.addMSecs(boundMs)); // at the bound: still waited for
    manager.onTimeout();
    QVERIFY(LogReader(logFilePath)
                .contains("[INF]", "ConsultarStatus is still waiting for the device, not asked again"));
    QVERIFY(out.writes.isEmpty());

    // Past it: a failed read on this poll and the next, reported a minute apart.
    const QString overdue =
        QStringLiteral("ConsultarStatus has not returned within %1 s, counted as a failed read")
            .arg(boundMs / 1000);
    setTestClock(asked.addMSecs(boundMs + 1000));
    manager.onTimeout();
    QCOMPARE(out.ids(), QList<int>{kFailed});
    setTestClock(asked.addMSecs(boundMs + 62000));
    manager.onTimeout();
    QCOMPARE(out.ids(), (QList<int>{kFailed, kFailed}));
    QCOMPARE(LogReader(logFilePath).messages("[ERR]").count(overdue), 1);
    QCOMPARE(countLogLines("[INF]", "Failed to read data:"), 2);
    // After two reports the cloud learns "Desconectado" (only once a good read was made).
    QCOMPARE(out.publishes.size(), goodReadFirst ? 1 : 0);
    if (goodReadFirst) {
        QCOMPARE(manager.statusSnapshot().network.value(0), QStringLiteral("Desconectado"));
        QCOMPARE(nnkState(out.lastPayload()), 20);
        QCOMPARE(ledWordOf(out.lastPayload()), 0);
    }
    QCOMPARE(m_device->journal().size(), callsBefore); // the configuration still waits

    // The unit answers at last, a healthy status: the configuration runs after
    // it, and the late answer changes nothing.
    const StatusSnapshot before = manager.statusSnapshot();
    m_device->release(QStringLiteral("unit-back"));
    monitortest::deliverAnswers(manager);
    QCOMPARE(journalOperations(*m_device).mid(callsBefore),
             (QStringList{"ConsultarStatusOperacional", "ConfigurarInterfaceDeRede"}));
    QCOMPARE(m_device->journal().last().configuration, xml);
    QCOMPARE(countLogLines("[WRN]",
                           "Late answer of ConsultarStatus, counted as a failed read already, not used: " +
                               monitortest::healthy().text()),
             1);
    QCOMPARE(out.ids(), (QList<int>{kFailed, kFailed}));
    QCOMPARE(manager.statusSnapshot().activeRead, before.activeRead);
    QCOMPARE(manager.statusSnapshot().network, before.network);
    QCOMPARE(manager.lastGoodReadTime(), lastGoodRead);

    // The next poll asks afresh, and its answer is used.
    manager.onTimeout();
    monitortest::deliverAnswers(manager);
    QCOMPARE(out.ids().last(), kStatus);
    QVERIFY(manager.statusSnapshot().activeRead);
    QCOMPARE(LogReader(logFilePath).messages("[ERR]").count(overdue), 1);
}

void TestSatManager::networkConfiguration()
{
    const QString xml = QStringLiteral("<config><tipoInter>ETHE</tipoInter><tipoLan>DHCP</tipoLan></config>");
    SatManager manager;
    manager.setupInterface();
    manager.networkConfigure(xml); // before the start: dropped, never blocks
    QVERIFY(
        LogReader(logFilePath).contains("[ERR]", "Device is not running, dropping network configuration"));

    QVERIFY(monitortest::startAndHoldPoll(manager));
    manager.networkConfigure(xml);
    monitortest::deliverAnswers(manager);
    const QVector<SatSimulator::Call> calls = m_device->journal();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().operation, QStringLiteral("ConfigurarInterfaceDeRede"));
    QCOMPARE(calls.first().configuration, xml);
}

void TestSatManager::logExtraction()
{
    SatManager manager;
    manager.setupInterface();
    // The log read reaches the front's analysis (in the device thread).
    std::atomic<int> analysed{0};
    connect(
        manager.satInterface(), &SatInterface::startAnalitics, &manager, [&analysed] { ++analysed; },
        Qt::DirectConnection);
    QVERIFY(monitortest::startAndHoldPoll(manager));
    manager.onThreadedLogRequest();
    monitortest::deliverAnswers(manager);
    QCOMPARE(journalOperations(*m_device), QStringList{"ExtrairLogs"});
    QTRY_COMPARE(analysed.load(), 1);
}

void TestSatManager::cloudLinkDown()
{
    SatManager manager;
    Outputs out(manager);
    manager.onDisconnect();
    QCOMPARE(out.ids(), QList<int>{toInt(MessageId::CloudConnectionStatus)});
    QCOMPARE(out.text(toInt(MessageId::CloudConnectionStatus)), QStringLiteral("0"));
}

void TestSatManager::orderlyStop()
{
    SatManager manager;
    manager.setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(manager));
    manager.statusTimer()->start();
    manager.stopManager();
    QVERIFY(manager.deviceThread()->isFinished());
    QVERIFY(!manager.statusTimer()->isActive());
    QVERIFY(!manager.eventPostTimer()->isActive());
    QVERIFY(!manager.receiptRetryTimer()->isActive());
    QVERIFY(!manager.satInterface()->isStarted());
    manager.onTimeout(); // nothing reaches the ended thread, and the poll stays off
    QVERIFY(!manager.statusTimer()->isActive());
    manager.networkConfigure(QStringLiteral("<config/>"));
    QVERIFY(m_device->journal().isEmpty());
}

// The device thread is held in a read the stop gives up on: what waits behind
// it never reaches the device, and each is named once.
void TestSatManager::stopNamesTheCommandsItDrops()
{
    SatManager::setThreadStopWaitMs(0);
    auto manager = std::make_unique<SatManager>();
    manager->setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(*manager));
    manager->onTimeout();
    monitortest::deliverAnswers(*manager); // a good read: the update may be asked
    QVERIFY(holdDeviceThread(*manager, *m_device));
    manager->networkConfigure(QStringLiteral("<config/>"));
    manager->updateSAT();
    manager->onThreadedLogRequest();

    LeftDeviceThread left(*manager);
    manager->stopManager();
    const QStringList warnings = LogReader(logFilePath).messages("[WRN]");
    const QStringList dropped = {"ConfigurarInterfaceDeRede", "AtualizarSAT", "ExtrairLog"};
    for (const QString& command : dropped)
        QCOMPARE(
            warnings.count("Device command " + command + " dropped by the stop, the device never ran it"), 1);
    QVERIFY(LogReader(logFilePath).contains("[ERR]", "Device thread did not end in 0 ms"));

    // The monitor leaves the thread and its front to the process end; released,
    // the thread ends them as a stop does, and the test lets them go.
    manager.reset();
    m_device->release(kHeldRead);
    QVERIFY(left.end());
    QCOMPARE(journalOperations(*m_device),
             QStringList(monitortest::repeated(2, QStringLiteral("ConsultarStatusOperacional"))));
}

void TestSatManager::deviceThreadPastItsMonitorHandsNothingOn_data()
{
    QTest::addColumn<bool>("changed");
    // The end of an analysis hands a record it changed on as an update, and,
    // the first time, one never announced as a catch-up.
    QTest::newRow("update") << true;
    QTest::newRow("catch-up") << false;
}

// A stop gives up on a device thread held by the unit; the end of an analysis
// queued there before the stop hands a record on while the monitor is ending
// (its own members gone already): it reaches nobody.
void TestSatManager::deviceThreadPastItsMonitorHandsNothingOn()
{
    QFETCH(bool, changed);
    SatManager::setThreadStopWaitMs(0);
    auto manager = std::make_unique<SatManager>();
    manager->setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(*manager));
    SatInterface* const front = manager->satInterface();
    LeftDeviceThread left(*manager);
    // Counted in the device thread, after the monitor's own connections.
    std::atomic<int> handedOn{0};
    connect(
        front, &SatInterface::cuponStatusUpdate, front, [&handedOn] { ++handedOn; }, Qt::DirectConnection);
    connect(
        front, &SatInterface::cuponCatchUp, front, [&handedOn] { ++handedOn; }, Qt::DirectConnection);
    QVERIFY(holdDeviceThread(*manager, *m_device));

    const QString key = QStringLiteral("CFe35240112345678000195590000040190000012345678");
    {
        QMutexLocker locker(&cuponMapMutex);
        CuponState record;
        record.tracked = 1;
        record.cfeId = key;
        record.state = 100;
        record.changed = changed;
        record.creationTime = nowLocal();
        record.expirationTime = record.creationTime.addSecs(kCuponLifetimeSeconds);
        cuponMap->insert(key, record);
    }
    QVERIFY(QMetaObject::invokeMethod(front, &SatInterface::analiticsFinished, Qt::QueuedConnection));
    manager->stopManager();
    QVERIFY(LogReader(logFilePath).contains("[ERR]", "Device thread did not end in 0 ms"));

    // Released once the monitor's end has begun; this thread runs no events
    // meanwhile, the device thread goes on alone.
    connect(manager.get(), &QObject::destroyed, [this, &handedOn] {
        m_device->release(kHeldRead);
        QElapsedTimer waited;
        waited.start();
        while (handedOn.load() == 0 && waited.elapsed() < testkit::scaledTimeout(10000))
            QThread::yieldCurrentThread();
    });
    manager.reset();
    QCOMPARE(handedOn.load(), 1);
    QVERIFY(left.end());
    // The record is in "Pending", unannounced: the next start catches up on it.
    QVERIFY(QDir(resultsToSendFolder).entryList(QDir::Files).isEmpty());
    QCOMPARE(LogReader(logFilePath)
                 .messages("[WRN]")
                 .count("Receipt updates after the monitor's end are left to the next start's catch-up"),
             1);
}

void TestSatManager::eventUpload_data()
{
    QTest::addColumn<int>("httpStatus"); // 0: nothing listens
    QTest::addColumn<int>("rowsLeft");
    QTest::newRow("200") << 200 << 0;
    QTest::newRow("204") << 204 << 0;
    QTest::newRow("500") << 500 << 3;
    QTest::newRow("404") << 404 << 3;
    QTest::newRow("refused") << 0 << 3;
}

void TestSatManager::eventUpload()
{
    QFETCH(int, httpStatus);
    QFETCH(int, rowsLeft);

    testkit::HttpStub stub;
    QVERIFY(stub.isListening());
    stub.setRoute("/log", testkit::HttpRoute{httpStatus, "{}"});
    QString url = stub.url("/log");
    if (httpStatus == 0) {
        testkit::HttpStub closed;
        url = closed.url("/log"); // its port is free again once it is gone
    }
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.logUrl = url;
    }

    SatManager manager;
    manager.setupInterface();
    int status = 0;
    for (const char* code : {"6", "3", "27"})
        QVERIFY(manager.eventStore()->insert(eventTable, {code, monitortest::kSerial}, status));

    manager.onTimedDatabasePost();
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isUploadingEvents(), testkit::scaledTimeout(10000));
    QCOMPARE(countEventRows(), rowsLeft);
    QCOMPARE(manager.eventPostTimer()->interval(), 120000);
    QVERIFY(manager.eventPostTimer()->isActive());
    QCOMPARE(LogReader(logFilePath).messages("[INF]").count("Log message was posted"), 3 - rowsLeft);
    if (httpStatus == 0)
        return;

    const QVector<testkit::HttpRequestRecord> requests = stub.requests();
    QCOMPARE(requests.size(), 3);
    QStringList codes;
    for (const testkit::HttpRequestRecord& request : requests) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.keys(), (QStringList{"SRE", "TME", "VAL"}));
        QCOMPARE(body["SRE"].toString(), monitortest::kSerial);
        QCOMPARE(body["TME"].toString(), startTime().toString("dd/MM/yyyy-hh:mm:ss"));
        codes << body["VAL"].toString();
    }
    QCOMPARE(codes, (QStringList{"6", "3", "27"}));

    // The rows left go out with the next pass once the endpoint accepts them.
    if (rowsLeft > 0) {
        stub.setRoute("/log", testkit::HttpRoute{200, "{}"});
        manager.onTimedDatabasePost();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isUploadingEvents(), testkit::scaledTimeout(10000));
        QCOMPARE(countEventRows(), 0);
        QCOMPARE(stub.requestCount(), 6);
    }
}

void TestSatManager::eventUploadPassCoversEveryRowOnce_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::newRow("accepted") << 200;
    // Rows kept by failed posts do not hold up the rest of the pass.
    QTest::newRow("refused") << 500;
}

// More rows than one batch: each is posted once per pass, and the posted ones go.
void TestSatManager::eventUploadPassCoversEveryRowOnce()
{
    QFETCH(int, httpStatus);
    constexpr int kRows = 2 * SatManager::kEventBatchRows + 37;
    testkit::HttpStub stub;
    QVERIFY(stub.isListening());
    stub.setKeepAlive(true);
    stub.setRoute("/log", testkit::HttpRoute{httpStatus, "{}"});
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.logUrl = stub.url("/log");
    }
    SatManager manager;
    manager.setupInterface();
    {
        // Written in one go from a connection of the test's own.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-rows"));
        db.setDatabaseName(dataFolder + Database::fileName());
        QVERIFY(db.open());
        QVERIFY(db.transaction());
        QSqlQuery query(db);
        QVERIFY(query.prepare("insert into Events (VAL, SRE, TME) values (?, ?, ?)"));
        for (int i = 0; i < kRows; ++i) {
            query.bindValue(0, QString::number(i));
            query.bindValue(1, monitortest::kSerial);
            query.bindValue(2, "01/02/2024-10:00:00");
            QVERIFY(query.exec());
        }
        QVERIFY(db.commit());
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-rows"));

    manager.onTimedDatabasePost();
    QVERIFY(manager.isUploadingEvents());
    QVERIFY(!manager.eventPostTimer()->isActive());
    manager.onTimedDatabasePost(); // a tick during the pass starts no second one
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isUploadingEvents(), testkit::scaledTimeout(120000));

    QCOMPARE(stub.requestCount(), kRows);
    QSet<QString> posted;
    for (const testkit::HttpRequestRecord& request : stub.requests())
        posted.insert(QJsonDocument::fromJson(request.body).object()["VAL"].toString());
    QCOMPARE(posted.size(), kRows);
    QCOMPARE(countEventRows(), httpStatus == 200 ? 0 : kRows);
    QCOMPARE(LogReader(logFilePath).messages("[INF]").count("Log message was posted"),
             httpStatus == 200 ? kRows : 0);
    QVERIFY(manager.eventPostTimer()->isActive());
    QCOMPARE(manager.eventPostTimer()->interval(), 120000);
}

// The upload waits on the network in a thread of its own: the monitor's thread
// goes on with its status reads while a post is still unanswered.
void TestSatManager::statusReadRunsWhileUploadWaits()
{
    auto stub = std::make_unique<testkit::HttpStub>();
    QVERIFY(stub->isListening());
    testkit::HttpRoute silent;
    silent.never = true;
    stub->setRoute("/log", silent);
    setHttpTimeout(testkit::scaledTimeout(120000));
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.logUrl = stub->url("/log");
    }

    SatManager manager;
    manager.setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(manager));
    int status = 0;
    for (const char* code : {"6", "3"})
        QVERIFY(manager.eventStore()->insert(eventTable, {code, monitortest::kSerial}, status));

    manager.onTimedDatabasePost();
    QTRY_COMPARE_WITH_TIMEOUT(stub->requestCount(), 1, testkit::scaledTimeout(10000));
    manager.statusTimer()->setInterval(0);
    manager.statusTimer()->start();
    QTRY_VERIFY_WITH_TIMEOUT(journalOperations(*m_device).contains("ConsultarStatusOperacional"),
                             testkit::scaledTimeout(10000));
    QVERIFY(manager.isUploadingEvents());
    QCOMPARE(stub->requestCount(), 1);

    // The server goes away: the post fails, the other cannot connect, both rows stay.
    stub.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isUploadingEvents(), testkit::scaledTimeout(30000));
    QCOMPARE(countEventRows(), 2);
    QVERIFY(manager.eventPostTimer()->isActive());
}

// Queued receipt posts wait on the network in a thread of their own: while the
// receipt endpoint holds a post unanswered, a settings change from the tray is
// answered and the poll's status read goes on; once the endpoint answers, the
// posts go out in the order of their names and leave "DataToSend".
void TestSatManager::silentReceiptEndpointHoldsNothing()
{
    auto stub = std::make_unique<testkit::HttpStub>();
    QVERIFY(stub->isListening());
    const quint16 port = stub->port();
    testkit::HttpRoute silent;
    silent.never = true;
    stub->setRoute("/cupom", silent);
    setHttpTimeout(testkit::scaledTimeout(120000));
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.endpointRed = stub->url("/cupom");
    }
    QStringList keys;
    for (int i = 1; i <= 3; ++i) {
        keys << QStringLiteral("CFe3524011122233300018159000900004%1").arg(i, 13, 10, QLatin1Char('0'));
        QVERIFY(queueCuponPost("Q09OVEVOVA==", monitortest::kSerial, "11222333000181", keys.last()));
    }

    SatManager manager;
    manager.setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(manager));
    Outputs out(manager);
    mqttConnectionState = 0;
    manager.onConnect();
    QTRY_COMPARE_WITH_TIMEOUT(stub->requestCount(), 1, testkit::scaledTimeout(10000));

    // A settings save from the tray, queued to the monitor as the link hands it on.
    QVERIFY(QMetaObject::invokeMethod(&manager, "jsonConfigure", Qt::QueuedConnection,
                                      Q_ARG(QString, QStringLiteral("{\"MaxIntern\": 7}")), Q_ARG(bool, true)));
    QTRY_VERIFY_WITH_TIMEOUT(out.ids().contains(kConfiguration), testkit::scaledTimeout(10000));
    manager.statusTimer()->setInterval(0);
    manager.statusTimer()->start();
    QTRY_VERIFY_WITH_TIMEOUT(out.ids().contains(kStatus), testkit::scaledTimeout(10000));
    // All the while the first post is held.
    QVERIFY(manager.isResendingQueuedPosts());
    QCOMPARE(stub->requestCount(), 1);
    QCOMPARE(monitortest::jsonObject(out.text(kConfiguration))["MaxIntern"].toInt(), 7);

    // The endpoint goes away (the held post fails) and comes back answering.
    stub.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isResendingQueuedPosts(), testkit::scaledTimeout(30000));
    QCOMPARE(QDir(dataToSendFolder).entryList(QDir::Files).size(), 3);
    stub = std::make_unique<testkit::HttpStub>(nullptr, port);
    QVERIFY(stub->isListening());
    stub->setRoute("/cupom", testkit::HttpRoute{});
    emit manager.receiptRetryTimer()->timeout();
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isResendingQueuedPosts(), testkit::scaledTimeout(30000));
    QStringList posted;
    for (const testkit::HttpRequestRecord& request : stub->requests())
        posted << QJsonDocument::fromJson(request.body).object().value("CFe").toString();
    QCOMPARE(posted, keys);
    QCOMPARE(QDir(dataToSendFolder).entryList(QDir::Files), QStringList());
}

QTEST_GUILESS_MAIN(TestSatManager)
#include "tst_satmanager.moc"
