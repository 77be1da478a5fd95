#pragma once
// The service's own JSON writer for HTTP request bodies: compact text, UTF-8,
// maps with their keys in ascending order. Stateless; callable from any thread.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QVariant>

// `value` as compact JSON text in UTF-8. A value that cannot be written, at any
// depth, makes the whole result the null byte array.
QByteArray jsonSerialize(const QVariant& value);

// Appends `text` to `out` as a JSON string literal in UTF-8, in one pass: the
// same bytes as jsonEscape(text).toUtf8().
void appendJsonString(QByteArray& out, QStringView text);

// `text` as a JSON string literal: escaped and wrapped in double quotes. Every
// control character below U+0020 is escaped, so the result is always valid JSON,
// and "EOM" is written "E\u004FM", so the result never holds the link's frame end.
QString jsonEscape(const QString& text);

// JSON text `json` with the "O" of every "EOM" written as \u004F: the same JSON
// value, now fit to travel inside a link frame. Outside its strings valid JSON
// holds none of these letters, so every "EOM" of the text is inside a string.
QString escapeEomInJson(const QString& json);
