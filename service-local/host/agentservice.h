#pragma once
// The service program's service class "Orvane Service" on the host framework:
// its start runs the start-up object in a thread of its own (starterThread);
// its stop, SIGINT or SIGTERM, and a self-restart end the components in order
// before the application quits. Lives in the main thread, as an automatic
// object of main.

#include "qtservice.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <memory>

class QSocketNotifier;
class QThread;
class Starter;

class AgentService : public QtService<QCoreApplication> {
public:
    AgentService(int argc, char** argv);
    // Ends the start-up thread if it still runs, then releases it.
    ~AgentService() override;

    // How long a stop waits for the components' end step, and then for starterThread.
    static constexpr int kEndWaitMs = 60000;
    static constexpr int kThreadWaitMs = 5000;

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void processCommand(int code) override;

private:
    // SIGINT and SIGTERM reach the main thread through a pipe and end the run
    // as a stop control does.
    void watchTerminationSignals();
    void onTerminationSignal();
    // Quits starterThread and waits for it (bounded); releases it and the start-up
    // object when it ended, and closes the log.
    void finishStarterThread();

    QThread* starterThread = nullptr;
    Starter* starter = nullptr;
    // Released in starterThread as it finishes (an ordering the thread checker sees).
    std::shared_ptr<QSemaphore> m_starterFinished;
    QSocketNotifier* m_signalNotifier = nullptr;
    bool m_stopped = false;
};
