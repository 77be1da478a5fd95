#pragma once
// The cloud side's settings: CloudConfig with settingsMQTT.ini (0600), the
// gateway's effective addresses, the MQTT connection parameters and what the
// cloud registration hands out (credentials, topics, "messaging.pem").
// Every field is read and written under mqttSettingsMutex.

#include "configkeys.h"
#include "settingsfields.h"

#include <QByteArray>
#include <QString>

struct CloudConfigRecord {
    int localPort = 0;    // "LocalPort": local TCP port of the MQTT connection
    QString endPoint;     // "EndPoint": the registration portal's base address
    QString endpointRed;  // "EndpointRed": the receipt post address
    QString endPointLog;  // "EndPointLog": the event post address
    QString mqttUser;     // from the registration reply
    QString mqttPassword; // from the registration reply (secret)
    QString mqttPort;     // from the registration reply, a port number as text
    QString mqttHost;     // from the registration reply
    QString caFilePath;   // dataFolder + "messaging.pem"
    QString clientId;     // from the registration reply
    QString serial;       // device serial of the last good status read
    QString cupomTopic;
    QString statusTopic;
    QString commandTopic;
    int useGateway = 0;         // "UseGateway"
    QString gatewayIp;          // "GatewayIP"
    bool gatewayActive = false; // configureGateway accepted the gateway address
    QString portalUrl;          // effective addresses, set by configureGateway
    QString cupomUrl;
    QString logUrl;
};

extern CloudConfigRecord CloudConfig; // guarded by mqttSettingsMutex

// The fields of settingsMQTT.ini: key, field, default (the three addresses come
// from the deployment file); the gateway's two are in the flags form too.
inline constexpr SettingsField<CloudConfigRecord> kCloudConfigFields[] = {
    numberField(ConfigKeys::LocalPort, &CloudConfigRecord::localPort, 443),
    textField(ConfigKeys::EndPoint, &CloudConfigRecord::endPoint, &DeploymentSettings::portalEndPoint),
    textField(ConfigKeys::EndpointRed, &CloudConfigRecord::endpointRed, &DeploymentSettings::receiptEndpoint),
    textField(ConfigKeys::EndPointLog, &CloudConfigRecord::endPointLog, &DeploymentSettings::logEndpoint),
    numberField(ConfigKeys::UseGateway, &CloudConfigRecord::useGateway, 0).flag(),
    textField(ConfigKeys::GatewayIP, &CloudConfigRecord::gatewayIp, "127.0.0.1").flag(),
};

// Fills the fields of kCloudConfigFields from settingsMQTT.ini or the
// defaults; clears gatewayActive. True when the file opened.
bool loadMqttSettings();

// Writes settingsMQTT.ini from the fields of kCloudConfigFields, under
// mqttSettingsMutex. False (and an "[ERR]" line naming the file and the reason)
// when it could not be written.
bool saveMqttSettings();

// As saveMqttSettings, the caller holding mqttSettingsMutex.
bool writeMqttSettingsFile();

// Sets the effective addresses (portal, receipts, events and SEFAZ's
// activeUrl): the configured ones, or the gateway's when UseGateway is 1 and
// GatewayIP is a dotted IPv4 address (then gatewayActive becomes true).
void configureGateway();

// The MQTT connection parameters as UTF-8 texts. In gateway mode: the gateway
// as host, port "1883", one blank as password and CA path.
void getMqttParameters(QByteArray& clientId, QByteArray& host, QByteArray& user, QByteArray& password,
                       QByteArray& port, QByteArray& caFilePath, int& localPort);

// Keeps the registration's results and replaces "messaging.pem" (0600) with the
// Base64-decoded certificate. The security key and the state's code go to
// ServiceConfig under configSaveMutex.
void storeCredentials(const QString& port, const QString& user, const QString& password,
                      const QString& clientId, const QString& host, const QString& certificateBase64,
                      const QString& statusTopic, const QString& cupomTopic, const QString& commandTopic,
                      const QString& securityKey, const QString& uf);

// IBGE code of a state's two-letter abbreviation (exact, case-sensitive); 35
// for any other text.
int stateCodeForUf(const QString& uf);

// A copy of CloudConfig taken under mqttSettingsMutex.
CloudConfigRecord copyCloudConfig();

// Puts CloudConfig back to its process-start state. Tests only.
void resetCloudConfig();
