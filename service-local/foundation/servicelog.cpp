#include "servicelog.h"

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
// Bytes in the file: its size when opened plus what this run wrote since, so
// no line has to ask the file system for it.
qint64 logBytes = 0;
// The time text of one second, built again only when the second changes:
// reading the local time costs more than writing the line.
qint64 stampSecond = std::numeric_limits<qint64>::min();
QByteArray stampText;

void writeRaw(const char* bytes, qint64 size)
{
    const qint64 written = logFile.write(bytes, size);
    if (written > 0)
        logBytes += written;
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

// Text as it reads once decoded: bytes that are not UTF-8 become U+FFFD.
void appendDecoded(QByteArray& line, const char* bytes, int size)
{
    if (isAscii(bytes, size))
        line.append(bytes, size);
    else
        line.append(QString::fromUtf8(bytes, size).toUtf8());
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
    logFile.remove();
    logBytes = 0;
    logFileOpen = logFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (logFileOpen)
        writeRaw(kTruncationMark, qint64(sizeof kTruncationMark - 1));
}

int _extLog(const char* file, int /*line*/, const char* level, const char* format, ...)
{
    // The line is put together before the lock; only the time goes in under it,
    // so times never go backwards from one line to the next.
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
    const int messageSize = qMin(length, kLogMessageBufferSize - 1);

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
        logFileOpen = logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        logBannerPending = false;
        logBytes = logFileOpen ? logFile.size() : 0;
        if (logFileOpen) {
            writeRaw(kBanner, qint64(sizeof kBanner - 1));
            qDebug("%s", kBanner);
        }
    }

    if (logFileOpen) {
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
    logBytes = 0;
}
