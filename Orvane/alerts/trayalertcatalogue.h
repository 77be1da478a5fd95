#pragma once
// The tray program's alert catalogue: the seventeen alert definitions (types 1 to
// 16, type 8 twice) with every text the user sees, and the title table of alert
// and device-state numbers as the service sends them. Filled once by
// initAlertCatalogue in the GUI thread before any alert is raised; used there only.

#include "errmessage.h"

#include <QMap>
#include <QString>

#include <array>

namespace quillmark {

// The definitions in type order; type 8 has two, "Forçando Envio" before "Cuidado".
inline constexpr int kAlertDefinitionCount = 17;
extern std::array<ErrMessage, kAlertDefinitionCount> alertCatalogue;

// Alert and device-state titles by the service's text numbers, 27 entries.
extern QMap<int, QString> alertTitles;

// Fills alertTitles and the seventeen definitions (time texts and parameters empty).
void initAlertCatalogue();

// The definition raised for an alert code: the type of that number, the one
// titled "Cuidado" for 8; null outside 1 to 16.
ErrMessage* alertDefinition(int type);

// The type-8 definition titled "Forçando Envio" (never raised by the tray).
ErrMessage& alertCuponsForcedDefinition();

// The title under `key`, or "Atenção" when the table has none.
QString alertTitle(int key);

// Stores the advice lines gathered so far under "1", "2", ... in `definition`
// and empties the gathered list. Used while the catalogue is built.
void fillAdviceMap(ErrMessage& definition);

// The advice lines gathered for the next fillAdviceMap; empty outside the build.
const QStringList& adviceScratchLines();

} // namespace quillmark
