#pragma once
// The administrator password: a salted, iterated SHA-256 digest kept in
// AdminData (settingsConfig.ini), with its check, change and factory restore.
// Called from the link server's thread; every access is under adminMutex.

#include "config.h"

#include <QByteArray>
#include <QString>

// Starts at 1 each run; used and advanced only by makeSalt, under adminMutex.
extern int saltCounter;

// Whether the password's digest with the record's salt and level equals its
// hash. Pass the process-wide AdminData: it is read under adminMutex. False
// for an empty hash (no credential), so a missing factory credential fails closed.
bool checkAdminPassword(const AdminDataRecord& record, const QString& password);

// Whether a text may become the password: not empty or blank, and every
// character has a windows-1252 byte, which the digest is taken over.
bool isAcceptableNewPassword(const QString& password);

// A new salt and digest for the password, level 7; settingsConfig.ini saved.
// When the file cannot be saved the previous credential stays in force and
// the result is false.
bool changeAdminPassword(const QString& newPassword);

// Puts the factory credential (deployment file) back, level 7; settingsConfig.ini
// saved. False, the previous credential in force, when the file cannot be saved.
bool restoreAdminPassword();

// The shorter of salt and password first (the salt at equal lengths), as
// windows-1252 bytes, SHA-256 `level` times; lower-case hex.
QString adminDigest(const QString& password, const QString& salt, int level);

// Seconds since the epoch plus saltCounter (then advanced), in decimal. The
// caller holds adminMutex.
QString makeSalt();

// A new credential for the password: makeSalt, adminDigest at level 7. The
// caller holds adminMutex.
AdminDataRecord makeAdminCredential(const QString& password);

// The text in windows-1252; characters outside it become "?".
QByteArray toWindows1252(const QString& text);
