// A small service on the host framework for the tests. Each operation it receives appends a line to the
// file named by PROBE_RECORD: the operation, then "main" or "other" for the thread it ran in, then the
// event-loop depth. PROBE_SERVICE_NAME (default "Orvane Probe") and PROBE_FLAGS (default 1) set its name
// and flags; PROBE_QUIT_ON_START quits the application right after start. Command 3 quits the application
// while another thread of the probe sends it command 4, which thus arrives after the event loop has ended;
// that thread records "late command answered" once the manager has answered it.
#include "qtservice.h"

#include <QFile>
#include <QThread>
#include <QTimer>

#include <thread>

namespace {
std::thread::id mainThread;
}

class ProbeService : public QtService<QCoreApplication> {
public:
    ProbeService(int argc, char** argv)
        : QtService<QCoreApplication>(
              argc, argv, qEnvironmentVariable("PROBE_SERVICE_NAME", QStringLiteral("Orvane Probe")))
    {
        setServiceDescription(QStringLiteral("Probe service"));
        bool ok = false;
        const int flags = qEnvironmentVariableIntValue("PROBE_FLAGS", &ok);
        setServiceFlags(ok ? flags : CanBeSuspended);
    }
    ~ProbeService() override
    {
        if (m_lateSender.joinable())
            m_lateSender.join();
    }

protected:
    void start() override
    {
        record(QStringLiteral("start"));
        if (qEnvironmentVariableIsSet("PROBE_QUIT_ON_START"))
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    }
    void stop() override { record(QStringLiteral("stop")); }
    void pause() override { record(QStringLiteral("pause")); }
    void resume() override { record(QStringLiteral("resume")); }
    void processCommand(int code) override
    {
        record(QStringLiteral("command %1").arg(code));
        if (code == 3 && !m_lateSender.joinable()) {
            const QString name = serviceName();
            m_lateSender = std::thread([name] {
                QtServiceController controller(name);
                controller.sendCommand(4);
                record(QStringLiteral("late command answered"));
            });
            QCoreApplication::quit();
        }
    }

private:
    static void record(const QString& operation)
    {
        QFile file(qEnvironmentVariable("PROBE_RECORD"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        const bool onMain = std::this_thread::get_id() == mainThread;
        file.write(QStringLiteral("%1 %2 %3\n")
                       .arg(operation, onMain ? QStringLiteral("main") : QStringLiteral("other"))
                       .arg(QThread::currentThread()->loopLevel())
                       .toUtf8());
    }

    std::thread m_lateSender;
};

int main(int argc, char** argv)
{
    mainThread = std::this_thread::get_id();
    ProbeService service(argc, argv);
    return service.exec();
}
