#pragma once
// The service log: "service_log.txt" in the data folder, one line per call,
// put together by the calling thread and written whole, unbuffered, under
// logMutex. logMutex is always the innermost lock: callers may log while holding theirs.

#include <QMutex>
#include <QString>

extern QMutex logMutex;

// The log file: "service_log.txt" in the working folder until the data folder is
// fixed at start-up, then in the data folder. Set before the first line is
// written; a change takes effect after resetLog.
extern QString logFilePath;

// Writes one line: level tag, local time, the caller's base file name and the
// printf-expanded message (cut at 10,239 bytes; control characters and the
// Unicode line and paragraph separators U+0085, U+2028, U+2029 made blanks).
// Returns the uncut length. When the file cannot be opened, the lines go to
// standard error, after one line saying so.
// Outside text must only ever be an argument, never the format.
int _extLog(const char* file, int line, const char* level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// "satmanager" -> "Satmanager": each space-separated piece lower-cased with its
// first character upper-cased.
QString capitalizeWords(const QString& text);

// The caller's base name as the log line shows it: the text after the last "/"
// or "\" and before the last ".", capitalised.
QString logSourceName(const char* file);

// Once the log has grown past 99,000,000 bytes (its size when this run opened it
// plus the bytes written since), renames it to "service_log.old.txt" (replacing
// the previous one) and starts a new one with a truncation mark. Runs inside
// _extLog, under logMutex.
void limitLogSize();

// Flushes and closes the log; the next line opens it again under the path then
// in force, banner first. Used by the orderly stop and by the tests.
void resetLog();

inline constexpr qint64 kLogSizeLimit = 99000000;
inline constexpr int kLogMessageBufferSize = 10240;

#define LOG_INF(...) _extLog(__FILE__, __LINE__, "[INF]", __VA_ARGS__)
#define LOG_WRN(...) _extLog(__FILE__, __LINE__, "[WRN]", __VA_ARGS__)
#define LOG_ERR(...) _extLog(__FILE__, __LINE__, "[ERR]", __VA_ARGS__)
#define LOG_IDBG(...) _extLog(__FILE__, __LINE__, "[IDBG]", __VA_ARGS__)
