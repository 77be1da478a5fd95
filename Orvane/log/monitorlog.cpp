/*
 * Appends timestamped lines to one log file, opening it on the first call and starting it over
 * once it grows past the size limit. A call expands the message into a fixed buffer, blanks its
 * control characters, writes and flushes the line, echoes it if asked, then checks the size. The
 * file and its two flags are shared, so both entry points hold the mutex throughout.
 */
#include "monitorlog.h"

#include "logformat.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QtDebug>

#include <cstdarg>
#include <cstdio>

namespace quillmark {

std::atomic<bool> debugEcho{false};

namespace {

const char kBanner[] = "---------Monitor inicializado: v.00.01.13---------\n";
const char kTruncationMark[] = "---------Monitor Truncated---------\n";

// All of it guarded by logMutex.
QMutex logMutex;
QFile logFile(QStringLiteral("monitor_log.txt"));
bool logFileOpen = false;
bool firstCall = true;

void echo(const char* text)
{
    if (debugEcho.load())
        qDebug("%s", text);
}

// A line break or other control character inside a line would let the text
// that carries it forge a line of its own.
QString oneLine(QString text)
{
    for (QChar& c : text) {
        const ushort code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029)
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace

int writeLog(const char* /*file*/, int /*line*/, const char* level, const char* format, ...)
{
    QMutexLocker locker(&logMutex);

    if (firstCall) {
        // Tried once per run: if the open fails, firstCall is cleared all the same and later lines
        // go to the echo alone.
        logFileOpen = logFile.open(QIODevice::WriteOnly | QIODevice::Append);
        firstCall = false;
        if (logFileOpen) {
            logFile.write(kBanner);
            logFile.flush();
        }
        echo(QByteArray(kBanner).trimmed().constData());
    }

    char buffer[kMonitorLogMessageBufferSize];
    va_list args;
    va_start(args, format);
    const int length = formatLogMessage(buffer, int(sizeof buffer), format, args);
    va_end(args);

    QString line = oneLine(QString::fromUtf8(level ? level : ""));
    line += QLatin1Char('[');
    line += QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    line += QLatin1Char(']');
    // The length counts the uncut message: for one of 3000 bytes only the first 1023 are read from
    // the buffer.
    line += oneLine(QString::fromUtf8(buffer, qMin(length, kMonitorLogMessageBufferSize - 1)));
    const QByteArray bytes = line.toUtf8();

    if (logFileOpen) {
        logFile.write(bytes + '\n');
        logFile.flush();
    }
    echo(bytes.constData());

    if (logFileOpen && logFile.size() > kMonitorLogSizeLimit) {
        // remove() closes the file before deleting it, so the same object can be opened again, now
        // with the truncation mark in place of the banner.
        logFile.remove();
        logFileOpen = logFile.open(QIODevice::WriteOnly);
        if (logFileOpen) {
            logFile.write(kTruncationMark);
            logFile.flush();
        }
    }
    return length;
}

void resetLog()
{
    QMutexLocker locker(&logMutex);
    if (logFile.isOpen())
        logFile.close();
    logFileOpen = false;
    firstCall = true;
}

} // namespace quillmark
