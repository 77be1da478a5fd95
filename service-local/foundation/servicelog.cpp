#include "servicelog.h"

#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QtDebug>

#include <cstdarg>
#include <cstdio>
#include <cstring>

QMutex logMutex;
QString logFilePath = QStringLiteral("service_log.txt");

namespace {

const char kBanner[] = "---------Service inicializado: v.00.01.13---------\n";
const char kTruncationMark[] = "---------Service Truncated---------\n";

// All of it guarded by logMutex.
QFile logFile;
bool logFileOpen = false;
bool logBannerPending = true;
// The log file could not be opened: lines go to standard error instead.
bool logToStandardError = false;

void writeRaw(const QByteArray& bytes)
{
    if (logFileOpen)
        logFile.write(bytes);
    else if (logToStandardError)
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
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
    logFileOpen = logFile.open(mode);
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
    if (logFile.size() <= kLogSizeLimit)
        return;
    // The full log becomes the previous one, so its history is kept.
    const QString path = logFile.fileName();
    const QString previous = previousLogPath(path);
    logFile.close();
    QFile::remove(previous);
    const bool kept = QFile::rename(path, previous);
    openLogFile(kept ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate);
    writeRaw(QByteArray(kTruncationMark));
}

int _extLog(const char* file, int /*line*/, const char* level, const char* format, ...)
{
    QMutexLocker locker(&logMutex);

    if (logBannerPending) {
        logFile.setFileName(logFilePath);
        openLogFile(QIODevice::WriteOnly | QIODevice::Append);
        logBannerPending = false;
        writeRaw(QByteArray(kBanner));
        qDebug("%s", kBanner);
    }

    const char* levelText = level ? level : "";
    QString line = QString::fromUtf8(levelText);
    line += QLatin1Char('[');
    line += QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    line += QLatin1String("][Service::");
    line += logSourceName(file);
    line += QLatin1Char(']');
    if (std::strcmp(levelText, "[IDBG]") == 0 || std::strcmp(levelText, "[DBG]") == 0)
        line += QLatin1String("[DEBUG]");

    char buffer[kLogMessageBufferSize];
    buffer[0] = '\0';
    int length = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        length = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
    }
    if (length < 0) {
        buffer[0] = '\0';
        length = 0;
    }
    // One call, one line: control characters from any text become blanks, so
    // no outside text can end the line or forge another.
    const int kept = qMin(length, kLogMessageBufferSize - 1);
    for (int i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c < 0x20 || c == 0x7f)
            buffer[i] = ' ';
    }
    line += QString::fromUtf8(buffer, kept);
    line += QLatin1Char('\n');

    if (logFileOpen || logToStandardError) {
        const QByteArray bytes = line.toUtf8();
        writeRaw(bytes);
        qDebug("%s", bytes.constData());
    }
    logFile.flush();
    limitLogSize();
    logFile.flush();
    return length;
}

void resetLog()
{
    QMutexLocker locker(&logMutex);
    if (logFile.isOpen()) {
        logFile.flush();
        logFile.close();
    }
    logFileOpen = false;
    logBannerPending = true;
    logToStandardError = false;
}
