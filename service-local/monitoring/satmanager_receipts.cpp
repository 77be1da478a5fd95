// The monitor's receipt results: each receipt update from the device front becomes
// a result file in "ResultsToSend", a publication on the receipt topic and link
// message 89; a delivery report moves its file to "ResultsSent". On each cloud
// connection the waiting result files are published again and the queued
// receipt posts of "DataToSend" resent, on a thread of their own.
// The device front's catch-up announces the records whose current state was
// never announced (a stop or a missing CNPJ kept it from being written). A
// result is announced once per state and cancel mark: its result file, while it
// stands in "ResultsToSend" or "ResultsSent", is the record of that, and the
// record in "Pending" learns it in memory; its state file gets it only before
// the service removes or moves the result file aside (recordResultsBeforeRemoval).
// A result whose file could not be written goes out only once it is owed: kept
// in its state file, so that a restart writes the file without publishing it
// again; until one of the two is on disk it is held, untold. Queued
// posts are also resent once a minute while the cloud link is up, less often
// after the endpoint's time-out. All in the monitor's thread but the posts, as
// is the map of publications awaiting their reports.
#include "satmanager.h"

#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "messageid.h"
#include "networking.h"
#include "queuedposts.h"
#include "receiptfiles.h"
#include "receiptresult.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>

namespace {

// A stored CNPJ that results can be written with.
bool haveValidCnpj(const ServiceConfigRecord& config)
{
    return config.cnpjValid && config.CNPJ != QStringLiteral("-1");
}

// What a result file carries besides the record, as of `updateTime`.
ReceiptResultContext resultContext(const CloudConfigRecord& cloud, const QDateTime& updateTime)
{
    ReceiptResultContext context;
    context.cnpj = copyServiceConfig().CNPJ;
    context.serial = cloud.serial;
    context.updateTime = updateTime;
    return context;
}

} // namespace

void SatManager::UpdateQueue::pushUpdate(QString key, CuponState record)
{
    push(QueuedUpdate{std::move(key), std::move(record), false});
}

void SatManager::UpdateQueue::pushCatchUp(QString key, int state, int cancelled)
{
    QueuedUpdate update;
    update.key = std::move(key);
    update.record.state = state;
    update.record.cancelled = cancelled;
    update.catchUp = true;
    push(std::move(update));
}

void SatManager::UpdateQueue::push(QueuedUpdate update)
{
    QMutexLocker lock(&mutex);
    if (!manager) {
        if (!droppedTold)
            LOG_WRN("Receipt updates after the monitor's end are left to the next start's catch-up");
        droppedTold = true;
        return;
    }
    const bool first = entries.empty();
    entries.push_back(std::move(update));
    // Asked under the lock, so the monitor cannot go meanwhile; when the queue
    // held more, a take is on its way already.
    if (first)
        QMetaObject::invokeMethod(manager, &SatManager::takeQueuedUpdates, Qt::QueuedConnection);
}

bool SatManager::UpdateQueue::take(QueuedUpdate* update)
{
    QMutexLocker lock(&mutex);
    if (entries.empty())
        return false;
    *update = std::move(entries.front());
    entries.pop_front();
    return true;
}

std::vector<SatManager::QueuedUpdate> SatManager::UpdateQueue::takeRun(int limit)
{
    QMutexLocker lock(&mutex);
    std::vector<QueuedUpdate> run;
    QSet<QString> receipts;
    while (!entries.empty() && int(run.size()) < limit) {
        QueuedUpdate& next = entries.front();
        // A receipt's second update rewrites what its first wrote: the next run's.
        if (!run.empty() && (next.catchUp || receipts.contains(next.record.cfeId)))
            break;
        receipts.insert(next.record.cfeId);
        run.push_back(std::move(next));
        entries.pop_front();
        if (run.back().catchUp)
            break;
    }
    return run;
}

bool SatManager::UpdateQueue::isEmpty() const
{
    QMutexLocker lock(&mutex);
    return entries.empty();
}

int SatManager::UpdateQueue::size() const
{
    QMutexLocker lock(&mutex);
    return int(entries.size());
}

void SatManager::UpdateQueue::detach()
{
    QMutexLocker lock(&mutex);
    manager = nullptr;
}

void SatManager::queueCuponStatusUpdate(QString cuponKey, CuponState state)
{
    m_updates->pushUpdate(std::move(cuponKey), std::move(state));
}

void SatManager::queueCuponCatchUp(QString cuponKey, int state, int cancelled)
{
    m_updates->pushCatchUp(std::move(cuponKey), state, cancelled);
}

int SatManager::queuedUpdateCount() const
{
    return m_updates->size();
}

void SatManager::takeQueuedUpdates()
{
    std::vector<QueuedUpdate> run = m_updates->takeRun(kResultWriteBatch);
    if (run.empty())
        return;
    if (run.front().catchUp) {
        catchUpRecord(run.front().key, run.front().record.state, run.front().record.cancelled);
    } else {
        cuponStatusUpdates(run);
    }
    const bool more = !m_updates->isEmpty();
    if (more && m_announcedToRecord.size() >= kAnnouncementBatch) {
        // A queue that does not drain still has its announcements recorded.
        syncResultsFolder();
        recordAnnouncements();
    }
    if (more) {
        // The publication and link message just asked for go out before the next.
        QMetaObject::invokeMethod(this, &SatManager::takeQueuedUpdates, Qt::QueuedConnection);
        return;
    }
    syncResultsFolder();
    recordAnnouncements();
    m_drainRefused = false;
}

void SatManager::syncResultsFolder()
{
    if (!m_resultsUnsynced)
        return;
    m_resultsUnsynced = false;
    syncWrittenFolder(resultsToSendFolder);
}

void SatManager::cuponStatusUpdate(QString cuponKey, CuponState state)
{
    std::vector<QueuedUpdate> update;
    update.push_back(QueuedUpdate{std::move(cuponKey), std::move(state), false});
    cuponStatusUpdates(update);
}

void SatManager::cuponStatusUpdates(const std::vector<QueuedUpdate>& updates)
{
    std::vector<PreparedResult> results;
    results.reserve(updates.size());
    for (const QueuedUpdate& update : updates) {
        const CuponState& state = update.record;
        LOG_INF("Cupom %s has changed state to %d", toCString(update.key).constData(), state.state);
        // The key names the result file: nothing but a receipt key may.
        if (!isReceiptKey(state.cfeId)) {
            LOG_ERR("Critical Error: Refusing cupom update without a valid receipt key: %s",
                    toCString(state.cfeId).constData());
            continue;
        }
        const QDateTime now = nowLocal();
        if (!haveValidCnpj(copyServiceConfig())) {
            LOG_ERR("Critical Error: Processed cupom but have no credential");
            // Kept until a CNPJ is stored: the newest update of each receipt. A stop
            // loses these; the catch-up then finds them unannounced in "Pending".
            m_heldUpdates.insert(state.cfeId, HeldUpdate{state, now});
            m_catchUpWanted = true;
            continue;
        }
        m_heldUpdates.remove(state.cfeId); // this update supersedes it
        catchUpOnceCnpjStored(true);
        results.push_back(prepareResult(state, now));
    }
    if (results.empty())
        return;
    // The files of different receipts, flushed together; each is announced in
    // its turn as if written alone (a file that could not be written is owed).
    QSet<QString> unwritten;
    AtomicFileBatch batch;
    for (const PreparedResult& result : results) {
        if (!batch.add(result.path, result.content, kReadableByAll, nullptr))
            unwritten.insert(result.path);
    }
    // The batch's files are all in place before the first is told: the list
    // of them, until they are told, lets the next start tell the tray after a kill.
    loadUntoldResults();
    QStringList untold = m_untoldResults;
    for (const PreparedResult& result : results)
        untold.append(QFileInfo(result.path).fileName());
    writeUntoldResults(untold);
    for (const auto& failure : batch.rename()) {
        unwritten.insert(failure.first);
        LOG_ERR("Could not write %s: %s", toCString(failure.first).constData(),
                toCString(failure.second).constData());
    }
    announceResults(results, unwritten, true);
    writeUntoldResults(m_untoldResults);
}

void SatManager::announceResults(const std::vector<PreparedResult>& results, const QSet<QString>& unwritten,
                                 bool publish)
{
    QSet<QString> recorded;
    if (!unwritten.isEmpty()) {
        QMap<QString, QSet<QString>> toTell;
        const bool linkUp = mqttConnectionState.load() == 0;
        for (const PreparedResult& result : results) {
            if (!unwritten.contains(result.path))
                continue;
            holdResult(result);
            // Told without its file only when it is published now: its record
            // then keeps it owed, so that no start publishes it again.
            if (publish && linkUp)
                toTell[result.record.cfeId].insert(result.path);
        }
        if (!toTell.isEmpty())
            recorded = recordOwedBeforeTelling(toTell);
    }
    int held = 0;
    for (const PreparedResult& result : results) {
        if (!unwritten.contains(result.path))
            announceResult(result, true, publish);
        else if (recorded.contains(result.path))
            announceResult(result, false, publish);
        else
            ++held;
    }
    countHeldResults();
    if (held > 0 && !m_holdTold) {
        LOG_ERR("Holding %d receipt results until their files or what is owed can be written, "
                "trying again every minute",
                held);
        m_holdTold = true;
    }
}

void SatManager::holdResult(const PreparedResult& result)
{
    const auto earlier = m_unwrittenResults.constFind(result.path);
    // Once published, it stays owed as published.
    const bool publishedBefore = earlier != m_unwrittenResults.constEnd() && earlier.value().published;
    if (!publishedBefore && earlier == m_unwrittenResults.constEnd() && m_heldCount >= kHeldResultsKept) {
        // Not kept: its record's state in "Pending" was never announced, so the
        // catch-up asked for once the held ones are out announces it.
        if (!m_heldDropped)
            LOG_ERR("More than %d receipt results held, the rest left to a catch-up once there is room",
                    kHeldResultsKept);
        m_heldDropped = true;
        return;
    }
    m_unwrittenResults.insert(result.path,
                              UnwrittenResult{result.record, result.context.updateTime, publishedBefore,
                                              false, result.content, false, ++m_announcementCount, false});
    ++m_heldCount; // counted whole again once the run is announced
    if (publishedBefore)
        m_owedChanged.insert(result.record.cfeId);
}

QSet<QString> SatManager::recordOwedBeforeTelling(const QMap<QString, QSet<QString>>& toTell)
{
    QStringList keys;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (!cuponMap)
            return {};
        for (auto it = toTell.cbegin(); it != toTell.cend(); ++it) {
            const auto found = cuponMap->find(it.key());
            if (found == cuponMap->end())
                continue; // no record to keep it: held
            found.value().owedResults = owedResultsOf(it.key(), it.value());
            keys.append(deepCopy(it.key()));
        }
    }
    if (keys.isEmpty())
        return {};
    const QStringList notWritten = recordStateFiles(keys);
    QSet<QString> recorded;
    QMutexLocker locker(&cuponMapMutex);
    for (const QString& key : qAsConst(keys)) {
        const auto found = cuponMap ? cuponMap->find(key) : CuponMap::iterator();
        if (!cuponMap || found == cuponMap->end())
            continue;
        if (notWritten.contains(key)) {
            // Not on disk: what stays held is not owed.
            found.value().owedResults = owedResultsOf(key);
            continue;
        }
        recorded += toTell.value(key);
        // Its state file holds every result owed of it as it is once these are told.
        m_owedChanged.remove(key);
    }
    return recorded;
}

void SatManager::catchUpRecord(const QString& key, int state, int cancelled)
{
    CuponState record;
    bool moveOn = false;
    {
        // Read when its turn comes: only one copy of each record waits in the queue.
        QMutexLocker locker(&cuponMapMutex);
        const auto found = cuponMap ? cuponMap->constFind(key) : CuponMap::const_iterator();
        if (!cuponMap || found == cuponMap->constEnd())
            return;
        // Moved on since (its update follows in the queue), announced since, or
        // being changed by an analysis (signalled at its end): nothing to catch up.
        const CuponState& current = found.value();
        moveOn = current.state != state || current.cancelled != cancelled || current.isAnnounced() ||
                 current.changed;
        if (moveOn && current.owedResults.isEmpty())
            return;
        record = current.detached();
    }
    if (!isReceiptKey(record.cfeId)) {
        LOG_ERR("Critical Error: Refusing cupom update without a valid receipt key: %s",
                toCString(record.cfeId).constData());
        return;
    }
    const QString name = resultFileName(record);
    const QString path = resultsToSendFolder + QLatin1Char('/') + name;
    // Results published before a stop whose files were still to be written:
    // written now, never published again.
    if (!record.owedResults.isEmpty()) {
        m_owedChanged.insert(record.cfeId);
        for (const OwedResult& owed : qAsConst(record.owedResults)) {
            const QString owedPath = resultsToSendFolder + QLatin1Char('/') + owed.file;
            if (m_unwrittenResults.contains(owedPath) || QFileInfo::exists(owedPath) ||
                QFileInfo::exists(resultsSentFolder + QLatin1Char('/') + owed.file))
                continue;
            UnwrittenResult result;
            result.record = record;
            result.published = true;
            result.told = true;
            result.delivered = owed.delivered;
            result.content = owed.content.toUtf8();
            result.superseded = owed.file != name;
            result.order = ++m_announcementCount;
            m_unwrittenResults.insert(owedPath, result);
        }
        writeUnwrittenResults();
    }
    if (moveOn)
        return;
    // A result file of this state and mark, waiting or delivered, was announced
    // before a stop: that is its record. This thread alone writes and moves result files.
    if (QFileInfo::exists(path) || QFileInfo::exists(resultsSentFolder + QLatin1Char('/') + name)) {
        noteAnnounced(record);
        return;
    }
    // Announced already, its file still to be written.
    if (m_unwrittenResults.contains(path))
        return;
    if (!haveValidCnpj(copyServiceConfig())) {
        if (!m_drainRefused)
            LOG_ERR("Critical Error: Processed cupom but have no credential");
        m_drainRefused = true;
        m_catchUpWanted = true;
        return;
    }
    LOG_INF("Cupom %s was never announced in state %d, announcing it now",
            toCString(record.cfeId).constData(), record.state);
    m_heldUpdates.remove(record.cfeId);
    handleCuponUpdate(record, nowLocal(), true);
}

void SatManager::noteAnnounced(const CuponState& record)
{
    m_announcedToRecord.insert(record.cfeId, qMakePair(record.state, record.cancelled));
}

void SatManager::supersedeUnwrittenResults(const QString& key, const QString& exceptPath)
{
    // Paths of one key sort together: "<folder>/<key>&...".
    const QString prefix = resultsToSendFolder + QLatin1Char('/') + key + QLatin1Char('&');
    for (auto it = m_unwrittenResults.lowerBound(prefix);
         it != m_unwrittenResults.end() && it.key().startsWith(prefix); ++it) {
        if (it.key() != exceptPath)
            it.value().superseded = true;
    }
}

QVector<OwedResult> SatManager::owedResultsOf(const QString& key, const QSet<QString>& alsoPaths) const
{
    QVector<QPair<quint64, OwedResult>> found;
    const QString prefix = resultsToSendFolder + QLatin1Char('/') + key + QLatin1Char('&');
    for (auto it = m_unwrittenResults.lowerBound(prefix);
         it != m_unwrittenResults.end() && it.key().startsWith(prefix); ++it) {
        const UnwrittenResult& result = it.value();
        if (result.published || result.delivered || alsoPaths.contains(it.key()))
            found.append(qMakePair(result.order, OwedResult{QFileInfo(it.key()).fileName(), result.delivered,
                                                            QString::fromUtf8(result.content)}));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QVector<OwedResult> owed;
    for (const auto& entry : qAsConst(found))
        owed.append(entry.second);
    return owed;
}

void SatManager::recordAnnouncements()
{
    if (m_announcedToRecord.isEmpty() && m_owedChanged.isEmpty())
        return;
    QStringList toWrite;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (!cuponMap)
            return; // kept until the device front has its map again
        // In memory only: each result file stands for its announcement.
        for (auto it = m_announcedToRecord.cbegin(); it != m_announcedToRecord.cend(); ++it) {
            const auto found = cuponMap->find(it.key());
            // Gone from "Pending": nothing is left to record it for.
            if (found == cuponMap->end())
                continue;
            found.value().announcedState = it->first;
            found.value().announcedCancelled = it->second;
        }
        m_announcedToRecord.clear();
        for (auto it = m_owedChanged.begin(); it != m_owedChanged.end();) {
            const auto found = cuponMap->find(*it);
            if (found == cuponMap->end()) {
                it = m_owedChanged.erase(it);
                continue;
            }
            found.value().owedResults = owedResultsOf(*it);
            // Nothing owed any more: what its state file still says of it is
            // found written by the next start, and dropped with the next write.
            if (found.value().owedResults.isEmpty()) {
                it = m_owedChanged.erase(it);
                continue;
            }
            toWrite.append(deepCopy(*it));
            ++it;
        }
    }
    if (toWrite.isEmpty())
        return;
    QString failure;
    const QStringList notWritten = recordStateFiles(toWrite, &failure);
    for (const QString& key : toWrite) {
        if (!notWritten.contains(key))
            m_owedChanged.remove(key);
    }
    for (const QString& key : notWritten) {
        // A delivery report that a full disk keeps out of the record is marked
        // in the state file as it stands, which needs no room: no start then
        // writes that result as waiting, to be published again.
        QStringList delivered;
        for (const OwedResult& owed : owedResultsOf(key))
            if (owed.delivered)
                delivered.append(owed.file);
        if (!delivered.isEmpty())
            markOwedDeliveredInPlace(key, delivered);
    }
    if (!notWritten.isEmpty()) {
        // Tried again once a minute; told once until a write succeeds.
        if (!m_recordFailureTold)
            LOG_ERR("Could not record %d results owed in Pending (%s), trying again every minute",
                    int(notWritten.size()), toCString(failure).constData());
        m_recordFailureTold = true;
    } else {
        m_recordFailureTold = false;
    }
}

void SatManager::onCnpjValidated()
{
    catchUpOnceCnpjStored(true);
}

void SatManager::catchUpOnceCnpjStored(bool publish)
{
    // Nothing waits for a CNPJ (the usual case): no settings copy on every tick.
    if (m_heldUpdates.isEmpty() && !m_catchUpWanted)
        return;
    if (!haveValidCnpj(copyServiceConfig()))
        return;
    releaseHeldUpdates(publish);
    if (!m_catchUpWanted)
        return;
    m_catchUpWanted = false;
    LOG_INF("A CNPJ is stored: announcing the receipts that waited for one");
    emit request_catch_up();
}

void SatManager::releaseHeldUpdates(bool publish)
{
    if (m_heldUpdates.isEmpty() || !haveValidCnpj(copyServiceConfig()))
        return;
    LOG_INF("Handling %d cupom updates held until a CNPJ was stored", int(m_heldUpdates.size()));
    const QMap<QString, HeldUpdate> held = m_heldUpdates;
    m_heldUpdates.clear();
    for (const HeldUpdate& update : held)
        handleCuponUpdate(update.record, update.time, publish);
    syncResultsFolder();
    recordAnnouncements();
}

void SatManager::handleCuponUpdate(const CuponState& record, const QDateTime& updateTime, bool publish)
{
    const PreparedResult result = prepareResult(record, updateTime);
    // Written whole or not at all; a failed write is logged and the update still
    // goes out, so its data is not lost, and the file is written once there is
    // room (writeUnwrittenResults). The folder is synced once the queue of
    // updates has drained, or the held updates are written (a power loss before
    // can take back only results that were announced already).
    QSet<QString> unwritten;
    if (!writeFileAtomic(result.path, result.content, kReadableByAll, nullptr, FolderSync::Later))
        unwritten.insert(result.path);
    announceResults({result}, unwritten, publish);
}

SatManager::PreparedResult SatManager::prepareResult(const CuponState& record,
                                                     const QDateTime& updateTime) const
{
    const CloudConfigRecord cloud = copyCloudConfig();
    PreparedResult result;
    result.record = record;
    result.context = resultContext(cloud, updateTime);
    result.cupomTopic = cloud.cupomTopic;
    result.path = resultsToSendFolder + QLatin1Char('/') + resultFileName(record);
    result.content = resultFileContent(record, result.context);
    return result;
}

void SatManager::announceResult(const PreparedResult& result, bool written, bool publish)
{
    const CuponState& record = result.record;
    const QString& path = result.path;
    const QDateTime& updateTime = result.context.updateTime;
    m_resultsUnsynced = m_resultsUnsynced || written;
    // The results of its earlier states still to be written are no longer its newest.
    supersedeUnwrittenResults(record.cfeId, path);
    if (written) {
        LOG_INF("Cupom saved to %s", toCString(path).constData());
        if (m_unwrittenResults.remove(path) > 0)
            m_owedChanged.insert(record.cfeId);
        noteAnnounced(record);
    }
    // The earlier content of this file may still be on its way (also sent again by
    // the library after a reconnection): its delivery report must not move the
    // new content, which is published in its own right.
    if (written && m_pendingPublishes.contains(path))
        ++m_supersededReports[path];

    bool published = false;
    if (!publish) {
        // The caller publishes the waiting files itself.
    } else if (mqttConnectionState.load() != 0) {
        LOG_WRN("Could not publish, no connection.");
    } else {
        LOG_INF("Requesting publish for cupom: %s", toCString(record.cfeId).constData());
        m_pendingPublishes.insert(path, record);
        emit request_publish(result.cupomTopic, receiptPayload(record, result.context), path);
        published = true;
    }
    if (!written) {
        // Its record holds it owed (kept untold by holdResult until then).
        const auto held = m_unwrittenResults.find(path);
        if (held != m_unwrittenResults.end()) {
            held.value().told = true;
            held.value().published = held.value().published || published;
        }
    }
    sendCupomToGui(path, updateTime.toString(kResultDateTimeFormat), record);
}

QString SatManager::untoldResultsPath()
{
    return QFileInfo(resultsToSendFolder).path() + QStringLiteral("/untold-results.txt");
}

void SatManager::loadUntoldResults()
{
    if (m_untoldLoaded)
        return;
    m_untoldLoaded = true;
    QFile file(untoldResultsPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A list cut short by a kill ends in a part of a name, which names no file.
    const QList<QByteArray> lines = file.read(kMaxReceiptFileBytes).split('\n');
    for (const QByteArray& line : lines) {
        const QString name = QString::fromUtf8(line);
        if (!name.isEmpty() && !name.contains(QLatin1Char('/')) &&
            m_untoldResults.size() < kUntoldResultsKept && !m_untoldResults.contains(name))
            m_untoldResults.append(name);
    }
}

void SatManager::writeUntoldResults(const QStringList& names)
{
    const QString path = untoldResultsPath();
    if (names.isEmpty()) {
        QFile::remove(path);
        return;
    }
    // Only a kill has to be outlived (a power loss restarts the tray program,
    // which then reads the folders): no sync. A list that cannot be written
    // costs only the telling after a kill.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(names.join(QLatin1Char('\n')).toUtf8() + '\n') < 0) {
        if (!m_untoldFailureTold)
            LOG_ERR("Could not write %s (%s): a kill before its results are told leaves them untold",
                    toCString(path).constData(), toCString(file.errorString()).constData());
        m_untoldFailureTold = true;
    }
}

void SatManager::onTrayReady()
{
    if (m_trayReady)
        return;
    m_trayReady = true;
    loadUntoldResults();
    if (m_untoldResults.isEmpty())
        return;
    // Written by a run that was killed before it told them: told now, as each
    // file says, where the tray finds it.
    for (const QString& name : qAsConst(m_untoldResults)) {
        QString path = resultsToSendFolder + QLatin1Char('/') + name;
        if (!QFileInfo(path).isFile())
            path = resultsSentFolder + QLatin1Char('/') + name;
        if (!QFileInfo(path).isFile())
            continue;
        QJsonObject object;
        if (readReceiptFile(path, QStringLiteral("CFE_ID"), &object) != ReceiptFileRead::Ok)
            continue;
        CuponState record;
        record.cfeId = object.value(QStringLiteral("CFE_ID")).toString();
        record.state = object.value(QStringLiteral("STATE")).toInt();
        const QJsonObject sefaz = object.value(QStringLiteral("SEFAZSTATUS")).toObject();
        record.sefazMessage = sefaz.value(QStringLiteral("MESSAGE")).toString();
        record.sefazValid = sefaz.value(QStringLiteral("VALID")).toInt() != 0;
        LOG_INF("Telling the tray of %s, written before the service was killed", toCString(path).constData());
        sendCupomToGui(path, object.value(QStringLiteral("TIMESTAMP")).toString(), record);
    }
    m_untoldResults.clear();
    writeUntoldResults({});
}

void SatManager::sendCupomToGui(const QString& path, const QString& updateTimeText, const CuponState& record)
{
    emit request_server_write(cupomGuiMessage(path, updateTimeText, record),
                              toInt(MessageId::CupomStatusUpdate));
}

void SatManager::mqttMessageResponse(QString key)
{
    // Publications without a tag (the status message) report back this way too.
    if (key.isEmpty())
        return;
    const auto entry = m_pendingPublishes.constFind(key);
    if (entry == m_pendingPublishes.constEnd()) {
        LOG_ERR("Critical Error: Unexpected key received %s, unsure of action required, dropping",
                toCString(key).constData());
        emit request_forget_confirmation(key);
        return;
    }
    LOG_INF("Received confirmation for cupom %s", toCString(entry.value().cfeId).constData());
    const auto superseded = m_supersededReports.find(key);
    if (superseded != m_supersededReports.end()) {
        // The report of an earlier content: the file's new content awaits its own.
        if (--superseded.value() <= 0)
            m_supersededReports.erase(superseded);
        LOG_INF("Confirmation for an earlier content of %s, waiting for the report of its new content",
                toCString(key).constData());
        emit request_forget_confirmation(key);
        return;
    }
    const QString target = resultsSentFolder + QLatin1Char('/') + QFileInfo(key).fileName();
    const auto unwritten = m_unwrittenResults.find(key);
    if (unwritten != m_unwrittenResults.end() && !QFileInfo(key).isFile()) {
        // Delivered before its file could be written: the file goes straight to
        // "ResultsSent" once there is room.
        LOG_INF("Received confirmation for %s, whose result file is still to be written",
                toCString(key).constData());
        unwritten.value().delivered = true;
        m_owedChanged.insert(unwritten.value().record.cfeId);
        m_pendingPublishes.remove(key);
        emit request_forget_confirmation(key);
        return;
    }
    if (!QFileInfo(key).isFile()) {
        // Its write failed: the result went out, there is nothing to move.
        LOG_ERR("Critical Error: Could not open file %s", toCString(key).constData());
        m_pendingPublishes.remove(key);
        emit request_forget_confirmation(key);
        return;
    }
    QString error;
    if (!moveFileReplacing(key, target, &error)) {
        // The file and its entry stay; the next connection publishes it again.
        LOG_ERR("Critical Error: Could not move file %s to %s: %s", toCString(key).constData(),
                toCString(target).constData(), toCString(error).constData());
        emit request_forget_confirmation(key);
        return;
    }
    m_pendingPublishes.remove(key);
    emit request_forget_confirmation(key);
}

void SatManager::onReceiptRetry()
{
    writeUnwrittenResults();
    syncResultsFolder();
    recordAnnouncements();
    moveDamagedResultsAside();
    // Queued posts are also tried while the link stays up, not only when it
    // comes up; after a time-out, only once the wait has passed.
    if (mqttConnectionState.load() != 0 || m_resendRunning)
        return;
    if (m_resendWaitTurns > 0) {
        --m_resendWaitTurns;
        return;
    }
    if (!receiptFileNames(dataToSendFolder, QStringLiteral("*.json")).isEmpty())
        resendQueuedPosts();
}

void SatManager::moveDamagedResultsAside()
{
    for (auto it = m_damagedResults.begin(); it != m_damagedResults.end();) {
        // Moved aside now, once its record holds what it announced; one read
        // whole by now (written again) waits for the next connection.
        QJsonObject object;
        const bool damaged = readReceiptFile(*it, QStringLiteral("CFE_ID"), &object) != ReceiptFileRead::Ok;
        if (!damaged || !QFileInfo::exists(*it))
            it = m_damagedResults.erase(it);
        else
            ++it;
    }
}

void SatManager::writeUnwrittenResults()
{
    if (m_unwrittenResults.isEmpty() || !haveValidCnpj(copyServiceConfig()))
        return;
    const CloudConfigRecord cloud = copyCloudConfig();
    ReceiptResultContext context = resultContext(cloud, QDateTime());
    // In the order they were announced, whatever their names.
    QVector<QPair<quint64, QString>> order;
    for (auto it = m_unwrittenResults.cbegin(); it != m_unwrittenResults.cend(); ++it)
        order.append(qMakePair(it.value().order, it.key()));
    std::sort(order.begin(), order.end());
    int left = 0;
    QString failure;
    // Held results still without their files: told once their records hold them owed.
    QMap<QString, QSet<QString>> toTell;
    QStringList toTellInOrder;
    const bool linkUp = mqttConnectionState.load() == 0;
    for (const auto& entry : qAsConst(order)) {
        const QString& path = entry.second;
        const UnwrittenResult result = m_unwrittenResults.value(path);
        context.updateTime = result.time;
        const QString target =
            result.delivered ? resultsSentFolder + QLatin1Char('/') + QFileInfo(path).fileName() : path;
        QString reason;
        const QByteArray content =
            result.content.isEmpty() ? resultFileContent(result.record, context) : result.content;
        if (!writeFileAtomic(target, content, kReadableByAll, &reason, FolderSync::Later)) {
            failure = reason;
            ++left;
            if (!result.told && !result.superseded && linkUp) {
                toTell[result.record.cfeId].insert(path);
                toTellInOrder.append(path);
            }
            continue;
        }
        LOG_INF("Cupom saved to %s", toCString(target).constData());
        if (result.delivered)
            syncWrittenFolder(resultsSentFolder);
        else
            m_resultsUnsynced = true;
        // An earlier state's result written after a newer one was announced is
        // not what its record has announced last.
        if (!result.superseded)
            noteAnnounced(result.record);
        if (result.published || result.delivered)
            m_owedChanged.insert(result.record.cfeId);
        // Never published (the link was down, or it was held): it goes out now,
        // or with the waiting files at the next connection.
        if (!result.published && !result.delivered && mqttConnectionState.load() == 0) {
            LOG_INF("Requesting publish for cupom: %s", toCString(result.record.cfeId).constData());
            m_pendingPublishes.insert(path, result.record);
            emit request_publish(cloud.cupomTopic, receiptPayload(result.record, context), path);
        }
        // Held until its file was written: the tray learns it now, unless a newer
        // result of its receipt was told meanwhile.
        if (!result.told && !result.superseded) {
            supersedeUnwrittenResults(result.record.cfeId, path);
            sendCupomToGui(path, result.time.toString(kResultDateTimeFormat), result.record);
        }
        m_unwrittenResults.remove(path);
    }
    if (!toTell.isEmpty()) {
        const QSet<QString> recorded = recordOwedBeforeTelling(toTell);
        for (const QString& path : qAsConst(toTellInOrder)) {
            if (!recorded.contains(path))
                continue;
            const auto held = m_unwrittenResults.constFind(path);
            if (held == m_unwrittenResults.constEnd())
                continue;
            PreparedResult result;
            result.record = held.value().record;
            result.context = context;
            result.context.updateTime = held.value().time;
            result.cupomTopic = cloud.cupomTopic;
            result.path = path;
            result.content = held.value().content;
            announceResult(result, false, true);
        }
    }
    if (left > 0) {
        if (!m_unwrittenTold)
            LOG_ERR("Could not write %d announced results yet (%s), trying again every minute", left,
                    toCString(failure).constData());
        m_unwrittenTold = true;
    } else {
        m_unwrittenTold = false;
    }
    countHeldResults();
    if (m_heldCount == 0) {
        m_holdTold = false;
        if (m_heldDropped && left == 0) {
            LOG_INF("Room again: asking for the catch-up of the receipt results that were not held");
            m_heldDropped = false;
            emit request_catch_up();
        }
    }
}

void SatManager::countHeldResults()
{
    m_heldCount = int(std::count_if(m_unwrittenResults.cbegin(), m_unwrittenResults.cend(),
                                    [](const UnwrittenResult& result) { return !result.told; }));
}

void SatManager::onConnect()
{
    const QString commandTopic = copyCloudConfig().commandTopic;
    LOG_INF("Request MQTT subscribe on %s", toCString(commandTopic).constData());
    emit request_subscribe(commandTopic);
    if (m_cloudLinkShown != 1)
        emit request_server_write(QStringLiteral("1"), toInt(MessageId::CloudConnectionStatus));
    m_cloudLinkShown = 1;
    // Held updates are written now and published with the other waiting files.
    catchUpOnceCnpjStored(false);
    republishResults();
    // A new connection ends the wait after a time-out.
    m_resendBackoffMinutes = 0;
    m_resendWaitTurns = 0;
    resendQueuedPosts();
}

void SatManager::republishResults()
{
    LOG_INF("Checking folder %s", toCString(resultsToSendFolder).constData());
    const QString topic = copyCloudConfig().cupomTopic;
    const QStringList names = receiptFileNames(resultsToSendFolder, QStringLiteral("*.json"));
    for (const QString& name : names) {
        const QString path = resultsToSendFolder + QLatin1Char('/') + name;
        // A damaged file is moved aside (and reported) once, never published;
        // one that cannot be moved yet is tried again by the retry timer.
        QJsonObject object;
        if (readReceiptFile(path, QStringLiteral("CFE_ID"), &object) != ReceiptFileRead::Ok) {
            if (QFileInfo::exists(path))
                m_damagedResults.insert(path);
            continue;
        }
        CuponState record;
        record.cfeId = object.value(QStringLiteral("CFE_ID")).toString();
        m_pendingPublishes.insert(path, record);
        LOG_INF("Retrying file %s", toCString(name).constData());
        const QString payload =
            QString::fromUtf8(QJsonDocument(republishedObject(object)).toJson(QJsonDocument::Compact));
        // A file rewritten after its publication went out: what the library may
        // still send is its old content, so the new one is published as well.
        if (m_supersededReports.contains(path))
            emit request_publish(topic, payload, path);
        else
            emit request_republish(topic, payload, path);
    }
}

void SatManager::resendQueuedPosts()
{
    if (m_resendRunning) {
        // The pass under way keeps its list; one more pass follows it, so a file is
        // never posted by two passes at once and none queued meanwhile is missed.
        LOG_INF("Queued posts are being resent, checking folder %s again afterwards",
                toCString(dataToSendFolder).constData());
        m_resendAgain = true;
        return;
    }
    beginResendPass();
}

void SatManager::beginResendPass()
{
    LOG_INF("Checking folder %s", toCString(dataToSendFolder).constData());
    m_resendAgain = false;
    if (m_stopped || receiptFileNames(dataToSendFolder, QStringLiteral("*.json")).isEmpty())
        return;
    if (!m_resendThread) {
        m_resendThread = new QThread;
        m_resendThread->setObjectName(QStringLiteral("receiptResend"));
        endNetworkingWithThread(m_resendThread);
        m_resendSender = new QueuedPostSender;
        m_resendSender->moveToThread(m_resendThread);
        connect(m_resendSender, &QueuedPostSender::passEnded, this, &SatManager::onResendPassEnded,
                Qt::QueuedConnection);
        m_resendThread->start();
    }
    // Queued posts go to the configured receipt address, also under a gateway.
    m_resendSender->setEndpoint(copyCloudConfig().endpointRed);
    m_resendRunning = true;
    QMetaObject::invokeMethod(m_resendSender, &QueuedPostSender::runPass, Qt::QueuedConnection);
}

void SatManager::onResendPassEnded()
{
    if (!m_resendRunning)
        return;
    m_resendRunning = false;
    if (m_resendSender->lastPassTimedOut()) {
        // A silent endpoint is not asked every minute: the wait doubles at each
        // time-out in a row, until a pass gets through or the link comes up again.
        m_resendBackoffMinutes =
            m_resendBackoffMinutes == 0 ? 2 : std::min(2 * m_resendBackoffMinutes, kResendBackoffMaxMinutes);
        m_resendWaitTurns = m_resendBackoffMinutes - 1;
        LOG_INF("Queued receipt posts wait %d minutes for the receipt endpoint", m_resendBackoffMinutes);
    } else {
        m_resendBackoffMinutes = 0;
        m_resendWaitTurns = 0;
    }
    if (m_resendAgain && !m_stopped)
        beginResendPass();
}

void SatManager::stopQueuedPostResend()
{
    if (!m_resendThread || !m_resendThread->isRunning())
        return;
    // The post under way is cut short; its file stays queued for the next start.
    m_resendSender->cancel();
    m_resendThread->quit();
    if (!m_resendThread->wait(m_threadStopWaitMs)) {
        LOG_ERR("Receipt resend thread did not end in %d ms", m_threadStopWaitMs);
        m_resendThreadLeft = true;
    }
    m_resendRunning = false;
}
