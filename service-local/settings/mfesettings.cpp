/*
 * Carries the SAT or MF-e choice and the exchange folders between the process-wide variables and
 * their file, using one record and one field table in both directions. Saving copies the variables
 * first and then writes the copy, so no lock is held during the file access.
 */
#include "mfesettings.h"

#include "config.h"
#include "globals.h"
#include "settingsfile.h"
#include "util.h"

MfeSettingsRecord copyMfeSettings()
{
    MfeSettingsRecord record;
    record.mfeMode = mfeMode.load() ? 1 : 0;
    integradorFolders(record.integradorInputFolder, record.integradorOutputFolder);
    return record;
}

bool loadMfeSettings()
{
    bool opened = false;
    const QJsonObject o = readSettingsObject(mfeSettingsFilePath, &opened);
    MfeSettingsRecord record;
    readFields(record, kMfeSettingsFields, o);
    {
        QMutexLocker locker(&mfeSettingsMutex);
        integradorInputFolder = record.integradorInputFolder;
        integradorOutputFolder = record.integradorOutputFolder;
    }
    // Any non-zero number counts as on: a 5 in the file is saved again as 1.
    mfeMode.store(record.mfeMode != 0);
    return opened;
}

bool writeMfeSettingsFile(const MfeSettingsRecord& record)
{
    QJsonObject o;
    writeFields(record, kMfeSettingsFields, o);
    return bool(writeSettingsFile(mfeSettingsFilePath, o));
}

bool saveMfeSettings()
{
    return writeMfeSettingsFile(copyMfeSettings());
}

bool saveSocketPort(int port)
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.socketPort = port;
    }
    // Readable by the tray program's user, which looks for the port here.
    return bool(writeFileAtomic(socketFilePath, QByteArray::number(port)));
}
