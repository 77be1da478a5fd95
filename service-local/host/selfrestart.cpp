/*
 * Finds which service the current process belongs to, has the control program restart it, and then
 * ends the process. The manager's functions are bound at run time, and the lookup by process id
 * goes through them. An empty lookup result sends the restart down the console path, which starts
 * nothing. Both paths finish in the same end step, which calls the installed handler or, without
 * one, quits the application.
 */
#include "selfrestart.h"

#include "processstart.h"
#include "scmapi.h"
#include "servicelog.h"
#include "util.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QMetaObject>
#include <QMutex>

#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace {

// Either all three pointers are set or all are null, so callers need to test just one.
struct ServiceManagerApi {
    PfnOpenSCManagerW openManager = nullptr;
    PfnEnumServicesStatusExW enumServices = nullptr;
    PfnCloseServiceHandle closeHandle = nullptr;
};

QString programFolder()
{
    // The canonical path follows the /proc link to the real executable; without that step the
    // folder would come out as /proc/self.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

// The manager's library as the host framework finds it: $ORVANE_SCM_LIBRARY,
// else liborvscm.so beside the program, else by the system loader's rules.
QString serviceLibraryName()
{
    const QString configured = qEnvironmentVariable("ORVANE_SCM_LIBRARY");
    if (!configured.isEmpty())
        return configured;
    const QString beside = programFolder() + QStringLiteral("/liborvscm.so");
    return QFileInfo::exists(beside) ? beside : QStringLiteral("orvscm");
}

// Bound once; the library stays loaded until the process ends.
ServiceManagerApi serviceManagerApi()
{
    static QMutex mutex;
    static ServiceManagerApi api;
    static bool loaded = false;
    QMutexLocker locker(&mutex);
    if (!loaded) {
        // Set before the attempt, so a failed binding is not retried: later calls get the same
        // null table.
        loaded = true;
        static QLibrary* library = new QLibrary(serviceLibraryName());
        api.openManager = reinterpret_cast<PfnOpenSCManagerW>(library->resolve("OpenSCManagerW"));
        api.enumServices =
            reinterpret_cast<PfnEnumServicesStatusExW>(library->resolve("EnumServicesStatusExW"));
        api.closeHandle = reinterpret_cast<PfnCloseServiceHandle>(library->resolve("CloseServiceHandle"));
        if (!api.openManager || !api.enumServices || !api.closeHandle)
            api = ServiceManagerApi();
    }
    return api;
}

QMutex processEndMutex;
ProcessEndHandler processEndHandler;

void endProcess(int exitCode)
{
    // The handler is copied under the lock and called after its release, so a handler that itself
    // calls setProcessEndHandler does not deadlock.
    ProcessEndHandler handler;
    {
        QMutexLocker locker(&processEndMutex);
        handler = processEndHandler;
    }
    if (handler) {
        handler(exitCode);
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        std::exit(exitCode);
    // The main thread leaves its event loop; the host then ends the service as
    // after a stop and the process exits with the loop's code, 0.
    QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

} // namespace

std::string serviceNameForProcess(unsigned int processId)
{
    std::string name;
    const ServiceManagerApi api = serviceManagerApi();
    if (!api.openManager)
        return name;
    ScmHandle manager = api.openManager(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager)
        return name;
    ScmDword needed = 0;
    ScmDword count = 0;
    // This call passes no buffer and serves to learn the size, so its result is ignored. If it
    // sets needed to 900, the buffer gets 900 bytes and the second call is told that size.
    api.enumServices(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                     &count, nullptr, nullptr);
    std::vector<unsigned char> buffer(needed, 0);
    if (needed > 0 &&
        api.enumServices(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                         ScmDword(buffer.size()), &needed, &count, nullptr, nullptr)) {
        const auto* entries = reinterpret_cast<const ScmEnumServiceStatusProcess*>(buffer.data());
        for (ScmDword i = 0; i < count; ++i) {
            if (entries[i].serviceStatusProcess.processId == processId)
                toNarrowString(name, entries[i].serviceName, 0);
        }
    }
    // Reached whether or not the enumeration succeeded; the early returns above hold no open
    // handle.
    api.closeHandle(manager);
    return name;
}

QString serviceControlProgram()
{
    return programFolder() + QStringLiteral("/orvscmctl");
}

void restartService()
{
    const std::string name = serviceNameForProcess(static_cast<unsigned int>(getpid()));
    const QString serviceName = QString::fromLocal8Bit(name.c_str());
    LOG_INF("Restarting service %s", name.c_str());
    if (name.empty()) {
        // No service carries this process (a console run): the manager has nothing
        // to restart, and whoever started the process starts it again.
        LOG_INF("%s", kConsoleRestartLine);
        endProcess(0);
        return;
    }
    // The name travels as one list element, so a service name with spaces stays a single argument.
    const int error = startProcess(serviceControlProgram(), {QStringLiteral("restart"), serviceName});
    if (error != 0) {
        LOG_ERR("Failed to restart. Last error: 0x%x", unsigned(error));
        LOG_WRN("You will need to manually restart the service, exiting...");
    }
    // Also reached when the start failed: Starter has already ended its components by then, so
    // staying alive would serve nothing.
    endProcess(0);
}

void setProcessEndHandler(ProcessEndHandler handler)
{
    // Shares the lock with endProcess; an empty handler brings back the default ending.
    QMutexLocker locker(&processEndMutex);
    processEndHandler = std::move(handler);
}
