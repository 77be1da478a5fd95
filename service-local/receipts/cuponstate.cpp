#include "cuponstate.h"

#include "filesync.h"
#include "globals.h"
#include "receiptfiles.h"
#include "servicelog.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

CuponMap* cuponMap = nullptr;

namespace {

const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");

// Numbers are truncated toward zero; a missing or non-numeric value counts as 0.
int jsonNumber(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (number >= 2147483647.0)
        return 2147483647;
    if (number <= -2147483648.0)
        return -2147483647 - 1;
    return int(number);
}

QString jsonText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

QChar sortCharacter(const QString& name)
{
    return name.isEmpty() ? QChar() : name.at(0).toLower();
}

} // namespace

CuponState CuponState::detached() const
{
    CuponState copy = *this;
    for (QString* text : {&copy.stateFile, &copy.cfeId, &copy.sefazMessage, &copy.foreign})
        *text = deepCopy(*text);
    return copy;
}

void resetCuponMap()
{
    QMutexLocker locker(&cuponMapMutex);
    delete cuponMap;
    cuponMap = nullptr;
}

QString stateFilePath(const QString& key)
{
    return pendingFolder + QLatin1Char('/') + key + QStringLiteral(".sat");
}

namespace {

CuponState unreadRecord()
{
    CuponState record;
    record.tracked = 0;
    record.state = -1;
    record.type = -1;
    record.cancelled = 0;
    record.changed = false;
    record.sefazValid = false;
    return record;
}

CuponState recordFromJson(const QJsonObject& object, const QString& path)
{
    CuponState record = unreadRecord();
    record.state = jsonNumber(object, QStringLiteral("STATE"));
    record.cancelled = jsonNumber(object, QStringLiteral("CANCELLED"));
    record.foreign = jsonText(object, QStringLiteral("FOREIGN"));
    record.cfeId = jsonText(object, QStringLiteral("CFE_ID"));
    record.changed = false;
    record.stateFile = path;
    const int type = jsonNumber(object, QStringLiteral("Type"));
    record.type = type == 0 || type == 1 ? type : -1;
    record.creationTime =
        QDateTime::fromString(jsonText(object, QStringLiteral("CreationTime")), kTimeFormat);
    record.expirationTime =
        QDateTime::fromString(jsonText(object, QStringLiteral("ExpirationTime")), kTimeFormat);
    const QJsonObject sefaz = object.value(QStringLiteral("SEFAZSTATUS")).toObject();
    record.sefazMessage = jsonText(sefaz, QStringLiteral("MESSAGE"));
    record.sefazValid = jsonNumber(sefaz, QStringLiteral("VALID")) != 0;
    return record;
}

void sortAnswerNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return sortCharacter(a).unicode() > sortCharacter(b).unicode();
    });
}

} // namespace

CuponState readCuponState(const QString& path, bool* ok)
{
    if (ok)
        *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadRecord();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return unreadRecord();
    if (ok)
        *ok = true;
    return recordFromJson(document.object(), path);
}

bool writeCuponState(const QString& path, const CuponState& record, QString* error, FolderSync folderSync)
{
    QJsonObject sefaz;
    sefaz.insert(QStringLiteral("MESSAGE"), record.sefazMessage);
    sefaz.insert(QStringLiteral("VALID"), record.sefazValid ? 1 : 0);

    QJsonObject object;
    object.insert(QStringLiteral("CANCELLED"), record.cancelled);
    object.insert(QStringLiteral("CFE_ID"), record.cfeId);
    object.insert(QStringLiteral("CreationTime"), record.creationTime.toString(kTimeFormat));
    object.insert(QStringLiteral("ExpirationTime"), record.expirationTime.toString(kTimeFormat));
    object.insert(QStringLiteral("FOREIGN"), record.foreign);
    object.insert(QStringLiteral("SEFAZSTATUS"), sefaz);
    object.insert(QStringLiteral("STATE"), record.state);
    object.insert(QStringLiteral("Type"), record.type);

    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return writeFileAtomic(path, text,
                           QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                               QFileDevice::ReadOther,
                           error, folderSync);
}

void syncPendingFolder()
{
    QString reason;
    if (!syncFolder(pendingFolder, &reason))
        LOG_ERR("Could not sync the folder %s: %s", toCString(pendingFolder).constData(),
                toCString(reason).constData());
}

QStringList answerFileNames(const QString& folder)
{
    QDir dir(folder);
    // Name filters match without regard to letter case.
    QStringList names = dir.entryList({QStringLiteral("*.sat")}, QDir::Files, QDir::Name);
    sortAnswerNames(names);
    return names;
}

bool loadPendingCupons(const QString& folder, CuponMap* touchedCupons)
{
    bool loaded = false;
    // Whatever has a state file's name is looked at: a folder or a damaged
    // file in its place is moved aside.
    QStringList names = receiptFileNames(folder, QStringLiteral("*.sat"));
    sortAnswerNames(names);
    for (const QString& name : qAsConst(names)) {
        const QString path = folder + QLatin1Char('/') + name;
        QJsonObject object;
        if (readReceiptFile(path, QStringLiteral("CFE_ID"), &object) != ReceiptFileRead::Ok)
            continue;
        const CuponState record = recordFromJson(object, path);
        cuponMap->insert(record.cfeId, record);
        touchedCupons->insert(record.cfeId, record);
        loaded = true;
    }
    return loaded;
}
