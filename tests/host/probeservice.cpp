// A small service on the host framework for the tests. Each operation it receives appends a line to the
// file named by PROBE_RECORD: the operation, then "main" or "other" for the thread it ran in, then the
// event-loop depth. PROBE_SERVICE_NAME (default "Orvane Probe") and PROBE_FLAGS (default 1) set its name
// and flags; PROBE_QUIT_ON_START quits the application right after start.
#include "qtservice.h"

#include <QFile>
#include <QThread>
#include <QTimer>

class ProbeService : public QtService<QCoreApplication> {
public:
    ProbeService(int argc, char** argv)
        : QtService<QCoreApplication>(argc, argv,
                                      qEnvironmentVariable("PROBE_SERVICE_NAME", QStringLiteral("Orvane Probe")))
    {
        setServiceDescription(QStringLiteral("Probe service"));
        bool ok = false;
        const int flags = qEnvironmentVariableIntValue("PROBE_FLAGS", &ok);
        setServiceFlags(ok ? flags : CanBeSuspended);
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
    void processCommand(int code) override { record(QStringLiteral("command %1").arg(code)); }

private:
    static void record(const QString& operation)
    {
        QFile file(qEnvironmentVariable("PROBE_RECORD"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        const bool mainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        file.write(QStringLiteral("%1 %2 %3\n")
                       .arg(operation, mainThread ? QStringLiteral("main") : QStringLiteral("other"))
                       .arg(QThread::currentThread()->loopLevel())
                       .toUtf8());
    }
};

int main(int argc, char** argv)
{
    ProbeService service(argc, argv);
    return service.exec();
}
