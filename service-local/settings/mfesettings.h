#pragma once
// mfe.ini (SAT or MF-e, and the Integrador's two exchange folders) and the link's
// port file settingsSocket.ini. The values themselves live in globals.h.

#include "configkeys.h"
#include "settingsfields.h"

#include <QString>

// mfe.ini's values as one record: a copy of the process-wide mfeMode (0 or 1)
// and the two Integrador folders.
struct MfeSettingsRecord {
    int mfeMode = 0;
    QString integradorInputFolder;
    QString integradorOutputFolder;
};

// The fields of mfe.ini, all three in the flags form too. The folder defaults
// stay Windows texts: they travel to the tray program in the flags message, and
// nothing treats them as paths until a user sets real ones.
inline constexpr SettingsField<MfeSettingsRecord> kMfeSettingsFields[] = {
    numberField(ConfigKeys::MFE, &MfeSettingsRecord::mfeMode, 0).flag(),
    textField(ConfigKeys::INPUT, &MfeSettingsRecord::integradorInputFolder, "C:\\Integrador\\Input").flag(),
    textField(ConfigKeys::OUTPUT, &MfeSettingsRecord::integradorOutputFolder, "C:\\Integrador\\Output")
        .flag(),
};

// mfeMode and the two folders (copied together under mfeSettingsMutex).
MfeSettingsRecord copyMfeSettings();

// Fills mfeMode and the two folders from mfe.ini or the defaults. True when the
// file opened.
bool loadMfeSettings();

// Writes mfe.ini from mfeMode (0 or 1) and the two folders. False (and an
// "[ERR]" line naming the file and the reason) when it could not be written.
bool saveMfeSettings();

// Writes mfe.ini from `record`, the settings in memory left as they are (the
// caller applies them once they are on disk). False as saveMfeSettings.
bool writeMfeSettingsFile(const MfeSettingsRecord& record);

// ServiceConfig.socketPort := port; settingsSocket.ini := the port's decimal digits.
// False (the writer has logged "[ERR]") when the file could not be written.
bool saveSocketPort(int port);
