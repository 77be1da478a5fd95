#include "settingsfile.h"

#include "util.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

QJsonObject readSettingsObject(const QString& path, bool* opened)
{
    QFile file(path);
    const bool isOpen = file.open(QIODevice::ReadOnly);
    if (opened)
        *opened = isOpen;
    if (!isOpen)
        return QJsonObject();
    // Up to the first NUL, as the file's text ends there.
    const QByteArray bytes = file.readAll();
    const QString text = QString::fromUtf8(bytes.constData());
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QByteArray settingsBytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool writeSettingsFile(const QString& path, const QJsonObject& object, QFileDevice::Permissions permissions)
{
    return writeFileAtomic(path, settingsBytes(object), permissions);
}

int saturatedInt(double value)
{
    if (std::isnan(value))
        return 0;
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
    return jsonInt(key, 0, object) != 0;
}

void assignJsonString(QString& target, const QString& key, const QJsonObject& object)
{
    const auto it = object.constFind(key);
    if (it != object.constEnd())
        target = it.value().toString();
}
