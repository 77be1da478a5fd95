#include "satinterface.h"

#include "cloudconfig.h"
#include "config.h"
#include "genericspcommhelper.h"
#include "globals.h"
#include "loganalysis.h"
#include "mfecommhelper.h"
#include "networking.h"
#include "processlist.h"
#include "receiptscan.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "timer.h"
#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QMutexLocker>
#include <QSemaphore>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

constexpr int kDeviceKindSat = 0;
constexpr int kDeviceKindMfe = 1;
constexpr int kEmptyLogRetryMs = 30000;
// How often an MF-e start looks for the Integrador application. The device thread
// stays free meanwhile; a /proc scan is cheap but not free, hence not every 25 ms.
constexpr int kIntegradorCheckMs = 500;

// Set before any device thread starts (tests); read in the device thread.
QString integradorProcessName = QStringLiteral("Integrador.exe");
int mfeTimeoutMs = MFECommHelper::kDefaultTimeoutMs;

constexpr int kFirstScanMs = 15000;
constexpr int kScanDelayWhileAnalysingMs = 30000;

// A setting of no minutes or fewer would spin its timer: it takes one minute.
void warnOnShortInterval(const char* key, int minutes)
{
    if (minutes <= 0)
        LOG_WRN("%s of %d min is not a valid interval, using 1 min", key, minutes);
}

QString localTimeText()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

SatInterface::SatInterface(int deviceKind, QObject* parent) : QObject(parent), m_deviceKind(deviceKind)
{
    const ServiceConfigRecord config = copyServiceConfig();
    const int analysisMinutes = config.LogAnalyzeTimeout;
    const int scanMinutes = config.LogAnalyzeCuponTimeout;
    m_analysisIntervalMs = minutesToIntervalMs(analysisMinutes);
    m_scanIntervalMs = minutesToIntervalMs(scanMinutes);
    updateActivationCode();
    LOG_INF("Analitics time set to %d min fetch and %d min analysis", scanMinutes, analysisMinutes);
    warnOnShortInterval("LogAnalyzeCuponTimeout", scanMinutes);
    warnOnShortInterval("LogAnalyzeTimeout", analysisMinutes);
    m_started = false;
}

void SatInterface::setIntegradorProcessName(const QString& name)
{
    integradorProcessName = name;
}

void SatInterface::setMfeTimeoutMs(int timeoutMs)
{
    mfeTimeoutMs = timeoutMs;
}

SatInterface::~SatInterface()
{
    stopAnalysis();
    delete m_communicator;
    qDeleteAll(m_retired);
    delete m_integradorTimer;
    if (m_analysisTimer)
        m_analysisTimer->deleteLater();
    if (m_scanTimer)
        m_scanTimer->deleteLater();
}

void SatInterface::sendCommand(QString parameter, QVariant args)
{
    enum class Command { None, Status, Block, Network, Update, Log };
    Command command = Command::None;
    if (parameter == QLatin1String("ConsultarStatus"))
        command = Command::Status;
    else if (parameter == QLatin1String("BloquearSat"))
        command = Command::Block;
    else if (parameter == QLatin1String("ConfigurarInterfaceDeRede"))
        command = Command::Network;
    else if (parameter == QLatin1String("AtualizarSAT"))
        command = Command::Update;
    else if (parameter == QLatin1String("ExtrairLog"))
        command = Command::Log;
    if (command == Command::None)
        return;

    // Without a communicator (not started, or MF-e refused) the device counts as
    // unreachable: an empty answer, and no session number is spent.
    QString answer;
    if (Communicator* communicator = m_communicator) {
        const QByteArray code = m_activationCode.toUtf8();
        const int session = nextSessionNumber();
        // An MF-e command waits in a nested event loop, where a stop or a switch may
        // retire this communicator: it is released only once no command runs.
        ++m_commandsRunning;
        switch (command) {
        case Command::Status:
            answer = communicator->ConsultarStatusOperacional(session, code.constData());
            break;
        case Command::Block:
            answer = communicator->BloquearSAT(session, code.constData());
            break;
        case Command::Network: {
            const QByteArray configuration = args.toString().toUtf8();
            answer =
                communicator->ConfigurarInterfaceDeRede(session, code.constData(), configuration.constData());
            break;
        }
        case Command::Update:
            answer = communicator->AtualizarSoftwareSAT(session, code.constData());
            break;
        case Command::Log:
            answer = communicator->ExtrairLogs(session, code.constData());
            break;
        case Command::None:
            break;
        }
        if (--m_commandsRunning == 0) {
            for (Communicator* retired : qAsConst(m_retired))
                retired->deleteLater();
            m_retired.clear();
        }
    }

    if (command == Command::Status)
        emit returnResult(answer);
    else if (command == Command::Log)
        m_lastLog = answer;
}

Communicator* SatInterface::createCommunicator(int kind)
{
    if (kind == kDeviceKindMfe)
        return new MFECommHelper(mfeTimeoutMs);
    return new GenericSPCommHelper;
}

void SatInterface::connectCommunicator()
{
    if (!m_communicator)
        return;
    connect(m_communicator, &Communicator::panic, this, &SatInterface::communicator_panic,
            Qt::QueuedConnection);
    connect(m_communicator, &Communicator::panicWithMessage, this,
            &SatInterface::communicator_panic_with_message, Qt::QueuedConnection);
}

void SatInterface::allowStart()
{
    // A repeated start (a new activation code while running) keeps what runs; the
    // code itself was already refreshed by updateActivationCode.
    if (m_started || m_integradorTimer)
        return;

    if (m_deviceKind == kDeviceKindMfe) {
        LOG_INF("MFE is defined. Waiting for Integrador application");
        // Polled on a timer rather than in a loop: the device thread keeps serving
        // (commands answer empty, as from an unreachable device) until it runs.
        m_integradorTimer = new Timer;
        connect(m_integradorTimer, &Timer::timeout, this, &SatInterface::checkIntegrador,
                Qt::QueuedConnection);
        checkIntegrador();
        return;
    }
    LOG_INF("Using generic communication tool");
    m_communicator = createCommunicator(kDeviceKindSat);
    completeStart();
}

void SatInterface::checkIntegrador()
{
    if (!m_integradorTimer)
        return;
    // A switch to SAT while waiting needs no application.
    if (m_deviceKind == kDeviceKindMfe && !isProcessRunning(integradorProcessName)) {
        m_integradorTimer->setSingleShot(true);
        m_integradorTimer->setInterval(kIntegradorCheckMs);
        m_integradorTimer->start();
        return;
    }
    m_integradorTimer->deleteLater();
    m_integradorTimer = nullptr;
    if (m_deviceKind == kDeviceKindMfe) {
        LOG_INF("Integrador ON");
        LOG_INF("Launching communicator helper");
    } else {
        LOG_INF("Using generic communication tool");
    }
    m_communicator = createCommunicator(m_deviceKind);
    completeStart();
}

void SatInterface::completeStart()
{
    m_scanTimer = new Timer;
    m_analysisTimer = new Timer;
    m_analytics = new SATLogAnalitics;
    m_analiticsThread = new QThread;
    m_analiticsThread->setObjectName(QStringLiteral("analiticsThread"));
    endNetworkingWithThread(m_analiticsThread);
    {
        QMutexLocker locker(&cuponMapMutex);
        delete cuponMap;
        cuponMap = new CuponMap;
        cuponMapReloading = true; // until the first scan has reloaded "Pending"
    }
    m_firstScan = true;
    m_catchUpDone = false;
    m_analytics->moveToThread(m_analiticsThread);

    connectCommunicator();
    connect(m_analytics, &SATLogAnalitics::finished, this, &SatInterface::analiticsFinished,
            Qt::QueuedConnection);
    connect(this, &SatInterface::startAnalitics, m_analytics, &SATLogAnalitics::runAnalitics,
            Qt::QueuedConnection);
    connect(m_scanTimer, &Timer::timeout, this, &SatInterface::scanCupons, Qt::QueuedConnection);
    connect(m_analysisTimer, &Timer::timeout, this, &SatInterface::runAnalitics, Qt::QueuedConnection);
    // Connected before the thread starts, so that what the stop's call holds is
    // seen there; the end is handed back on a semaphore of our own (the thread
    // sanitizer sees neither Qt's queue between threads nor QThread::wait).
    m_analysisEnded = std::make_shared<QSemaphore>();
    connect(
        this, &SatInterface::analysisStopQueued, m_analytics,
        [analytics = m_analytics, ended = m_analysisEnded] {
            analytics->endExecution();
            ended->release();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (!QMetaObject::invokeMethod(m_analytics, "performSetup", Qt::QueuedConnection))
        LOG_ERR("Could not set the log analysis up");
    m_analiticsThread->start(QThread::InheritPriority);
    armScanTimer(kFirstScanMs);

    m_started = true;
}

void SatInterface::updateActivationCode()
{
    // The record is written in the start-up thread; the copy shares no data with it.
    QMutexLocker locker(&configSaveMutex);
    m_activationCode = deepCopy(ServiceConfig.CodigoAtivacao);
}

void SatInterface::runAnalitics()
{
    // Never on a half-loaded map: the first scan starts the analysis once the reload is whole.
    if (m_reload)
        return;
    // While an analysis runs, it re-arms the analysis timer itself when it ends.
    if (!isAnaliticsRunning())
        emit request_threaded_log();
}

void SatInterface::onThreadedLogDeliver()
{
    if (m_reload)
        return;
    if (m_lastLog.isEmpty()) {
        if (m_analysisTimer) {
            m_analysisTimer->setSingleShot(true);
            m_analysisTimer->setInterval(kEmptyLogRetryMs);
            m_analysisTimer->start();
        }
        return;
    }
    emit startAnalitics(m_lastLog);
}

void SatInterface::onMFESATSelection(int which)
{
    if (which != kDeviceKindSat && which != kDeviceKindMfe) {
        LOG_ERR("Unknwon device [%d]", which);
        return;
    }
    m_deviceKind = which;
    // Before the start only the kind changes: allowStart creates the communicator.
    if (!m_started)
        return;
    retireCommunicator();
    if (which == kDeviceKindSat)
        LOG_INF("Launching SAT Generic communication tool");
    else
        LOG_INF("Launching MFE communicator helper");
    m_communicator = createCommunicator(which);
    // The new communicator's panics restart the service as the first one's did.
    connectCommunicator();
}

void SatInterface::communicator_panic(int abort)
{
    emit request_service_restart(abort);
}

void SatInterface::communicator_panic_with_message(int abort, QString message, int servercode)
{
    emit request_server_write(message, servercode);
    emit request_service_restart(abort);
}

void SatInterface::armScanTimer(int ms)
{
    m_scanTimer->setSingleShot(true);
    m_scanTimer->setInterval(ms);
    m_scanTimer->start();
}

void SatInterface::scanCupons()
{
    // During the reload the first scan is under way already.
    if (!m_scanTimer || m_reload)
        return;
    if (analiticsHoldsScan()) {
        LOG_INF("Analitics is running, cupon scan delayed by %d seconds", kScanDelayWhileAnalysingMs / 1000);
        armScanTimer(kScanDelayWhileAnalysingMs);
        return;
    }
    if (!m_firstScan) {
        completeScan(false);
        return;
    }
    {
        QMutexLocker locker(&cuponMapMutex);
        m_reload = std::make_unique<PendingReload>(pendingFolder);
    }
    continueReload();
}

void SatInterface::continueReload()
{
    if (!m_reload)
        return;
    bool done = false;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (!cuponMap)
            cuponMap = new CuponMap;
        done = m_reload->readSome(kReloadSliceFiles);
        if (done)
            cuponMapReloading = false;
    }
    if (!done) {
        // Behind what is queued already: the commands that came meanwhile go first.
        QMetaObject::invokeMethod(this, &SatInterface::continueReload, Qt::QueuedConnection);
        return;
    }
    const bool loaded = m_reload->loaded();
    LOG_INF("Pending reloaded: %d state files read", m_reload->filesRead());
    m_reload.reset();
    completeScan(loaded);
}

void SatInterface::completeScan(bool loaded)
{
    // Copies taken before cuponMapMutex: the settings' locks are never taken under it.
    const CloudConfigRecord cloud = copyCloudConfig();
    const QString cnpj = copyServiceConfig().CNPJ;

    ScanWork work;
    bool found = false;
    bool added = false;
    QSet<QString> saved; // keys whose records are safe in "Pending"
    if (!m_handledAnswers.isLoaded())
        m_handledAnswers.load(dataFolder + QLatin1String(kHandledAnswersFileName));
    {
        QMutexLocker locker(&cuponMapMutex);
        if (!cuponMap)
            cuponMap = new CuponMap;
        added = processNewCupons(newFolder, cloud.serial, &work, &m_handledAnswers);
        m_firstScan = false;
        found = loaded || added;
    }

    // Only what this scan made or changed is written: the reloaded records
    // are as their files hold them. The files are written and flushed without
    // the map's lock; each is put in place under it.
    if (added) {
        QSet<QString> failed;
        QHash<QString, QString> reasons;
        const auto noteFailures = [&](const QHash<QString, QString>& notWritten) {
            for (auto it = notWritten.cbegin(); it != notWritten.cend(); ++it) {
                failed.insert(it.key());
                reasons.insert(it.key(), it.value());
            }
        };
        // Each saved record's updates are handed on once its file is in place,
        // in the order of the writes, before the folder is synced.
        QHash<QString, QVector<int>> updatesOf;
        for (int i = 0; i < work.updates.size(); ++i)
            updatesOf[work.updates.at(i).first].append(i);
        const auto placed = [&](const QString& key, CuponState&) { saved.insert(key); };
        QSet<QString> folders;
        // The sales that cancellations mark go first: a cancellation whose
        // sale cannot be marked is not written either.
        QStringList marked;
        for (const QString& sale : qAsConst(work.cancelledSales)) {
            if (work.touchedCupons.contains(sale) && !marked.contains(sale))
                marked << sale;
        }
        std::sort(marked.begin(), marked.end());
        noteFailures(writeStateFiles(marked, placed, &folders));
        QStringList others;
        for (auto it = work.touchedCupons.cbegin(); it != work.touchedCupons.cend(); ++it) {
            if (!marked.contains(it.key()) && !failed.contains(work.cancelledSales.value(it.key())))
                others << it.key();
        }
        noteFailures(writeStateFiles(others, placed, &folders));
        for (const QString& key : marked + others) {
            if (!saved.contains(key))
                continue;
            for (const int i : updatesOf.value(key))
                emit cuponStatusUpdate(deepCopy(key), work.updates.at(i).second.detached());
        }
        for (const QString& folder : qAsConst(folders))
            syncWrittenFolder(folder);

        QMutexLocker locker(&cuponMapMutex);
        // Records that were in "Pending" already are safe as they are.
        saved.unite(work.kept);
        // A receipt whose state is not on disk is neither posted nor
        // announced: its answer stays in "New" for the next scan.
        const QSet<QString> unsaved = takeBackUnsaved(&work, failed);
        for (const QString& key : qAsConst(saved)) {
            if (!unsaved.contains(key))
                m_unsavedReported.remove(key);
        }
        for (const QString& key : unsaved) {
            if (!reportUnsaved(key))
                continue;
            const QString sale = work.cancelledSales.value(key);
            const QString reason =
                failed.contains(key)
                    ? reasons.value(key)
                    : QStringLiteral("its sale %1 could not be marked: %2").arg(sale, reasons.value(sale));
            LOG_ERR("Could not save the state of %s (%s), its answer stays in New",
                    toCString(key).constData(), toCString(reason).constData());
        }
    }

    // Updates of records not written in this scan (none is expected: every
    // changed record is written) go out as before, after the scan's writes.
    for (const auto& update : qAsConst(work.updates)) {
        if (!saved.contains(update.first))
            emit cuponStatusUpdate(deepCopy(update.first), update.second.detached());
    }

    // Posts wait for the network: made after the map is free again, failures queued.
    // An answer file goes once its record is in "Pending" and the key's last post
    // was made or queued, so a crash at any point leaves each receipt somewhere.
    QHash<QString, int> lastPost;
    for (int i = 0; i < work.posts.size(); ++i)
        lastPost.insert(work.posts.at(i).key, i);
    QSet<QString> answersDone;
    QHash<QString, QStringList> leftInNew; // by key: its answers that could not be removed
    postOrQueueCupons(work.posts, cloud.serial, cnpj, cloud.cupomUrl, [&](int index) {
        const QString& key = work.posts.at(index).key;
        if (lastPost.value(key) != index || !saved.contains(key))
            return;
        // Its post was made or queued: an answer that cannot be removed is
        // kept as handled, so no later scan posts it again.
        for (const QString& path : work.inputFiles.value(key)) {
            QString reason;
            if (removeAnswerFile(path, &reason))
                continue;
            leftInNew[key].append(path);
            if (m_handledAnswers.mark(path, key))
                LOG_ERR("Could not delete %s (%s); its receipt was posted or queued, the file is left there "
                        "and not read again",
                        toCString(path).constData(), toCString(reason).constData());
        }
        answersDone.insert(key);
    });
    // Kept on disk before the records they keep from being made anew may expire.
    m_handledAnswers.save();
    for (auto it = leftInNew.cbegin(); it != leftInNew.cend(); ++it) {
        for (const QString& path : it.value()) {
            if (!m_handledAnswers.isListed(path))
                answersDone.remove(it.key());
        }
    }
    const QSet<QString> settled = m_handledAnswers.takeSettled();
    // A record whose answer is still in "New" stays in the map until a later
    // scan has made or queued its post, or the answer is listed as handled,
    // whatever its state.
    if (!lastPost.isEmpty() || !settled.isEmpty()) {
        QMutexLocker locker(&cuponMapMutex);
        for (auto it = lastPost.cbegin(); cuponMap && it != lastPost.cend(); ++it) {
            if (!saved.contains(it.key()))
                continue;
            const auto record = cuponMap->find(it.key());
            if (record != cuponMap->end())
                record.value().answerWaiting = !answersDone.contains(it.key());
        }
        for (const QString& key : settled) {
            if (!cuponMap || lastPost.contains(key))
                continue;
            const auto record = cuponMap->find(key);
            if (record != cuponMap->end())
                record.value().answerWaiting = false;
        }
    }

    if (found && !m_analysisTimer->isActive()) {
        LOG_INF("Starting Analitics: %s", toCString(localTimeText()).constData());
        runAnalitics();
    }
    armScanTimer(m_scanIntervalMs);
}

void SatInterface::analiticsFinished()
{
    LOG_INF("Analitics finished: %s", toCString(localTimeText()).constData());
    // The first analysis since the start has moved the reloaded records on: the
    // others never announced in their state go to the catch-up.
    const bool firstAnalysis = !m_catchUpDone;
    QStringList changed;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (!cuponMap)
            return;
        m_catchUpDone = true;
        // Worked on in place: a large map is not copied.
        for (auto it = cuponMap->begin(); it != cuponMap->end(); ++it) {
            CuponState& record = it.value();
            // A record read back from "Pending" has now been through an analysis:
            // from here on it expires like one made in this run.
            record.tracked = 1;
            if (!record.changed) {
                // The monitor's queue takes a catch-up under the map's lock (a leaf).
                if (firstAnalysis && (!record.isAnnounced() || !record.owedResults.isEmpty()))
                    emit cuponCatchUp(it.key(), record.state, record.cancelled);
                continue;
            }
            changed.append(deepCopy(it.key()));
        }
    }
    // Written and flushed without the map's lock; a record stays changed until
    // its file is in place, and is handed on after that, in the map's order.
    QSet<QString> folders;
    QHash<QString, CuponState> placed;
    const QHash<QString, QString> notWritten = writeStateFiles(
        changed,
        [&](const QString& key, CuponState& record) {
            record.changed = false;
            placed.insert(key, record.detached());
        },
        &folders);
    for (const QString& key : qAsConst(changed)) {
        const auto copy = placed.constFind(key);
        if (copy != placed.cend()) {
            m_unsavedReported.remove(key);
            emit cuponStatusUpdate(deepCopy(key), copy.value());
        }
        // Kept as changed: written and signalled after a later analysis.
        const auto failure = notWritten.constFind(key);
        if (failure != notWritten.cend() && reportUnsaved(key))
            LOG_ERR("Could not save the state of %s (%s), tried again after the next analysis",
                    toCString(key).constData(), toCString(failure.value()).constData());
    }
    for (const QString& folder : qAsConst(folders))
        syncWrittenFolder(folder);
    QMutexLocker locker(&cuponMapMutex);
    if (cuponMap && !cuponMap->isEmpty() && m_analysisTimer) {
        m_analysisTimer->setSingleShot(true);
        m_analysisTimer->setInterval(m_analysisIntervalMs);
        m_analysisTimer->start();
    }
}

bool SatInterface::reportUnsaved(const QString& key)
{
    // One line per receipt and minute, however often the scan or the analysis
    // meets a full disk.
    auto it = m_unsavedReported.find(key);
    if (it != m_unsavedReported.end() && it.value().isValid() && it.value().elapsed() < kUnsavedReportMs)
        return false;
    if (it == m_unsavedReported.end())
        it = m_unsavedReported.insert(key, QElapsedTimer());
    it.value().start();
    return true;
}

void SatInterface::catchUpAnnouncements()
{
    if (!m_catchUpDone)
        return;
    QMutexLocker locker(&cuponMapMutex);
    if (!cuponMap)
        return;
    for (auto it = cuponMap->cbegin(); it != cuponMap->cend(); ++it) {
        // A record an analysis is changing is signalled when that analysis ends.
        const CuponState& record = it.value();
        if (!record.changed && (!record.isAnnounced() || !record.owedResults.isEmpty()))
            emit cuponCatchUp(it.key(), record.state, record.cancelled);
    }
}

void SatInterface::endExecution()
{
    m_started = false;
    // A reload left unfinished has only read files: they are all still there.
    m_reload.reset();
    if (m_integradorTimer) {
        m_integradorTimer->deleteLater();
        m_integradorTimer = nullptr;
    }
    if (m_scanTimer) {
        m_scanTimer->stop();
        m_scanTimer->deleteLater();
        m_scanTimer = nullptr;
    }
    if (m_analysisTimer) {
        m_analysisTimer->stop();
        m_analysisTimer->deleteLater();
        m_analysisTimer = nullptr;
    }
    stopAnalysis();
    retireCommunicator();
}

void SatInterface::stopAnalysis()
{
    if (!m_analiticsThread)
        return;
    // A pass under way asks SEFAZ no more; the one request in flight is bounded.
    m_analytics->requestStop();
    disconnect(m_analytics, &SATLogAnalitics::finished, this, &SatInterface::analiticsFinished);
    disconnect(this, &SatInterface::startAnalitics, m_analytics, &SATLogAnalitics::runAnalitics);
    emit analysisStopQueued();
    if (m_analysisEnded->tryAcquire(1, kAnalysisStopWaitMs) && m_analiticsThread->wait(kAnalysisStopWaitMs)) {
        // Its thread has ended: nothing runs in it any more.
        delete m_analytics;
        delete m_analiticsThread;
    } else {
        LOG_ERR("Log analysis thread did not end in %d ms", kAnalysisStopWaitMs);
    }
    m_analytics = nullptr;
    m_analiticsThread = nullptr;
    m_analysisEnded.reset();
}

void SatInterface::retireCommunicator()
{
    if (!m_communicator)
        return;
    // stop() ends the wait of a command that may still be on this thread's stack;
    // that command releases the object when it returns.
    m_communicator->stop();
    if (m_commandsRunning > 0)
        m_retired.append(m_communicator);
    else
        m_communicator->deleteLater();
    m_communicator = nullptr;
}
