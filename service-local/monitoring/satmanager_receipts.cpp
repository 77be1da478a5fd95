// The monitor's receipt results: each receipt update from the device front becomes
// a result file in "ResultsToSend", a publication on the receipt topic and link
// message 89; a delivery report moves its file to "ResultsSent". On each cloud
// connection the waiting result files are published again and the queued
// receipt posts of "DataToSend" resent, on a thread of their own.
// The device front's catch-up announces the records whose current state was
// never announced (a stop or a missing CNPJ kept it from being written). What
// was announced is recorded in each record's state file in "Pending", once its
// result file is written: a result is announced once per state and cancel mark,
// whatever becomes of its file later. Queued posts are also resent once a
// minute while the cloud link is up, less often after the endpoint's time-out.
// All in the monitor's thread but the posts, as is the map of publications
// awaiting their reports.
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
    QueuedUpdate update;
    if (!m_updates->take(&update))
        return;
    if (update.catchUp) {
        catchUpRecord(update.key, update.record.state, update.record.cancelled);
    } else {
        cuponStatusUpdate(update.key, update.record);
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
    LOG_INF("Cupom %s has changed state to %d", toCString(cuponKey).constData(), state.state);
    // The key names the result file: nothing but a receipt key may.
    if (!isReceiptKey(state.cfeId)) {
        LOG_ERR("Critical Error: Refusing cupom update without a valid receipt key: %s",
                toCString(state.cfeId).constData());
        return;
    }
    const QDateTime now = nowLocal();
    if (!haveValidCnpj(copyServiceConfig())) {
        LOG_ERR("Critical Error: Processed cupom but have no credential");
        // Kept until a CNPJ is stored: the newest update of each receipt. A stop
        // loses these; the catch-up then finds them unannounced in "Pending".
        m_heldUpdates.insert(state.cfeId, HeldUpdate{state, now});
        m_catchUpWanted = true;
        return;
    }
    m_heldUpdates.remove(state.cfeId); // this update supersedes it
    catchUpOnceCnpjStored(true);
    handleCuponUpdate(state, now, true);
}

void SatManager::catchUpRecord(const QString& key, int state, int cancelled)
{
    CuponState record;
    {
        // Read when its turn comes: only one copy of each record waits in the queue.
        QMutexLocker locker(&cuponMapMutex);
        const auto found = cuponMap ? cuponMap->constFind(key) : CuponMap::const_iterator();
        if (!cuponMap || found == cuponMap->constEnd())
            return;
        // Moved on since (its update follows in the queue), announced since, or
        // being changed by an analysis (signalled at its end): nothing to catch up.
        const CuponState& current = found.value();
        if (current.state != state || current.cancelled != cancelled || current.isAnnounced() ||
            current.changed)
            return;
        record = current.detached();
    }
    if (!isReceiptKey(record.cfeId)) {
        LOG_ERR("Critical Error: Refusing cupom update without a valid receipt key: %s",
                toCString(record.cfeId).constData());
        return;
    }
    // A result file of this state and mark, waiting or delivered, was announced
    // before a stop kept that from being recorded: only that is recorded now.
    // This thread alone writes and moves result files.
    const QString name = resultFileName(record);
    const QString path = resultsToSendFolder + QLatin1Char('/') + name;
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

void SatManager::recordAnnouncements()
{
    if (m_announcedToRecord.isEmpty())
        return;
    QString failure;
    QMutexLocker locker(&cuponMapMutex);
    if (!cuponMap)
        return; // kept until the device front has its map again
    // The records' state files rewritten together, with one flush for the batch.
    AtomicFileBatch batch;
    QHash<QString, QPair<int, int>> earlierMarks; // by receipt key, for the records in the batch
    QHash<QString, QString> keyOfFile;
    for (auto it = m_announcedToRecord.begin(); it != m_announcedToRecord.end();) {
        const auto found = cuponMap->find(it.key());
        CuponState* record = found == cuponMap->end() ? nullptr : &found.value();
        // Gone from "Pending" (nothing is left to record it for), or on record already.
        if (!record || (record->announcedState == it->first && record->announcedCancelled == it->second)) {
            it = m_announcedToRecord.erase(it);
            continue;
        }
        const QPair<int, int> earlier(record->announcedState, record->announcedCancelled);
        record->announcedState = it->first;
        record->announcedCancelled = it->second;
        // A record an analysis is changing is written whole at the analysis' end,
        // which keeps this.
        if (record->changed) {
            it = m_announcedToRecord.erase(it);
            continue;
        }
        QString reason;
        if (batch.add(record->stateFile(), cuponStateText(*record), kStateFileModes, &reason)) {
            earlierMarks.insert(it.key(), earlier);
            keyOfFile.insert(record->stateFile(), it.key());
        } else {
            record->announcedState = earlier.first;
            record->announcedCancelled = earlier.second;
            failure = reason;
        }
        ++it;
    }
    // What could not take its place goes back as it was and waits; the rest is on record.
    for (const auto& file : batch.commit()) {
        const QString key = keyOfFile.value(file.first);
        CuponState& record = (*cuponMap)[key];
        record.announcedState = earlierMarks.value(key).first;
        record.announcedCancelled = earlierMarks.value(key).second;
        earlierMarks.remove(key);
        failure = file.second;
    }
    for (auto it = earlierMarks.cbegin(); it != earlierMarks.cend(); ++it)
        m_announcedToRecord.remove(it.key());
    locker.unlock();
    if (!failure.isEmpty()) {
        // Tried again once a minute; told once until a write succeeds.
        if (!m_recordFailureTold)
            LOG_ERR("Could not record %d announced results in Pending (%s), trying again every minute",
                    int(m_announcedToRecord.size()), toCString(failure).constData());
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
    const CloudConfigRecord cloud = copyCloudConfig();
    const ReceiptResultContext context = resultContext(cloud, updateTime);

    const QString path = resultsToSendFolder + QLatin1Char('/') + resultFileName(record);
    // Written whole or not at all; a failed write is logged and the update still
    // goes out, so its data is not lost, and the file is written once there is
    // room (writeUnwrittenResults). The folder is synced once the queue of
    // updates has drained, or the held updates are written (a power loss before
    // can take back only results that were announced already).
    const bool written = bool(writeFileAtomic(path, resultFileContent(record, context), kReadableByAll,
                                              nullptr, FolderSync::Later));
    m_resultsUnsynced = m_resultsUnsynced || written;
    if (written) {
        LOG_INF("Cupom saved to %s", toCString(path).constData());
        m_unwrittenResults.remove(path);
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
        emit request_publish(cloud.cupomTopic, receiptPayload(record, context), path);
        published = true;
    }
    if (!written)
        m_unwrittenResults.insert(path, UnwrittenResult{record, updateTime, published, false});
    sendCupomToGui(path, updateTime.toString(kResultDateTimeFormat), record);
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

void SatManager::writeUnwrittenResults()
{
    if (m_unwrittenResults.isEmpty() || !haveValidCnpj(copyServiceConfig()))
        return;
    const CloudConfigRecord cloud = copyCloudConfig();
    ReceiptResultContext context = resultContext(cloud, QDateTime());
    int left = 0;
    QString failure;
    for (auto it = m_unwrittenResults.begin(); it != m_unwrittenResults.end();) {
        UnwrittenResult& result = it.value();
        context.updateTime = result.time;
        const QString path = it.key();
        const QString target =
            result.delivered ? resultsSentFolder + QLatin1Char('/') + QFileInfo(path).fileName() : path;
        QString reason;
        if (!writeFileAtomic(target, resultFileContent(result.record, context), kReadableByAll, &reason,
                             FolderSync::Later)) {
            failure = reason;
            ++left;
            ++it;
            continue;
        }
        LOG_INF("Cupom saved to %s", toCString(target).constData());
        if (result.delivered)
            syncWrittenFolder(resultsSentFolder);
        else
            m_resultsUnsynced = true;
        noteAnnounced(result.record);
        // Never published (the link was down): it goes out now, or with the
        // waiting files at the next connection.
        if (!result.published && !result.delivered && mqttConnectionState.load() == 0) {
            LOG_INF("Requesting publish for cupom: %s", toCString(result.record.cfeId).constData());
            m_pendingPublishes.insert(path, result.record);
            emit request_publish(cloud.cupomTopic, receiptPayload(result.record, context), path);
        }
        it = m_unwrittenResults.erase(it);
    }
    if (left > 0)
        LOG_ERR("Could not write %d announced results yet (%s), trying again every minute", left,
                toCString(failure).constData());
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
        // A damaged file is moved aside (and reported) once, never published.
        QJsonObject object;
        if (readReceiptFile(path, QStringLiteral("CFE_ID"), &object) != ReceiptFileRead::Ok)
            continue;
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
