#include "receiptfiles.h"

#include "servicelog.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

// Files reported already while they stay where they are (not openable, or not
// movable), so each is reported once. A leaf lock: only logMutex comes under it.
QMutex reportedFilesMutex;
QSet<QString> reportedFiles;

bool firstReport(const QString& path)
{
    QMutexLocker locker(&reportedFilesMutex);
    if (reportedFiles.contains(path))
        return false;
    reportedFiles.insert(path);
    return true;
}

void forgetReport(const QString& path)
{
    QMutexLocker locker(&reportedFilesMutex);
    reportedFiles.remove(path);
}

ReceiptFileRead refuse(const QString& path, const QString& reason)
{
    QString error;
    const QString target = moveAsideQuietly(path, &error);
    if (!target.isEmpty()) {
        forgetReport(path);
        LOG_ERR("%s cannot be read (%s); moved aside to %s, nothing is posted or published from it",
                toCString(path).constData(), toCString(reason).constData(), toCString(target).constData());
    } else if (firstReport(path)) {
        LOG_ERR("%s cannot be read (%s) and could not be moved aside (%s); nothing is posted or published from it",
                toCString(path).constData(), toCString(reason).constData(), toCString(error).constData());
    }
    return ReceiptFileRead::Refused;
}

} // namespace

ReceiptFileRead readReceiptFile(const QString& path, const QString& keyField, QJsonObject* object)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return refuse(path, QStringLiteral("not a regular file"));
    if (info.size() > kMaxReceiptFileBytes)
        return refuse(path, QStringLiteral("larger than 1 MiB"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (firstReport(path))
            LOG_ERR("Could not open %s: %s", toCString(path).constData(), toCString(file.errorString()).constData());
        return ReceiptFileRead::NotOpened;
    }
    QByteArray bytes = file.read(kMaxReceiptFileBytes + 1);
    file.close();
    if (bytes.size() > kMaxReceiptFileBytes)
        return refuse(path, QStringLiteral("larger than 1 MiB"));
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(path, QStringLiteral("not JSON: ") + error.errorString());
    if (!document.isObject())
        return refuse(path, QStringLiteral("not a JSON object"));
    const QJsonObject read = document.object();
    if (!isReceiptKey(read.value(keyField).toString()))
        return refuse(path, QStringLiteral("no receipt key under \"%1\"").arg(keyField));
    forgetReport(path);
    *object = read;
    return ReceiptFileRead::Ok;
}

QStringList receiptFileNames(const QString& folder, const QString& pattern)
{
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}
