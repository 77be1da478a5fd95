#include "servicelog.h"

#include "logformat.h"
#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <QtDebug>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

QMutex logMutex;
QString logFilePath = QStringLiteral("service_log.txt");

namespace {

const char kBanner[] = "---------Service inicializado: v.00.01.13---------\n";
const char kTruncationMark[] = "---------Service Truncated---------\n";
// "yyyy-MM-dd hh:mm:ss"
constexpr int kTimeTextSize = 19;

// All of it guarded by logMutex.
QFile logFile;
bool logFileOpen = false;
bool logBannerPending = true;
// The log file could not be opened: lines go to standard error instead.
bool logToStandardError = false;
// Bytes in the file: its size when opened plus what this run wrote since, so
// no line has to ask the file system for it.
qint64 logBytes = 0;
// The time text of one second, built again only when the second changes:
// reading the local time costs more than writing the line.
qint64 stampSecond = std::numeric_limits<qint64>::min();
QByteArray stampText;

void writeRaw(const char* bytes, qint64 size)
{
    if (logFileOpen) {
        const qint64 written = logFile.write(bytes, size);
        if (written > 0)
            logBytes += written;
    } else if (logToStandardError) {
        std::fwrite(bytes, 1, size_t(size), stderr);
    }
}

// "service_log.txt" -> "service_log.old.txt": the one previous log kept.
QString previousLogPath(const QString& path)
{
    const QString suffix = QStringLiteral(".txt");
    if (path.endsWith(suffix))
        return path.left(path.size() - suffix.size()) + QStringLiteral(".old") + suffix;
    return path + QStringLiteral(".old");
}

// Opens the log file; one it creates is readable by everyone whatever the umask. When it cannot be
// opened, says so once on standard error, which then takes the lines.
void openLogFile(QIODevice::OpenMode mode)
{
    const bool created = !logFile.exists();
    logFileOpen = logFile.open(mode | QIODevice::Unbuffered);
    logBytes = logFileOpen ? logFile.size() : 0;
    if (logFileOpen) {
        if (created)
            logFile.setPermissions(kReadableByAll);
        logToStandardError = false;
        return;
    }
    if (logToStandardError)
        return;
    logToStandardError = true;
    const QByteArray report =
        "[ERR][" + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8() +
        "][Service::Servicelog]Could not open the log file " + logFile.fileName().toUtf8() + " (" +
        logFile.errorString().toUtf8() + "): its lines go to standard error\n";
    std::fwrite(report.constData(), 1, size_t(report.size()), stderr);
}

const QByteArray& timeText()
{
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != stampSecond) {
        stampSecond = second;
        stampText =
            QDateTime::fromSecsSinceEpoch(second).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8();
    }
    return stampText;
}

bool isAscii(const char* bytes, int size)
{
    unsigned char any = 0;
    for (int i = 0; i < size; ++i)
        any |= static_cast<unsigned char>(bytes[i]);
    return any < 0x80;
}

// Text as it reads once decoded: bytes that are not UTF-8 become U+FFFD, and
// the characters that readers take as line or paragraph ends (NEL, LINE
// SEPARATOR, PARAGRAPH SEPARATOR) become blanks, as the control characters do.
void appendDecoded(QByteArray& line, const char* bytes, int size)
{
    if (isAscii(bytes, size)) {
        line.append(bytes, size);
        return;
    }
    QString text = QString::fromUtf8(bytes, size);
    for (QChar& c : text) {
        const ushort code = c.unicode();
        if (code == 0x85 || code == 0x2028 || code == 0x2029)
            c = QLatin1Char(' ');
    }
    line.append(text.toUtf8());
}

// The caller's base name, worked out once per file and thread.
QByteArray sourceNameBytes(const char* file)
{
    thread_local QHash<QByteArray, QByteArray> names;
    const char* key = file ? file : "";
    const QByteArray lookup = QByteArray::fromRawData(key, int(std::strlen(key)));
    const auto it = names.constFind(lookup);
    if (it != names.constEnd())
        return it.value();
    if (names.size() > 512)
        names.clear();
    const QByteArray name = logSourceName(file).toUtf8();
    names.insert(QByteArray(key), name);
    return name;
}

} // namespace

QString capitalizeWords(const QString& text)
{
    QStringList pieces = text.split(QLatin1Char(' '));
    for (QString& piece : pieces) {
        piece = piece.toLower();
        if (!piece.isEmpty())
            piece[0] = piece.at(0).toUpper();
    }
    return pieces.join(QLatin1Char(' '));
}

QString logSourceName(const char* file)
{
    QString name = QString::fromUtf8(file ? file : "");
    const int slash = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return capitalizeWords(name);
}

void limitLogSize()
{
    if (!logFileOpen)
        return;
    if (logBytes <= kLogSizeLimit)
        return;
    // The full log becomes the previous one, so its history is kept.
    const QString path = logFile.fileName();
    const QString previous = previousLogPath(path);
    logFile.close();
    QFile::remove(previous);
    const bool kept = QFile::rename(path, previous);
    openLogFile(kept ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate);
    writeRaw(kTruncationMark, qint64(sizeof kTruncationMark - 1));
}

int _extLog(const char* file, int /*line*/, const char* level, const char* format, ...)
{
    // The line is put together before the lock; only the time goes in under it,
    // so times never go backwards from one line to the next.
    char buffer[kLogMessageBufferSize];
    va_list args;
    va_start(args, format);
    const int length = formatLogMessage(buffer, int(sizeof buffer), format, args);
    va_end(args);
    const int messageSize = qMin(length, kLogMessageBufferSize - 1);
    // One call, one line: control characters from any text become blanks (and
    // the Unicode line ends, in appendDecoded), so no outside text can end the
    // line or forge another.
    for (int i = 0; i < messageSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c < 0x20 || c == 0x7f)
            buffer[i] = ' ';
    }

    const char* levelText = level ? level : "";
    const bool debugMark = std::strcmp(levelText, "[IDBG]") == 0 || std::strcmp(levelText, "[DBG]") == 0;
    const QByteArray source = sourceNameBytes(file);
    QByteArray line;
    line.reserve(int(std::strlen(levelText)) + kTimeTextSize + source.size() + messageSize + 32);
    appendDecoded(line, levelText, int(std::strlen(levelText)));
    line.append('[');
    const int timeAt = line.size();
    line.append(kTimeTextSize, ' ');
    line.append("][Service::");
    line.append(source);
    line.append(']');
    if (debugMark)
        line.append("[DEBUG]");
    appendDecoded(line, buffer, messageSize);
    line.append('\n');

    QMutexLocker locker(&logMutex);

    if (logBannerPending) {
        logFile.setFileName(logFilePath);
        openLogFile(QIODevice::WriteOnly | QIODevice::Append);
        logBannerPending = false;
        writeRaw(kBanner, qint64(sizeof kBanner - 1));
        qDebug("%s", kBanner);
    }

    if (logFileOpen || logToStandardError) {
        const QByteArray& time = timeText();
        if (time.size() == kTimeTextSize)
            std::memcpy(line.data() + timeAt, time.constData(), size_t(kTimeTextSize));
        else
            line.replace(timeAt, kTimeTextSize, time);
        writeRaw(line.constData(), line.size());
        qDebug("%s", line.constData());
    }
    limitLogSize();
    return length;
}

void resetLog()
{
    QMutexLocker locker(&logMutex);
    if (logFile.isOpen())
        logFile.close();
    logFileOpen = false;
    logBannerPending = true;
    logToStandardError = false;
    logBytes = 0;
}
