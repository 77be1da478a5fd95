/*
 * Drives a SatInterface from the test thread while it runs in a thread of its own, against a
 * simulated SAT device and a simulated Integrador application. MonitorStandIn queues calls to the
 * front and records its signals. DeviceProbe sits in the device thread, reads the front's state
 * there and sends it back as a FrontState. A test sets its configuration, creates the front,
 * starts it, sends commands, and then waits with sync() or a timed check before it compares
 * anything. Teardown stops the front, ends the thread and only then frees the monitor and the
 * simulated device.
 */
#include "communicator.h"
#include "config.h"
#include "globals.h"
#include "integradorsimulator.h"
#include "loganalysis.h"
#include "mfesettings.h"
#include "satinterface.h"
#include "satsimulator.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "statusanswer.h"
#include "testkit.h"
#include "timer.h"
#include "util.h"

#include <QFile>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <climits>
#include <memory>

using testkit::SatSimulator;

namespace {

// Serves both as the configured code and as the simulator's, so commands are accepted by default.
// A test that wants a rejection puts another code in the configuration only.
const QByteArray kCode = "246813579";
const QByteArray kDeviceLog = "20240105100001|SAT|CFe35240111222333000181590009000040001231234565|124\n"
                              "20240105100502|SAT|CFe35240111222333000181590009000040001231234565|100\n";

// Writes under configSaveMutex because the settings are shared between threads. A front that
// already runs takes the new code over with updateActivationCode, so tests send that call after
// changing it.
void setConfig(const QString& code, int analysisMinutes = 2, int scanMinutes = 1)
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig.CodigoAtivacao = code;
    ServiceConfig.LogAnalyzeTimeout = analysisMinutes;
    ServiceConfig.LogAnalyzeCuponTimeout = scanMinutes;
}

// The marker text keeps a file that cannot be opened apart from one that is merely empty.
QByteArray stateFile()
{
    QFile file(QString::fromLatin1(kSessionStateFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A failed QVERIFY returns from this helper only: the failure is recorded, but the calling test
// goes on with its next line.
void writeStateFile(const QByteArray& content)
{
    QFile file(QString::fromLatin1(kSessionStateFileName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

// What the test reads of the front, gathered in the device thread.
struct FrontState {
    // The fields stand in the order of DeviceProbe::reported, since the receiver fills the struct
    // by position. A new field must go to the same place in the signal, the emit, the receiving
    // lambda and here.
    QString lastLog;
    QString communicatorClass; // empty when there is none
    // The address as a plain number, only compared to tell whether the object was replaced. The
    // test thread must not turn it back into a pointer, as the object belongs to the device
    // thread.
    quint64 communicator = 0;
    int kind = -1;
    bool firstScan = false;
    quint64 analysisTimer = 0;
    bool timerActive = false;
    int timerInterval = 0;
    int liveTimers = 0;
    bool started = false;
};

// Lives in the device thread beside the front and reads or pokes it there.
// Values travel back only as signal arguments of Qt's own types, which Qt copies.
// ping() is a two-way barrier on atomics of our own: Qt hands its events between
// threads under locks the thread sanitizer cannot see, so the test orders its
// own accesses (and the objects' end in the device thread) through it.
struct Barrier {
    // Round numbers that only grow. The test raises requested, the device thread raises answered,
    // and a round is over once answered has reached it.
    std::atomic<int> requested{0};
    std::atomic<int> answered{0};
};

class DeviceProbe : public QObject {
    Q_OBJECT
public:
    // The barrier outlives the probe and the device thread.
    DeviceProbe(SatInterface* front, Barrier* barrier) : m_front(front), m_barrier(barrier) {}

public slots:
    void ping(int round)
    {
        // The event may be handled before the test has stored the round, as sync() posts first and
        // stores second. For round 3 this spins while requested is still 2, and the acquiring load
        // then sees all that the test wrote before its releasing store.
        while (m_barrier->requested.load(std::memory_order_acquire) < round)
            QThread::yieldCurrentThread();
        // Publishes what the device thread did so far; the acquiring load in sync() pairs with
        // this store.
        m_barrier->answered.store(round, std::memory_order_release);
    }
    // Must run in the device thread, where the communicator and the timer may be replaced. A
    // missing communicator gives an empty class name and address 0; a missing timer gives 0,
    // inactive and interval 0.
    void report()
    {
        Communicator* communicator = m_front->communicator();
        Timer* timer = m_front->analysisTimer();
        emit reported(m_front->lastLog(),
                      communicator ? QString::fromLatin1(communicator->metaObject()->className()) : QString(),
                      quint64(quintptr(communicator)), m_front->deviceKind(), m_front->firstScan(),
                      quint64(quintptr(timer)), timer && timer->isActive(), timer ? timer->interval() : 0,
                      Timer::liveCount(), m_front->isStarted());
    }
    // Emits the expiry directly, so a test need not sit through the real interval. Without a timer
    // nothing happens.
    void fireAnalysisTimer()
    {
        if (Timer* timer = m_front->analysisTimer())
            emit timer->timeout();
    }
    // Emits the communicator's own signal in its place, to exercise how the front passes it on.
    // Without a communicator nothing is emitted, and a test waiting for the events would time out.
    void panicWithMessage(int abort, QString message, int serverCode)
    {
        if (Communicator* communicator = m_front->communicator())
            emit communicator->panicWithMessage(abort, message, serverCode);
    }

signals:
    void reported(QString lastLog, QString communicatorClass, quint64 communicator, int kind, bool firstScan,
                  quint64 analysisTimer, bool timerActive, int timerInterval, int liveTimers, bool started);

private:
    SatInterface* m_front = nullptr;
    Barrier* m_barrier = nullptr;
};

// Plays the monitor from the test thread. Calls reach the front queued, with
// arguments that Qt copies; sync() waits until the device thread has handled
// everything sent before it. The front's signals are recorded here, queued.
class MonitorStandIn : public QObject {
    Q_OBJECT
public:
    // The connections are queued with this object as receiver, so the records change only while
    // the test thread processes events, and the test may read them without a lock.
    QStringList results;
    QStringList analyses;
    QList<int> restarts;
    QStringList events; // "write:<id>:<text>" and "restart:<code>", in arrival order
    int logRequests = 0;
    // When false, a log request is only counted; when true, it is also answered with an extraction
    // and a delivery.
    bool answerLogRequests = false;

    // The probe keeps this pointer, so the monitor must live until the device thread has ended;
    // cleanup() resets it after the wait for that thread.
    Barrier* barrier() { return &m_barrier; }

    void attach(SatInterface* front, DeviceProbe* probe)
    {
        m_front = front;
        m_probe = probe;
        connect(
            front, &SatInterface::returnResult, this, [this](const QString& r) { results << r; },
            Qt::QueuedConnection);
        connect(
            front, &SatInterface::startAnalitics, this, [this](const QString& l) { analyses << l; },
            Qt::QueuedConnection);
        connect(
            front, &SatInterface::request_service_restart, this,
            [this](int code) {
                restarts << code;
                events << QStringLiteral("restart:%1").arg(code);
            },
            Qt::QueuedConnection);
        connect(
            front, &SatInterface::request_server_write, this,
            [this](const QString& text, int id) {
                // The signal carries text then id, while the event puts the id first: text "msg"
                // with id 800 becomes "write:800:msg".
                events << QStringLiteral("write:%1:%2").arg(id).arg(text);
            },
            Qt::QueuedConnection);
        connect(front, &SatInterface::request_threaded_log, this, &MonitorStandIn::onThreadedLogRequest,
                Qt::QueuedConnection);
        connect(
            probe, &DeviceProbe::reported, this,
            [this](const QString& lastLog, const QString& communicatorClass, quint64 communicator, int kind,
                   bool firstScan, quint64 analysisTimer, bool timerActive, int timerInterval, int liveTimers,
                   bool started) {
                m_state = FrontState{lastLog,       communicatorClass, communicator,  kind,       firstScan,
                                     analysisTimer, timerActive,       timerInterval, liveTimers, started};
                // Counting the reports lets state() tell a fresh one from what an earlier call
                // left in m_state.
                ++m_reports;
            },
            Qt::QueuedConnection);
    }

    void command(const QString& name, const QString& argument = QString())
    {
        // The slot is looked up by its name at run time, here and in the calls below. A renamed
        // slot or a changed argument type still compiles, but the call then never arrives.
        QMetaObject::invokeMethod(m_front, "sendCommand", Qt::QueuedConnection, Q_ARG(QString, name),
                                  Q_ARG(QVariant, QVariant(argument)));
    }
    void call(const char* slot) { QMetaObject::invokeMethod(m_front, slot, Qt::QueuedConnection); }
    // The tests use 0 for the SAT device, 1 for MF-e and 2 as a value the front must refuse.
    void select(int which)
    {
        QMetaObject::invokeMethod(m_front, "onMFESATSelection", Qt::QueuedConnection, Q_ARG(int, which));
    }
    void probe(const char* slot) { QMetaObject::invokeMethod(m_probe, slot, Qt::QueuedConnection); }
    void panicWithMessage(int abort, const QString& message, int serverCode)
    {
        QMetaObject::invokeMethod(m_probe, "panicWithMessage", Qt::QueuedConnection, Q_ARG(int, abort),
                                  Q_ARG(QString, message), Q_ARG(int, serverCode));
    }

    // Waits until the device thread has handled all that was sent before, and
    // delivers what it signalled meanwhile.
    bool sync()
    {
        // Each call takes a new round, so a late answer to an earlier round that timed out cannot
        // satisfy this one: answered at 4 does not end a wait for 5.
        const int round = ++m_rounds;
        QMetaObject::invokeMethod(m_probe, "ping", Qt::QueuedConnection, Q_ARG(int, round));
        // Stored after the event is posted, so that the release also covers the posting; ping()
        // spins for the short time in between.
        m_barrier.requested.store(round, std::memory_order_release);
        const bool answered =
            QTest::qWaitFor([&] { return m_barrier.answered.load(std::memory_order_acquire) >= round; },
                            testkit::scaledTimeout(10000));
        // Signals the front emitted before the ping are already queued for this thread, but the
        // wait can end before they are delivered. Without this pass a test could compare records
        // that lack the last ones.
        QCoreApplication::processEvents();
        return answered;
    }

    FrontState state()
    {
        // The report is posted ahead of the ping, so after a successful sync() the count must have
        // grown by one. Otherwise the defaults are returned, recognisable by kind -1, instead of
        // an outdated state.
        const int expected = m_reports + 1;
        probe("report");
        if (!sync() || m_reports < expected)
            return FrontState();
        return m_state;
    }

private:
    // Runs in the test thread and queues both calls in this order, so the extraction is handled
    // before the delivery hands its log over.
    void onThreadedLogRequest()
    {
        ++logRequests;
        if (!answerLogRequests)
            return;
        command(QStringLiteral("ExtrairLog"));
        call("onThreadedLogDeliver");
    }

    SatInterface* m_front = nullptr;
    DeviceProbe* m_probe = nullptr;
    int m_rounds = 0;
    Barrier m_barrier;
    int m_reports = 0;
    FrontState m_state;
};

// Qt Test runs init() and cleanup() around each test function, and around each row of those with
// data, so every run gets a new simulator, monitor and front. A test may change the shared
// settings freely as far as init() sets them again.
class TestSatInterface : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestSatInterface() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    void init();
    void cleanup();

    void intervalsFromSettings_data();
    void intervalsFromSettings();
    void commandsReachDevice_data();
    void commandsReachDevice();
    void otherNamesDoNothing_data();
    void otherNamesDoNothing();
    void emptyStatusAnswerStillReturned();
    void commandsBeforeStartAnswerEmpty();
    void repeatedStartKeepsWhatRuns();
    void rejectedActivationRequestsRestart();
    void panicWithMessageWritesThenRestarts();
    void logExchangeFeedsAnalysis();
    void emptyLogRetriedAfter30s();
    void noLogRequestWhileAnalysisRuns();
    void switchDevice();
    void mfeStartWaitsForIntegrador();
    void switchSatMfeSat();
    void stopWhileMfeCommandWaits();

private:
    // Creates the front in a running device thread, as the monitor does.
    void createFront(int deviceKind = 0);
    // Fits only a front that is started once allowStart has been handled. An MF-e front still
    // waits for its application at that point, so those tests send the two calls themselves and
    // poll isStarted().
    void startFront();
    // Each call makes a new reader on the current log path.
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }

    // The simulator and the monitor are owned here and freed by cleanup(). The front and the probe
    // below are raw pointers because they must be deleted in the device thread.
    std::unique_ptr<SatSimulator> m_device;
    std::unique_ptr<MonitorStandIn> m_monitor;
    QThread* m_thread = nullptr;
    SatInterface* m_front = nullptr;
    DeviceProbe* m_probe = nullptr;
};

void TestSatInterface::init()
{
    DataFolderTest::init();
    setConfig(QString::fromLatin1(kCode));
    m_device = std::make_unique<SatSimulator>();
    m_device->setActivationCode(kCode);
    m_device->setLog(kDeviceLog);
    m_monitor = std::make_unique<MonitorStandIn>();
    // The Part's default folders, which are no folders here; tests that talk to
    // the simulated application set its own.
    loadMfeSettings();
    // Set anew for each run, because stopWhileMfeCommandWaits() raises this timeout far above what
    // the other tests can wait.
    SatInterface::setMfeTimeoutMs(testkit::scaledTimeout(5000));
    // A name of this test's own, so that another test's application is not taken for ours.
    SatInterface::setIntegradorProcessName(
        QStringLiteral("Itg%1.exe").arg(QCoreApplication::applicationPid()));
}

// The checks stand at the very end because a failed QVERIFY returns at once: made earlier, it
// would leave the thread and the objects behind for the next test.
void TestSatInterface::cleanup()
{
    FrontState stopped;
    stopped.started = true;
    bool ended = true;
    if (m_front) {
        // The orderly stop.
        m_monitor->call("endExecution");
        // Taken before the connections are cut, since the report travels over one of them. It also
        // waits until the stop has been handled.
        stopped = m_monitor->state();
        // Our recording connections go here rather than with their senders, and
        // the objects end with their thread, in it.
        QObject::disconnect(m_front, nullptr, m_monitor.get(), nullptr);
        QObject::disconnect(m_probe, nullptr, m_monitor.get(), nullptr);
        ended = m_monitor->sync();
        // Queued for the device thread before quit(). Qt carries out pending deferred deletions
        // when a thread finishes, so the wait below covers both destructors.
        m_front->deleteLater();
        m_probe->deleteLater();
        m_thread->quit();
        // The wait stands left of the && so that it runs even when the sync() before it has
        // failed.
        ended = m_thread->wait(testkit::scaledTimeout(10000)) && ended;
        delete m_thread;
        m_probe = nullptr;
        m_front = nullptr;
        m_thread = nullptr;
    } else {
        stopped = FrontState();
    }
    // Only now is the barrier inside the monitor out of use, as the probe is gone with its thread.
    m_monitor.reset();
    m_device.reset();
    DataFolderTest::cleanup();
    QVERIFY(ended);
    QVERIFY(!stopped.started);
    QCOMPARE(stopped.communicatorClass, QString());
    QCOMPARE(stopped.analysisTimer, quint64(0));
}

// The order matters: the objects move while the thread that owns them is still this one, as
// moveToThread requires, and the recording is connected before the thread runs, so that no early
// signal is lost.
void TestSatInterface::createFront(int deviceKind)
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("device"));
    m_front = new SatInterface(deviceKind);
    m_probe = new DeviceProbe(m_front, m_monitor->barrier());
    m_front->moveToThread(m_thread);
    m_probe->moveToThread(m_thread);
    m_monitor->attach(m_front, m_probe);
    m_thread->start();
}

void TestSatInterface::startFront()
{
    // As the monitor's start step: the code first, then the start.
    m_monitor->call("updateActivationCode");
    m_monitor->call("allowStart");
    // The start happens in the device thread, so its result can be checked only after the barrier.
    QVERIFY(m_monitor->sync());
    QVERIFY(m_front->isStarted());
}

void TestSatInterface::intervalsFromSettings_data()
{
    QTest::addColumn<int>("analysisMinutes");
    QTest::addColumn<int>("scanMinutes");
    QTest::addColumn<int>("analysisMs");
    QTest::addColumn<int>("scanMs");
    // Minutes times 60000: 2 gives 120000 ms and 1 gives 60000 ms.
    QTest::newRow("defaults") << 2 << 1 << 120000 << 60000;
    QTest::newRow("zero and negative take one minute") << 0 << -5 << 60000 << 60000;
    // 40000 minutes would be 2,400,000,000 ms, above the int limit of 2,147,483,647, so the result
    // must stop at INT_MAX rather than wrap to a negative interval.
    QTest::newRow("beyond the timer's range saturates") << INT_MAX << 40000 << INT_MAX << INT_MAX;
}

void TestSatInterface::intervalsFromSettings()
{
    QFETCH(int, analysisMinutes);
    QFETCH(int, scanMinutes);
    QFETCH(int, analysisMs);
    QFETCH(int, scanMs);
    setConfig(QString::fromLatin1(kCode), analysisMinutes, scanMinutes);
    // Made after setConfig(), and used directly in the test thread: the intervals are there
    // without any start.
    SatInterface front(0);
    QCOMPARE(front.analysisIntervalMs(), analysisMs);
    QCOMPARE(front.scanIntervalMs(), scanMs);
    QVERIFY(!front.isStarted());
    // The log line shows the minutes as configured, not as corrected: the second row expects "-5
    // min fetch and 0 min analysis" although both intervals are one minute.
    QVERIFY(log().contains(QStringLiteral("[INF]"),
                           QStringLiteral("Analitics time set to %1 min fetch and %2 min analysis")
                               .arg(scanMinutes)
                               .arg(analysisMinutes)));
}

// Pairs each command name with the operation the device must see, which often differs: BloquearSat
// arrives as BloquearSAT, and ExtrairLog as ExtrairLogs. The last column is the device's answer
// code.
void TestSatInterface::commandsReachDevice_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("code");
    QTest::newRow("status") << "ConsultarStatus"
                            << ""
                            << "ConsultarStatusOperacional"
                            << "10000";
    QTest::newRow("block") << "BloquearSat"
                           << ""
                           << "BloquearSAT"
                           << "16000";
    QTest::newRow("network") << "ConfigurarInterfaceDeRede"
                             << "<config><ipInfo>DHCP</ipInfo></config>"
                             << "ConfigurarInterfaceDeRede"
                             << "12000";
    QTest::newRow("update") << "AtualizarSAT"
                            << ""
                            << "AtualizarSoftwareSAT"
                            << "14000";
    QTest::newRow("log") << "ExtrairLog"
                         << ""
                         << "ExtrairLogs"
                         << "15000";
}

void TestSatInterface::commandsReachDevice()
{
    QFETCH(QString, command);
    QFETCH(QString, argument);
    QFETCH(QString, operation);
    QFETCH(QString, code);
    // A fixed start state makes the session number predictable: the first one drawn from it is
    // 459680, and the file's first line then goes from 100 to 101.
    writeStateFile("100\n5");
    createFront();
    startFront();

    m_monitor->command(command, argument);
    QVERIFY(m_monitor->sync());

    // One session number drawn for the command, and the library unloaded after it.
    QCOMPARE(stateFile(), QByteArray("101\n5"));
    const QVector<SatSimulator::Call> calls = m_device->journal();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).operation, operation);
    QCOMPARE(calls.at(0).session, 459680);
    QCOMPARE(calls.at(0).code, code);
    QCOMPARE(calls.at(0).configuration, argument);
    QVERIFY(!SatSimulator::isLibraryLoaded());

    const FrontState state = m_monitor->state();
    // Only the status command hands its answer to the monitor. The log is kept in the front for a
    // later delivery, and the other commands return nothing.
    if (command == QLatin1String("ConsultarStatus")) {
        QCOMPARE(m_monitor->results.size(), 1);
        const QStringList fields = m_monitor->results.at(0).split(QLatin1Char('|'));
        QCOMPARE(fields.size(), 28);
        QCOMPARE(fields.at(0), QStringLiteral("459680"));
    } else {
        QVERIFY(m_monitor->results.isEmpty());
    }
    // The log is held as base64 text, so it is compared with the encoded form of what the
    // simulator was given.
    if (command == QLatin1String("ExtrairLog"))
        QCOMPARE(state.lastLog, QString::fromLatin1(kDeviceLog.toBase64()));
    else
        QVERIFY(state.lastLog.isEmpty());
    QVERIFY(m_monitor->restarts.isEmpty());
}

void TestSatInterface::otherNamesDoNothing_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("letter case") << "consultarStatus";
    // This is the name the device operation carries; the command is spelled BloquearSat.
    QTest::newRow("library export name") << "BloquearSAT";
    QTest::newRow("plural") << "ExtrairLogs";
    QTest::newRow("empty") << "";
}

void TestSatInterface::otherNamesDoNothing()
{
    QFETCH(QString, command);
    writeStateFile("100\n5");
    createFront();
    startFront();
    m_monitor->command(command);
    // A known command behind the unknown one shows that the front still works, and that exactly
    // one number was drawn between the two.
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    QVERIFY(m_monitor->sync());
    // Only the known command drew a number and reached the device.
    QCOMPARE(stateFile(), QByteArray("101\n5"));
    QCOMPARE(m_device->journal().size(), 1);
    QCOMPARE(m_monitor->results.size(), 1);
}

void TestSatInterface::emptyStatusAnswerStillReturned()
{
    m_device->script({QStringLiteral("ConsultarStatusOperacional empty")});
    createFront();
    startFront();
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    QVERIFY(m_monitor->sync());
    // A list with one empty string, not an empty list: the monitor must get an answer even when
    // the device gave none.
    QCOMPARE(m_monitor->results, QStringList{QString()});
}

// Before the start, a status command must still be answered, with an empty text, while the log
// command stays silent. Neither may draw a session number or reach the device.
void TestSatInterface::commandsBeforeStartAnswerEmpty()
{
    writeStateFile("100\n5");
    createFront();
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    m_monitor->command(QStringLiteral("ExtrairLog"));
    QVERIFY(m_monitor->sync());
    QVERIFY(!m_front->isStarted());
    QCOMPARE(m_monitor->results, QStringList{QString()});
    QVERIFY(m_device->journal().isEmpty());
    QCOMPARE(stateFile(), QByteArray("100\n5"));
}

void TestSatInterface::repeatedStartKeepsWhatRuns()
{
    createFront();
    startFront();
    // The log analysis has set its timers up in its own thread.
    SATLogAnalitics* analytics = m_front->analytics();
    QVERIFY(analytics);
    // An empty call that returns only once the analysis thread has handled what was queued before
    // it, so the count of live timers has settled. It would deadlock if the object lived in the
    // calling thread.
    QVERIFY(QMetaObject::invokeMethod(analytics, [] {}, Qt::BlockingQueuedConnection));
    const FrontState first = m_monitor->state();
    QCOMPARE(first.communicatorClass, QStringLiteral("GenericSPCommHelper"));
    QVERIFY(first.analysisTimer != 0);
    QVERIFY(first.firstScan);
    QVERIFY(log().contains(QStringLiteral("[INF]"), QStringLiteral("Using generic communication tool")));

    m_monitor->call("updateActivationCode");
    m_monitor->call("allowStart");
    const FrontState second = m_monitor->state();
    QCOMPARE(second.communicator, first.communicator);
    QCOMPARE(second.analysisTimer, first.analysisTimer);
    // An unchanged count shows that the second start made no further timers, including ones the
    // report has no pointer to.
    QCOMPARE(second.liveTimers, first.liveTimers);
    QCOMPARE(m_front->analytics(), analytics);
    QCOMPARE(
        log().messages(QStringLiteral("[INF]")).count(QStringLiteral("Using generic communication tool")), 1);
}

void TestSatInterface::rejectedActivationRequestsRestart()
{
    setConfig(QStringLiteral("000000000"));
    createFront();
    startFront();
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    // The restart is requested with code 1 once the device has refused the command with 10001.
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->restarts, QList<int>{1}, testkit::scaledTimeout(5000));
    QCOMPARE(m_device->journal().value(0).code, QStringLiteral("10001"));

    // A corrected code reaches the device from the next command on.
    setConfig(QString::fromLatin1(kCode));
    m_monitor->call("updateActivationCode");
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    QVERIFY(m_monitor->sync());
    QCOMPARE(m_device->journal().value(1).code, QStringLiteral("10000"));
    // Both commands were answered, the refused one too, and the accepted one brought no second
    // restart.
    QCOMPARE(m_monitor->results.size(), 2);
    QCOMPARE(m_monitor->restarts, QList<int>{1});
}

void TestSatInterface::panicWithMessageWritesThenRestarts()
{
    createFront();
    startFront();
    m_monitor->panicWithMessage(3, QStringLiteral("msg"), 800);
    // One list for both signals lets the test check their order: the message must be written
    // before the restart is requested.
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->events, (QStringList{"write:800:msg", "restart:3"}),
                              testkit::scaledTimeout(5000));
}

void TestSatInterface::logExchangeFeedsAnalysis()
{
    m_monitor->answerLogRequests = true;
    createFront();
    startFront();
    m_monitor->call("runAnalitics");
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->analyses, QStringList{QString::fromLatin1(kDeviceLog.toBase64())},
                              testkit::scaledTimeout(5000));
    QCOMPARE(m_monitor->logRequests, 1);
    QCOMPARE(m_device->journal().value(0).operation, QStringLiteral("ExtrairLogs"));
}

void TestSatInterface::emptyLogRetriedAfter30s()
{
    m_monitor->answerLogRequests = true;
    createFront();
    startFront();
    m_monitor->call("runAnalitics");
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->analyses.size(), 1, testkit::scaledTimeout(5000));
    QVERIFY(!m_monitor->state().timerActive);

    // The next extraction fails: the old log is dropped and the timer retries.
    m_device->script({QStringLiteral("ExtrairLogs fields=5")});
    m_monitor->call("runAnalitics");
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->logRequests, 2, testkit::scaledTimeout(5000));
    // The second request has been counted, but the extraction and delivery it queued may still be
    // pending; the barrier waits for both.
    QVERIFY(m_monitor->sync());
    const FrontState state = m_monitor->state();
    QVERIFY(state.lastLog.isEmpty());
    QVERIFY(state.timerActive);
    QCOMPARE(state.timerInterval, 30000);
    // Still the first analysis only: an empty log must not be passed on.
    QCOMPARE(m_monitor->analyses.size(), 1);

    // The timer's expiry asks for the log again.
    m_monitor->probe("fireAnalysisTimer");
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->analyses.size(), 2, testkit::scaledTimeout(5000));
    // The first run, the failed one and the retry make three requests, of which two led to an
    // analysis.
    QCOMPARE(m_monitor->logRequests, 3);
}

void TestSatInterface::noLogRequestWhileAnalysisRuns()
{
    createFront();
    startFront();
    setAnaliticsRunning();
    m_monitor->call("runAnalitics");
    // The call must be handled while the flag is still set; cleared earlier, the flag might not be
    // seen and the first call would ask for a log too.
    QVERIFY(m_monitor->sync());
    clearAnaliticsRunning();
    m_monitor->call("runAnalitics");
    QVERIFY(m_monitor->sync());
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->logRequests, 1, testkit::scaledTimeout(5000));
    // Delivers a request that might still be queued, so that a surplus one would be counted before
    // the final comparison.
    QCoreApplication::processEvents();
    QCOMPARE(m_monitor->logRequests, 1);
}

void TestSatInterface::switchDevice()
{
    createFront();
    startFront();
    const FrontState first = m_monitor->state();

    m_monitor->select(2);
    FrontState state = m_monitor->state();
    QVERIFY(log().contains(QStringLiteral("[ERR]"), QStringLiteral("Unknwon device [2]")));
    // A refused selection must leave the running communicator and the kind as they were.
    QCOMPARE(state.communicator, first.communicator);
    QCOMPARE(state.kind, 0);

    m_monitor->select(0);
    state = m_monitor->state();
    QVERIFY(
        log().contains(QStringLiteral("[INF]"), QStringLiteral("Launching SAT Generic communication tool")));
    QCOMPARE(state.communicatorClass, QStringLiteral("GenericSPCommHelper"));

    // The new communicator's rejection still restarts the service.
    setConfig(QStringLiteral("000000000"));
    m_monitor->call("updateActivationCode");
    m_monitor->command(QStringLiteral("BloquearSat"));
    // Shows that a communicator made by a switch is connected to the restart request like the one
    // made at the start.
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->restarts, QList<int>{1}, testkit::scaledTimeout(5000));

    // No folders for the application here: one clear error, and empty answers.
    m_monitor->select(1);
    state = m_monitor->state();
    QVERIFY(log().contains(QStringLiteral("[INF]"), QStringLiteral("Launching MFE communicator helper")));
    QCOMPARE(state.communicatorClass, QStringLiteral("MFECommHelper"));
    QCOMPARE(state.kind, 1);
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    QVERIFY(m_monitor->sync());
    QCOMPARE(m_monitor->results, QStringList{QString()});
    // The one entry is the refused BloquearSat from before; the status command sent to MF-e must
    // not end up at the SAT device.
    QCOMPARE(m_device->journal().size(), 1);
    const QStringList errors = log().messages(QStringLiteral("[ERR]"));
    QCOMPARE(errors.filter(QStringLiteral("set INPUT and OUTPUT in mfe.ini")).size(), 1);
}

void TestSatInterface::mfeStartWaitsForIntegrador()
{
    testkit::IntegradorSimulator integrador;
    integrador.setActivationCode(kCode);
    {
        // The folders are shared with the device thread, so they are set under their mutex, and
        // before the front that uses them is created.
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = integrador.inputFolder();
        integradorOutputFolder = integrador.outputFolder();
    }
    createFront(1);
    m_monitor->call("updateActivationCode");
    m_monitor->call("allowStart");
    QVERIFY(m_monitor->sync());
    QVERIFY(log().contains(QStringLiteral("[INF]"),
                           QStringLiteral("MFE is defined. Waiting for Integrador application")));
    QVERIFY(!m_front->isStarted());

    // The device thread keeps serving while it waits: the device counts as unreachable.
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    QVERIFY(m_monitor->sync());
    QCOMPARE(m_monitor->results, QStringList{QString()});
    QCOMPARE(m_monitor->state().communicatorClass, QString());

    // Must be the process name set in init(), as that is the one the front waits for.
    QVERIFY(integrador.start(QStringLiteral("Itg%1.exe").arg(QCoreApplication::applicationPid())));
    QTRY_VERIFY_WITH_TIMEOUT(m_front->isStarted(), testkit::scaledTimeout(10000));
    QVERIFY(testkit::inOrder(log().messages(QStringLiteral("[INF]")),
                    {QStringLiteral("Integrador ON"), QStringLiteral("Launching communicator helper")}));
    QCOMPARE(m_monitor->state().communicatorClass, QStringLiteral("MFECommHelper"));
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    // Waits for the answer itself, because a sync() can return while the MF-e command is still
    // waiting. The first of the two results is the empty one from before the start.
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->results.size(), 2, testkit::scaledTimeout(10000));
    QCOMPARE(m_monitor->results.at(1).split(QLatin1Char('|')).size(), testkit::StatusAnswer::kMfeFieldCount);
}

void TestSatInterface::switchSatMfeSat()
{
    testkit::IntegradorSimulator integrador;
    integrador.setActivationCode(kCode);
    QVERIFY(integrador.start());
    {
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = integrador.inputFolder();
        integradorOutputFolder = integrador.outputFolder();
    }
    createFront(0);
    startFront();
    const QStringList steps{QStringLiteral("SAT"), QStringLiteral("MF-e"), QStringLiteral("SAT")};
    for (int step = 0; step < steps.size(); ++step) {
        if (step > 0)
            m_monitor->select(step == 1 ? 1 : 0);
        // An MF-e command waits in a nested event loop, where the barrier of sync()
        // is served too: the answer itself marks the command's end.
        m_monitor->command(QStringLiteral("ConsultarStatus"));
        QTRY_COMPARE_WITH_TIMEOUT(m_monitor->results.size(), step + 1, testkit::scaledTimeout(10000));
        // The number of fields tells which device answered, as the two kinds of status answer
        // differ in length.
        const int expected =
            step == 1 ? testkit::StatusAnswer::kMfeFieldCount : testkit::StatusAnswer::kSatFieldCount;
        QCOMPARE(m_monitor->results.at(step).split(QLatin1Char('|')).size(), expected);
    }
    // Steps 0 and 2 went to the SAT device and step 1 to the application, so no command reached
    // both or the wrong one.
    QCOMPARE(m_device->journal().size(), 2);
    QCOMPARE(integrador.journal().size(), 1);
    QCOMPARE(m_monitor->state().communicatorClass, QStringLiteral("GenericSPCommHelper"));
}

void TestSatInterface::stopWhileMfeCommandWaits()
{
    testkit::IntegradorSimulator integrador;
    // In this mode the application takes the request but leaves it unanswered, which keeps the
    // command waiting.
    integrador.setMode(QStringLiteral("silent"));
    QVERIFY(integrador.start(QStringLiteral("Itg%1.exe").arg(QCoreApplication::applicationPid())));
    {
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = integrador.inputFolder();
        integradorOutputFolder = integrador.outputFolder();
    }
    // Ten minutes, far beyond the wait below, so an answer within that wait can come only from the
    // stop and not from the command's own timeout. Set before the front is created.
    SatInterface::setMfeTimeoutMs(600000);
    createFront(1);
    m_monitor->call("updateActivationCode");
    m_monitor->call("allowStart");
    QTRY_VERIFY_WITH_TIMEOUT(m_front->isStarted(), testkit::scaledTimeout(10000));
    m_monitor->command(QStringLiteral("ConsultarStatus"));
    // The entry in the journal proves that the command is under way; a stop sent sooner might be
    // handled before the wait has begun.
    QTRY_COMPARE_WITH_TIMEOUT(integrador.journal().size(), 1, testkit::scaledTimeout(10000));
    // The stop reaches the device thread while the command waits there: the wait
    // ends, the command answers empty, and cleanup() finds everything stopped.
    m_monitor->call("endExecution");
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->results, QStringList{QString()}, testkit::scaledTimeout(10000));
}

// Runs the tests with a QCoreApplication and no GUI, which is enough for the queued signals. The
// moc file is included below because the Q_OBJECT classes are declared in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestSatInterface)
#include "tst_satinterface.moc"
