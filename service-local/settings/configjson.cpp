#include "configjson.h"

#include "cloudconfig.h"
#include "configkeys.h"
#include "globals.h"

#include <QJsonDocument>

namespace {

int gatewayInUse()
{
    QMutexLocker locker(&mqttSettingsMutex);
    return CloudConfig.useGateway;
}

} // namespace

QJsonObject buildConfigShortJson(ServiceConfigRecord config)
{
    QJsonObject o;
    o.insert(QStringLiteral("ABA"), config.AlertBatteryLevelActive);
    o.insert(QStringLiteral("ACA"), config.AlertCuponActive);
    o.insert(QStringLiteral("ACT"), config.AlertSEFAZCommActive);
    o.insert(QStringLiteral("AEA"), config.AlertCertActive);
    o.insert(QStringLiteral("ANA"), config.AlertConnectionActive);
    o.insert(QStringLiteral("ASA"), config.AlertSEFAZMessageActive);
    o.insert(QStringLiteral("ATA"), config.AlertSEFAZTransActive);
    o.insert(QStringLiteral("BLL"), config.BatteryLevel);
    o.insert(QStringLiteral("CAT"), config.CodigoAtivacao);
    o.insert(QStringLiteral("CMT"), config.CommTimeout);
    o.insert(QStringLiteral("GWU"), gatewayInUse());
    o.insert(QStringLiteral("MCT"), config.MinCertTimeout);
    o.insert(QStringLiteral("MDT"), config.ConnDownTimeout);
    o.insert(QStringLiteral("MFE"), mfeMode.load() ? 1 : 0);
    o.insert(QStringLiteral("MXI"), config.MaxIntern);
    o.insert(QStringLiteral("TSL"), config.TransmitListStatus);
    o.insert(QStringLiteral("TST"), config.TransTimeout);
    return o;
}

QJsonObject buildConfigJson(ServiceConfigRecord config)
{
    namespace K = ConfigKeys;
    QJsonObject o;
    o.insert(K::AlertBatteryLevelActive, config.AlertBatteryLevelActive);
    o.insert(K::AlertCertActive, config.AlertCertActive);
    o.insert(K::AlertConnectionActive, config.AlertConnectionActive);
    o.insert(K::AlertCuponActive, config.AlertCuponActive);
    o.insert(K::AlertSEFAZCommActive, config.AlertSEFAZCommActive);
    o.insert(K::AlertSEFAZMessageActive, config.AlertSEFAZMessageActive);
    o.insert(K::AlertSEFAZTransActive, config.AlertSEFAZTransActive);
    o.insert(K::BatteryLevel, config.BatteryLevel);
    o.insert(K::CodigoAtivacao, config.CodigoAtivacao);
    o.insert(K::CommTimeout, config.CommTimeout);
    o.insert(K::ConnDownTimeout, config.ConnDownTimeout);
    o.insert(K::MFE, mfeMode.load() ? 1 : 0);
    o.insert(K::MaxIntern, config.MaxIntern);
    o.insert(K::MinCertTimeout, config.MinCertTimeout);
    o.insert(K::TransTimeout, config.TransTimeout);
    o.insert(K::TransmitListStatus, config.TransmitListStatus);
    return o;
}

QString buildConfigFlagsJson()
{
    namespace K = ConfigKeys;
    QJsonObject o;
    {
        QMutexLocker locker(&configSaveMutex);
        o.insert(K::AllowPopups, ServiceConfig.AllowPopups);
        o.insert(K::PopupTimeout, ServiceConfig.PopupTimeout);
    }
    o.insert(QStringLiteral("CONSTATUS"), mqttConnectionState.load());
    {
        QMutexLocker locker(&mqttSettingsMutex);
        o.insert(K::GatewayIP, deepCopy(CloudConfig.gatewayIp));
        o.insert(K::UseGateway, CloudConfig.useGateway);
    }
    QString input;
    QString output;
    integradorFolders(input, output);
    o.insert(K::INPUT, input);
    o.insert(K::OUTPUT, output);
    o.insert(K::MFE, mfeMode.load() ? 1 : 0);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}
