#include "config.h"

#include "configkeys.h"
#include "deployment.h"
#include "globals.h"
#include "settingsfile.h"
#include "util.h"

#include <QFile>
#include <QJsonObject>

ServiceConfigRecord ServiceConfig;
AdminDataRecord AdminData;
SefazConfigRecord SefazConfig;

bool loadConfig()
{
    // Read outside the locks: a missing deployment file logs.
    const DeploymentSettings deployment = loadDeploymentSettings();

    QMutexLocker loadLocker(&configLoadMutex);
    bool opened = false;
    const QJsonObject o = readSettingsObject(configFilePath, &opened);

    QMutexLocker saveLocker(&configSaveMutex);
    namespace K = ConfigKeys;
    namespace D = ConfigDefaults;
    ServiceConfigRecord& c = ServiceConfig;
    c.SearchTimeout = jsonInt(K::SearchTimeout, D::SearchTimeout, o);
    c.TransTimeout = jsonInt(K::TransTimeout, D::TransTimeout, o);
    c.BatteryLevel = jsonInt(K::BatteryLevel, D::BatteryLevel, o);
    c.MinCertTimeout = jsonInt(K::MinCertTimeout, D::MinCertTimeout, o);
    c.MaxIntern = jsonInt(K::MaxIntern, D::MaxIntern, o);
    c.AllowForcedSend = jsonInt(K::AllowForcedSend, D::AllowForcedSend, o);
    c.CommTimeout = jsonInt(K::CommTimeout, D::CommTimeout, o);
    c.TransmitListStatus = jsonInt(K::TransmitListStatus, D::TransmitListStatus, o);
    c.ConnDownTimeout = jsonInt(K::ConnDownTimeout, D::ConnDownTimeout, o);
    c.AlertBatteryLevelActive = jsonInt(K::AlertBatteryLevelActive, D::AlertActive, o);
    c.AlertSEFAZTransActive = jsonInt(K::AlertSEFAZTransActive, D::AlertActive, o);
    c.AlertCuponActive = jsonInt(K::AlertCuponActive, D::AlertActive, o);
    c.AlertSEFAZMessageActive = jsonInt(K::AlertSEFAZMessageActive, D::AlertActive, o);
    c.AlertConnectionActive = jsonInt(K::AlertConnectionActive, D::AlertActive, o);
    c.AlertSEFAZCommActive = jsonInt(K::AlertSEFAZCommActive, D::AlertActive, o);
    c.AlertCertActive = jsonInt(K::AlertCertActive, D::AlertActive, o);
    c.AllowPopups = jsonInt(K::AllowPopups, D::AllowPopups, o);
    c.PopupTimeout = jsonInt(K::PopupTimeout, D::PopupTimeout, o);

    c.SAT = jsonString(K::SAT, D::SAT, o);
    c.CodigoAtivacao = jsonString(K::CodigoAtivacao, D::CodigoAtivacao, o);
    c.CNPJ = jsonString(K::CNPJ, D::CNPJ, o);

    c.WatsonTrans = jsonInt(K::WatsonTrans, D::WatsonTrans, o);
    c.LogAnalyzeTimeout = jsonInt(K::LogAnalyzeTimeout, D::LogAnalyzeTimeout, o);
    c.LogAnalyzeCuponTimeout = jsonInt(K::LogAnalyzeCuponTimeout, D::LogAnalyzeCuponTimeout, o);

    c.cnpjValid = isCnpjOrCpf(c.CNPJ);
    c.UserBound = jsonInt(K::UserBound, D::UserBound, o);

    if (o.contains(K::AdminData)) {
        const QJsonObject admin = o.value(K::AdminData).toObject();
        AdminData.hash = jsonString(K::CryptoHash, deployment.adminHash, admin);
        AdminData.level = jsonInt(K::CryptoLevel, kFactoryAdminLevel, admin);
        AdminData.salt = jsonString(K::CryptoSalt, deployment.adminSalt, admin);
    } else {
        AdminData.hash = deployment.adminHash;
        AdminData.level = kFactoryAdminLevel;
        AdminData.salt = deployment.adminSalt;
    }

    c.securityKey = D::securityKey;
    c.ufCode = D::ufCode;

    if (o.contains(K::Sefaz)) {
        const QJsonObject sefaz = o.value(K::Sefaz).toObject();
        c.Version = jsonString(K::Version, D::Version, sefaz);
        SefazConfig.endpoint = jsonString(K::Endpoint, deployment.sefazEndpoint, sefaz);
        SefazConfig.soapAction = jsonString(K::SOAPAction, deployment.sefazSoapAction, sefaz);
    } else {
        c.Version = D::Version;
        SefazConfig.endpoint = deployment.sefazEndpoint;
        SefazConfig.soapAction = deployment.sefazSoapAction;
    }
    return opened;
}

bool writeConfigFile()
{
    namespace K = ConfigKeys;
    const ServiceConfigRecord& c = ServiceConfig;
    QJsonObject o;
    o.insert(K::AdminData, QJsonObject{{K::CryptoHash, AdminData.hash},
                                       {K::CryptoLevel, AdminData.level},
                                       {K::CryptoSalt, AdminData.salt}});
    o.insert(K::AlertBatteryLevelActive, c.AlertBatteryLevelActive);
    o.insert(K::AlertCertActive, c.AlertCertActive);
    o.insert(K::AlertConnectionActive, c.AlertConnectionActive);
    o.insert(K::AlertCuponActive, c.AlertCuponActive);
    o.insert(K::AlertSEFAZCommActive, c.AlertSEFAZCommActive);
    o.insert(K::AlertSEFAZMessageActive, c.AlertSEFAZMessageActive);
    o.insert(K::AlertSEFAZTransActive, c.AlertSEFAZTransActive);
    o.insert(K::AllowForcedSend, c.AllowForcedSend);
    o.insert(K::AllowPopups, c.AllowPopups);
    o.insert(K::BatteryLevel, c.BatteryLevel);
    o.insert(K::CNPJ, c.CNPJ);
    o.insert(K::CodigoAtivacao, c.CodigoAtivacao);
    o.insert(K::CommTimeout, c.CommTimeout);
    o.insert(K::ConnDownTimeout, c.ConnDownTimeout);
    o.insert(K::LogAnalyzeCuponTimeout, c.LogAnalyzeCuponTimeout);
    o.insert(K::LogAnalyzeTimeout, c.LogAnalyzeTimeout);
    o.insert(K::MaxIntern, c.MaxIntern);
    o.insert(K::MinCertTimeout, c.MinCertTimeout);
    o.insert(K::PopupTimeout, c.PopupTimeout);
    o.insert(K::SAT, c.SAT);
    o.insert(K::SearchTimeout, c.SearchTimeout);
    o.insert(K::Sefaz, QJsonObject{{K::Endpoint, SefazConfig.endpoint},
                                   {K::SOAPAction, SefazConfig.soapAction},
                                   {K::Version, c.Version}});
    o.insert(K::TransTimeout, c.TransTimeout);
    o.insert(K::TransmitListStatus, c.TransmitListStatus);
    o.insert(K::UserBound, c.UserBound);
    o.insert(K::WatsonTrans, c.WatsonTrans);
    // Holds the activation code and the administrator digest: owner only.
    return writeSettingsFile(configFilePath, o, kOwnerOnly);
}

void saveConfig()
{
    QMutexLocker locker(&configSaveMutex);
    writeConfigFile();
}

void eraseConfig()
{
    QFile::remove(configFilePath);
}

void saveValidCnpj(const QString& cnpj)
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig.cnpjValid = true;
    ServiceConfig.CNPJ = deepCopy(cnpj);
    writeConfigFile();
}

ServiceConfigRecord copyServiceConfig()
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfigRecord copy = ServiceConfig;
    for (QString* text : {&copy.CNPJ, &copy.SAT, &copy.CodigoAtivacao, &copy.securityKey, &copy.Version})
        *text = deepCopy(*text);
    return copy;
}

QString activeSefazUrl()
{
    QMutexLocker locker(&configSaveMutex);
    return deepCopy(SefazConfig.activeUrl);
}

void resetConfigRecords()
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig = ServiceConfigRecord();
    AdminData = AdminDataRecord();
    SefazConfig = SefazConfigRecord();
}
