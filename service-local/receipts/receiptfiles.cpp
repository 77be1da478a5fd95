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

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

ReceiptFileRead notOpened(const QString& path, const char* what, int error)
{
    if (firstReport(path))
        LOG_ERR("Could not %s %s: %s", what, toCString(path).constData(),
                toCString(qt_error_string(error)).constData());
    return ReceiptFileRead::NotOpened;
}

// The file's bytes, up to kMaxReceiptFileBytes + 1. Plain calls, four per file
// (open, fstat, read, close): a restart reads a whole folder of these. A link is
// not followed, and nothing waits on a pipe in a file's place.
ReceiptFileRead readSmallFile(const QString& path, QByteArray* bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const int file = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        const int error = errno;
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            return refuse(path, QStringLiteral("not a regular file"));
        return notOpened(path, "open", error);
    }
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(file);
        return refuse(path, QStringLiteral("not a regular file"));
    }
    if (status.st_size > kMaxReceiptFileBytes) {
        ::close(file);
        return refuse(path, QStringLiteral("larger than 1 MiB"));
    }
    // One byte more than the size, so that a file grown since is seen whole
    // (up to the limit).
    qint64 capacity = status.st_size + 1;
    qint64 length = 0;
    bytes->resize(int(capacity));
    for (;;) {
        const ssize_t got = ::read(file, bytes->data() + length, size_t(capacity - length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(file);
            return notOpened(path, "read", error);
        }
        if (got == 0)
            break;
        length += got;
        if (length == capacity) {
            if (capacity > kMaxReceiptFileBytes)
                break;
            capacity = kMaxReceiptFileBytes + 1;
            bytes->resize(int(capacity));
        }
    }
    ::close(file);
    bytes->resize(int(length));
    if (length > kMaxReceiptFileBytes)
        return refuse(path, QStringLiteral("larger than 1 MiB"));
    return ReceiptFileRead::Ok;
}

} // namespace

ReceiptFileRead readReceiptFile(const QString& path, const QString& keyField, QJsonObject* object)
{
    QByteArray bytes;
    const ReceiptFileRead outcome = readSmallFile(path, &bytes);
    if (outcome != ReceiptFileRead::Ok)
        return outcome;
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
