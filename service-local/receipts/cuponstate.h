#pragma once
// The receipt record, the process-wide receipt map and the records' state files
// in "Pending". The map and the files are used only under cuponMapMutex
// (globals.h): by the device front's receipt scan and by the log analysis.

#include "util.h"

#include <QDateTime>
#include <QMap>
#include <QMetaType>
#include <QString>

// One tracked receipt, copied by value; travels in queued signals as "CuponState".
struct CuponState {
    int tracked = 0;          // 1: made from an answer file this run (or through an analysis pass since)
    QString stateFile;        // full path of its state file in "Pending"
    QString cfeId;            // the receipt key, also its key in cuponMap
    int state = 0;            // -1 until the device's log shows the receipt, else its return code
    QString sefazMessage;     // SEFAZ's text for the receipt
    bool sefazValid = false;  // SEFAZ's lot query knows the receipt
    int type = 0;             // 0 sale, 1 cancellation, -1 anything else read back
    QString foreign;          // the paired receipt's key
    int cancelled = 0;        // on a sale: 1 its cancellation seen, 2 the cancellation's code seen
    bool changed = false;     // set by the log analysis until written and signalled
    QDateTime creationTime;   // the device answer's time stamp (local time)
    QDateTime expirationTime; // creationTime + 1800 s

    // A copy whose texts share no data with this one, for records that leave
    // the guarded map for another thread.
    CuponState detached() const;
};

Q_DECLARE_METATYPE(CuponState)

using CuponMap = QMap<QString, CuponState>;

// The receipt map: null until the device front starts, then a map of its own.
// Guarded by cuponMapMutex.
extern CuponMap* cuponMap;

// Drops the receipt map (back to null). Tests only.
void resetCuponMap();

// Seconds from a receipt's creation to its expiration.
inline constexpr int kCuponLifetimeSeconds = 1800;

// The state file of the receipt `key`: pendingFolder, "/", the key and ".sat".
QString stateFilePath(const QString& key);

// Reads one state file; *ok tells whether it held a JSON object. Fields that are
// missing take the values the format gives them.
CuponState readCuponState(const QString& path, bool* ok);

// Replaces the state file at `path` whole with the record (compact JSON, UTF-8),
// through the atomic writer: a failure returns false and leaves the previous
// file intact; it is logged "[ERR]", or, with `error` given, its reason left
// there for the caller to log. With FolderSync::Later the caller syncs the
// folder once its batch is written (syncPendingFolder).
bool writeCuponState(const QString& path, const CuponState& record, QString* error = nullptr,
                     FolderSync folderSync = FolderSync::Now);

// Syncs "Pending" after a batch of state files written with FolderSync::Later;
// a failure is logged "[ERR]".
void syncPendingFolder();

// Reads every "*.sat" file of `folder` into cuponMap and `touchedCupons`, by key
// (a later file in the listing order replaces an earlier one of the same key).
// One that cannot be read as a state file (readReceiptFile: not a regular file,
// over 1 MiB, no JSON object, no receipt key under "CFE_ID") is moved aside with
// "[ERR]". True when a record was read.
bool loadPendingCupons(const QString& folder, CuponMap* touchedCupons);

// The names of the "*.sat" files (any letter case) of `folder`, ordered by their
// first character lower-cased, descending.
QStringList answerFileNames(const QString& folder);
