#include "config.h"

#include "globals.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "util.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>

namespace {

// Rounds of SHA-256 over the salt and the code: a guess at a refused code costs
// as many.
constexpr int kRefusedCodeRounds = 20000;

} // namespace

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
    // Registered: no longer a CNPJ waiting for it.
    ServiceConfig.CNPJInformado.clear();
    writeConfigFile();
}

QString refusedCodeDigest(const QString& code, const QString& salt)
{
    QByteArray bytes = salt.toUtf8() + code.trimmed().toUtf8();
    for (int round = 0; round < kRefusedCodeRounds; ++round)
        bytes = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return QString::fromLatin1(bytes.toHex());
}

void markRefusedCode(ServiceConfigRecord& record)
{
    quint32 salt[4];
    QRandomGenerator::system()->fillRange(salt);
    record.refusedCodeSalt =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(salt), sizeof(salt)).toHex());
    record.refusedCodeHash = refusedCodeDigest(record.CodigoAtivacao, record.refusedCodeSalt);
    record.CodigoAtivacaoRecusado = 1;
    record.CodigoAtivacao = QStringLiteral(" "); // the record's "no code"
    record.UserBound = 0;
}

bool isRefusedCode(const ServiceConfigRecord& record, const QString& code)
{
    if (record.CodigoAtivacaoRecusado == 0)
        return false;
    // Noted by a version that kept no digest: the code cannot be told apart.
    if (record.refusedCodeHash.isEmpty())
        return true;
    return refusedCodeDigest(code, record.refusedCodeSalt) == record.refusedCodeHash;
}

void clearRefusedCode(ServiceConfigRecord& record)
{
    record.CodigoAtivacaoRecusado = 0;
    record.refusedCodeSalt.clear();
    record.refusedCodeHash.clear();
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
