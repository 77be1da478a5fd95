// The service program's side of the stand-in: the dispatcher that takes the controls sent to the service,
// the control-handler registration and the status reports.
#include "scmregistry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct ScmStatusHandleData {
    QString name;
    std::mutex mutex; // guards the members below
    ScmHandlerFunction handler = nullptr;
    scm::RunStatus run;
    int wake[2] = {-1, -1}; // written once the service reports itself stopped
};

namespace {

// The one dispatcher of the process; it outlives the dispatch, since the service's threads may still hold
// its handle.
std::atomic<ScmStatusHandleData*> g_dispatcher{nullptr};

bool controlAccepted(ScmDword control, ScmDword accepted)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return accepted & SERVICE_ACCEPT_SHUTDOWN;
    default:
        return true; // interrogate and user controls
    }
}

void reply(int fd, ScmDword error, const ScmServiceStatus& status)
{
    ScmDword words[8] = {error};
    std::copy(&status.serviceType, &status.serviceType + 7, words + 1);
    ssize_t sent = ::send(fd, words, sizeof words, MSG_NOSIGNAL);
    (void)sent;
}

// One control from one connection: only root and the service's own account may send it. The handler runs
// on this thread, so controls reach it one at a time.
void serveConnection(ScmStatusHandleData* d, int fd)
{
    ScmServiceStatus current;
    ScmHandlerFunction handler = nullptr;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        current = d->run.status;
        handler = d->handler;
    }
    // The control is read before the peer check, so that a refused sender gets the answer rather than a
    // broken pipe.
    ScmDword control = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &control, sizeof control, MSG_WAITALL) != sizeof control)
        return;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
        reply(fd, ERROR_ACCESS_DENIED, current);
        return;
    }
    const ScmDword state = current.currentState;
    if (!handler || state == SERVICE_STOPPED ||
        (control != SERVICE_CONTROL_INTERROGATE && state != SERVICE_RUNNING && state != SERVICE_PAUSED)) {
        reply(fd, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, current);
        return;
    }
    if (!controlAccepted(control, current.controlsAccepted)) {
        reply(fd, ERROR_INVALID_SERVICE_CONTROL, current);
        return;
    }
    handler(control);
    std::lock_guard<std::mutex> locker(d->mutex);
    reply(fd, 0, d->run.status);
}

bool appendHistory(const QString& name, const ScmServiceStatus& s)
{
    const QByteArray line = QByteArray::number(s.serviceType) + ' ' + QByteArray::number(s.currentState) +
                            ' ' + QByteArray::number(s.controlsAccepted) + ' ' +
                            QByteArray::number(s.win32ExitCode) + ' ' +
                            QByteArray::number(s.serviceSpecificExitCode) + ' ' +
                            QByteArray::number(s.checkPoint) + ' ' + QByteArray::number(s.waitHint) + '\n';
    const int fd = ::open(QFile::encodeName(scm::runDir(name) + QStringLiteral("/history")).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    ::close(fd);
    return ok;
}

} // namespace

extern "C" {

ScmBool StartServiceCtrlDispatcherW(const ScmServiceTableEntry* table)
{
    // Only a program that the manager started carries its service name and start token.
    const QString name = qEnvironmentVariable("ORVANE_SCM_SERVICE");
    const QString token = qEnvironmentVariable("ORVANE_SCM_TOKEN");
    if (name.isEmpty() || token.isEmpty() || !scm::isValidServiceName(name))
        return scm::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (!table)
        return scm::fail(ERROR_INVALID_PARAMETER);
    const ScmServiceTableEntry* entry = table;
    while (entry->serviceName && scm::fromWide(entry->serviceName) != name)
        ++entry;
    if (!entry->serviceName || !entry->serviceProc)
        return scm::fail(ERROR_SERVICE_NOT_IN_EXE);

    // The start file is read once: the token must match and the manager must have started this process.
    const QString startPath = scm::runDir(name) + QStringLiteral("/start");
    QFile startFile(startPath);
    if (!startFile.open(QIODevice::ReadOnly))
        return scm::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    const QJsonObject start = QJsonDocument::fromJson(startFile.readAll()).object();
    startFile.close();
    scm::RunStatus run = scm::loadRunStatus(name);
    if (start.value(QStringLiteral("token")).toString() != token || run.pid != ::getpid() || run.connected)
        return scm::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    QFile::remove(startPath);

    auto* d = new ScmStatusHandleData;
    d->name = name;
    ScmStatusHandleData* expected = nullptr;
    if (!g_dispatcher.compare_exchange_strong(expected, d)) {
        delete d;
        return scm::fail(ERROR_SERVICE_ALREADY_RUNNING);
    }

    const QByteArray path = QFile::encodeName(scm::socketPath(name));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || size_t(path.size()) >= sizeof addr.sun_path)
        return scm::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    std::copy(path.constData(), path.constData() + path.size(), addr.sun_path);
    ::unlink(path.constData());
    // Every connection's peer is checked; the mode only keeps others from connecting at all.
    const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::chmod(path.constData(), 0600) == 0;
    if (!bound || ::listen(listener, 8) != 0 || ::pipe2(d->wake, O_CLOEXEC) != 0) {
        ::close(listener);
        return scm::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        run.connected = true;
        d->run = run;
        scm::saveRunStatus(name, d->run);
    }

    // The service's main function runs in a thread of its own with the service name first, then the start
    // arguments.
    std::vector<std::u16string> args{name.toStdU16String()};
    const QJsonArray startArgs = start.value(QStringLiteral("arguments")).toArray();
    for (const QJsonValue& a : startArgs)
        args.push_back(a.toString().toStdU16String());
    std::thread([proc = entry->serviceProc, args]() mutable {
        std::vector<char16_t*> argv;
        for (std::u16string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        proc(ScmDword(args.size()), argv.data());
    }).detach();

    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP)))
            break;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serveConnection(d, fd);
                ::close(fd);
            }
        }
    }
    ::close(listener);
    ::unlink(path.constData());
    scm::setLastError(0);
    return 1;
}

ScmStatusHandle RegisterServiceCtrlHandlerW(const char16_t* serviceName, ScmHandlerFunction handler)
{
    ScmStatusHandleData* d = g_dispatcher.load();
    if (!d || scm::fromWide(serviceName) != d->name) {
        scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler) {
        scm::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> locker(d->mutex);
    d->handler = handler;
    scm::setLastError(0);
    return d;
}

ScmBool SetServiceStatus(ScmStatusHandle handle, ScmServiceStatus* status)
{
    ScmStatusHandleData* d = g_dispatcher.load();
    if (!handle || handle != d)
        return scm::fail(ERROR_INVALID_HANDLE);
    if (!status)
        return scm::fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> locker(d->mutex);
    d->run.status = *status;
    const bool saved = scm::saveRunStatus(d->name, d->run) && appendHistory(d->name, *status);
    if (status->currentState == SERVICE_STOPPED) {
        const char stop = 1;
        ssize_t written = ::write(d->wake[1], &stop, 1);
        (void)written;
    }
    return saved ? 1 : scm::fail(ERROR_ACCESS_DENIED);
}

} // extern "C"
