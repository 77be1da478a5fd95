#include "config.h"

#include "globals.h"
#include "servicelog.h"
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
    readFields(ServiceConfig, kServiceConfigFields, o, deployment);
    readFields(AdminData, kAdminDataFields, o, deployment);
    // An empty credential stored by a run without a factory credential would
    // lock the administrator out for good once the installation has one.
    const bool emptyCredential = AdminData.hash.isEmpty() || AdminData.salt.isEmpty();
    if (emptyCredential) {
        AdminData.hash = deployment.adminHash;
        AdminData.salt = deployment.adminSalt;
        AdminData.level = kFactoryAdminLevel;
    }
    readFields(SefazConfig, kSefazConfigFields, o, deployment);
    // A code or CNPJ stored by an earlier version in another form is taken as
    // it is meant: the code without blanks at its ends (the record's single
    // blank start value, which stands for no code, stays as it is), the CNPJ as
    // its digits.
    const QString code = ServiceConfig.CodigoAtivacao.trimmed();
    if (!code.isEmpty())
        ServiceConfig.CodigoAtivacao = code;
    ServiceConfig.CNPJ = cnpjDigits(ServiceConfig.CNPJ);
    ServiceConfig.cnpjValid = isCnpjOrCpf(ServiceConfig.CNPJ);
    ServiceConfig.securityKey = ConfigDefaults::securityKey;
    ServiceConfig.ufCode = ConfigDefaults::ufCode;
    if (emptyCredential && opened && deployment.loaded)
        LOG_WRN("No administrator credential stored in %s: the factory credential applies",
                toCString(configFilePath).constData());
    return opened;
}

bool writeConfigFile()
{
    QJsonObject o;
    writeFields(ServiceConfig, kServiceConfigFields, o);
    writeFields(AdminData, kAdminDataFields, o);
    writeFields(SefazConfig, kSefazConfigFields, o);
    // Holds the activation code and the administrator digest: owner only.
    return bool(writeSettingsFile(configFilePath, o, kOwnerOnly));
}

bool saveConfig()
{
    QMutexLocker locker(&configSaveMutex);
    return writeConfigFile();
}

void eraseConfig()
{
    QFile::remove(configFilePath);
}

void saveValidCnpj(const QString& cnpj)
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig.cnpjValid = true;
    ServiceConfig.CNPJ = deepCopy(cnpjDigits(cnpj));
    writeConfigFile();
}

ServiceConfigRecord copyServiceConfig()
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfigRecord copy = ServiceConfig;
    for (const SettingsField<ServiceConfigRecord>& field : kServiceConfigFields) {
        if (field.text)
            copy.*field.text = deepCopy(copy.*field.text);
    }
    copy.securityKey = deepCopy(copy.securityKey);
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
