#pragma once
// The service host framework: the base class of the program's service, its controller, the command line
// and the run under the service manager or as a console application.

#include <QCoreApplication>
#include <QString>
#include <QStringList>

class QtServiceControllerPrivate;
class QtServiceBasePrivate;

// Controls the installed service of one name through the service manager, from any process. Every
// operation returns false when the manager's functions cannot be loaded or it refuses.
class QtServiceController {
public:
    explicit QtServiceController(const QString& name);
    virtual ~QtServiceController();
    QtServiceController(const QtServiceController&) = delete;
    QtServiceController& operator=(const QtServiceController&) = delete;

    bool isInstalled() const;
    bool isRunning() const;
    QString serviceName() const;

    bool uninstall();
    bool start(const QStringList& arguments);
    bool start() { return start(QStringList()); }
    // Sends a stop and waits about 2 seconds for the stopped state.
    bool stop();
    bool pause();
    bool resume();
    // A user command 0 to 127, only to a running service.
    bool sendCommand(int code);

private:
    QtServiceControllerPrivate* d_ptr = nullptr;
};

// Base of the program's one service object. `exec` reads the command line and installs, controls, runs
// the service under the service manager or runs it as a console application; the service's operations
// are then called in the main thread.
class QtServiceBase {
public:
    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04
    };
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };

    QtServiceBase(int argc, char** argv, const QString& name);
    virtual ~QtServiceBase();
    QtServiceBase(const QtServiceBase&) = delete;
    QtServiceBase& operator=(const QtServiceBase&) = delete;

    QString serviceName() const;
    void setServiceDescription(const QString& description);
    void setServiceFlags(int flags);

    // The command line; returns the process exit code.
    int exec();

    static QtServiceBase* instance();

protected:
    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code) }

    virtual void createApplication(int& argc, char** argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class QtServiceBasePrivate;
    friend class QtServiceStarter;
    friend class QtServiceControllerHandler;
    QtServiceBasePrivate* d_ptr = nullptr;
};

// The service base over one application class: creates the application with the arguments of the run,
// runs its event loop and leaves it to the framework to delete.
template <typename Application> class QtService : public QtServiceBase {
public:
    QtService(int argc, char** argv, const QString& name) : QtServiceBase(argc, argv, name) {}

protected:
    Application* application() const { return m_app; }

    void createApplication(int& argc, char** argv) override { m_app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application* m_app = nullptr;
};
