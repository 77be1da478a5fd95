#include "agentservice.h"

#include "globals.h"
#include "mfecommhelper.h"
#include "networking.h"
#include "servicelog.h"
#include "starter.h"
#include "selfrestart.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read in the main thread.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignalCaught(int signalNumber)
{
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    if (write(signalPipe[1], &byte, 1) < 0) {
        // Nothing to do: the pipe is full, so a stop is already on its way.
    }
    errno = savedErrno;
}

} // namespace

AgentService::AgentService(int argc, char** argv)
    : QtService<QCoreApplication>(argc, argv, QStringLiteral("Orvane Service"))
{
    setServiceDescription(QStringLiteral("Orvane Service"));
    setServiceFlags(QtServiceBase::CanBeSuspended);
    mqttConnectionState.exchange(1);
}

AgentService::~AgentService()
{
    setProcessEndHandler(nullptr);
    finishStarterThread();
}

void AgentService::start()
{
    if (starter)
        return;
    watchTerminationSignals();
    // After a restart request the start-up thread ends the components and starts
    // the restart; the main thread then joins that thread and leaves its loop.
    setProcessEndHandler([this](int exitCode) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, exitCode] {
                m_stopped = true;
                finishStarterThread();
                QCoreApplication::exit(exitCode);
            },
            Qt::QueuedConnection);
    });
    starter = new Starter;
    starterThread = new QThread;
    starterThread->setObjectName(QStringLiteral("starterThread"));
    endNetworkingWithThread(starterThread);
    m_starterFinished = std::make_shared<QSemaphore>();
    QObject::connect(starterThread, &QThread::finished,
                     [finished = m_starterFinished] { finished->release(); });
    starter->moveToThread(starterThread);
    starterThread->start(QThread::InheritPriority);
    QMetaObject::invokeMethod(starter, "initComponents", Qt::QueuedConnection);
}

void AgentService::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (!starter)
        return;
    // The framework quits the application as soon as this returns: the
    // components end first, in their own thread. An MF-e command may hold that
    // thread for up to its whole wait: it ends now.
    QMetaObject::invokeMethod(starter, "endComponents", Qt::QueuedConnection);
    MFECommHelper::abortWaits();
    if (!starter->waitUntilEnded(kEndWaitMs))
        LOG_ERR("Components did not end within %d ms", kEndWaitMs);
    finishStarterThread();
}

void AgentService::pause() {}

void AgentService::resume() {}

void AgentService::processCommand(int code)
{
    Q_UNUSED(code)
}

void AgentService::watchTerminationSignals()
{
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_ERR("Could not watch for termination signals: error %d", errno);
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminationSignalCaught;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    m_signalNotifier =
        new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(m_signalNotifier, &QSocketNotifier::activated, m_signalNotifier,
                     [this] { onTerminationSignal(); });
}

void AgentService::onTerminationSignal()
{
    char byte = 0;
    int signalNumber = 0;
    while (read(signalPipe[0], &byte, 1) == 1)
        signalNumber = byte;
    if (m_stopped)
        return;
    LOG_INF("Stopping on signal %d", signalNumber);
    stop();
    QCoreApplication::quit();
}

void AgentService::finishStarterThread()
{
    if (!starterThread)
        return;
    starterThread->quit();
    if (m_starterFinished->tryAcquire(1, kThreadWaitMs) && starterThread->wait(kThreadWaitMs)) {
        delete starter;
        delete starterThread;
    } else {
        LOG_ERR("Start-up thread did not end within %d ms", kThreadWaitMs); // left to the process end
    }
    starter = nullptr;
    starterThread = nullptr;
    resetLog();
}
