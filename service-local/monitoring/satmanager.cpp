#include "satmanager.h"

#include "cloudconfig.h"
#include "config.h"
#include "database.h"
#include "eventupload.h"
#include "globals.h"
#include "messageid.h"
#include "networking.h"
#include "queuedposts.h"
#include "satinterface.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "statussnapshot.h"
#include "timer.h"
#include "util.h"
#include "validator.h"

#include <QSemaphore>
#include <QThread>

#include <deque>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// Set by tests before a monitor is made; read by its constructor.
int threadStopWaitMs = SatManager::kThreadStopWaitMs;

double minutesBetween(const QDateTime& from, const QDateTime& to)
{
    if (!from.isValid() || !to.isValid())
        return 0.0;
    return double(from.msecsTo(to)) / 60000.0;
}

} // namespace

// The switch of the device kind and the end: the one call this thread waits
// for, written here before the call is queued and read there when it runs. Two
// semaphores hand the call over and its end back (Qt's queue between the
// threads orders nothing the thread sanitizer can see). Each runs as soon as it
// arrives, also while a device command waits in a nested event loop there.
struct SatManager::DeviceCalls {
    enum class Kind { Switch, Stop };
    Kind kind = Kind::Switch;
    int deviceKind = 0;
    QSemaphore queued;
    QSemaphore done;

    // Hands the call written before to the device thread and waits for its end.
    void call(SatManager* manager)
    {
        queued.release();
        emit manager->deviceCallQueued();
        done.acquire();
    }

    // In the device thread.
    void run(SatInterface* front)
    {
        queued.acquire();
        switch (kind) {
        case Kind::Switch:
            front->onMFESATSelection(deviceKind);
            break;
        case Kind::Stop:
            front->endExecution();
            QThread::currentThread()->quit();
            break;
        }
        done.release();
    }
};

// The device commands, which this thread never waits for: queued under our own
// lock, run in the device thread one after the other in the order they were
// asked (never one inside another's nested wait), their answers coming back as
// signals. A status read or a log extraction waiting or under way is not asked twice.
struct SatManager::DeviceCommands {
    enum class Kind { Command, Log };
    struct Entry {
        Kind kind = Kind::Command;
        QString command;
        QVariant args;
    };
    std::mutex mutex;
    std::deque<Entry> entries;
    bool statusQueued = false;
    bool logQueued = false;
    bool running = false;          // device thread only
    SatManager* manager = nullptr; // told of each log read; gone once the manager is

    // False when the same kind of read already waits or runs.
    bool add(Entry entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bool& waiting = entry.kind == Kind::Log ? logQueued : statusQueued;
        const bool deduplicated =
            entry.kind == Kind::Log || entry.command == QLatin1String("ConsultarStatus");
        if (deduplicated && waiting)
            return false;
        if (deduplicated)
            waiting = true;
        entries.push_back(std::move(entry));
        return true;
    }

    // Nothing queued runs after the end: the names of the commands dropped, in order.
    QStringList clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList dropped;
        for (const Entry& entry : entries)
            dropped << (entry.kind == Kind::Log ? QStringLiteral("ExtrairLog") : entry.command);
        entries.clear();
        statusQueued = logQueued = false;
        return dropped;
    }

    bool take(Entry* entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (entries.empty())
            return false;
        *entry = std::move(entries.front());
        entries.pop_front();
        return true;
    }

    // The read has ended: the next may be asked.
    void finished(const Entry& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (entry.kind == Kind::Log)
            logQueued = false;
        else if (entry.command == QLatin1String("ConsultarStatus"))
            statusQueued = false;
    }

    // The manager goes: a device thread that outlives it tells nobody.
    void detach()
    {
        std::lock_guard<std::mutex> lock(mutex);
        manager = nullptr;
    }

    void logDelivered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (manager)
            emit manager->threaded_log_deliver();
    }

    // In the device thread: every command queued so far, in turn. Called again
    // from a command's nested wait, it leaves the rest to the outer call.
    void run(SatInterface* front)
    {
        if (running)
            return;
        running = true;
        Entry entry;
        while (take(&entry)) {
            if (entry.kind == Kind::Log) {
                front->sendCommand(QStringLiteral("ExtrairLog"), QVariant(QString()));
                logDelivered();
            } else {
                front->sendCommand(entry.command, entry.args);
            }
            finished(entry);
        }
        running = false;
    }
};

void SatManager::setThreadStopWaitMs(int ms)
{
    threadStopWaitMs = ms;
}

SatManager::SatManager(QObject* parent) : QObject(parent), m_threadStopWaitMs(threadStopWaitMs)
{
    m_updates->manager = this;
    m_lastReportTime = nowLocal();
    setObjectName(QStringLiteral("SATManager"));
    m_eventStore = std::make_unique<Database>(1, true);
}

SatManager::~SatManager()
{
    // From here on, what the device thread hands on or answers reaches nobody.
    m_updates->detach();
    if (m_deviceCommands)
        m_deviceCommands->detach();
    stopManager();
    // A device thread that did not end keeps its objects: deleting them under it would crash.
    if (!m_threadLeft) {
        delete m_satInterface;
        delete m_satThread;
    }
    if (!m_uploadThreadLeft) {
        delete m_eventUploader;
        delete m_uploadThread;
    }
    if (!m_resendThreadLeft) {
        delete m_resendSender;
        delete m_resendThread;
    }
    if (m_statusTimer)
        m_statusTimer->deleteLater();
    if (m_eventPostTimer)
        m_eventPostTimer->deleteLater();
    if (m_receiptRetryTimer)
        m_receiptRetryTimer->deleteLater();
}

void SatManager::setupInterface()
{
    m_satThread = new QThread;
    m_satThread->setObjectName(QStringLiteral("satThread"));
    endNetworkingWithThread(m_satThread);
    m_satInterface = new SatInterface(mfeMode ? 1 : 0);
    m_statusTimer = new Timer;
    m_eventPostTimer = new Timer;
    m_receiptRetryTimer = new Timer;
    m_searchIntervalMs = minutesToIntervalMs(copyServiceConfig().SearchTimeout);
    m_satInterface->moveToThread(m_satThread);
    m_deviceCalls = std::make_shared<DeviceCalls>();
    m_deviceCommands = std::make_shared<DeviceCommands>();
    m_deviceCommands->manager = this;

    connect(m_satInterface, &SatInterface::returnResult, this, &SatManager::process_read,
            Qt::QueuedConnection);
    // The timers live in this thread: a direct call, so that a tick cannot wait in
    // the queue past a stop and a re-arm (the software update's longer pause).
    connect(m_statusTimer, &Timer::timeout, this, &SatManager::onTimeout, Qt::DirectConnection);
    connect(m_eventPostTimer, &Timer::timeout, this, &SatManager::onTimedDatabasePost, Qt::DirectConnection);
    connect(m_receiptRetryTimer, &Timer::timeout, this, &SatManager::onReceiptRetry, Qt::DirectConnection);
    // The monitor's blocking calls into the front (the device switch and the end)
    // wait on a semaphore of their own for the end of the call.
    connect(
        this, &SatManager::deviceCallQueued, m_satInterface,
        [calls = m_deviceCalls, front = m_satInterface] { calls->run(front); }, Qt::QueuedConnection);
    // Device commands: queued, never waited for.
    connect(
        this, &SatManager::deviceCommandQueued, m_satInterface,
        [commands = m_deviceCommands, front = m_satInterface] { commands->run(front); },
        Qt::QueuedConnection);
    connect(m_satInterface, &SatInterface::request_threaded_log, this, &SatManager::onThreadedLogRequest,
            Qt::QueuedConnection);
    // Emitted in the device thread once the log is read: the front's analysis
    // starts in a turn of its own.
    connect(this, &SatManager::threaded_log_deliver, m_satInterface, &SatInterface::onThreadedLogDeliver,
            Qt::QueuedConnection);
    connect(this, &SatManager::start_analitics, m_satInterface, &SatInterface::allowStart,
            Qt::QueuedConnection);
    connect(this, &SatManager::update_activation_code, m_satInterface, &SatInterface::updateActivationCode,
            Qt::QueuedConnection);
    connect(m_satInterface, &SatInterface::request_service_restart, this, &SatManager::onDeviceRestartRequest,
            Qt::QueuedConnection);
    connect(m_satInterface, &SatInterface::request_server_write, this, &SatManager::request_server_write,
            Qt::AutoConnection);
    // Each new or changed receipt record, handed to this thread through the
    // update queue, in the device thread; the catch-up goes the same way, behind
    // the updates signalled before it. The queue, not the monitor, is what the
    // device thread reaches: it outlives a monitor whose end gave up on the thread.
    connect(
        m_satInterface, &SatInterface::cuponStatusUpdate, m_satInterface,
        [updates = m_updates](QString key, CuponState record) {
            updates->pushUpdate(std::move(key), std::move(record));
        },
        Qt::DirectConnection);
    connect(
        m_satInterface, &SatInterface::cuponCatchUp, m_satInterface,
        [updates = m_updates](QString key, int state, int cancelled) {
            updates->pushCatchUp(std::move(key), state, cancelled);
        },
        Qt::DirectConnection);
    connect(this, &SatManager::request_catch_up, m_satInterface, &SatInterface::catchUpAnnouncements,
            Qt::QueuedConnection);
}

void SatManager::startOrWaitForActivation()
{
    if (copyServiceConfig().UserBound) {
        LOG_INF("Running SAT Manager");
        startManager();
    } else {
        LOG_INF("Waiting for User Access Code before enabling SATInterface");
    }
}

void SatManager::startManager()
{
    if (m_stopped)
        return;
    if (m_running) {
        // One front, one communicator: a later code only reaches the front.
        emit update_activation_code();
        return;
    }
    m_running = true;
    m_satThread->start(QThread::InheritPriority);
    emit update_activation_code();
    emit start_analitics();
    m_eventPostTimer->setSingleShot(true);
    m_eventPostTimer->setInterval(kEventPostIntervalMs);
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(kFirstReadIntervalMs);
    m_statusTimer->start();
    m_eventPostTimer->start();
    m_receiptRetryTimer->setSingleShot(false);
    m_receiptRetryTimer->setInterval(minuteLengthMs());
    m_receiptRetryTimer->start();
}

void SatManager::stopManager()
{
    m_stopped = true;
    if (m_statusTimer)
        m_statusTimer->stop();
    if (m_eventPostTimer)
        m_eventPostTimer->stop();
    if (m_receiptRetryTimer)
        m_receiptRetryTimer->stop();
    stopEventUpload();
    stopQueuedPostResend();
    // A thread left by an earlier stop has its end asked for already.
    if (m_satThread && m_satThread->isRunning() && !m_threadLeft) {
        // The front ends its communicator in its own thread, which then ends. The
        // wait is bounded, as a device command may still be running there.
        for (const QString& command : m_deviceCommands->clear())
            LOG_WRN("Device command %s dropped by the stop, the device never ran it",
                    toCString(command).constData());
        m_deviceCalls->kind = DeviceCalls::Kind::Stop;
        m_deviceCalls->queued.release();
        emit deviceCallQueued();
        if (!m_deviceCalls->done.tryAcquire(1, m_threadStopWaitMs) ||
            !m_satThread->wait(m_threadStopWaitMs)) {
            LOG_ERR("Device thread did not end in %d ms", m_threadStopWaitMs);
            m_threadLeft = true;
        }
    }
    // What was announced is on record before the end.
    recordAnnouncements();
}

void SatManager::perform_command(const QString& command, const QVariant& args)
{
    if (!m_deviceCommands->add({DeviceCommands::Kind::Command, command, args})) {
        LOG_INF("%s is still waiting for the device, not asked again", toCString(command).constData());
        return;
    }
    // The status answer comes back to process_read.
    emit deviceCommandQueued();
}

void SatManager::onMFESATSelectionChange(int kind)
{
    m_deviceCalls->kind = DeviceCalls::Kind::Switch;
    m_deviceCalls->deviceKind = kind;
    m_deviceCalls->call(this);
}

bool SatManager::frontReady() const
{
    return !m_stopped && m_satInterface && m_satThread->isRunning() && m_satInterface->isStarted();
}

void SatManager::onTimeout()
{
    if (m_stopped)
        return;
    // Receipt updates that came before the CNPJ was stored go out once it is.
    catchUpOnceCnpjStored(true);
    if (frontReady())
        askForStatus();
    // Until the front runs (an MF-e unit waits for its application), poll again soon.
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(m_snapshot.activeRead ? m_searchIntervalMs : kFirstReadIntervalMs);
    m_statusTimer->start();
}

qint64 SatManager::statusReadBoundMs() const
{
    const qint64 interval = m_snapshot.activeRead ? m_searchIntervalMs : kFirstReadIntervalMs;
    return qMax(2 * interval, kStatusReadMinBoundMs);
}

void SatManager::askForStatus()
{
    const QString command = QStringLiteral("ConsultarStatus");
    const QDateTime now = nowLocal();
    if (m_deviceCommands->add({DeviceCommands::Kind::Command, command, QVariant(QString())})) {
        m_statusAskedAt = now;
        m_statusReadCounted = false;
        // The answer comes back to process_read.
        emit deviceCommandQueued();
        return;
    }
    // The read asked before has not ended (the maker's library may never return
    // from a hung unit): past its bound the device counts as unreadable, on this
    // poll and every later one until that read ends; the commands queued behind
    // it stay queued.
    const qint64 bound = statusReadBoundMs();
    if (!m_statusReadCounted) {
        if (m_statusAskedAt.msecsTo(now) <= bound) {
            LOG_INF("%s is still waiting for the device, not asked again", toCString(command).constData());
            return;
        }
        m_statusReadCounted = true;
        ++m_lateStatusAnswers;
        LOG_ERR("%s has not returned within %lld s, counted as a failed read", toCString(command).constData(),
                bound / 1000);
    }
    handleStatusAnswer(QString());
}

void SatManager::process_read(QString answer)
{
    if (m_lateStatusAnswers > 0) {
        // What was read before the failed reads counted since is not put over them.
        --m_lateStatusAnswers;
        QString text = answer;
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        LOG_WRN("Late answer of ConsultarStatus, counted as a failed read already, not used: %s",
                toCString(text).constData());
        return;
    }
    handleStatusAnswer(answer);
}

void SatManager::handleStatusAnswer(const QString& answer)
{
    const QStringList fields = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    const QDateTime now = nowLocal();
    QJsonObject errors;
    int count = 0;
    int rc = 0;
    // An answer without the device serial cannot be checked against the stored
    // one: taken as a serial change, it would erase the settings.
    const bool good = fields.size() >= kStatusFieldCount && !fields.at(StatusField::Serial).isEmpty();

    if (!good) {
        if (minutesBetween(m_lastReportTime, now) > 1.0) {
            ++m_failedReadCount;
            QString text = answer;
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            LOG_INF("Failed to read data: %s", toCString(text).constData());
            emit request_server_write(emptyPayload(), toInt(MessageId::FailedToReadSat));
            m_lastReportTime = now;
        }
    } else {
        m_failedReadCount = 0;
        m_lastGoodReadTime = now;
        const bool hadGoodRead = m_snapshot.activeRead;
        refillStatusSnapshot(m_snapshot, fields, now); // the serial to CloudConfig, then the good-read flag
        if (!hadGoodRead)
            emit goodReadChanged(true);
        rc = checkErrors(errors, count);
        if (rc == -1) {
            setGoodRead(false);
            emit requestServiceRestart(RestartCode::Misconfiguration);
            return;
        }
        updateLeds();
        buildStatusMessage(errors, count);
        emit request_server_write(m_lastStatusJson, toInt(MessageId::ReadSatData));
        m_lastReportTime = now;
    }

    if (mqttConnectionState.load() != 0 || !m_snapshot.activeRead)
        return;
    if (!m_publishedOnce) {
        publishStatus();
        m_lastPublishTime = now;
        m_publishedOnce = true;
    } else if (good) {
        const int watsonTrans = qMax(1, copyServiceConfig().WatsonTrans);
        if (minutesBetween(m_lastPublishTime, now) > watsonTrans || rc == 1) {
            publishStatus();
            m_lastPublishTime = now;
        }
    } else if (m_failedReadCount > 1) {
        m_failedReadCount = 0;
        if (!m_snapshot.network.isEmpty())
            m_snapshot.network[0] = QStringLiteral("Desconectado");
        checkErrors(errors, count);
        m_snapshot.led.fill(0);
        buildStatusMessage(errors, count);
        publishStatus();
    }
}

void SatManager::setGoodRead(bool goodRead)
{
    if (m_snapshot.activeRead == goodRead)
        return;
    m_snapshot.activeRead = goodRead;
    emit goodReadChanged(goodRead);
}

void SatManager::replaceStatusSnapshot(const StatusSnapshot& snapshot)
{
    const bool changed = m_snapshot.activeRead != snapshot.activeRead;
    m_snapshot = snapshot;
    if (changed)
        emit goodReadChanged(m_snapshot.activeRead);
}

void SatManager::publishStatus()
{
    if (mqttConnectionState.load() != 0) {
        LOG_WRN("Could not publish, no connection.");
        return;
    }
    emit request_publish(copyCloudConfig().statusTopic, m_lastStatusJson, QString());
}

void SatManager::updateSAT()
{
    if (!m_snapshot.activeRead || !frontReady()) {
        LOG_ERR("Do not have an active read, rejecting update request");
        return;
    }
    if (m_statusTimer->isActive())
        m_statusTimer->stop();
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(kAfterUpdateIntervalMs);
    LOG_INF("Setting timer to %d", kAfterUpdateIntervalMs);
    perform_command(QStringLiteral("AtualizarSAT"), QVariant(QString()));
    m_statusTimer->start();
}

void SatManager::networkConfigure(QString xml)
{
    if (!frontReady()) {
        LOG_ERR("Device is not running, dropping network configuration");
        return;
    }
    perform_command(QStringLiteral("ConfigurarInterfaceDeRede"), QVariant(xml));
}

void SatManager::onThreadedLogRequest()
{
    if (!frontReady())
        return;
    // Once the log is read, the device thread tells the front (threaded_log_deliver).
    if (m_deviceCommands->add({DeviceCommands::Kind::Log, QString(), QVariant()}))
        emit deviceCommandQueued();
}

void SatManager::onDisconnect()
{
    // Told once per change: each failed reconnection reports the link down again.
    if (m_cloudLinkShown == 0)
        return;
    m_cloudLinkShown = 0;
    emit request_server_write(QStringLiteral("0"), toInt(MessageId::CloudConnectionStatus));
}

void SatManager::onTimedDatabasePost()
{
    // A pass still under way re-arms the timer at its end.
    if (m_uploadRunning || m_stopped)
        return;
    m_uploadRunning = true;
    m_uploadAfterId = std::numeric_limits<qlonglong>::min();
    postNextEventBatch();
}

void SatManager::postNextEventBatch()
{
    QStringList lines;
    int status = 0;
    if (!m_stopped && m_eventStore->selectAfter(eventTable, m_uploadAfterId, kEventBatchRows, status))
        lines = m_eventStore->readRows(status).lines;
    if (lines.isEmpty()) {
        m_uploadRunning = false;
        if (m_stopped)
            return;
        m_eventPostTimer->setSingleShot(true);
        m_eventPostTimer->setInterval(kEventPostIntervalMs);
        m_eventPostTimer->start();
        return;
    }
    m_uploadAfterId = lines.last().section(rowSeparator, 0, 0).toLongLong();
    if (!m_uploadThread) {
        m_uploadThread = new QThread;
        m_uploadThread->setObjectName(QStringLiteral("eventUpload"));
        endNetworkingWithThread(m_uploadThread);
        m_eventUploader = new EventUploader;
        m_eventUploader->moveToThread(m_uploadThread);
        connect(m_eventUploader, &EventUploader::rowsPosted, this, &SatManager::onEventRowsPosted,
                Qt::QueuedConnection);
        m_uploadThread->start();
    }
    m_eventUploader->queueRows(lines);
    QMetaObject::invokeMethod(m_eventUploader, "postQueued", Qt::QueuedConnection);
}

void SatManager::onEventRowsPosted()
{
    int status = 0;
    if (!m_eventStore->deleteRows(eventTable, m_eventUploader->takePosted(), status))
        m_eventStore->logLastError();
    if (m_uploadRunning)
        postNextEventBatch();
}

void SatManager::stopEventUpload()
{
    if (!m_uploadThread || !m_uploadThread->isRunning())
        return;
    // At most the post under way is waited for; rows it confirms are deleted
    // if this thread still runs its events.
    m_eventUploader->cancel();
    m_uploadThread->quit();
    if (!m_uploadThread->wait(m_threadStopWaitMs)) {
        LOG_ERR("Event upload thread did not end in %d ms", m_threadStopWaitMs);
        m_uploadThreadLeft = true;
    }
}
