#pragma once
// The service's own name and its self-restart, over the service manager (here
// the stand-in library liborvscm.so, bound by name at run time as the host
// framework binds it) and its control program orvscmctl, beside the service.

#include <QString>

#include <functional>
#include <string>

// The name of the service whose process has id `processId`, in the system's
// narrow code page; empty when no service has it (a console run) or the manager
// cannot be asked. When several entries carry the id, the last one wins.
std::string serviceNameForProcess(unsigned int processId);

// Starts the restart of this process's service ("orvscmctl restart NAME", by
// argument list, in a session of its own) and ends the process with exit code 0
// through the process-end handler. The started command stops the service if it
// still runs, waits for its process to end and starts it again. A process that
// no service carries (a console run) asks the manager for nothing: it logs
// kConsoleRestartLine ("[INF]") and ends with exit code 0, for whoever started
// it to start it again (scripts/run does).
void restartService();

// The line of a restart asked in a console run.
inline constexpr char kConsoleRestartLine[] =
    "No service runs this process (a console run): it ends for whoever started it to start it again";

// The control program that restartService starts: orvscmctl in the program's folder.
QString serviceControlProgram();

// How the process ends after a restart was started. The default quits the
// application's event loop with `exitCode` (the service then ends as after a stop),
// or exits at once when no application runs. Tests record the call instead.
using ProcessEndHandler = std::function<void(int exitCode)>;
void setProcessEndHandler(ProcessEndHandler handler);
