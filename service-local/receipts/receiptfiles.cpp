#include "receiptfiles.h"

#include "cuponstate.h"
#include "servicelog.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files reported already while they stay where they are (not openable, or not
// movable), so each is reported once. A leaf lock: only logMutex comes under it.
QMutex reportedFilesMutex;
QSet<QString> reportedFiles;
// Whether the set holds anything: most reads find it empty and need no lock.
std::atomic<bool> anyReported{false};

bool firstReport(const QString& path)
{
    QMutexLocker locker(&reportedFilesMutex);
    if (reportedFiles.contains(path))
        return false;
    reportedFiles.insert(path);
    anyReported = true;
    return true;
}

void forgetReport(const QString& path)
{
    if (!anyReported.load())
        return;
    QMutexLocker locker(&reportedFilesMutex);
    reportedFiles.remove(path);
    anyReported = !reportedFiles.isEmpty();
}

// Whether `path` is in "ResultsToSend" or "ResultsSent".
bool inResultFolder(const QString& path)
{
    const QStringRef folder = path.leftRef(path.lastIndexOf(QLatin1Char('/')));
    return folder == resultsToSendFolder || folder == resultsSentFolder;
}

ReceiptFileRead refuse(const QString& path, const QString& reason)
{
    QString error;
    // A result file, damaged or not, is the record of its announcement: the
    // record in "Pending" holds that before the file is moved aside.
    QString target;
    if (inResultFolder(path) && recordResultsBeforeRemoval({path}).isEmpty())
        error = QStringLiteral("its announcement could not be recorded in Pending yet");
    else
        target = moveAsideQuietly(path, &error);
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

ReceiptFileRead notOpened(const QString& path, const char* what, int error)
{
    if (firstReport(path))
        LOG_ERR("Could not %s %s: %s", what, toCString(path).constData(),
                toCString(qt_error_string(error)).constData());
    return ReceiptFileRead::NotOpened;
}

// The bytes of the file `name` in the folder `folder` (a descriptor, or
// AT_FDCWD with a full path), of at most kMaxReceiptFileBytes; `path` names it
// in messages. Plain calls, four per file (open, fstat, read, close): a restart
// reads a whole folder of these. A link is not followed, and nothing waits on a
// pipe in a file's place. With `listedAsFile` (the folder's listing named a
// regular file) the fstat is left out: the file is read to its end, which a
// short read marks, up to one byte past the limit.
ReceiptFileRead readSmallFile(int folder, const char* name, const QString& path, QByteArray* bytes,
                              bool listedAsFile = false)
{
    const int file = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        const int error = errno;
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile())
            return refuse(path, QStringLiteral("not a regular file"));
        return notOpened(path, "open", error);
    }
    if (listedAsFile) {
        constexpr int kFirstRead = 4096;
        qint64 length = 0;
        bytes->resize(std::max(int(bytes->capacity()), kFirstRead));
        for (;;) {
            if (length == bytes->size()) {
                if (length > kMaxReceiptFileBytes)
                    break;
                bytes->resize(int(std::min<qint64>(2 * length, kMaxReceiptFileBytes + 1)));
            }
            const size_t wanted = size_t(bytes->size() - length);
            const ssize_t got = ::read(file, bytes->data() + length, wanted);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                const int error = errno;
                ::close(file);
                return notOpened(path, "read", error);
            }
            length += got;
            // A regular file gives all that is asked until its end.
            if (size_t(got) < wanted)
                break;
        }
        ::close(file);
        if (length > kMaxReceiptFileBytes)
            return refuse(path, QStringLiteral("larger than 1 MiB"));
        bytes->resize(int(length));
        return ReceiptFileRead::Ok;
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
    // The size that fstat gave, and no read more to find the end: the road's
    // files are replaced whole (written aside and renamed), never appended to.
    const qint64 size = status.st_size;
    qint64 length = 0;
    bytes->resize(int(size));
    while (length < size) {
        const ssize_t got = ::read(file, bytes->data() + length, size_t(size - length));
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
    }
    ::close(file);
    bytes->resize(int(length));
    return ReceiptFileRead::Ok;
}

// The JSON object with a receipt key under `keyField` in `bytes`, read from `path`.
ReceiptFileRead readReceiptObject(const QByteArray& bytes, const QString& path, const QString& keyField,
                                  QJsonObject* object, QString* key = nullptr)
{
    const int zero = bytes.indexOf('\0');
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(zero >= 0 ? bytes.left(zero) : bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(path, QStringLiteral("not JSON: ") + error.errorString());
    if (!document.isObject())
        return refuse(path, QStringLiteral("not a JSON object"));
    const QJsonObject read = document.object();
    QString found = read.value(keyField).toString();
    if (!isReceiptKey(found))
        return refuse(path, QStringLiteral("no receipt key under \"%1\"").arg(keyField));
    forgetReport(path);
    *object = read;
    if (key)
        *key = std::move(found);
    return ReceiptFileRead::Ok;
}

} // namespace

ReceiptFileRead readReceiptFile(const QString& path, const QString& keyField, QJsonObject* object)
{
    QByteArray bytes;
    const ReceiptFileRead outcome =
        readSmallFile(AT_FDCWD, QFile::encodeName(path).constData(), path, &bytes);
    return outcome == ReceiptFileRead::Ok ? readReceiptObject(bytes, path, keyField, object) : outcome;
}

ReceiptFileRead readReceiptFileAt(int folder, const char* name, const QString& path, const QString& keyField,
                                  QJsonObject* object, QString* key, QByteArray* buffer, bool listedAsFile)
{
    const ReceiptFileRead outcome = readSmallFile(folder, name, path, buffer, listedAsFile);
    return outcome == ReceiptFileRead::Ok ? readReceiptObject(*buffer, path, keyField, object, key) : outcome;
}

QStringList receiptFileNames(const QString& folder, const QString& pattern)
{
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}
