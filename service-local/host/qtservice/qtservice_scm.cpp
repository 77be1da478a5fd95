// The service-manager half of the service host: binds the manager's functions by name at run time,
// installs and controls the service, runs it under the manager (dispatcher thread, service main, control
// handler, status reports), hands each control to the main thread as an event and writes the host's
// failures to the event log. On this system the manager is the stand-in library liborvscm.so, found next
// to the program first, then on the library path ($ORVANE_SCM_LIBRARY names another file).
#include "qtservice_p.h"

#include "scmapi.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <string>

namespace {

QMutex apiMutex;
PfnRegisterServiceCtrlHandlerW pRegisterServiceCtrlHandlerW = nullptr;
PfnSetServiceStatus pSetServiceStatus = nullptr;
PfnChangeServiceConfig2W pChangeServiceConfig2W = nullptr;
PfnCloseServiceHandle pCloseServiceHandle = nullptr;
PfnCreateServiceW pCreateServiceW = nullptr;
PfnOpenSCManagerW pOpenSCManagerW = nullptr;
PfnDeleteService pDeleteService = nullptr;
PfnOpenServiceW pOpenServiceW = nullptr;
PfnQueryServiceStatus pQueryServiceStatus = nullptr;
PfnStartServiceCtrlDispatcherW pStartServiceCtrlDispatcherW = nullptr;
PfnStartServiceW pStartServiceW = nullptr;
PfnControlService pControlService = nullptr;
PfnDeregisterEventSource pDeregisterEventSource = nullptr;
PfnReportEventW pReportEventW = nullptr;
PfnRegisterEventSourceW pRegisterEventSourceW = nullptr;
PfnQueryServiceConfigW pQueryServiceConfigW = nullptr;
PfnQueryServiceConfig2W pQueryServiceConfig2W = nullptr;
PfnScmGetLastError pScmGetLastError = nullptr;
PfnScmErrorText pScmErrorText = nullptr;

QString serviceLibraryName()
{
    const QString configured = qEnvironmentVariable("ORVANE_SCM_LIBRARY");
    if (!configured.isEmpty())
        return configured;
    const QString beside = QFileInfo(executablePath()).absolutePath() + QStringLiteral("/liborvscm.so");
    return QFileInfo::exists(beside) ? beside : QStringLiteral("orvscm");
}

template <typename T> void bind(QLibrary& library, T& pointer, const char* name)
{
    pointer = reinterpret_cast<T>(library.resolve(name));
}

bool loadServiceApi()
{
    QMutexLocker locker(&apiMutex);
    if (pOpenSCManagerW)
        return true;
    // Never unloaded: the bound functions are used until the process ends.
    static QLibrary* library = new QLibrary(serviceLibraryName());
    QLibrary& lib = *library;
    bind(lib, pRegisterServiceCtrlHandlerW, "RegisterServiceCtrlHandlerW");
    bind(lib, pSetServiceStatus, "SetServiceStatus");
    bind(lib, pChangeServiceConfig2W, "ChangeServiceConfig2W");
    bind(lib, pCloseServiceHandle, "CloseServiceHandle");
    bind(lib, pCreateServiceW, "CreateServiceW");
    bind(lib, pDeleteService, "DeleteService");
    bind(lib, pOpenServiceW, "OpenServiceW");
    bind(lib, pQueryServiceStatus, "QueryServiceStatus");
    bind(lib, pStartServiceCtrlDispatcherW, "StartServiceCtrlDispatcherW");
    bind(lib, pStartServiceW, "StartServiceW");
    bind(lib, pControlService, "ControlService");
    bind(lib, pDeregisterEventSource, "DeregisterEventSource");
    bind(lib, pReportEventW, "ReportEventW");
    bind(lib, pRegisterEventSourceW, "RegisterEventSourceW");
    bind(lib, pQueryServiceConfigW, "QueryServiceConfigW");
    bind(lib, pQueryServiceConfig2W, "QueryServiceConfig2W");
    bind(lib, pScmGetLastError, "ScmGetLastError");
    bind(lib, pScmErrorText, "ScmErrorText");
    // Bound last: the other functions are taken as available only once this one is.
    bind(lib, pOpenSCManagerW, "OpenSCManagerW");
    return pOpenSCManagerW != nullptr;
}

const char16_t* wide(const QString& text)
{
    return reinterpret_cast<const char16_t*>(text.utf16());
}

ScmDword lastServiceError()
{
    return pScmGetLastError ? pScmGetLastError() : 0;
}

QString systemErrorText(ScmDword code)
{
    if (pScmErrorText)
        return QString::fromUtf16(pScmErrorText(code));
    return QStringLiteral("Error %1").arg(code);
}

// The manager and service handles of one controller operation, closed service first.
struct ServiceHandles {
    ScmHandle manager = nullptr;
    ScmHandle service = nullptr;
    ~ServiceHandles()
    {
        if (service && pCloseServiceHandle)
            pCloseServiceHandle(service);
        if (manager && pCloseServiceHandle)
            pCloseServiceHandle(manager);
    }
};

bool openService(ServiceHandles& h, const QString& name, ScmDword managerAccess, ScmDword serviceAccess)
{
    if (!loadServiceApi() || !pOpenServiceW)
        return false;
    h.manager = pOpenSCManagerW(nullptr, nullptr, managerAccess);
    if (!h.manager)
        return false;
    h.service = pOpenServiceW(h.manager, wide(name), serviceAccess);
    return h.service != nullptr;
}

bool controlService(const QString& name, ScmDword control, ScmDword access)
{
    ServiceHandles h;
    if (!openService(h, name, SC_MANAGER_CONNECT, access) || !pControlService)
        return false;
    ScmServiceStatus status;
    return pControlService(h.service, control, &status);
}

enum ControlEvent { StopEvent = 1001, PauseEvent = 1002, ResumeEvent = 1003, StartEvent = 1256 };

} // namespace

class QtServiceControllerHandler;

// The run under the service manager: one per process, shared by the main thread, the dispatcher thread
// and the service-main thread. Its mutex guards everything below it and every status report.
struct WindowsServiceState {
    ScmServiceStatus status;
    ScmStatusHandle statusHandle = nullptr;
    QStringList serviceArgs;
    QWaitCondition condition;
    QMutex mutex;
    QSemaphore startSemaphore{0};
    QSemaphore startSemaphore2{0};
    QtServiceControllerHandler* controllerHandler = nullptr;
    // Controls are posted only while the main event loop runs; once it has ended a control is answered
    // with the status alone, so a late control neither waits for ever nor reaches freed objects.
    bool accepting = false;
    bool controlDone = false;
    bool registrationFailed = false;

    // Reports the status block with `state`; call with the mutex held.
    void report(ScmDword state)
    {
        status.currentState = state;
        report();
    }
    void report()
    {
        if (statusHandle && pSetServiceStatus)
            pSetServiceStatus(statusHandle, &status);
    }
};

namespace {

std::atomic<WindowsServiceState*> serviceState{nullptr};
// Service-main calls still under way; the state is freed only when none is.
std::atomic<int> serviceMainsRunning{0};

ScmDword acceptedControls(int flags)
{
    ScmDword controls = 0;
    if (flags & QtServiceBase::CanBeSuspended)
        controls |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    if (!(flags & QtServiceBase::CannotBeStopped))
        controls |= SERVICE_ACCEPT_STOP;
    if (flags & QtServiceBase::NeedsStopOnShutdown)
        controls |= SERVICE_ACCEPT_SHUTDOWN;
    return controls;
}

} // namespace

// Receives the control events in the main thread and calls the service's operations.
class QtServiceControllerHandler : public QObject {
public:
    explicit QtServiceControllerHandler(WindowsServiceState* state) : m_state(state) {}

protected:
    void customEvent(QEvent* event) override
    {
        QtServiceBase* service = QtServiceBase::instance();
        const int type = event->type();
        if (service) {
            switch (type) {
            case StopEvent:
                service->stop();
                QCoreApplication::quit();
                break;
            case PauseEvent:
                service->pause();
                break;
            case ResumeEvent:
                service->resume();
                break;
            case StartEvent:
                service->start();
                break;
            default:
                if (type >= 1128 && type <= 1255)
                    service->processCommand(type - 1128);
                break;
            }
        }
        QMutexLocker locker(&m_state->mutex);
        m_state->controlDone = true;
        m_state->condition.wakeAll();
    }

private:
    WindowsServiceState* m_state = nullptr;
};

namespace {

// Posts control event `type` to the main thread and waits, with the state's mutex held, until it has been
// handled. False when the main loop no longer takes controls.
bool postAndWait(WindowsServiceState* s, int type)
{
    if (!s->accepting || !s->controllerHandler)
        return false;
    s->controlDone = false;
    QCoreApplication::postEvent(s->controllerHandler, new QEvent(QEvent::Type(type)));
    while (!s->controlDone && s->accepting)
        s->condition.wait(&s->mutex);
    return s->controlDone;
}

void serviceControlHandler(ScmDword code)
{
    WindowsServiceState* s = serviceState.load();
    if (!s)
        return;
    QMutexLocker locker(&s->mutex);
    switch (code) {
    case SERVICE_CONTROL_STOP:
        s->report(SERVICE_STOP_PENDING);
        postAndWait(s, StopEvent);
        break;
    case SERVICE_CONTROL_PAUSE:
        s->report(SERVICE_PAUSE_PENDING);
        if (postAndWait(s, PauseEvent))
            s->report(SERVICE_PAUSED);
        break;
    case SERVICE_CONTROL_CONTINUE:
        s->report(SERVICE_CONTINUE_PENDING);
        if (postAndWait(s, ResumeEvent))
            s->report(SERVICE_RUNNING);
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        postAndWait(s, StopEvent);
        break;
    case 256:
        s->report(SERVICE_START_PENDING);
        if (postAndWait(s, StartEvent))
            s->report(SERVICE_RUNNING);
        break;
    default:
        if (code >= 128 && code <= 255)
            postAndWait(s, int(1000 + code));
        break;
    }
    // Also the answer to an interrogation. Under the mutex, so it cannot land after the stopped report.
    if (s->status.currentState != SERVICE_STOPPED)
        s->report();
}

void serviceMain(ScmDword argc, char16_t** argv)
{
    ++serviceMainsRunning;
    WindowsServiceState* s = serviceState.load();
    QtServiceBase* service = QtServiceBase::instance();
    if (s && service) {
        for (ScmDword i = 0; i < argc; ++i)
            s->serviceArgs.append(QString::fromUtf16(argv[i]));
        s->startSemaphore.release();
        s->startSemaphore2.acquire();
        const ScmStatusHandle handle =
            pRegisterServiceCtrlHandlerW
                ? pRegisterServiceCtrlHandlerW(wide(service->serviceName()), serviceControlHandler)
                : nullptr;
        if (handle) {
            {
                QMutexLocker locker(&s->mutex);
                s->statusHandle = handle;
            }
            serviceControlHandler(256);
        } else {
            // Without a handler the service could never be started nor stopped: end the run.
            const ScmDword error = lastServiceError();
            logMessage(QStringLiteral("The Service failed to start [%1]").arg(systemErrorText(error)), 1);
            {
                QMutexLocker locker(&s->mutex);
                s->registrationFailed = true;
            }
            QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
        }
    }
    --serviceMainsRunning;
}

// Runs the service manager's dispatcher, which blocks for the service's whole life.
class HandlerThread : public QThread {
public:
    explicit HandlerThread(const QString& name) : m_name(name.toStdU16String())
    {
        setObjectName(QStringLiteral("HandlerThread"));
    }

    std::atomic<bool> success{true};
    std::atomic<bool> console{false};
    // Stored last by run(): a reader that sees it true has everything the thread did before, an order that
    // QThread::wait also gives but the thread sanitizer cannot see.
    std::atomic<bool> done{false};

protected:
    void run() override
    {
        dispatch();
        done = true;
    }

private:
    void dispatch()
    {
        ScmServiceTableEntry table[2];
        table[0].serviceName = m_name.data();
        table[0].serviceProc = serviceMain;
        const bool ok = pStartServiceCtrlDispatcherW && pStartServiceCtrlDispatcherW(table);
        success = ok;
        if (ok)
            return;
        const ScmDword error = lastServiceError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            console = true;
        else
            logMessage(QStringLiteral("The Service failed to start [%1]").arg(systemErrorText(error)), 1);
        serviceState.load()->startSemaphore.release();
    }

    std::u16string m_name;
};

} // namespace

QString executablePath()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

void logMessage(const QString& message, int type, int id, uint category, const QByteArray& data)
{
    QtServiceBase* service = QtServiceBase::instance();
    if (!service || !loadServiceApi() || !pRegisterEventSourceW || !pReportEventW || !pDeregisterEventSource)
        return;
    const ScmEventSource source = pRegisterEventSourceW(nullptr, wide(service->serviceName()));
    if (!source)
        return;
    ScmWord eventType = EVENTLOG_SUCCESS;
    if (type == 1)
        eventType = EVENTLOG_ERROR_TYPE;
    else if (type == 2)
        eventType = EVENTLOG_WARNING_TYPE;
    else if (type == 3)
        eventType = EVENTLOG_INFORMATION_TYPE;
    const char16_t* strings[1] = {wide(message)};
    pReportEventW(source, eventType, ScmWord(category), ScmDword(id), nullptr, 1, ScmDword(data.size()),
                  strings, data.isEmpty() ? nullptr : const_cast<char*>(data.constData()));
    pDeregisterEventSource(source);
}

QtServiceController::QtServiceController(const QString& name) : d_ptr(new QtServiceControllerPrivate)
{
    d_ptr->serviceName = name;
    d_ptr->q_ptr = this;
}

QtServiceController::~QtServiceController()
{
    delete d_ptr;
}

QString QtServiceController::serviceName() const
{
    return d_ptr->serviceName;
}

bool QtServiceController::isInstalled() const
{
    ServiceHandles h;
    return openService(h, d_ptr->serviceName, 0, SERVICE_QUERY_CONFIG);
}

bool QtServiceController::isRunning() const
{
    ServiceHandles h;
    if (!openService(h, d_ptr->serviceName, 0, SERVICE_QUERY_STATUS) || !pQueryServiceStatus)
        return false;
    ScmServiceStatus status;
    return pQueryServiceStatus(h.service, &status) && status.currentState != SERVICE_STOPPED;
}

bool QtServiceController::uninstall()
{
    ServiceHandles h;
    return openService(h, d_ptr->serviceName, SC_MANAGER_ALL_ACCESS, SERVICE_DELETE) && pDeleteService &&
           pDeleteService(h.service);
}

bool QtServiceController::start(const QStringList& arguments)
{
    ServiceHandles h;
    if (!openService(h, d_ptr->serviceName, SC_MANAGER_CONNECT, SERVICE_START) || !pStartServiceW)
        return false;
    QVector<const char16_t*> argv;
    for (const QString& a : arguments)
        argv.append(wide(a));
    return pStartServiceW(h.service, ScmDword(argv.size()), argv.data());
}

bool QtServiceController::stop()
{
    ServiceHandles h;
    if (!openService(h, d_ptr->serviceName, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS) ||
        !pControlService || !pQueryServiceStatus)
        return false;
    ScmServiceStatus status;
    if (!pControlService(h.service, SERVICE_CONTROL_STOP, &status)) {
        qErrnoWarning("stopping");
        return false;
    }
    if (status.currentState == SERVICE_STOPPED)
        return true;
    for (int poll = 0; poll < 10; ++poll) {
        QThread::msleep(200);
        if (!pQueryServiceStatus(h.service, &status))
            return false;
        if (status.currentState == SERVICE_STOPPED)
            return true;
    }
    return false;
}

bool QtServiceController::pause()
{
    return controlService(d_ptr->serviceName, SERVICE_CONTROL_PAUSE, SERVICE_PAUSE_CONTINUE);
}

bool QtServiceController::resume()
{
    return controlService(d_ptr->serviceName, SERVICE_CONTROL_CONTINUE, SERVICE_PAUSE_CONTINUE);
}

bool QtServiceController::sendCommand(int code)
{
    if (uint(code) > 127 || !isRunning())
        return false;
    return controlService(d_ptr->serviceName, ScmDword(code + 128), SERVICE_USER_DEFINED_CONTROL);
}

bool QtServiceBasePrivate::install(const QString& account, const QString& password)
{
    if (!loadServiceApi() || !pCreateServiceW)
        return false;
    // The full path or nothing: a cut path would install a program that is not this one.
    const QString path = executablePath();
    if (path.isEmpty())
        return false;
    ServiceHandles h;
    h.manager = pOpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h.manager)
        return false;
    ScmDword serviceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    QString user;
    QString secret;
    if (!account.isEmpty()) {
        user = account.contains(QLatin1Char('\\')) ? account : QStringLiteral(".\\") + account;
        if (user.endsWith(QLatin1String("\\LocalSystem"))) {
            user.clear();
        } else {
            serviceType = SERVICE_WIN32_OWN_PROCESS;
            secret = password;
        }
    }
    const QString name = controller.serviceName();
    const QString binaryPath = QLatin1Char('"') + path + QLatin1Char('"');
    h.service =
        pCreateServiceW(h.manager, wide(name), wide(name), SERVICE_ALL_ACCESS, serviceType,
                        startupType == QtServiceBase::AutoStartup ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, wide(binaryPath), nullptr, nullptr, nullptr,
                        user.isEmpty() ? nullptr : wide(user), secret.isEmpty() ? nullptr : wide(secret));
    if (h.service && !serviceDescription.isEmpty() && pChangeServiceConfig2W) {
        QString description = serviceDescription;
        ScmServiceDescription info;
        info.description = reinterpret_cast<char16_t*>(description.data());
        pChangeServiceConfig2W(h.service, SERVICE_CONFIG_DESCRIPTION, &info);
    }
    return h.service != nullptr;
}

void QtServiceBasePrivate::reportAcceptedControls()
{
    if (!sysd)
        return;
    QMutexLocker locker(&sysd->mutex);
    sysd->status.controlsAccepted = acceptedControls(serviceFlags);
    sysd->report();
}

bool QtServiceBasePrivate::startAsService()
{
    auto* s = new WindowsServiceState;
    s->status.serviceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    s->status.currentState = SERVICE_STOPPED;
    s->status.controlsAccepted = acceptedControls(serviceFlags);
    sysd = s;
    serviceState = s;
    auto forget = [this, s] {
        serviceState = nullptr;
        sysd = nullptr;
        delete s;
    };
    if (!loadServiceApi()) {
        forget();
        return false;
    }

    auto* thread = new HandlerThread(controller.serviceName());
    thread->start();
    // Past this point a thread that may still use the state keeps it alive: it is then left to the end
    // of the process.
    if (!s->startSemaphore.tryAcquire(1, 20000))
        return false;

    if (thread->success) {
        ArgumentVector argVector(s->serviceArgs);
        q_ptr->createApplication(argVector.argc, argVector.argv.data());
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return false;

        {
            QMutexLocker locker(&s->mutex);
            s->controllerHandler = new QtServiceControllerHandler(s);
            s->accepting = true;
        }
        s->startSemaphore2.release();

        const int result = q_ptr->executeApplication();
        bool registrationFailed = false;
        {
            QMutexLocker locker(&s->mutex);
            s->accepting = false;
            s->condition.wakeAll();
            registrationFailed = s->registrationFailed;
            s->status.win32ExitCode = ScmDword(result);
            s->report(SERVICE_STOPPED);
        }
        if (thread->isRunning())
            thread->wait(1000);
        {
            QMutexLocker locker(&s->mutex);
            delete s->controllerHandler;
            s->controllerHandler = nullptr;
        }
        if (thread->isFinished() && thread->done && serviceMainsRunning == 0) {
            delete thread;
            forget();
        }
        delete app;
        return !registrationFailed;
    }

    thread->wait();
    const bool console = thread->done && thread->console;
    delete thread;
    forget();
    // Not started by the service manager: ask it to start the installed service.
    if (console)
        return controller.start(args.mid(1));
    return false;
}
