#pragma once
// The stand-in service manager's registry and run folders, shared by its manager, dispatcher and event-log
// operations. Stands in for the Windows service database; differences:
// - Root: $ORVANE_SCM_DIR, else /var/lib/orvane-scm. services/<key>.json holds a service's configuration
//   (never a password), run/<key>/ its run: "status" (JSON), "history" (one line per status report: the
//   seven status fields in order), "control.sock" (controls), "start" (start token and arguments, 0600) and
//   "out" (the program's standard output and error). <key> is a digest of the checked name, so no name ever
//   becomes a path. eventlog.txt holds the event log, one entry per line.
// - Access is the file system's: who may write services/ may install and delete; only root or the
//   service's own account may start or control it (controls are checked with SO_PEERCRED). The local
//   system account is the registry's owner. Names compare case-sensitively.
// - A started program inherits its starter's environment (plus ORVANE_SCM_DIR, ORVANE_SCM_SERVICE,
//   ORVANE_SCM_TOKEN), runs in a session of its own with its run folder as working directory.

#include "scmapi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace scm {

QString rootPath();
QString servicesDir();
QString eventLogPath();

// A service name that may be registered: 1 to 256 characters, no "/" or "\", no control character.
bool isValidServiceName(const QString& name);
// The file-name key of a checked name.
QString serviceKey(const QString& name);
QString configPath(const QString& name);
QString runDir(const QString& name);
QString socketPath(const QString& name);

// Creates the root and its folders when missing (mode 0755); false when that fails.
bool ensureRoot();

struct ServiceConfig {
    QString name;
    QString displayName;
    QString description;
    QString binaryPath;
    QString account; // empty: the local system account
    ScmDword serviceType = SERVICE_WIN32_OWN_PROCESS;
    ScmDword startType = SERVICE_DEMAND_START;
    ScmDword errorControl = SERVICE_ERROR_NORMAL;
};

bool loadConfig(const QString& name, ServiceConfig& config);
bool saveConfig(const ServiceConfig& config);
// Every registered service, in name order.
QList<ServiceConfig> allConfigs();

// What the run folder's "status" file holds.
struct RunStatus {
    ScmServiceStatus status;
    qint64 pid = 0;
    quint64 processStart = 0; // the process's start time in clock ticks since boot, against pid reuse
    bool connected = false;   // the dispatcher has taken the control socket
};

// Reads the run status; a missing file reads as stopped. A status that is not stopped but whose process
// has gone reads as stopped with ERROR_PROCESS_ABORTED, as a crashed service does.
RunStatus loadRunStatus(const QString& name);
bool saveRunStatus(const QString& name, const RunStatus& run);
bool isActive(const RunStatus& run);

// The start time of a live process (not a zombie), or 0.
quint64 processStartTime(qint64 pid);

// Writes `bytes` to `path` through a temporary file and a rename, with `mode`.
bool writeFileAtomic(const QString& path, const QByteArray& bytes, mode_t mode);

// The calling thread's last error; `fail` stores it, sets errno to a close value and returns 0.
void setLastError(ScmDword code);
ScmDword lastError();
int fail(ScmDword code);

QString fromWide(const char16_t* text);

// An exclusive lock on the registry (flock on <root>/.lock), held for its lifetime.
class RegistryLock {
public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace scm
