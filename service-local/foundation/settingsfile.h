#pragma once
// Reading and writing the service's settings documents: JSON objects in ".ini"
// files, written whole in the Qt JSON writer's indented form, and the readers
// that every settings loader uses for its keys.

#include "util.h"

#include <QByteArray>
#include <QFileDevice>
#include <QJsonObject>
#include <QString>

// Settings files larger than this are not read.
inline constexpr qint64 kMaxSettingsFileBytes = 1024 * 1024;

// Reads a settings document: its bytes decoded as UTF-8 up to the first NUL,
// parsed as JSON. `opened` (when given) tells whether a document was read. A
// file that does not open gives the empty object. One that cannot be read
// (not a regular file, larger than kMaxSettingsFileBytes, not JSON, a top level
// that is not an object) gives the empty object too and is logged "[ERR]" with
// the reason; with `moveAside` it is moved aside first (moveAsideUnreadable),
// so the defaults that the caller writes in its place lose nothing.
QJsonObject readSettingsObject(const QString& path, bool* opened = nullptr, bool moveAside = true);

// The object as the Qt JSON writer's indented form gives it: one member per
// line, four spaces per level, members in ascending key order, a line feed
// after the closing brace; encoded in UTF-8.
QByteArray settingsBytes(const QJsonObject& object);

// Replaces the file with the object's indented form through the atomic writer.
// On failure logs "[ERR]" and leaves the previous file intact (NotWritten).
WriteResult writeSettingsFile(const QString& path, const QJsonObject& object,
                              QFileDevice::Permissions permissions = kReadableByAll);

// Absent key: the default. Present: a number truncated toward zero to an int,
// saturating at the int range; a value that is not a number reads as 0.
int jsonInt(const QString& key, int defaultValue, const QJsonObject& object);

// Absent key: the default. Present: the text; a value that is not a text reads
// as the empty text.
QString jsonString(const QString& key, const QString& defaultValue, const QJsonObject& object);

// Absent key: the default. Present: jsonInt's reading of the value is not 0.
bool jsonBool(const QString& key, bool defaultValue, const QJsonObject& object);

// Present key: `target` becomes the value's text (empty for a value that is not
// a text). Absent key: `target` is left unchanged.
void assignJsonString(QString& target, const QString& key, const QJsonObject& object);

// A JSON number truncated toward zero and saturated to the int range.
int saturatedInt(double value);
