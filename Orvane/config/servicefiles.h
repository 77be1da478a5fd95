#pragma once
// What the tray program reads of the service's data folder ("Quillmark" under the
// common application-data folder), and the text helper for log arguments.
// Free functions without state; safe from any thread.

#include <QByteArray>
#include <QString>

namespace quillmark {

// The service's local link port from "settingsSocket.ini" in the data folder, or -1
// when the file is missing, empty or unreadable, or holds no number from 1 to 65535
// (only the bytes before a first NUL count).
int readServicePort();

// The path of "settingsSocket.ini"; empty when the data folder cannot be located.
QString servicePortFilePath();

// The user id owning "settingsSocket.ini", -1 without the file.
qint64 servicePortFileOwner();

// The text as UTF-8 with a terminating NUL, in a buffer of the caller's own (a NUL
// inside the text ends the C string), for "%s" log arguments.
QByteArray toCString(const QString& text);

} // namespace quillmark
