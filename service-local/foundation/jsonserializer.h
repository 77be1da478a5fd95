#pragma once
// The service's own JSON writer for HTTP request bodies: compact text, UTF-8,
// maps with their keys in ascending order. Stateless; callable from any thread.

#include <QByteArray>
#include <QString>
#include <QVariant>

// `value` as compact JSON text in UTF-8. A value that cannot be written, at any
// depth, makes the whole result the null byte array.
QByteArray jsonSerialize(const QVariant& value);

// `text` as a JSON string literal: escaped and wrapped in double quotes. Every
// control character below U+0020 is escaped, so the result is always valid JSON.
QString jsonEscape(const QString& text);
