#pragma once
// Stands in for CreateProcessW with CREATE_NEW_CONSOLE, as the service's
// self-restart uses it. Differences: the program is started by an argument list,
// never through a command interpreter, in a session of its own (so a console's
// Ctrl-C does not reach it), with the caller's environment and working folder;
// the caller does not wait for it.

#include <QString>
#include <QStringList>

// Starts `program` with `arguments`. 0 when it was started, else the system's
// error number (as GetLastError after a failed CreateProcessW).
int startProcess(const QString& program, const QStringList& arguments);
