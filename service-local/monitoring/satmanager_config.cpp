#include "satmanager.h"

#include "cloudconfig.h"
#include "config.h"
#include "configjson.h"
#include "configkeys.h"
#include "globals.h"
#include "messageid.h"
#include "mfesettings.h"
#include "satinterface.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "statussnapshot.h"
#include "util.h"
#include "validator.h"

#include <QDir>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>

#include <cmath>

namespace {

const QString kGatewayNotSavedNotice =
    QStringLiteral("A configuração do gateway não foi gravada e nada foi alterado. Veja o log do serviço.");

QString indentedJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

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
    // Checked, registered and stored as its digits, whatever punctuation it came with.
    cnpj = cnpjDigits(cnpj.trimmed());
    if (isCnpjOrCpf(cnpj)) {
        setCandidateCnpj(cnpj, true, true);
        if (m_snapshot.activeRead)
            LOG_INF("CNPJ %s passing forward", toCString(cnpj).constData());
        else
            LOG_INF("Cannot validate CNPJ %s, lack of SAT serial number, delaying...",
                    toCString(cnpj).constData());
        return;
    }
    LOG_WRN("Rejecting CNPJ %s by Regex", logQuote(cnpj).constData());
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
    const unsigned command = fromQML ? TrayCommand : CloudCommand;

    // A key that is missing, of the other form or no number leaves its setting
    // as it is; so does anything but a text with content for a text setting (a
    // single blank is the tray's "no content", never a new activation code).
    QStringList ignored;
    bool saved = false;
    bool refusedCodeLeftOut = false;
    {
        // Applied and written under one hold of the lock: when the file cannot
        // be written the settings go back to what they were, so what runs is
        // what a restart would load.
        QMutexLocker locker(&configSaveMutex);
        const ServiceConfigRecord previous = ServiceConfig;
        for (const SettingsField<ServiceConfigRecord>& field : kServiceConfigFields) {
            if (!(field.commands & command))
                continue;
            const auto it = object.constFind(*field.key);
            if (it == object.constEnd())
                continue;
            int value = 0;
            if (field.text) {
                // Blanks at the ends are never part of a code.
                const QString text = it.value().toString().trimmed();
                if (it.value().isString() && !text.isEmpty())
                    ServiceConfig.*field.text = deepCopy(text);
            } else if (configValue(it.value(), fromQML, value)) {
                ServiceConfig.*field.number = value;
            } else {
                ignored << *field.key;
            }
        }
        if (ServiceConfig.CodigoAtivacao != previous.CodigoAtivacao) {
            // The tray's settings window sends back the code it last knew: the
            // one the device refused is no new code and is left out (only a
            // code popup tries it again). Any other code is a new one.
            if (isRefusedCode(previous, ServiceConfig.CodigoAtivacao)) {
                ServiceConfig.CodigoAtivacao = previous.CodigoAtivacao;
                refusedCodeLeftOut = true;
            } else {
                clearRefusedCode(ServiceConfig);
            }
        }
        saved = writeConfigFile();
        if (!saved)
            ServiceConfig = previous;
    }
    for (const QString& key : qAsConst(ignored))
        LOG_WRN("Configuration value of %s is not a valid number, keeping the current one",
                toCString(key).constData());
    if (refusedCodeLeftOut)
        LOG_WRN("The activation code in the configuration is the one the device refused: the other settings "
                "are applied, the code is left out");
    if (!saved)
        LOG_ERR("Configuration not changed: %s could not be saved", toCString(configFilePath).constData());
    else if (fromQML)
        emit update_activation_code();
    // The settings in force, changed or not.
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
    storeActivationCode(UAC, false, QString());
}

void SatManager::storeActivationCode(QString UAC, bool withCnpj, const QString& cnpj)
{
    UAC = UAC.trimmed(); // blanks at the ends are never part of the code
    if (UAC.isEmpty())
        return;
    bool saved = false;
    {
        // Bound only once that is on disk: what runs is what a restart would load.
        QMutexLocker locker(&configSaveMutex);
        const ServiceConfigRecord previous = ServiceConfig;
        ServiceConfig.CodigoAtivacao = deepCopy(UAC);
        ServiceConfig.UserBound = 1;
        // Typed anew in a popup: tried as any code, its refusal noted again if it comes.
        clearRefusedCode(ServiceConfig);
        // The CNPJ typed with the code outlives a refusal of the code: kept
        // until it is registered.
        if (isCnpjOrCpf(cnpj))
            ServiceConfig.CNPJInformado = deepCopy(cnpj);
        saved = writeConfigFile();
        if (!saved)
            ServiceConfig = previous;
    }
    const ServiceConfigRecord copy = copyServiceConfig();
    if (saved) {
        LOG_INF("Running SAT Manager");
        startManager();
    } else {
        LOG_ERR("Activation code not stored: %s could not be saved", toCString(configFilePath).constData());
    }
    // The settings in force, changed or not.
    emit request_server_write(indentedJson(buildConfigJson(copy)), toInt(MessageId::ConfigurationUpdate));
    // The code alone, after a refusal that kept the CNPJ typed with the refused
    // one: that CNPJ is registered once the device's serial is known.
    if (saved && !withCnpj && !copy.cnpjValid && isCnpjOrCpf(copy.CNPJInformado) &&
        !candidateCnpjSnapshot().pending)
        cnpjConfigure(copy.CNPJInformado);
}

void SatManager::onDeviceRestartRequest(int code)
{
    if (code == RestartCode::Misconfiguration)
        onActivationRefused();
    else
        emit requestServiceRestart(code);
}

void SatManager::onActivationRefused()
{
    bool saved = false;
    {
        QMutexLocker locker(&configSaveMutex);
        // Refusals queued behind the first, or of a code already forgotten.
        if (ServiceConfig.CodigoAtivacao.trimmed().isEmpty())
            return;
        // Its digest stays, so that it is known again.
        markRefusedCode(ServiceConfig);
        saved = writeConfigFile();
    }
    LOG_ERR("The device refused the activation code: the code and the binding are forgotten, every other "
            "setting stays");
    // The front stops using it at once.
    emit update_activation_code();
    emit request_server_write(kActivationRefusedNotice, toInt(MessageId::InterruptPopupAndTriggerMessage));
    if (!saved) {
        // A restart would load the refused code again and be refused again.
        LOG_ERR(
            "%s could not be saved: the refused code is forgotten until the service ends; no restart, a new "
            "code is awaited",
            toCString(configFilePath).constData());
        return;
    }
    emit requestServiceRestart(RestartCode::ActivationRefused);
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
            if (applyGatewaySetting(1, parts.at(4)))
                configureGateway();
        } else {
            LOG_ERR("Gateway configuration failed, IP not valid");
        }
    }

    bool kindChanged = false;
    if (requested != 0 && requested != 1) {
        LOG_ERR("Unknown device [%d]", requested);
    } else if (requested != current) {
        MfeSettingsRecord record = copyMfeSettings();
        record.mfeMode = requested;
        kindChanged = writeMfeSettingsFile(record);
        if (kindChanged)
            mfeMode = requested == 1;
        else
            LOG_ERR("Device kind not changed: %s could not be saved",
                    toCString(mfeSettingsFilePath).constData());
    }
    // Whether the device thread ran before this message's own start.
    const bool wasRunning = m_satThread->isRunning();
    if (kindChanged && !wasRunning)
        changeDeviceKind(requested);

    storeActivationCode(parts.at(1), true, cnpjDigits(parts.at(0).trimmed()));

    if (kindChanged && wasRunning) {
        changeDeviceKind(requested);
        emit request_server_write(QString::number(requested), toInt(MessageId::MfeConfiguration));
        sendFlagsJson();
    }
    cnpjConfigure(parts.at(0));
}

void SatManager::onMFESATSelection(QString value)
{
    // Not carried out: "0" instead of "1", and the flags in force.
    const auto refuse = [this] {
        emit request_server_write(QStringLiteral("0"), toInt(MessageId::MfeConfiguration));
        sendFlagsJson();
    };
    const QStringList parts = value.split(QLatin1Char('&'), Qt::KeepEmptyParts);
    if (parts.size() != 3) {
        LOG_ERR("Configuration failed unknown arg %s", toCString(value).constData());
        return refuse();
    }
    bool isNumber = false;
    const int kind = parts.at(0).toInt(&isNumber);
    const QString input = QDir::toNativeSeparators(parts.at(1));
    const QString output = QDir::toNativeSeparators(parts.at(2));
    if (!isNumber) {
        LOG_ERR("Configuration failed unknown arg %s", toCString(value).constData());
        return refuse();
    }

    MfeSettingsRecord record = copyMfeSettings();
    if (kind == 0) {
        LOG_INF("Configuring for SAT usage");
        record.mfeMode = 0;
    } else if (kind == 1) {
        if (input.isEmpty() || output.isEmpty()) {
            LOG_ERR("Configuration failed unknown arg %s", toCString(value).constData());
            return refuse();
        }
        const bool inputExists = QDir(input).exists();
        const bool outputExists = QDir(output).exists();
        if (!inputExists || !outputExists) {
            if (!inputExists)
                LOG_ERR("Directory %s does not exists", toCString(input).constData());
            if (!outputExists)
                LOG_ERR("Directory %s does not exists", toCString(output).constData());
            return refuse();
        }
        LOG_INF("Configuring for MFE usage");
        record.mfeMode = 1;
        record.integradorInputFolder = input;
        record.integradorOutputFolder = output;
    } else {
        LOG_ERR("Unknown device [%d]", kind);
        return refuse();
    }

    // In force only once on disk: the next start runs what was answered.
    if (!writeMfeSettingsFile(record)) {
        LOG_ERR("MFE/SAT configuration not changed: %s could not be saved",
                toCString(mfeSettingsFilePath).constData());
        return refuse();
    }
    {
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = deepCopy(record.integradorInputFolder);
        integradorOutputFolder = deepCopy(record.integradorOutputFolder);
    }
    mfeMode = record.mfeMode != 0;
    changeDeviceKind(kind);
    emit request_server_write(QStringLiteral("1"), toInt(MessageId::MfeConfiguration));
    sendFlagsJson();
}

bool SatManager::applyGatewaySetting(int useGateway, const QString& address)
{
    QMutexLocker locker(&mqttSettingsMutex);
    const CloudConfigRecord previous = CloudConfig;
    CloudConfig.useGateway = useGateway;
    CloudConfig.gatewayIp = deepCopy(address);
    if (writeMqttSettingsFile())
        return true;
    CloudConfig = previous;
    LOG_ERR("Gateway configuration not changed: %s could not be saved",
            toCString(mqttSettingsFilePath).constData());
    return false;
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
    // The restart only once the setting is on disk: it would start without it.
    if (!applyGatewaySetting(flag != 0 ? 1 : 0, parts.at(1))) {
        emit request_server_write(kGatewayNotSavedNotice, toInt(MessageId::InterruptPopupAndTriggerMessage));
        sendFlagsJson();
        return;
    }
    emit requestServiceRestart(RestartCode::ConnectionType);
}
