#include "mfesettings.h"

#include "config.h"
#include "configkeys.h"
#include "globals.h"
#include "settingsfile.h"
#include "util.h"

bool loadMfeSettings()
{
    bool opened = false;
    const QJsonObject o = readSettingsObject(mfeSettingsFilePath, &opened);
    {
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = jsonString(ConfigKeys::INPUT, MfeDefaults::INPUT, o);
        integradorOutputFolder = jsonString(ConfigKeys::OUTPUT, MfeDefaults::OUTPUT, o);
    }
    mfeMode.store(jsonBool(ConfigKeys::MFE, MfeDefaults::MFE, o));
    return opened;
}

void saveMfeSettings()
{
    QJsonObject o;
    o.insert(ConfigKeys::MFE, mfeMode.load() ? 1 : 0);
    QString input;
    QString output;
    integradorFolders(input, output);
    o.insert(ConfigKeys::INPUT, input);
    o.insert(ConfigKeys::OUTPUT, output);
    writeSettingsFile(mfeSettingsFilePath, o);
}

void saveSocketPort(int port)
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.socketPort = port;
    }
    // Readable by the tray program's user, which looks for the port here.
    writeFileAtomic(socketFilePath, QByteArray::number(port));
}
