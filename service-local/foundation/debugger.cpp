/*
 * Writes trace lines to one file per thread and keeps a stack of function names for each thread. A
 * TraceScope pushes its name and prints the entry line; its destructor pops the name and prints
 * the exit line, so the stack follows the nesting of the scopes. One mutex guards the stacks, the
 * banner flag and the file writes.
 */
#include "debugger.h"

#include "util.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Not recursive: print, push and depth each lock it, so none of them may be called while it is
// held.
QMutex debuggerMutex;
// Guarded by debuggerMutex. A thread's stack lives as long as the process.
std::map<quint64, std::vector<std::string>> threadStacks;
// Cleared by the first print of the process, so the banner goes to that thread's file alone.
bool traceBannerPending = true;

constexpr int kTraceBufferSize = 2048;

} // namespace

quint64 Debugger::threadNumber()
{
    return static_cast<quint64>(::syscall(SYS_gettid));
}

// A message is cut to 2047 bytes, but the returned length is the uncut one: a 3000-byte message
// writes 2047 and returns 3000. A formatting error gives an empty line and 0.
int Debugger::print(int /*line*/, const char* format, ...)
{
    char buffer[kTraceBufferSize];
    buffer[0] = '\0';
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        buffer[0] = '\0';
        length = 0;
    }

    QMutexLocker locker(&debuggerMutex);
    QString text;
    if (traceBannerPending) {
        text += QLatin1String("--------Debugger--------\n");
        traceBannerPending = false;
    }
    text += QLatin1String("[DBG_OUT]");
    text += QString::fromUtf8(buffer, qMin(length, kTraceBufferSize - 1));
    text += QLatin1Char('\n');

    QFile file(QStringLiteral("debug-%1.tmp").arg(threadNumber()));
    // Has to be asked before open(), which creates the file.
    const bool created = !file.exists();
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (created)
            file.setPermissions(kReadableByAll); // whatever the umask
        file.write(text.toUtf8());
        file.close();
    }
    return length;
}

void Debugger::push(const char* functionName)
{
    QMutexLocker locker(&debuggerMutex);
    // A std::string must not be built from a null pointer, hence the empty name.
    threadStacks[threadNumber()].emplace_back(functionName ? functionName : "");
}

int Debugger::depth()
{
    QMutexLocker locker(&debuggerMutex);
    const auto it = threadStacks.find(threadNumber());
    return it == threadStacks.end() ? 0 : static_cast<int>(it->second.size());
}

void Debugger::pop()
{
    const quint64 thread = threadNumber();
    debuggerMutex.lock();
    const auto it = threadStacks.find(thread);
    // An unmatched pop is reported and leaves the stacks alone, since pop_back on an empty vector
    // is undefined.
    if (it == threadStacks.end() || it->second.empty()) {
        debuggerMutex.unlock();
        print(__LINE__, "Failed to locate stack for [%llu]", static_cast<unsigned long long>(thread));
        return;
    }
    // Taken before the removal, so that both lines of a scope show the same number: the outermost
    // prints "[Entering => 1]" and "[Exiting <= 1]".
    const int count = static_cast<int>(it->second.size());
    const std::string name = it->second.back();
    it->second.pop_back();
    // Released before print, which takes the same mutex and would otherwise deadlock; name is a
    // copy for that reason.
    debuggerMutex.unlock();
    print(__LINE__, "[Exiting <= %d] %s", count, name.c_str());
}

TraceScope::TraceScope(const char* functionName)
{
    Debugger::push(functionName);
    Debugger::print(__LINE__, "[Entering => %d] %s", Debugger::depth(), functionName ? functionName : "");
}

TraceScope::~TraceScope()
{
    Debugger::pop();
}
