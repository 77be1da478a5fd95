#pragma once
// Readers of the service's JSON messages and date texts, shared by the tray's
// status view, configuration window and receipt list. Free functions without
// state, for any thread.

#include <QJsonObject>
#include <QString>

namespace quillmark {

// `key`'s value truncated toward zero, held within the int range; 0 when it is
// no number; `defaultValue` when `object` lacks the key.
int jsonInt(const QString& key, int defaultValue, const QJsonObject& object);
// `key`'s text; empty when it is no string; `defaultValue` when absent.
QString jsonString(const QString& key, const QString& defaultValue, const QJsonObject& object);
// Whether `key`'s number, truncated toward zero, is not 0 (no number: false, a
// JSON true included); `defaultValue` when absent.
bool jsonBool(const QString& key, bool defaultValue, const QJsonObject& object);

// A JSON number truncated toward zero and held within the int range.
int saturatedInt(double value);

// `text` read in `inputFormat` and written in `outputFormat` (Qt's date-time
// patterns); `text` unchanged when it cannot be read.
QString reformatDate(const QString& text, const QString& inputFormat, const QString& outputFormat);
// The same, but "00/00/0000-00:00:00" when `text` cannot be read.
QString reformatDateOrZero(const QString& text, const QString& inputFormat, const QString& outputFormat);

} // namespace quillmark
