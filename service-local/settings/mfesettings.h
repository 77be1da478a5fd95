#pragma once
// mfe.ini (SAT or MF-e, and the Integrador's two exchange folders) and the link's
// port file settingsSocket.ini. The values themselves live in globals.h.

#include <QString>

// mfe.ini defaults. They stay Windows texts: they travel to the tray program in
// the flags message, and nothing treats them as paths until a user sets real ones.
namespace MfeDefaults {
inline const QString INPUT = QStringLiteral("C:\\Integrador\\Input");
inline const QString OUTPUT = QStringLiteral("C:\\Integrador\\Output");
inline constexpr bool MFE = false;
} // namespace MfeDefaults

// Fills mfeMode and the two folders from mfe.ini or the defaults. True when the
// file opened.
bool loadMfeSettings();

// Writes mfe.ini from mfeMode (0 or 1) and the two folders.
void saveMfeSettings();

// ServiceConfig.socketPort := port; settingsSocket.ini := the port's decimal digits.
void saveSocketPort(int port);
