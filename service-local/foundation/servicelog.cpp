#include "servicelog.h"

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

void writeRaw(const QByteArray& bytes)
{
    logFile.write(bytes);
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
    logFile.remove();
    logFileOpen = logFile.open(QIODevice::WriteOnly);
    if (logFileOpen)
        writeRaw(QByteArray(kTruncationMark));
}

int _extLog(const char* file, int /*line*/, const char* level, const char* format, ...)
{
    QMutexLocker locker(&logMutex);

    if (logBannerPending) {
        logFile.setFileName(logFilePath);
        logFileOpen = logFile.open(QIODevice::WriteOnly | QIODevice::Append);
        logBannerPending = false;
        if (logFileOpen) {
            writeRaw(QByteArray(kBanner));
            qDebug("%s", kBanner);
        }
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
    line += QString::fromUtf8(buffer, qMin(length, kLogMessageBufferSize - 1));
    line += QLatin1Char('\n');

    if (logFileOpen) {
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
}
