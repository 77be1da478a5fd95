#pragma once
// Values supplied with each installation rather than built into the program: the
// factory administrator credential and the default addresses of the registration
// portal, the receipt and event posts and SEFAZ's lot-query service.
// They are read from "deployment.ini" beside the program, or from the file that
// ORVANE_DEPLOYMENT_FILE names (tests point it at their own).

#include <QString>

struct DeploymentSettings {
    // Factory administrator credential: digest (64 lower-case hex digits) and
    // salt (10 decimal digits). Its level is always 7. Empty when not supplied:
    // then no password check can pass.
    QString adminHash;
    QString adminSalt;
    // Default "Sefaz" "Endpoint" and "SOAPAction" of settingsConfig.ini.
    QString sefazEndpoint;
    QString sefazSoapAction;
    // Default "EndPoint", "EndpointRed" and "EndPointLog" of settingsMQTT.ini.
    QString portalEndPoint;
    QString receiptEndpoint;
    QString logEndpoint;
    // The file was read and holds a factory credential.
    bool loaded = false;
};

inline constexpr int kFactoryAdminLevel = 7;

// The deployment file's path: $ORVANE_DEPLOYMENT_FILE when set, else
// "deployment.ini" in the program's folder.
QString deploymentFilePath();

// Reads the deployment file afresh. A missing or unreadable file, or one without
// a factory credential, logs "[ERR]" and gives empty values.
DeploymentSettings loadDeploymentSettings();
