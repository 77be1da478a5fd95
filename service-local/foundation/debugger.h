#pragma once
// Diagnostic call trace: per-thread stacks of function names and "[DBG_OUT]"
// lines appended to "debug-<thread id>.tmp" in the working directory.
// Process-wide, guarded by debuggerMutex; never runs inside the service log.

#include <QtGlobal>

class Debugger {
public:
    // Appends one trace line; returns the length the message would have had.
    static int print(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void push(const char* functionName);
    static int depth();
    static void pop();
    // The calling thread's number as the trace file names it.
    static quint64 threadNumber();
};

// Entry into a traced function on construction, exit on destruction.
class TraceScope {
public:
    explicit TraceScope(const char* functionName);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};
