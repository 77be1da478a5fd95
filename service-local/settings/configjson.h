#pragma once
// The configuration's three JSON forms: the short one inside every status
// message ("CNF"), the long one of link message 500 and the flags form of link
// message 400. Stateless; called from the start-up and link server threads.

#include "config.h"

#include <QJsonObject>
#include <QString>

// 17 three-letter members from the copy; "MFE" and "GWU" from the process-wide values.
QJsonObject buildConfigShortJson(ServiceConfigRecord config);

// 16 members under the settings' own keys, and "MFE".
QJsonObject buildConfigJson(ServiceConfigRecord config);

// The flags form in the indented form: popups, link state, gateway, device kind
// and Integrador folders, each read under its own guard.
QString buildConfigFlagsJson();
