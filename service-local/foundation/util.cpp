#include "util.h"

#include "appdata.h"
#include "filesync.h"
#include "servicelog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTextCodec>
#include <QtDebug>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString dataFolder;
QString configFilePath = QStringLiteral("settingsConfig.ini");
QString mqttSettingsFilePath = QStringLiteral("settingsMQTT.ini");
QString socketFilePath = QStringLiteral("settingsSocket.ini");
QString mfeSettingsFilePath = QStringLiteral("mfe.ini");
QString newFolder = QStringLiteral("New");
QString pendingFolder = QStringLiteral("Pending");
QString resultsSentFolder = QStringLiteral("ResultsSent");
QString resultsToSendFolder = QStringLiteral("ResultsToSend");
QString dataToSendFolder = QStringLiteral("DataToSend");

void resetFilePaths()
{
    dataFolder.clear();
    logFilePath = QStringLiteral("service_log.txt");
    configFilePath = QStringLiteral("settingsConfig.ini");
    mqttSettingsFilePath = QStringLiteral("settingsMQTT.ini");
    socketFilePath = QStringLiteral("settingsSocket.ini");
    mfeSettingsFilePath = QStringLiteral("mfe.ini");
    newFolder = QStringLiteral("New");
    pendingFolder = QStringLiteral("Pending");
    resultsSentFolder = QStringLiteral("ResultsSent");
    resultsToSendFolder = QStringLiteral("ResultsToSend");
    dataToSendFolder = QStringLiteral("DataToSend");
}

bool makeFolder(const QString& path)
{
    if (!QDir().mkdir(path))
        return false;
    if (!QFile::setPermissions(path, kFolderPermissions))
        LOG_ERR("Could not set the permissions of %s", toCString(path).constData());
    return true;
}

void initFilePaths()
{
    QString appData;
    if (!commonAppDataPath(appData)) {
        qDebug("Could not locate writtable folder");
        LOG_ERR("Could not locate writtable folder");
        return;
    }
    const QString root = appData + QStringLiteral("/Quillmark");
    const QString cupons = root + QStringLiteral("/Cupons");

    dataFolder = root + QLatin1Char('/');
    logFilePath = dataFolder + QStringLiteral("service_log.txt");
    configFilePath = dataFolder + QStringLiteral("settingsConfig.ini");
    mqttSettingsFilePath = dataFolder + QStringLiteral("settingsMQTT.ini");
    socketFilePath = dataFolder + QStringLiteral("settingsSocket.ini");
    mfeSettingsFilePath = dataFolder + QStringLiteral("mfe.ini");
    newFolder = cupons + QStringLiteral("/New");
    pendingFolder = cupons + QStringLiteral("/Pending");
    resultsSentFolder = cupons + QStringLiteral("/ResultsSent");
    resultsToSendFolder = cupons + QStringLiteral("/ResultsToSend");
    dataToSendFolder = cupons + QStringLiteral("/DataToSend");

    if (makeFolder(root))
        LOG_INF("Base directory doesn't exist, creating one.");
    if (makeFolder(cupons))
        LOG_INF("Cupons directory doesn't exist, creating one.");
    for (const QString* folder :
         {&newFolder, &pendingFolder, &resultsSentFolder, &resultsToSendFolder, &dataToSendFolder})
        makeFolder(*folder);
}

QByteArray toCString(const QString& text)
{
    // QByteArray keeps a NUL after its data, so constData() is a C string.
    return text.toUtf8();
}

QByteArray logQuote(const QString& text)
{
    // Control characters become blanks, so a peer cannot start lines of its own.
    const auto plain = [](const QString& part) {
        QString safe = part;
        for (QChar& c : safe) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char(' ');
        }
        return toCString(safe);
    };
    if (text.size() <= kLogQuoteChars)
        return plain(text);
    int cut = kLogQuoteChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut; // never half a character
    int characters = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++characters;
    }
    return plain(text.left(cut)) + "... (" + QByteArray::number(characters) + " characters)";
}

namespace {

QTextCodec* codecForCodePage(unsigned int codePage)
{
    if (codePage == 0)
        return QTextCodec::codecForLocale();
    if (codePage == 65001)
        return QTextCodec::codecForName("UTF-8");
    return QTextCodec::codecForName("windows-" + QByteArray::number(codePage));
}

bool matchesWhole(const QRegularExpression& pattern, const QString& text)
{
    return pattern.match(text).hasMatch();
}

} // namespace

std::u16string toWideString(const std::string& text)
{
    const QString decoded = QTextCodec::codecForLocale()->toUnicode(text.data(), int(text.size()));
    return std::u16string(reinterpret_cast<const char16_t*>(decoded.utf16()), size_t(decoded.size()));
}

QString fromDeviceBytes(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    // A sequence cut off at the end stays in the state instead of counting as invalid.
    if (state.invalidChars == 0 && state.remainingChars == 0)
        return text;
    // windows-1252: Latin-1 but for 0x80 to 0x9F; the five bytes unassigned
    // there stand for the control characters of the same number.
    static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString ansi;
    ansi.reserve(bytes.size());
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        ansi += QChar(byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : char16_t(byte));
    }
    return ansi;
}

bool toNarrowString(std::string& out, const char16_t* wide, unsigned int codePage)
{
    QTextCodec* codec = codecForCodePage(codePage);
    if (!codec || !wide)
        return false;
    const QByteArray bytes = codec->fromUnicode(QString::fromUtf16(wide));
    out.assign(bytes.constData()); // up to the first NUL
    return true;
}

bool isCnpjOrCpf(const QString& text)
{
    static thread_local const QRegularExpression pattern(
        QStringLiteral("\\A(?:([0-9]{2}[\\.]?[0-9]{3}[\\.]?[0-9]{3}[\\/]?[0-9]{4}[-]?[0-9]{2})|"
                       "([0-9]{3}[\\.]?[0-9]{3}[\\.]?[0-9]{3}[-]?[0-9]{2}))\\z"));
    return matchesWhole(pattern, text);
}

QString cnpjDigits(const QString& text)
{
    if (!isCnpjOrCpf(text))
        return text;
    QString digits;
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    }
    return digits;
}

bool isIpAddress(const QString& text)
{
    static thread_local const QRegularExpression pattern(
        QStringLiteral("\\A(?:[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})\\z"));
    return matchesWhole(pattern, text);
}

bool isReceiptKey(const QString& key)
{
    // "CFe" and 44 ASCII digits; checked by hand, as every receipt file read asks.
    if (key.size() != 47 || !key.startsWith(QLatin1String("CFe")))
        return false;
    for (int i = 3; i < 47; ++i) {
        const ushort c = key.at(i).unicode();
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

QString compactJson(const QString& json)
{
    QString text = json;
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\t'));

    QString result;
    result.reserve(text.size());
    bool inString = false;
    bool escaped = false;
    for (const QChar c : qAsConst(text)) {
        if (inString) {
            result += c;
            if (escaped)
                escaped = false;
            else if (c == QLatin1Char('\\'))
                escaped = true;
            else if (c == QLatin1Char('"'))
                inString = false;
        } else if (c == QLatin1Char('"')) {
            result += c;
            inString = true;
        } else if (!c.isSpace()) {
            result += c;
        }
    }
    return result;
}

QString xmlAttributeValue(const QString& name, const QString& text)
{
    if (name.isEmpty())
        return QString();
    const QString needle = QLatin1Char(' ') + name + QLatin1Char('=');
    const int start = text.indexOf(needle);
    if (start < 0)
        return QString();
    static thread_local const QRegularExpression stop(QStringLiteral("[\\s|><]"));
    const int valueStart = start + needle.size();
    int end = text.indexOf(stop, start + 1);
    if (end < 0)
        end = text.size();
    QString value = text.mid(valueStart, qMax(0, end - valueStart));
    value.remove(QLatin1Char('"'));
    return value;
}

void writeDataFile(const QString& name, const QString& text)
{
    writeFileAtomic(dataFolder + name, QTextCodec::codecForLocale()->fromUnicode(text));
}

namespace {

// The names of the files the service replaces whole; their leftover temporary
// files are "<name>.orvtmp-" and six letters or digits.
const char* const kAtomicFileNames[] = {
    "settingsConfig.ini", "settingsMQTT.ini", "settingsSocket.ini", "mfe.ini",
    "validation.json",    "messaging.pem",    "PRNG_STATE.txt",     "handledAnswers.json"};

// Logs "[ERR]" with the reason, or hands the reason to the caller.
bool reportWriteFailure(const QString& path, const QString& reason, QString* error)
{
    if (error)
        *error = reason;
    else
        LOG_ERR("Could not write %s: %s", toCString(path).constData(), toCString(reason).constData());
    return false;
}

// Unix permission bits of Qt's owner/group/other flags.
mode_t modeOf(QFileDevice::Permissions permissions)
{
    mode_t mode = 0;
    const std::pair<QFileDevice::Permission, mode_t> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR},  {QFileDevice::WriteOwner, S_IWUSR},
        {QFileDevice::ExeOwner, S_IXUSR},   {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},  {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH}};
    for (const auto& bit : bits) {
        if (permissions.testFlag(bit.first))
            mode |= bit.second;
    }
    return mode;
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The writers' temporary files: "<name>" + kTemporaryMark + kTemporaryRandomLength
// letters or digits. The mark sets them apart from any copy a person makes
// beside a file ("<name>.backup", "<name>.old", ...), which the clean-up at start
// must leave alone.
constexpr char kTemporaryMark[] = ".orvtmp-";
constexpr int kTemporaryMarkLength = int(sizeof(kTemporaryMark) - 1);
constexpr int kTemporaryRandomLength = 6;

// "<path>.orvtmp-" and six letters or digits (the caller checks that it is free).
QByteArray temporaryName(const QByteArray& path)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = path + kTemporaryMark;
    for (int i = 0; i < kTemporaryRandomLength; ++i)
        name += kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters) - 1))];
    return name;
}

// Writes all of `data` to the descriptor, going on after short writes.
bool writeAll(int handle, const QByteArray& data)
{
    const char* next = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(handle, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        left -= written;
    }
    return true;
}

// A new file in `folder` holding `data`, synced; its descriptor, or -1 with the
// reason. With `unnamed` the file has no name (a process killed before it is
// whole leaves nothing behind); *unsupported then tells that the file system
// does not allow that, and nothing was written. Otherwise it is created under a
// free temporary name beside `target`, left in `*temporary`.
int writeSynced(const QByteArray& folder, const QByteArray& target, const QByteArray& data, mode_t mode,
                bool unnamed, QByteArray* temporary, QString* reason, bool* unsupported, bool syncData = true)
{
    *unsupported = false;
    temporary->clear();
    int handle = -1;
    if (unnamed) {
        handle = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (handle < 0) {
            *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
            *reason = errnoText(errno);
            return -1;
        }
    } else {
        for (int attempt = 0; handle < 0 && attempt < 100; ++attempt) {
            *temporary = temporaryName(target);
            handle = ::open(temporary->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (handle < 0 && errno != EEXIST)
                break;
        }
        if (handle < 0) {
            *reason = errnoText(errno);
            temporary->clear();
            return -1;
        }
    }
    const auto fail = [&](const QString& why) {
        ::close(handle);
        if (!temporary->isEmpty())
            ::unlink(temporary->constData());
        temporary->clear();
        *reason = why;
        return -1;
    };
    if (::fchmod(handle, mode) != 0)
        return fail(QStringLiteral("its permissions could not be set"));
    // A full disk shows in the write or only in the sync: both are checked
    // before the file gets the name it is meant for.
    errno = 0;
    if (!writeAll(handle, data))
        return fail(errnoText(errno ? errno : ENOSPC));
    if (!syncData)
        startFileWriteback(handle); // synced later with the rest of its batch
    else if (!syncFileData(handle, reason))
        return fail(*reason);
    return handle;
}

// Gives the unnamed file behind `handle` the name `name`; false with errno set.
bool nameUnnamed(int handle, const QByteArray& name)
{
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(handle);
    return ::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

// Whether naming an unnamed file failed because this system does not allow it
// (no /proc, or links refused): the file is then written again under a name.
bool namingUnsupported(int code)
{
    return code == ENOENT || code == EPERM || code == EOPNOTSUPP || code == EXDEV;
}

// writeSynced, the unnamed file then linked under a temporary name beside
// `target`, left in `*temporary`.
int writeTemporary(const QByteArray& folder, const QByteArray& target, const QByteArray& data, mode_t mode,
                   bool unnamed, QByteArray* temporary, QString* reason, bool* unsupported,
                   bool syncData = true)
{
    const int handle =
        writeSynced(folder, target, data, mode, unnamed, temporary, reason, unsupported, syncData);
    if (handle < 0 || !unnamed)
        return handle;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temporary = temporaryName(target);
        if (nameUnnamed(handle, *temporary))
            return handle;
        if (errno != EEXIST) {
            const int code = errno;
            temporary->clear();
            ::close(handle);
            *reason = errnoText(code);
            *unsupported = namingUnsupported(code);
            return -1;
        }
    }
    temporary->clear();
    ::close(handle);
    *reason = QStringLiteral("no free temporary name");
    return -1;
}

// The folder part of a path, "." when it has none.
QByteArray folderOf(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// `data` in a closed temporary file beside `target` (unnamed first, named where
// that is not allowed), its data synced with `syncData`; false with the reason.
bool writeClosedTemporary(const QByteArray& target, const QByteArray& data,
                          QFileDevice::Permissions permissions, bool syncData, QByteArray* temporary,
                          QString* reason)
{
    const QByteArray folder = folderOf(target);
    const mode_t mode = modeOf(permissions);
    bool unsupported = false;
    int handle = writeTemporary(folder, target, data, mode, true, temporary, reason, &unsupported, syncData);
    if (handle < 0 && unsupported)
        handle = writeTemporary(folder, target, data, mode, false, temporary, reason, &unsupported, syncData);
    if (handle < 0)
        return false;
    if (::close(handle) != 0) {
        *reason = errnoText(errno);
        ::unlink(temporary->constData());
        return false;
    }
    return true;
}

} // namespace

WriteResult writeFileAtomic(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                            QString* error, FolderSync folderSync)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = folderOf(target);
    QByteArray temporary;
    QString reason;
    if (!writeClosedTemporary(target, data, permissions, true, &temporary, &reason)) {
        reportWriteFailure(path, reason, error);
        return WriteResult{WriteOutcome::NotWritten};
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        reportWriteFailure(path, errnoText(code), error);
        return WriteResult{WriteOutcome::NotWritten};
    }
    if (folderSync == FolderSync::Later)
        return WriteResult{WriteOutcome::Written};
    if (!syncFolder(QFile::decodeName(folder), &reason)) {
        // The new content is what any reader finds now; only a crash before the
        // folder reaches the disk could still bring back the previous one.
        LOG_ERR("%s was written, but its folder could not be synced: %s", toCString(path).constData(),
                toCString(reason).constData());
        return WriteResult{WriteOutcome::WrittenFolderNotSynced};
    }
    return WriteResult{WriteOutcome::Written};
}

AtomicFileBatch::~AtomicFileBatch()
{
    for (const Entry& entry : m_entries)
        ::unlink(entry.temporary.constData());
}

bool AtomicFileBatch::add(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                          QString* error)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary;
    QString reason;
    // Its data is flushed with the others' by flush().
    if (!writeClosedTemporary(target, data, permissions, false, &temporary, &reason))
        return reportWriteFailure(path, reason, error);
    m_entries.push_back(Entry{path, target, temporary, false});
    return true;
}

QVector<QPair<QString, QString>> AtomicFileBatch::flush()
{
    QVector<QPair<QString, QString>> failed;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->flushed) {
            ++it;
            continue;
        }
        // Only the files written here: opened again and their data synced, one by one.
        QString reason;
        const int handle = ::open(it->temporary.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool synced = false;
        if (handle < 0) {
            reason = errnoText(errno);
        } else {
            synced = syncFileData(handle, &reason);
            ::close(handle);
        }
        if (!synced) {
            ::unlink(it->temporary.constData());
            failed.append(qMakePair(it->path, reason));
            it = m_entries.erase(it);
            continue;
        }
        it->flushed = true;
        ++it;
    }
    return failed;
}

QVector<QPair<QString, QString>> AtomicFileBatch::rename(const std::function<bool(const QString&)>& wanted)
{
    QVector<QPair<QString, QString>> failed = flush();
    const std::vector<Entry> entries = std::move(m_entries);
    m_entries.clear();
    for (const Entry& entry : entries) {
        if (wanted && !wanted(entry.path)) {
            ::unlink(entry.temporary.constData());
            continue;
        }
        if (::rename(entry.temporary.constData(), entry.target.constData()) != 0) {
            const int code = errno;
            ::unlink(entry.temporary.constData());
            failed.append(qMakePair(entry.path, errnoText(code)));
            continue;
        }
        m_unsyncedFolders.insert(folderOf(entry.target));
    }
    return failed;
}

void AtomicFileBatch::syncFolders()
{
    const QSet<QByteArray> folders = std::move(m_unsyncedFolders);
    m_unsyncedFolders.clear();
    for (const QByteArray& folder : folders)
        syncWrittenFolder(QFile::decodeName(folder));
}

QVector<QPair<QString, QString>> AtomicFileBatch::commit()
{
    const QVector<QPair<QString, QString>> failed = rename();
    syncFolders();
    return failed;
}

void syncWrittenFolder(const QString& folder)
{
    QString reason;
    if (!syncFolder(folder, &reason))
        LOG_ERR("Could not sync the folder %s: %s", toCString(folder).constData(),
                toCString(reason).constData());
}

bool writeFileUnderFreeName(const std::function<QString(int)>& nameFor, int attempts, const QByteArray& data,
                            QFileDevice::Permissions permissions, QString* path, QString* error)
{
    path->clear();
    const QByteArray first = QFile::encodeName(nameFor(0));
    const QByteArray folder = folderOf(first);
    const mode_t mode = modeOf(permissions);
    const auto failed = [error](const QString& reason) {
        *error = reason;
        return false;
    };

    // Links the file under the first name that is free: 0, or the errno of the failure.
    QByteArray taken;
    const auto linkUnderFreeName = [&](const std::function<bool(const QByteArray&)>& linkTo) {
        for (int n = 0; n < attempts; ++n) {
            const QByteArray name = n == 0 ? first : QFile::encodeName(nameFor(n));
            if (linkTo(name)) {
                taken = name;
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    };

    QByteArray temporary;
    QString reason;
    bool unsupported = false;
    int handle = writeSynced(folder, first, data, mode, true, &temporary, &reason, &unsupported);
    int code = 0;
    if (handle >= 0) {
        code = linkUnderFreeName([handle](const QByteArray& name) { return nameUnnamed(handle, name); });
        if (code != 0) {
            ::close(handle);
            handle = -1;
            unsupported = namingUnsupported(code);
            reason = errnoText(code);
        }
    }
    if (handle < 0 && unsupported) {
        handle = writeSynced(folder, first, data, mode, false, &temporary, &reason, &unsupported);
        if (handle >= 0) {
            code = linkUnderFreeName([&temporary](const QByteArray& name) {
                return ::link(temporary.constData(), name.constData()) == 0;
            });
            ::unlink(temporary.constData());
            if (code != 0) {
                ::close(handle);
                handle = -1;
                reason = errnoText(code);
            }
        }
    }
    if (handle < 0)
        return failed(code == EEXIST ? QStringLiteral("no free name") : reason);
    if (::close(handle) != 0) {
        const int closeCode = errno;
        ::unlink(taken.constData());
        return failed(errnoText(closeCode));
    }
    *path = QFile::decodeName(taken);
    if (!syncFolder(QFile::decodeName(folder), &reason))
        return failed(QStringLiteral("its folder could not be synced: ") + reason);
    return true;
}

bool moveFileReplacing(const QString& from, const QString& to, QString* error)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    const int code = errno;
    if (code != EXDEV) {
        *error = QString::fromLocal8Bit(std::strerror(code));
        return false;
    }
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = source.errorString();
        return false;
    }
    const QByteArray content = source.readAll();
    const bool complete = source.error() == QFileDevice::NoError;
    source.close();
    if (!complete) {
        *error = source.errorString();
        return false;
    }
    if (!writeFileAtomic(to, content, kReadableByAll)) {
        *error = QStringLiteral("the copy could not be written");
        return false;
    }
    if (!QFile::remove(from)) {
        *error = QStringLiteral("copied, but the original could not be removed");
        return false;
    }
    return true;
}

QString moveAsideQuietly(const QString& path, QString* error)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    QString target = path + QStringLiteral(".bad-") + stamp;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".bad-") + stamp + QLatin1Char('-') + QString::number(n);
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    return target;
}

QString moveAsideUnreadable(const QString& path, const QString& reason)
{
    QString error;
    const QString target = moveAsideQuietly(path, &error);
    if (target.isEmpty()) {
        LOG_ERR("%s cannot be read (%s) and could not be moved aside", toCString(path).constData(),
                toCString(reason).constData());
        return QString();
    }
    LOG_ERR("%s cannot be read (%s); moved aside to %s, defaults in its place", toCString(path).constData(),
            toCString(reason).constData(), toCString(target).constData());
    return target;
}

namespace {

// The <name> of a temporary file name "<name>.orvtmp-XXXXXX" (six letters or
// digits); empty when `name` is not of that form.
QString temporaryStem(const QString& name)
{
    const qsizetype stemEnd = name.size() - kTemporaryMarkLength - kTemporaryRandomLength;
    if (stemEnd <= 0 || name.midRef(stemEnd, kTemporaryMarkLength) != QLatin1String(kTemporaryMark))
        return QString();
    const bool random = std::all_of(name.cbegin() + stemEnd + kTemporaryMarkLength, name.cend(),
                                    [](QChar c) { return c.unicode() < 128 && std::isalnum(c.unicode()); });
    return random ? name.left(stemEnd) : QString();
}

// Removes from `folder` each file named "<name>.orvtmp-XXXXXX" whose <name> is
// one that `writtenWhole` accepts, and each file that `otherLeftover` accepts.
void removeTempFilesOf(const QString& folder, const std::function<bool(const QString&)>& writtenWhole,
                       const std::function<bool(const QString&)>& otherLeftover = nullptr)
{
    // Read as the folder lists it, nothing kept: a receipt folder may hold a
    // hundred thousand files, and only a leftover's name is worth a look.
    const QString base = folder.isEmpty() ? QStringLiteral(".") : folder;
    DIR* dir = ::opendir(QFile::encodeName(base).constData());
    if (!dir)
        return;
    const int handle = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        const QString stem = temporaryStem(name);
        const bool leftover =
            (!stem.isEmpty() && writtenWhole(stem)) || (otherLeftover && otherLeftover(name));
        if (!leftover)
            continue;
        // Files only (a link to one too), as the writer leaves them.
        struct stat info {};
        if (::fstatat(handle, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
            continue;
        const QString path = base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
        if (::unlinkat(handle, entry->d_name, 0) == 0) {
            LOG_WRN("Removed a leftover temporary file %s", toCString(path).constData());
        } else {
            const QString reason = errnoText(errno);
            LOG_ERR("Could not remove the leftover temporary file %s: %s", toCString(path).constData(),
                    toCString(reason).constData());
        }
    }
    ::closedir(dir);
}

bool isSettingsFileName(const QString& name)
{
    for (const char* atomicName : kAtomicFileNames) {
        if (name == QLatin1String(atomicName))
            return true;
    }
    return false;
}

// A whole number, with a minus sign or not.
bool isNumberText(QStringView text)
{
    if (text.startsWith(QLatin1Char('-')))
        text = text.mid(1);
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    }
    return true;
}

// "<key><extension>", the key a receipt key.
bool isKeyFileName(const QString& name, QLatin1String extension)
{
    return name.endsWith(extension) && isReceiptKey(name.left(name.size() - extension.size()));
}

// A result file: "<key>&<state>&<cancelled>.json".
bool isResultFileName(const QString& name)
{
    const QLatin1String extension(".json");
    if (!name.endsWith(extension))
        return false;
    const QVector<QStringRef> parts = name.leftRef(name.size() - extension.size()).split(QLatin1Char('&'));
    return parts.size() == 3 && isReceiptKey(parts.at(0).toString()) && isNumberText(parts.at(1)) &&
           isNumberText(parts.at(2));
}

// An MF-e sale or cancellation answer as the communicator saves it:
// "<venda|canc>-cprx-<time>-<session>[-<n>].sat".
bool isSavedAnswerName(const QString& name)
{
    static thread_local const QRegularExpression pattern(
        QStringLiteral("\\A(?:venda|canc)-cprx-[0-9]+--?[0-9]+(?:-[0-9]+)?\\.sat\\z"));
    return pattern.match(name).hasMatch();
}

// What earlier versions of that save left when killed before the answer was linked.
bool isEarlierPartialSave(const QString& name)
{
    static thread_local const QRegularExpression pattern(
        QStringLiteral("\\A\\.mfe-[A-Za-z0-9]{6}\\.part\\z"));
    return pattern.match(name).hasMatch();
}

} // namespace

void removeLeftoverTempFiles(const QString& folder)
{
    removeTempFilesOf(folder, isSettingsFileName);
}

void removeLeftoverReceiptTempFiles(bool mfe)
{
    // On SAT, "New" is the point of sale's: nothing there is the service's to remove.
    if (mfe)
        removeTempFilesOf(newFolder, isSavedAnswerName, isEarlierPartialSave);
    removeTempFilesOf(pendingFolder,
                      [](const QString& name) { return isKeyFileName(name, QLatin1String(".sat")); });
    removeTempFilesOf(resultsToSendFolder, isResultFileName);
    removeTempFilesOf(resultsSentFolder, isResultFileName);
    removeTempFilesOf(dataToSendFolder,
                      [](const QString& name) { return isKeyFileName(name, QLatin1String(".json")); });
}

int minuteLengthMs()
{
    static const int length = [] {
        bool ok = false;
        const int configured = qEnvironmentVariableIntValue("ORVANE_TEST_MINUTE_MS", &ok);
        return ok && configured > 0 ? configured : 60000;
    }();
    return length;
}

int minutesToIntervalMs(int minutes)
{
    const qint64 ms = qint64(qMax(minutes, 1)) * minuteLengthMs();
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}
