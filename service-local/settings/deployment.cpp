/*
 * Finds the installation's settings file and copies its credential and default addresses into a
 * record returned by value. The path is worked out first, then the file is read once and its
 * nested and top-level keys are picked out. A file that does not open leaves the record as
 * constructed, while a single absent key leaves just that text empty. Nothing is cached here.
 */
#include "deployment.h"

#include "configkeys.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "util.h"

#include <QCoreApplication>

QString deploymentFilePath()
{
    const QString overridden = qEnvironmentVariable("ORVANE_DEPLOYMENT_FILE");
    if (!overridden.isEmpty())
        return overridden;
    // applicationDirPath() needs an existing QCoreApplication; before there is one, the current
    // folder is used.
    const QString programFolder =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QStringLiteral(".");
    return programFolder + QStringLiteral("/deployment.ini");
}

DeploymentSettings loadDeploymentSettings()
{
    const QString path = deploymentFilePath();
    bool opened = false;
    // The installation's file: reported, never moved.
    const QJsonObject object = readSettingsObject(path, &opened, false);
    DeploymentSettings settings;
    if (!opened) {
        LOG_ERR("Could not read the deployment settings %s: no factory credential, no default addresses",
                toCString(path).constData());
        return settings;
    }
    const QJsonObject admin = object.value(ConfigKeys::AdminData).toObject();
    settings.adminHash = jsonString(ConfigKeys::CryptoHash, QString(), admin);
    settings.adminSalt = jsonString(ConfigKeys::CryptoSalt, QString(), admin);
    const QJsonObject sefaz = object.value(ConfigKeys::Sefaz).toObject();
    settings.sefazEndpoint = jsonString(ConfigKeys::Endpoint, QString(), sefaz);
    settings.sefazSoapAction = jsonString(ConfigKeys::SOAPAction, QString(), sefaz);
    settings.portalEndPoint = jsonString(ConfigKeys::EndPoint, QString(), object);
    settings.receiptEndpoint = jsonString(ConfigKeys::EndpointRed, QString(), object);
    settings.logEndpoint = jsonString(ConfigKeys::EndPointLog, QString(), object);
    // Digest and salt are both required, while missing addresses do not count against `loaded`.
    settings.loaded = !settings.adminHash.isEmpty() && !settings.adminSalt.isEmpty();
    if (!settings.loaded)
        LOG_ERR("The deployment settings %s hold no factory credential", toCString(path).constData());
    return settings;
}
