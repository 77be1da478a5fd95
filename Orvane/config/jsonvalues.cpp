/*
 * Reads single values from JSON objects and rewrites date texts, with a fallback in place of an
 * error: an absent key gives the caller's default, a value of the wrong type gives zero, false or
 * an empty text. Numbers for jsonInt and jsonBool both pass through saturatedInt.
 */
#include "jsonvalues.h"

#include <QDateTime>
#include <QJsonValue>

#include <climits>
#include <cmath>

namespace quillmark {

int saturatedInt(double value)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    const double truncated = std::trunc(value);
    // The bounds come before the cast because converting an out-of-range double is undefined: 3e9
    // gives INT_MAX, -2.7 gives -2.
    if (truncated >= double(INT_MAX))
        return INT_MAX;
    if (truncated <= double(INT_MIN))
        return INT_MIN;
    return int(truncated);
}

int jsonInt(const QString& key, int defaultValue, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return defaultValue;
    return it->isDouble() ? saturatedInt(it->toDouble()) : 0;
}

QString jsonString(const QString& key, const QString& defaultValue, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return defaultValue;
    return it->isString() ? it->toString() : QString();
}

bool jsonBool(const QString& key, bool defaultValue, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return defaultValue;
    // Truncation comes first, so 0.5 reads as false.
    return it->isDouble() && saturatedInt(it->toDouble()) != 0;
}

QString reformatDate(const QString& text, const QString& inputFormat, const QString& outputFormat)
{
    const QDateTime time = QDateTime::fromString(text, inputFormat);
    return time.isValid() ? time.toString(outputFormat) : text;
}

QString reformatDateOrZero(const QString& text, const QString& inputFormat, const QString& outputFormat)
{
    const QDateTime time = QDateTime::fromString(text, inputFormat);
    return time.isValid() ? time.toString(outputFormat) : QStringLiteral("00/00/0000-00:00:00");
}

} // namespace quillmark
