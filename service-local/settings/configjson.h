#pragma once
// The configuration's three JSON forms: the short one inside every status
// message ("CNF"), the long one of link message 500 and the flags form of link
// message 400. Stateless; called from the start-up and link server threads.

#include "config.h"

#include <QJsonObject>
#include <QString>

// The fields of kServiceConfigFields that have a short key, under it, from the
// copy; "MFE" and "GWU" from the process-wide values (17 members).
QJsonObject buildConfigShortJson(ServiceConfigRecord config);

// The same fields under the settings' own keys, and "MFE" (16 members).
QJsonObject buildConfigJson(ServiceConfigRecord config);

// The flags form in the indented form: the flagged fields of ServiceConfig
// (popups) and CloudConfig (gateway), link state, device kind and Integrador
// folders, each read under its own guard.
QString buildConfigFlagsJson();
