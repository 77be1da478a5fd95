#pragma once
// Reading the receipt road's own files back: state files ("Pending"), result
// files ("ResultsToSend", "ResultsSent") and queued posts ("DataToSend"). A file
// that cannot be read as one is moved aside, so it is reported once and nothing
// is posted or published from it. Called from the device, monitor and analysis
// threads; no state but the set of files that could not be moved aside.

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Receipt files larger than this are not read.
inline constexpr qint64 kMaxReceiptFileBytes = 1024 * 1024;

enum class ReceiptFileRead {
    Ok,        // *object holds the file's JSON object, its `keyField` a receipt key
    NotOpened, // it could not be opened or read: left where it is, logged "[ERR]" once
    Refused,   // not a receipt file: moved aside, logged "[ERR]" with the reason
               // (once, also when it could not be moved)
};

// Reads the file at `path` (its bytes up to the first NUL) as a JSON object
// whose member `keyField` is a receipt key. A file that is not a regular file,
// is larger than kMaxReceiptFileBytes, is not JSON, not an object or has no
// receipt key under `keyField` is moved aside as "<name>.bad-yyyyMMddhhmmss",
// logged "[ERR]" with the reason. Safe to call from several threads.
ReceiptFileRead readReceiptFile(const QString& path, const QString& keyField, QJsonObject* object);

// The same for the entry `name` (its bytes as the folder lists them) of an open
// folder (`folder`, a descriptor), whose full path is `path`: the file is found
// without walking the folder's path again. *key gets the receipt key; `buffer`
// holds the file's bytes, kept by the caller for the next file. `listedAsFile`:
// the folder's listing gave the entry as a regular file, so its size is not
// asked for (one call fewer); the limit holds all the same.
ReceiptFileRead readReceiptFileAt(int folder, const char* name, const QString& path, const QString& keyField,
                                  QJsonObject* object, QString* key, QByteArray* buffer,
                                  bool listedAsFile = false);

// The names in `folder` that match `pattern` (any letter case), files or not,
// so that a folder or other entry in a receipt file's place is seen too.
QStringList receiptFileNames(const QString& folder, const QString& pattern);
