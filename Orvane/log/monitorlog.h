#pragma once
// The tray program's log: "monitor_log.txt" in the working directory, one line per
// call, written from any thread under the log's own mutex and flushed at once. The
// log's mutex is always the innermost lock: callers may log while holding theirs.

#include <QtGlobal>

#include <atomic>

namespace quillmark {

// Set by the program entry for "--debug" or "-d": every line goes to Qt's debug
// output too.
extern std::atomic<bool> debugEcho;

inline constexpr qint64 kMonitorLogSizeLimit = 1000000;
inline constexpr int kMonitorLogMessageBufferSize = 1024;

// Writes one line: the level tag, the local time in brackets and the printf-expanded
// message (cut at 1023 bytes; control characters become blanks, so every call makes
// one line). `file` and `line` are not written. Returns the uncut message length.
// Outside text must only ever be an argument, never the format.
int writeLog(const char* file, int line, const char* level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Closes the log; the next line opens it again, banner first, as in a new run. Tests only.
void resetLog();

} // namespace quillmark

#define LOG_INF(...) ::quillmark::writeLog(__FILE__, __LINE__, "[INF]", __VA_ARGS__)
#define LOG_WRN(...) ::quillmark::writeLog(__FILE__, __LINE__, "[WRN]", __VA_ARGS__)
#define LOG_ERR(...) ::quillmark::writeLog(__FILE__, __LINE__, "[ERR]", __VA_ARGS__)
