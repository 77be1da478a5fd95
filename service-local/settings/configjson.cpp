#include "configjson.h"

#include "cloudconfig.h"
#include "configkeys.h"
#include "globals.h"
#include "mfesettings.h"

#include <QJsonDocument>

namespace {

int gatewayInUse()
{
    QMutexLocker locker(&mqttSettingsMutex);
    return CloudConfig.useGateway;
}

// The record's fields of the flags form, read from the live record: the caller
// holds its lock, and texts are copied before the lock is released.
template <typename Record, std::size_t N>
void insertFlags(QJsonObject& o, const Record& record, const SettingsField<Record> (&fields)[N])
{
    for (const SettingsField<Record>& field : fields) {
        if (field.inFlagsForm)
            o.insert(*field.key,
                     field.text ? QJsonValue(deepCopy(record.*field.text)) : fieldValue(record, field));
    }
}

} // namespace

QJsonObject buildConfigShortJson(ServiceConfigRecord config)
{
    QJsonObject o;
    for (const SettingsField<ServiceConfigRecord>& field : kServiceConfigFields) {
        if (field.shortKey)
            o.insert(QLatin1String(field.shortKey), fieldValue(config, field));
    }
    o.insert(QStringLiteral("GWU"), gatewayInUse());
    o.insert(QStringLiteral("MFE"), mfeMode.load() ? 1 : 0);
    return o;
}

QJsonObject buildConfigJson(ServiceConfigRecord config)
{
    QJsonObject o;
    for (const SettingsField<ServiceConfigRecord>& field : kServiceConfigFields) {
        if (field.shortKey)
            o.insert(*field.key, fieldValue(config, field));
    }
    o.insert(ConfigKeys::MFE, mfeMode.load() ? 1 : 0);
    // A CNPJ typed with a code that the device refused, not yet registered: the
    // tray fills it in when it asks for the code and the CNPJ again.
    if (!config.CNPJInformado.isEmpty())
        o.insert(ConfigKeys::CNPJInformado, config.CNPJInformado);
    return o;
}

QString buildConfigFlagsJson()
{
    QJsonObject o;
    {
        QMutexLocker locker(&configSaveMutex);
        insertFlags(o, ServiceConfig, kServiceConfigFields);
    }
    o.insert(QStringLiteral("CONSTATUS"), mqttConnectionState.load());
    {
        QMutexLocker locker(&mqttSettingsMutex);
        insertFlags(o, CloudConfig, kCloudConfigFields);
    }
    insertFlags(o, copyMfeSettings(), kMfeSettingsFields);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}
