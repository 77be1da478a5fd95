/*
 * Holds the cloud side's settings in one process-wide record and derives from it the addresses and
 * MQTT parameters in use. loadMqttSettings fills the configured values, configureGateway then
 * turns them into effective addresses, and getMqttParameters chooses between broker and gateway by
 * the gatewayActive flag left behind. storeCredentials adds the registration's values. Where
 * configSaveMutex is needed too, it is taken second, inside mqttSettingsMutex; keep that order.
 */
#include "cloudconfig.h"

#include "config.h"
#include "globals.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "util.h"

#include <QHash>

CloudConfigRecord CloudConfig;

bool loadMqttSettings()
{
    // Read before the lock is taken, since a missing deployment file logs.
    const DeploymentSettings deployment = loadDeploymentSettings();

    QMutexLocker locker(&mqttSettingsMutex);
    bool opened = false;
    const QJsonObject o = readSettingsObject(mqttSettingsFilePath, &opened);
    readFields(CloudConfig, kCloudConfigFields, o, deployment);
    // The effective addresses are not touched here, so configureGateway has to run after each
    // load; until then getMqttParameters gives the direct broker.
    CloudConfig.gatewayActive = false;
    return opened;
}

bool writeMqttSettingsFile()
{
    QJsonObject o;
    // Only the rows of kCloudConfigFields go into the object; the registration's credentials and
    // topics are not among them.
    writeFields(CloudConfig, kCloudConfigFields, o);
    return bool(writeSettingsFile(mqttSettingsFilePath, o, kOwnerOnly));
}

bool saveMqttSettings()
{
    QMutexLocker locker(&mqttSettingsMutex);
    return writeMqttSettingsFile();
}

namespace {

// Plain HTTP on the gateway. Built as text: the address is used exactly as
// configured (QUrl would rewrite or refuse groups such as 010 or 999).
QString gatewayUrl(const QString& address, int port, const QString& path)
{
    return QStringLiteral("http://") + address + QLatin1Char(':') + QString::number(port) + path;
}

} // namespace

void configureGateway()
{
    QMutexLocker locker(&mqttSettingsMutex);
    // The direct addresses are set first, so both early returns below leave a complete set: a
    // refused gateway address falls back to them.
    CloudConfig.portalUrl = CloudConfig.endPoint;
    CloudConfig.cupomUrl = CloudConfig.endpointRed;
    CloudConfig.logUrl = CloudConfig.endPointLog;
    {
        // activeUrl is read by the log analysis thread under configSaveMutex.
        QMutexLocker saveLocker(&configSaveMutex);
        // Needs the endpoint that loadConfig reads, so loadConfig must have run before.
        SefazConfig.activeUrl = SefazConfig.endpoint;
    }
    // Any value other than 0 selects the gateway.
    if (CloudConfig.useGateway == 0)
        return;

    const QString address = CloudConfig.gatewayIp;
    if (!isIpAddress(address)) {
        LOG_ERR("Gatway Config: IP %s not accepted, IP must be in format XXX.XXX.XXX.XXX",
                toCString(address).constData());
        return;
    }
    LOG_INF("Gateway Config: Targeting %s ...", toCString(address).constData());
    // No connection has been tried at this point; only the address's format was checked.
    LOG_INF("Gateway Config: Target successfull");

    CloudConfig.portalUrl = gatewayUrl(address, 80, QStringLiteral("/"));
    CloudConfig.cupomUrl = gatewayUrl(address, 8080, QStringLiteral("/pcupom"));
    CloudConfig.logUrl = gatewayUrl(address, 8080, QStringLiteral("/weblog"));
    {
        QMutexLocker saveLocker(&configSaveMutex);
        SefazConfig.activeUrl = gatewayUrl(address, 90, QStringLiteral("/"));
    }
    // Set under the same lock as the addresses, so copyCloudConfig cannot return the flag without
    // the gateway's addresses.
    CloudConfig.gatewayActive = true;
}

void getMqttParameters(QByteArray& clientId, QByteArray& host, QByteArray& user, QByteArray& password,
                       QByteArray& port, QByteArray& caFilePath, int& localPort)
{
    QMutexLocker locker(&mqttSettingsMutex);
    localPort = CloudConfig.localPort;
    // Client id, user and local port are the same in both modes.
    clientId = CloudConfig.clientId.toUtf8();
    user = CloudConfig.mqttUser.toUtf8();
    if (CloudConfig.gatewayActive) {
        host = CloudConfig.gatewayIp.toUtf8();
        password = QByteArrayLiteral(" ");
        port = QByteArrayLiteral("1883");
        caFilePath = QByteArrayLiteral(" ");
    } else {
        host = CloudConfig.mqttHost.toUtf8();
        password = CloudConfig.mqttPassword.toUtf8();
        port = CloudConfig.mqttPort.toUtf8();
        caFilePath = CloudConfig.caFilePath.toUtf8();
    }
}

void storeCredentials(const QString& port, const QString& user, const QString& password,
                      const QString& clientId, const QString& host, const QString& certificateBase64,
                      const QString& statusTopic, const QString& cupomTopic, const QString& commandTopic,
                      const QString& securityKey, const QString& uf)
{
    QMutexLocker locker(&mqttSettingsMutex);
    const QString caPath = dataFolder + QStringLiteral("messaging.pem");
    // The caller's texts belong to its thread; the record keeps copies of its own.
    CloudConfig.mqttPort = deepCopy(port);
    CloudConfig.mqttUser = deepCopy(user);
    CloudConfig.mqttPassword = deepCopy(password);
    CloudConfig.clientId = deepCopy(clientId);
    CloudConfig.mqttHost = deepCopy(host);
    CloudConfig.caFilePath = caPath;
    CloudConfig.commandTopic = deepCopy(commandTopic);
    CloudConfig.statusTopic = deepCopy(statusTopic);
    CloudConfig.cupomTopic = deepCopy(cupomTopic);
    {
        QMutexLocker saveLocker(&configSaveMutex);
        // Both values last until the next loadConfig, which puts the defaults back.
        ServiceConfig.securityKey = deepCopy(securityKey);
        // The lookup is exact, hence the trimming and upper case: " rj " becomes "RJ" and gives
        // 33.
        ServiceConfig.ufCode = stateCodeForUf(uf.trimmed().toUpper());
    }
    // Standard Base64; characters outside its alphabet (line breaks) are skipped.
    const QByteArray pem = QByteArray::fromBase64(certificateBase64.toLatin1());
    // Written while mqttSettingsMutex is still held, so two registrations cannot mix one's record
    // with the other's certificate.
    writeFileAtomic(caPath, pem, kOwnerOnly);
}

int stateCodeForUf(const QString& uf)
{
    // Built once, at the first call, and only read afterwards, so callers need no lock for it.
    static const QHash<QString, int> codes = [] {
        const std::pair<const char*, int> table[] = {
            {"RO", 11}, {"AC", 12}, {"AM", 13}, {"RR", 14}, {"PA", 15}, {"AP", 16}, {"TO", 17},
            {"MA", 21}, {"PI", 22}, {"CE", 23}, {"RN", 24}, {"PB", 25}, {"PE", 26}, {"AL", 27},
            {"SE", 28}, {"BA", 29}, {"MG", 31}, {"ES", 32}, {"RJ", 33}, {"SP", 35}, {"PR", 41},
            {"SC", 42}, {"RS", 43}, {"MS", 50}, {"MT", 51}, {"GO", 52}, {"DF", 53}};
        QHash<QString, int> byUf;
        for (const auto& [uf, code] : table)
            byUf.insert(QLatin1String(uf), code);
        return byUf;
    }();
    // An unknown text is indistinguishable from "SP", which is 35 as well.
    return codes.value(uf, 35);
}

CloudConfigRecord copyCloudConfig()
{
    QMutexLocker locker(&mqttSettingsMutex);
    CloudConfigRecord copy = CloudConfig;
    // The plain copy still shares its text buffers with CloudConfig; this gives each text its own
    // before the lock is released. A QString added to the record must be added to this list.
    for (QString* text : {&copy.endPoint, &copy.endpointRed, &copy.endPointLog, &copy.mqttUser,
                          &copy.mqttPassword, &copy.mqttPort, &copy.mqttHost, &copy.caFilePath,
                          &copy.clientId, &copy.serial, &copy.cupomTopic, &copy.statusTopic,
                          &copy.commandTopic, &copy.gatewayIp, &copy.portalUrl, &copy.cupomUrl, &copy.logUrl})
        *text = deepCopy(*text);
    return copy;
}

void resetCloudConfig()
{
    QMutexLocker locker(&mqttSettingsMutex);
    // Leaves the member initializers, not the table's defaults: localPort is 0 until a load makes
    // it 443.
    CloudConfig = CloudConfigRecord();
}
