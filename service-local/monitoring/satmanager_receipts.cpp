// The monitor's receipt results: each receipt update from the device front becomes
// a result file in "ResultsToSend", a publication on the receipt topic and link
// message 89; a delivery report moves its file to "ResultsSent". All in the
// monitor's thread, as is the map of publications awaiting their reports.
#include "satmanager.h"

#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "messageid.h"
#include "receiptresult.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "util.h"

#include <QFileInfo>

namespace {

// A stored CNPJ that results can be written with.
bool haveValidCnpj(const ServiceConfigRecord& config)
{
    return config.cnpjValid && config.CNPJ != QStringLiteral("-1");
}

} // namespace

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
        // Kept until a CNPJ is stored: the newest update of each receipt.
        m_heldUpdates.insert(state.cfeId, HeldUpdate{state, now});
        return;
    }
    m_heldUpdates.remove(state.cfeId); // this update supersedes it
    releaseHeldUpdates(true);
    handleCuponUpdate(state, now, true);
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
}

void SatManager::handleCuponUpdate(const CuponState& record, const QDateTime& updateTime, bool publish)
{
    ReceiptResultContext context;
    context.cnpj = copyServiceConfig().CNPJ;
    const CloudConfigRecord cloud = copyCloudConfig();
    context.serial = cloud.serial;
    context.updateTime = updateTime;

    const QString path = resultsToSendFolder + QLatin1Char('/') + resultFileName(record);
    // Written whole or not at all; a failed write is logged and the update still
    // goes out, so its data is not lost.
    if (writeFileAtomic(path, resultFileContent(record, context), kReadableByAll))
        LOG_INF("Cupom saved to %s", toCString(path).constData());

    if (!publish) {
        // The caller publishes the waiting files itself.
    } else if (mqttConnectionState.load() != 0) {
        LOG_WRN("Could not publish, no connection.");
    } else {
        LOG_INF("Requesting publish for cupom: %s", toCString(record.cfeId).constData());
        m_pendingPublishes.insert(path, record);
        emit request_publish(cloud.cupomTopic, receiptPayload(record, context), path);
    }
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
        return;
    }
    LOG_INF("Received confirmation for cupom %s", toCString(entry.value().cfeId).constData());
    const QString target = resultsSentFolder + QLatin1Char('/') + QFileInfo(key).fileName();
    if (!QFileInfo(key).isFile()) {
        // Its write failed: the result went out, there is nothing to move.
        LOG_ERR("Critical Error: Could not open file %s", toCString(key).constData());
        m_pendingPublishes.remove(key);
        return;
    }
    QString error;
    if (!moveFileReplacing(key, target, &error)) {
        // The file and its entry stay; the next connection publishes it again.
        LOG_ERR("Critical Error: Could not move file %s to %s: %s", toCString(key).constData(),
                toCString(target).constData(), toCString(error).constData());
        return;
    }
    m_pendingPublishes.remove(key);
}
