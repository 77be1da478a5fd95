#include "satmanager.h"

#include "cloudconfig.h"
#include "config.h"
#include "configjson.h"
#include "configkeys.h"
#include "database.h"
#include "globals.h"
#include "messageid.h"
#include "mfesettings.h"
#include "networking.h"
#include "satinterface.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "statussnapshot.h"
#include "timer.h"
#include "util.h"
#include "validator.h"

#include <QDir>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <cmath>
#include <iterator>
#include <memory>

namespace {

double minutesBetween(const QDateTime& from, const QDateTime& to)
{
    if (!from.isValid() || !to.isValid())
        return 0.0;
    return double(from.msecsTo(to)) / 60000.0;
}

QString indentedJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

// The keys of both configuration forms, in the order they are read; the cloud
// form reads the first kCloudFormKeys of them.
struct ConfigField {
    const QString* key;
    int ServiceConfigRecord::*field;
};
const ConfigField kConfigFields[] = {
    {&ConfigKeys::MaxIntern, &ServiceConfigRecord::MaxIntern},
    {&ConfigKeys::MinCertTimeout, &ServiceConfigRecord::MinCertTimeout},
    {&ConfigKeys::ConnDownTimeout, &ServiceConfigRecord::ConnDownTimeout},
    {&ConfigKeys::BatteryLevel, &ServiceConfigRecord::BatteryLevel},
    {&ConfigKeys::TransTimeout, &ServiceConfigRecord::TransTimeout},
    {&ConfigKeys::CommTimeout, &ServiceConfigRecord::CommTimeout},
    {&ConfigKeys::AlertCuponActive, &ServiceConfigRecord::AlertCuponActive},
    {&ConfigKeys::AlertCertActive, &ServiceConfigRecord::AlertCertActive},
    {&ConfigKeys::AlertSEFAZMessageActive, &ServiceConfigRecord::AlertSEFAZMessageActive},
    {&ConfigKeys::AlertConnectionActive, &ServiceConfigRecord::AlertConnectionActive},
    {&ConfigKeys::AlertBatteryLevelActive, &ServiceConfigRecord::AlertBatteryLevelActive},
    {&ConfigKeys::AlertSEFAZTransActive, &ServiceConfigRecord::AlertSEFAZTransActive},
    {&ConfigKeys::AlertSEFAZCommActive, &ServiceConfigRecord::AlertSEFAZCommActive},
    {&ConfigKeys::AllowPopups, &ServiceConfigRecord::AllowPopups},
    {&ConfigKeys::PopupTimeout, &ServiceConfigRecord::PopupTimeout},
};
constexpr int kCloudFormKeys = 13;

// A configuration value as an int: a JSON number (tray form) or a JSON string
// holding a decimal number (cloud form), truncated toward zero and saturated to
// the int range. False when the value has the other form or is no number.
bool configValue(const QJsonValue& value, bool fromQML, int& out)
{
    double number = 0.0;
    if (fromQML) {
        if (!value.isDouble())
            return false;
        number = value.toDouble();
    } else {
        if (!value.isString())
            return false;
        bool ok = false;
        number = value.toString().toDouble(&ok);
        if (!ok || std::isnan(number))
            return false;
    }
    out = saturatedInt(number);
    return true;
}

} // namespace

// The one call waiting for the device thread, written here before the call is
// queued and read there when it runs. Two semaphores hand the call over and its
// end back (Qt's queue between the threads orders nothing the thread sanitizer
// can see).
struct SatManager::DeviceCalls {
    enum class Kind { Command, Switch, Stop };
    Kind kind = Kind::Command;
    QString command;
    QVariant args;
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
        case Kind::Command:
            front->sendCommand(command, args);
            break;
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

SatManager::SatManager(QObject* parent) : QObject(parent)
{
    m_lastReportTime = nowLocal();
    setObjectName(QStringLiteral("SATManager"));
    m_eventStore = std::make_unique<Database>(1, true);
}

SatManager::~SatManager()
{
    stopManager();
    // A device thread that did not end keeps its objects: deleting them under it would crash.
    if (!m_threadLeft) {
        delete m_satInterface;
        delete m_satThread;
    }
    if (m_statusTimer)
        m_statusTimer->deleteLater();
    if (m_eventPostTimer)
        m_eventPostTimer->deleteLater();
}

void SatManager::setupInterface()
{
    m_satThread = new QThread;
    m_satThread->setObjectName(QStringLiteral("satThread"));
    m_satInterface = new SatInterface(mfeMode ? 1 : 0);
    m_statusTimer = new Timer;
    m_eventPostTimer = new Timer;
    m_searchIntervalMs = minutesToIntervalMs(copyServiceConfig().SearchTimeout);
    m_satInterface->moveToThread(m_satThread);
    m_deviceCalls = std::make_shared<DeviceCalls>();

    connect(m_satInterface, &SatInterface::returnResult, this, &SatManager::process_read,
            Qt::QueuedConnection);
    // The timers live in this thread: a direct call, so that a tick cannot wait in
    // the queue past a stop and a re-arm (the software update's longer pause).
    connect(m_statusTimer, &Timer::timeout, this, &SatManager::onTimeout, Qt::DirectConnection);
    connect(m_eventPostTimer, &Timer::timeout, this, &SatManager::onTimedDatabasePost, Qt::DirectConnection);
    // The monitor's blocking calls into the front (device commands and the device
    // switch) wait on a semaphore of their own for the end of the call.
    connect(
        this, &SatManager::deviceCallQueued, m_satInterface,
        [calls = m_deviceCalls, front = m_satInterface] { calls->run(front); }, Qt::QueuedConnection);
    connect(m_satInterface, &SatInterface::request_threaded_log, this, &SatManager::onThreadedLogRequest,
            Qt::QueuedConnection);
    connect(this, &SatManager::threaded_log_deliver, m_satInterface, &SatInterface::onThreadedLogDeliver,
            Qt::QueuedConnection);
    connect(this, &SatManager::start_analitics, m_satInterface, &SatInterface::allowStart,
            Qt::QueuedConnection);
    connect(this, &SatManager::update_activation_code, m_satInterface, &SatInterface::updateActivationCode,
            Qt::QueuedConnection);
    connect(m_satInterface, &SatInterface::request_service_restart, this, &SatManager::requestServiceRestart,
            Qt::QueuedConnection);
    connect(m_satInterface, &SatInterface::request_server_write, this, &SatManager::request_server_write,
            Qt::AutoConnection);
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
}

void SatManager::stopManager()
{
    m_stopped = true;
    if (m_statusTimer)
        m_statusTimer->stop();
    if (m_eventPostTimer)
        m_eventPostTimer->stop();
    if (m_satThread && m_satThread->isRunning()) {
        // The front ends its communicator in its own thread, which then ends. The
        // wait is bounded, as a device command may still be running there.
        m_deviceCalls->kind = DeviceCalls::Kind::Stop;
        m_deviceCalls->queued.release();
        emit deviceCallQueued();
        if (!m_deviceCalls->done.tryAcquire(1, kThreadStopWaitMs) || !m_satThread->wait(kThreadStopWaitMs)) {
            LOG_ERR("Device thread did not end in %d ms", kThreadStopWaitMs);
            m_threadLeft = true;
        }
    }
}

void SatManager::perform_command(const QString& command, const QVariant& args)
{
    m_deviceCalls->kind = DeviceCalls::Kind::Command;
    m_deviceCalls->command = command;
    m_deviceCalls->args = args;
    m_deviceCalls->call(this);
    // The front emitted its status answer before the call ended; it waits in this
    // thread's queue for process_read.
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
    if (frontReady())
        perform_command(QStringLiteral("ConsultarStatus"), QVariant(QString()));
    // Until the front runs (an MF-e unit waits for its application), poll again soon.
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(statusSnapshot.activeRead ? m_searchIntervalMs : kFirstReadIntervalMs);
    m_statusTimer->start();
}

void SatManager::process_read(QString answer)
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
        refillStatusSnapshot(fields, now); // the serial to CloudConfig, then the good-read flag
        rc = checkErrors(errors, count);
        if (rc == -1) {
            statusSnapshot.activeRead = false;
            emit requestServiceRestart(1);
            return;
        }
        updateLeds();
        buildStatusMessage(errors, count);
        emit request_server_write(m_lastStatusJson, toInt(MessageId::ReadSatData));
        m_lastReportTime = now;
    }

    if (mqttConnectionState.load() != 0 || !statusSnapshot.activeRead)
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
        if (!statusSnapshot.network.isEmpty())
            statusSnapshot.network[0] = QStringLiteral("Desconectado");
        checkErrors(errors, count);
        statusSnapshot.led.fill(0);
        buildStatusMessage(errors, count);
        publishStatus();
    }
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
    if (!statusSnapshot.activeRead || !frontReady()) {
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
    perform_command(QStringLiteral("ExtrairLog"), QVariant(QString()));
    emit threaded_log_deliver();
}

void SatManager::onDisconnect()
{
    emit request_server_write(QStringLiteral("0"), toInt(MessageId::CloudConnectionStatus));
}

void SatManager::onTimedDatabasePost()
{
    int status = 0;
    if (m_eventStore->selectAll(eventTable, status)) {
        const EventRows rows = m_eventStore->readRows(status);
        for (const QString& line : rows.lines) {
            QStringList values = line.split(rowSeparator, Qt::KeepEmptyParts);
            const QString id = values.takeFirst();
            QStringList names = eventColumns;
            names.removeFirst();
            // Read at each post: a gateway set meanwhile applies at once.
            if (postFields(names, values, copyCloudConfig().logUrl)) {
                LOG_INF("Log message was posted");
                if (!m_eventStore->deleteRow(eventTable, id, status))
                    m_eventStore->logLastError();
            }
        }
    }
    if (m_stopped)
        return;
    m_eventPostTimer->setSingleShot(true);
    m_eventPostTimer->setInterval(kEventPostIntervalMs);
    m_eventPostTimer->start();
}

// ---- alert evaluation ----

int SatManager::checkErrors(QJsonObject& errors, int& count)
{
    if (!statusSnapshot.activeRead)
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
        if (ServiceConfig.SAT.isEmpty()) {
            ServiceConfig.SAT = deepCopy(serial);
            firstRead = true;
        }
    }
    if (firstRead) {
        LOG_INF("First read of SAT/MFE %s", toCString(serial).constData());
        saveConfig();
    }

    const ServiceConfigRecord config = copyServiceConfig();
    const StatusSnapshot& snapshot = statusSnapshot;
    QVector<AlertDefinition> alertList;
    bool changedAny = false;

    // The conditions whose alert carries only the time since they hold.
    const auto evaluateTimed = [&](bool (*check)(ServiceConfigRecord, StatusSnapshot, ConditionResult&),
                                   AlertDefinition alert, const char* message) {
        ConditionResult result;
        const bool changed = check(config, snapshot, result);
        changedAny = changedAny || changed;
        logAlertTransition(alert, result.raised, changed);
        if (result.raised) {
            LOG_ERR("%s", message);
            alert.parameters.insert(QStringLiteral("INT"), result.since);
            addAlert(alert, alertList);
        }
    };

    {
        ConditionResult result;
        const bool changed = checkCupons(config, snapshot, result);
        changedAny = changed;
        logAlertTransition(alertCuponsHigh, result.raised, changed);
        if (result.raised) {
            AlertDefinition* alert = &alertCuponsHigh;
            if (config.AllowForcedSend != 0) {
                LOG_ERR(
                    "Error detected: Cupons might be stuck. Send options enabled, performing BloquearSat");
                if (frontReady())
                    perform_command(QStringLiteral("BloquearSat"), QVariant(QString()));
                alert = &alertCuponsForced;
            } else {
                LOG_ERR("Error detected: Cupons might be stuck. Send options disabled, doing nothing");
            }
            alert->parameters.insert(QStringLiteral("CPS"), snapshot.pendingCupons);
            alert->parameters.insert(QStringLiteral("LIM"), config.MaxIntern);
            alert->parameters.insert(QStringLiteral("INT"), result.since);
            addAlert(*alert, alertList);
        }
    }
    evaluateTimed(checkSefazTrans, pickByDeviceKind(alertMfeSefazTrans, alertSatSefazTrans), "Error detected: Long time since last transmition.");
    evaluateTimed(checkNetwork, pickByDeviceKind(alertMfeNetwork, alertSatNetwork), "Error detected: SAT/MFE does not have access to network");
    if (!snapshot.fiscal.isEmpty() &&
        QDate::fromString(snapshot.fiscal.last(), QStringLiteral("yyyy/MM/dd")).isValid()) {
        CertificateConditionResult result;
        const bool changed = checkCertificate(config, snapshot, result);
        changedAny = changedAny || changed;
        logAlertTransition(alertCertificate, result.raised, changed);
        if (result.raised) {
            LOG_ERR("Error detected: SAT/MFE certificate about to expire [%g days]", result.daysLeft);
            alertCertificate.parameters.insert(QStringLiteral("TME"), result.daysLeft);
            alertCertificate.parameters.insert(QStringLiteral("INT"), result.since);
            addAlert(alertCertificate, alertList);
        }
    }
    evaluateTimed(checkSefazComm, pickByDeviceKind(alertMfeSefazComm, alertSatSefazComm), "Error detected: SAT/MFE does not communicate to SEFAZ in a long time");
    evaluateTimed(checkBattery, pickByDeviceKind(alertMfeBattery, alertSatBattery), "Error detected: SAT/MFE with low battery");
    if (config.AlertSEFAZMessageActive != 0 && !snapshot.sefazMessage.isEmpty()) {
        LOG_ERR("Error detected: SAT has SEFAZ message: %s", toCString(snapshot.sefazMessage).constData());
        alertSefazMessage.parameters.insert(QStringLiteral("MGS"), snapshot.sefazMessage);
        addAlert(alertSefazMessage, alertList);
    }
    {
        BlockConditionResult result;
        AlertDefinition alert = pickByDeviceKind(alertMfeBlocked, alertSatBlocked);
        const bool changed = checkBlock(config, snapshot, result);
        changedAny = changedAny || changed;
        logAlertTransition(alert, result.raised, changed);
        if (result.raised) {
            alert.parameters.insert(QStringLiteral("MSG"), alertIdForText(result.stateText));
            alert.parameters.insert(QStringLiteral("INT"), result.since);
            addAlert(alert, alertList);
        }
    }

    if (changedAny)
        saveValidationStates();

    count = 0;
    if (alertList.isEmpty())
        return 0;
    errors = alertsToJson(alertList);
    count = alertList.size();
    return 1;
}

void SatManager::logAlertTransition(const AlertDefinition& alert, bool raised, bool changed)
{
    if (!changed)
        return;
    const QString text = raised ? alert.message : alert.recoveryMessage;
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
    if (alert.hasParameters && !alert.parameters.isEmpty())
        entry.insert(QStringLiteral("INN"), QJsonObject::fromVariantMap(alert.parameters));
    return entry;
}

// ---- status message ----

void SatManager::updateLeds()
{
    ::updateLeds(statusSnapshot, m_lastGoodReadTime, nowLocal(), mfeMode);
}

QJsonObject SatManager::buildStatusObject() const
{
    return ::buildStatusObject();
}

void SatManager::buildStatusMessage(const QJsonObject& errors, int count)
{
    m_lastStatusJson = ::buildStatusMessage(errors, count);
}

// ---- configuration commands ----

void SatManager::sendConfigurationJson()
{
    emit request_server_write(indentedJson(buildConfigJson(copyServiceConfig())),
                              toInt(MessageId::ConfigurationUpdate));
}

void SatManager::sendFlagsJson()
{
    emit request_server_write(buildConfigFlagsJson(), toInt(MessageId::LatestConfigurationFlags));
}

void SatManager::cnpjConfigure(QString cnpj)
{
    if (isCnpjOrCpf(cnpj)) {
        setCandidateCnpj(cnpj, true, true);
        if (statusSnapshot.activeRead)
            LOG_INF("CNPJ %s passing forward", toCString(cnpj).constData());
        else
            LOG_INF("Cannot validate CNPJ %s, lack of SAT serial number, delaying...",
                    toCString(cnpj).constData());
        return;
    }
    LOG_WRN("Rejecting CNPJ %s by Regex", toCString(cnpj).constData());
    dropCandidateCnpj();
    emit request_server_write(emptyPayload(), toInt(MessageId::CnpjNotValid));
    emit request_server_write(emptyPayload(), toInt(MessageId::RequestCnpjFromUser));
}

void SatManager::jsonConfigure(QString json, bool fromQML)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (document.isNull()) {
        LOG_ERR("Configuration is not a valid JSON");
        return;
    }
    const QJsonObject object = document.object();
    const int keyCount = fromQML ? int(std::size(kConfigFields)) : kCloudFormKeys;

    // A key that is missing, of the other form or no number leaves its setting as it is.
    QStringList ignored;
    {
        QMutexLocker locker(&configSaveMutex);
        for (int i = 0; i < keyCount; ++i) {
            const ConfigField& field = kConfigFields[i];
            const auto it = object.constFind(*field.key);
            if (it == object.constEnd())
                continue;
            int value = 0;
            if (configValue(it.value(), fromQML, value))
                ServiceConfig.*field.field = value;
            else
                ignored << *field.key;
        }
        if (fromQML) {
            // An empty code never replaces the stored one.
            const QJsonValue code = object.value(ConfigKeys::CodigoAtivacao);
            if (code.isString() && !code.toString().isEmpty())
                ServiceConfig.CodigoAtivacao = deepCopy(code.toString());
        }
    }
    for (const QString& key : qAsConst(ignored))
        LOG_WRN("Configuration value of %s is not a valid number, keeping the current one",
                toCString(key).constData());
    if (fromQML)
        emit update_activation_code();
    saveConfig();
    sendConfigurationJson();
}

void SatManager::jsonMQTTConfigure(QString json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (document.isNull()) {
        LOG_ERR("Configuration is not a valid JSON");
        return;
    }
    const QJsonObject status = document.object().value(QStringLiteral("STATUS")).toObject();
    jsonConfigure(QString::fromUtf8(QJsonDocument(status).toJson()), false);
}

void SatManager::onUACReceived(QString UAC)
{
    if (UAC.isEmpty())
        return;
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CodigoAtivacao = deepCopy(UAC);
        ServiceConfig.UserBound = 1;
    }
    saveConfig();
    const ServiceConfigRecord copy = copyServiceConfig();
    LOG_INF("Running SAT Manager");
    startManager();
    emit request_server_write(indentedJson(buildConfigJson(copy)), toInt(MessageId::ConfigurationUpdate));
}

void SatManager::changeDeviceKind(int kind)
{
    if (m_threadLeft)
        return;
    if (m_satThread->isRunning())
        onMFESATSelectionChange(kind);
    else
        m_satInterface->onMFESATSelection(kind); // its thread does not run: only the kind changes
}

void SatManager::onUACCNPJReceived(QString SAC)
{
    if (SAC.isEmpty())
        return;
    const QStringList parts = SAC.split(QLatin1Char('&'), Qt::KeepEmptyParts);
    if (parts.size() != 5) {
        LOG_ERR("Error parsing User Access Code and CNPJ");
        return;
    }
    const int current = m_satInterface->deviceKind() == 1 ? 1 : 0;
    const int requested = parts.at(2).toInt();

    if (parts.at(3).toInt() == 1) {
        if (isIpAddress(parts.at(4))) {
            {
                QMutexLocker locker(&mqttSettingsMutex);
                CloudConfig.gatewayIp = deepCopy(parts.at(4));
                CloudConfig.useGateway = 1;
            }
            saveMqttSettings();
            configureGateway();
        } else {
            LOG_ERR("Gateway configuration failed, IP not valid");
        }
    }

    bool kindChanged = false;
    if (requested != 0 && requested != 1) {
        LOG_ERR("Unknown device [%d]", requested);
    } else if (requested != current) {
        kindChanged = true;
        mfeMode = requested == 1;
        saveMfeSettings();
    }
    // Whether the device thread ran before this message's own start.
    const bool wasRunning = m_satThread->isRunning();
    if (kindChanged && !wasRunning)
        changeDeviceKind(requested);

    onUACReceived(parts.at(1));

    if (kindChanged && wasRunning) {
        changeDeviceKind(requested);
        emit request_server_write(QString::number(requested), toInt(MessageId::MfeConfiguration));
        sendFlagsJson();
    }
    cnpjConfigure(parts.at(0));
}

void SatManager::onMFESATSelection(QString value)
{
    const QStringList parts = value.split(QLatin1Char('&'), Qt::KeepEmptyParts);
    if (parts.size() != 3) {
        LOG_ERR("Configuration failed unknown arg %s", toCString(value).constData());
        return;
    }
    bool isNumber = false;
    const int kind = parts.at(0).toInt(&isNumber);
    const QString input = QDir::toNativeSeparators(parts.at(1));
    const QString output = QDir::toNativeSeparators(parts.at(2));
    if (!isNumber) {
        LOG_ERR("Configuration failed unknown arg %s", toCString(value).constData());
        return;
    }

    if (kind == 0) {
        LOG_INF("Configuring for SAT usage");
        mfeMode = false;
    } else if (kind == 1) {
        if (input.isEmpty() || output.isEmpty()) {
            LOG_ERR("Configuration failed unknown arg %s", toCString(value).constData());
            return;
        }
        const bool inputExists = QDir(input).exists();
        const bool outputExists = QDir(output).exists();
        if (!inputExists || !outputExists) {
            if (!inputExists)
                LOG_ERR("Directory %s does not exists", toCString(input).constData());
            if (!outputExists)
                LOG_ERR("Directory %s does not exists", toCString(output).constData());
            return;
        }
        LOG_INF("Configuring for MFE usage");
        {
            QMutexLocker locker(&mfeSettingsMutex);
            integradorInputFolder = deepCopy(input);
            integradorOutputFolder = deepCopy(output);
        }
        mfeMode = true;
    } else {
        LOG_ERR("Unknown device [%d]", kind);
        return;
    }

    saveMfeSettings();
    changeDeviceKind(kind);
    emit request_server_write(QStringLiteral("1"), toInt(MessageId::MfeConfiguration));
    sendFlagsJson();
}

void SatManager::onUpdateGW(QString value)
{
    const QStringList parts = value.split(QLatin1Char('&'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        LOG_ERR("Gateway configuration failed, wrong number of parameters. Expected 2, got %d",
                int(parts.size()));
        return;
    }
    bool isNumber = false;
    const int flag = parts.at(0).toInt(&isNumber);
    if (!isNumber) {
        LOG_ERR("Gateway configuration failed, flag is not a number");
        return;
    }
    if (!isIpAddress(parts.at(1))) {
        LOG_ERR("Gateway configuration failed, IP not valid");
        return;
    }
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.useGateway = flag != 0 ? 1 : 0;
        CloudConfig.gatewayIp = deepCopy(parts.at(1));
    }
    saveMqttSettings();
    emit requestServiceRestart(2);
}
