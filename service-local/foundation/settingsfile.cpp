/*
 * Turns a settings file into a JSON object and back. Loading checks the path, size and syntax in
 * turn, and a document that fails one of these checks yields an empty object, so the key readers
 * then fall back to their defaults. Those readers share one rule: only an absent key gives the
 * default, while a present value of the wrong type reads as zero, false or empty text. Saving
 * formats the object and hands the bytes to the atomic writer.
 */
#include "settingsfile.h"

#include "servicelog.h"
#include "util.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

QJsonObject readSettingsObject(const QString& path, bool* opened, bool moveAside)
{
    if (opened)
        *opened = false;
    const QFileInfo info(path);
    // A dangling link does not count as existing, so it is tested separately: it goes on to be
    // reported as a problem, while a plainly absent file returns without a log line.
    if (!info.exists() && !info.isSymLink())
        return QJsonObject();
    QString problem;
    if (!info.isFile()) {
        problem = QStringLiteral("not a regular file");
    } else if (info.size() > kMaxSettingsFileBytes) {
        problem = QStringLiteral("larger than %1 bytes").arg(kMaxSettingsFileBytes);
    } else {
        QFile file(path);
        // A file that does not open is neither logged nor moved aside here; `opened` staying false
        // is the caller's only sign of it.
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        // Bounded, should the file have grown since.
        const QByteArray bytes = file.read(kMaxSettingsFileBytes + 1);
        if (bytes.size() > kMaxSettingsFileBytes) {
            problem = QStringLiteral("larger than %1 bytes").arg(kMaxSettingsFileBytes);
        } else {
            // Up to the first NUL, as the file's text ends there.
            const QString text = QString::fromUtf8(bytes.constData());
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
            if (document.isNull()) {
                problem =
                    QStringLiteral("not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset);
            } else if (!document.isObject()) {
                problem = QStringLiteral("its top level is not a JSON object");
            } else {
                if (opened)
                    *opened = true;
                return document.object();
            }
        }
    }
    // moveAsideUnreadable logs its own success or failure, so the line below is written only when
    // no move was asked for.
    if (!moveAside || moveAsideUnreadable(path, problem).isEmpty()) {
        if (!moveAside)
            LOG_ERR("%s cannot be read (%s)", toCString(path).constData(), toCString(problem).constData());
    }
    return QJsonObject();
}

QByteArray settingsBytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

WriteResult writeSettingsFile(const QString& path, const QJsonObject& object,
                              QFileDevice::Permissions permissions)
{
    return writeFileAtomic(path, settingsBytes(object), permissions);
}

int saturatedInt(double value)
{
    if (std::isnan(value))
        return 0;
    // The bounds are tested before the cast, since converting an out-of-range double to int is
    // undefined: 3e9 gives 2147483647, and -2.7 passes both tests and gives -2.
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(value); // truncates toward zero
}

int jsonInt(const QString& key, int defaultValue, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return defaultValue;
    return it.value().isDouble() ? saturatedInt(it.value().toDouble()) : 0;
}

QString jsonString(const QString& key, const QString& defaultValue, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return defaultValue;
    return it.value().toString(); // empty for a value that is not a text
}

bool jsonBool(const QString& key, bool defaultValue, const QJsonObject& object)
{
    if (!object.contains(key))
        return defaultValue;
    // JSON true is not a number, so it reads as false, as does 0.5, which truncates to 0.
    return jsonInt(key, 0, object) != 0;
}

void assignJsonString(QString& target, const QString& key, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it != object.constEnd())
        target = it.value().toString();
}
