/*
 * Turns the latest device snapshot into alerts and hands snapshot data to the status builders. One
 * pass copies the settings, runs the condition checks against that copy and m_snapshot, records an
 * event row for a condition that changed state, and collects the raised alerts in a list that
 * becomes one JSON object. The resulting errors and count are what buildStatusMessage takes to
 * produce the text kept in m_lastStatusJson, so checkErrors has to run first for a message to
 * carry current alerts.
 */
#include "satmanager.h"

#include "cloudconfig.h"
#include "config.h"
#include "database.h"
#include "globals.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "statussnapshot.h"
#include "util.h"
#include "validator.h"

#include <QMutexLocker>

// Returns -1 when the serial differs from the stored one and a restart is wanted, 0 when there is
// nothing to report, and 1 when errors and count are filled. With -1, or without an active read,
// both outputs keep the caller's values; with 0 after a full pass only count is reset.
int SatManager::checkErrors(QJsonObject& errors, int& count)
{
    if (!m_snapshot.activeRead)
        return 0;

    const QString serial = copyCloudConfig().serial;
    bool firstRead = false;
    {
        QMutexLocker locker(&configSaveMutex);
        if (!ServiceConfig.SAT.isEmpty() && ServiceConfig.SAT != serial) {
            locker.unlock();
            LOG_INF("SAT/MFE Serial number has changed, requesting restart...");
            return -1;
        }
        // An empty stored serial means no device is bound yet, so the current one is adopted
        // instead of being taken for a change.
        if (ServiceConfig.SAT.isEmpty()) {
            ServiceConfig.SAT = deepCopy(serial);
            firstRead = true;
        }
    }
    // The flag carries the decision out of the locked block, so saveConfig() runs after
    // configSaveMutex is released.
    if (firstRead) {
        LOG_INF("First read of SAT/MFE %s", toCString(serial).constData());
        saveConfig();
    }

    // A private copy gives every check in this pass the same settings, even if another thread
    // changes them meanwhile.
    const ServiceConfigRecord config = copyServiceConfig();
    const StatusSnapshot& snapshot = m_snapshot;
    QVector<AlertDefinition> alertList;
    bool changedAny = false;

    // One condition: its check, the alert whose event rows it writes, and what
    // the raised alert carries besides the time since it holds (`onRaised` may
    // log, add parameters, or stand another alert in for the listed one).
    const auto evaluate = [&](auto check, auto result, AlertDefinition alert, auto onRaised) {
        const bool changed = check(config, snapshot, result);
        changedAny = changedAny || changed;
        // Runs before onRaised, so the event row carries the listed alert's text even when another
        // alert is put in its place afterwards.
        logAlertTransition(alert, result.raised, changed);
        if (!result.raised)
            return;
        onRaised(result, alert);
        // Added after onRaised because a replaced alert brings its own parameters, which would
        // discard an earlier INT.
        alert.parameters.insert(QStringLiteral("INT"), result.since);
        addAlert(alert, alertList);
    };
    const auto logOnly = [](const char* message) {
        return [message](const ConditionResult&, AlertDefinition&) { LOG_ERR("%s", message); };
    };

    evaluate(
        checkCupons, ConditionResult(), alertCuponsHigh, [&](const ConditionResult&, AlertDefinition& alert) {
            if (config.AllowForcedSend != 0) {
                LOG_ERR(
                    "Error detected: Cupons might be stuck. Send options enabled, performing BloquearSat");
                if (frontReady())
                    perform_command(QStringLiteral("BloquearSat"), QVariant(QString()));
                // This assignment overwrites the parameters too, which is why CPS and LIM are
                // inserted only after the branch.
                alert = alertCuponsForced;
            } else {
                LOG_ERR("Error detected: Cupons might be stuck. Send options disabled, doing nothing");
            }
            alert.parameters.insert(QStringLiteral("CPS"), snapshot.pendingCupons);
            alert.parameters.insert(QStringLiteral("LIM"), config.MaxIntern);
        });
    evaluate(checkSefazTrans, ConditionResult(), pickByDeviceKind(alertMfeSefazTrans, alertSatSefazTrans),
             logOnly("Error detected: Long time since last transmition."));
    evaluate(checkNetwork, ConditionResult(), pickByDeviceKind(alertMfeNetwork, alertSatNetwork),
             logOnly("Error detected: SAT/MFE does not have access to network"));
    // The certificate is judged only on a readable expiry date.
    if (!snapshot.fiscal.isEmpty() &&
        QDate::fromString(snapshot.fiscal.last(), QStringLiteral("yyyy/MM/dd")).isValid()) {
        // With an unreadable date the check is skipped altogether: no alert, no event row and no
        // state change in this pass.
        evaluate(checkCertificate, CertificateConditionResult(), alertCertificate,
                 [](const CertificateConditionResult& result, AlertDefinition& alert) {
                     LOG_ERR("Error detected: SAT/MFE certificate about to expire [%g days]",
                             result.daysLeft);
                     alert.parameters.insert(QStringLiteral("TME"), result.daysLeft);
                 });
    }
    evaluate(checkSefazComm, ConditionResult(), pickByDeviceKind(alertMfeSefazComm, alertSatSefazComm),
             logOnly("Error detected: SAT/MFE does not communicate to SEFAZ in a long time"));
    evaluate(checkBattery, ConditionResult(), pickByDeviceKind(alertMfeBattery, alertSatBattery),
             logOnly("Error detected: SAT/MFE with low battery"));
    // The SEFAZ notice is no timed condition: it stands while the device shows it.
    if (config.AlertSEFAZMessageActive != 0 && !snapshot.sefazMessage.isEmpty()) {
        LOG_ERR("Error detected: SAT has SEFAZ message: %s", toCString(snapshot.sefazMessage).constData());
        // A copy, so the parameter stays out of the shared definition. Bypassing evaluate also
        // means no INT and no event row.
        AlertDefinition alert = alertSefazMessage;
        alert.parameters.insert(QStringLiteral("MGS"), snapshot.sefazMessage);
        addAlert(alert, alertList);
    }
    evaluate(checkBlock, BlockConditionResult(), pickByDeviceKind(alertMfeBlocked, alertSatBlocked),
             [](const BlockConditionResult& result, AlertDefinition& alert) {
                 alert.parameters.insert(QStringLiteral("MSG"), alertIdForText(result.stateText));
             });

    // One save covers all conditions that changed in this pass, including those that have just
    // cleared.
    if (changedAny)
        saveValidationStates();

    count = 0;
    if (alertList.isEmpty())
        return 0;
    errors = alertsToJson(alertList);
    count = alertList.size();
    return 1;
}

// Writes a row only on a change of state, so a condition that stays raised over many passes is
// recorded once. A failed insert is logged and the pass goes on.
void SatManager::logAlertTransition(const AlertDefinition& alert, bool raised, bool changed)
{
    if (!changed)
        return;
    const QString text = raised ? alert.message : alert.recoveryMessage;
    // An alert without a recovery message leaves no row when it clears.
    if (text.isEmpty())
        return;
    const QString serial = copyServiceConfig().SAT;
    int status = 0;
    if (!m_eventStore->insert(eventTable, {QString::number(alertIdForText(text)), serial}, status))
        m_eventStore->logLastError();
}

void SatManager::addAlert(AlertDefinition& alert, QVector<AlertDefinition>& alertList)
{
    alert.raisedTime = nowLocal().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    alertList.append(alert);
}

// Entries are keyed by position from zero: two alerts give CNT 2 with ER0 and ER1, in the order
// the checks ran.
QJsonObject SatManager::alertsToJson(const QVector<AlertDefinition>& alertList)
{
    QJsonObject object;
    object.insert(QStringLiteral("CNT"), alertList.size());
    for (int i = 0; i < alertList.size(); ++i)
        object.insert(QStringLiteral("ER") + QString::number(i), alertEntryToJson(alertList.at(i)));
    return object;
}

QJsonObject SatManager::alertEntryToJson(const AlertDefinition& alert)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("TYP"), alert.priority);
    entry.insert(QStringLiteral("TTL"), alertIdForText(alert.title));
    entry.insert(QStringLiteral("BOD"), alertIdForText(alert.message));
    entry.insert(QStringLiteral("ID"), alert.kind);
    entry.insert(QStringLiteral("IDS"), alert.code);
    // An alert whose definition has hasParameters unset is sent without INN, even though evaluate
    // has given it an INT.
    if (alert.hasParameters && !alert.parameters.isEmpty())
        entry.insert(QStringLiteral("INN"), QJsonObject::fromVariantMap(alert.parameters));
    return entry;
}

// ---- status message ----

void SatManager::updateLeds()
{
    ::updateLeds(m_snapshot, m_lastGoodReadTime, nowLocal(), mfeMode);
}

QJsonObject SatManager::buildStatusObject() const
{
    return ::buildStatusObject(m_snapshot);
}

void SatManager::buildStatusMessage(const QJsonObject& errors, int count)
{
    // The leading :: is needed because the member of the same name hides the free function.
    m_lastStatusJson = ::buildStatusMessage(m_snapshot, errors, count);
}
