// The platform-neutral half of the service host: the service object, its command line and the run as a
// console application.
#include "qtservice_p.h"

#include <QTimer>
#include <QVector>

#include <cstdio>

// Set by the constructor and cleared by the destructor; the control-event handler and the
// service-main thread find the service through it.
QtServiceBase* QtServiceBasePrivate::instance = nullptr;

ArgumentVector::ArgumentVector(const QStringList& arguments)
{
    for (const QString& a : arguments)
        bytes.append(a.toLocal8Bit());
    // The non-const reference makes data() return the writable buffer that `bytes` owns, so the
    // pointers hold only while `bytes` stays unchanged.
    for (QByteArray& b : bytes)
        argv.append(b.data());
    // The closing null is not counted in argc: two arguments give three entries in argv and argc
    // 2.
    argv.append(nullptr);
    argc = bytes.size();
}

QtServiceBasePrivate::QtServiceBasePrivate(QtServiceBase* service, const QString& name)
    : q_ptr(service), controller(name)
{
}

// Returns the event loop's exit code, or -1 when no application object came into being. The caller
// blocks here until the loop ends.
int QtServiceBasePrivate::runAsApplication(const QStringList& arguments)
{
    ArgumentVector argVector(arguments);
    q_ptr->createApplication(argVector.argc, argVector.argv.data());
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return -1;
    QtServiceStarter starter(this);
    // The zero timer fires only inside the running loop. Calling start() directly here would lose
    // a quit() made during it, since quit() has no effect before the loop runs.
    QTimer::singleShot(0, &starter, &QtServiceStarter::slotStart);
    const int result = q_ptr->executeApplication();
    // Deleted while argVector is still in scope, because the application points into it.
    delete app;
    return result;
}

void QtServiceStarter::slotStart()
{
    m_service->q_ptr->start();
}

QtServiceBase::QtServiceBase(int argc, char** argv, const QString& name)
{
    QtServiceBasePrivate::instance = this;
    QString serviceName = name;
    if (serviceName.length() > 255) {
        qWarning("QtService: 'name' is longer than 255 characters.");
        serviceName.truncate(255);
    }
    if (serviceName.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        serviceName.replace(QLatin1Char('\\'), QChar(0));
    }
    // Built only after the name has its final form, because the controller keeps its own copy for
    // every later call to the manager.
    d_ptr = new QtServiceBasePrivate(this, serviceName);
    for (int i = 0; i < argc; ++i)
        d_ptr->args.append(QString::fromLocal8Bit(argv[i]));
}

QtServiceBase::~QtServiceBase()
{
    delete d_ptr;
    QtServiceBasePrivate::instance = nullptr;
}

QString QtServiceBase::serviceName() const
{
    return d_ptr->controller.serviceName();
}

void QtServiceBase::setServiceDescription(const QString& description)
{
    d_ptr->serviceDescription = description;
}

void QtServiceBase::setServiceFlags(int flags)
{
    // Unchanged flags send no new status to the manager.
    if (d_ptr->serviceFlags == flags)
        return;
    d_ptr->serviceFlags = flags;
    // Reads the flags just stored. Before a run under the manager there is no state to report to,
    // so a call from a constructor only stores them.
    d_ptr->reportAcceptedControls();
}

QtServiceBase* QtServiceBase::instance()
{
    return QtServiceBasePrivate::instance;
}

int QtServiceBase::exec()
{
    // value(n) yields an empty text for a missing argument. With no option, or an unknown one,
    // every comparison fails and control reaches startAsService at the end.
    const QStringList& args = d_ptr->args;
    const QByteArray name = serviceName().toLatin1();
    const QString option = args.value(1);
    QtServiceController& controller = d_ptr->controller;

    if (option == QLatin1String("-i") || option == QLatin1String("-install")) {
        if (controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        // Account and password may be missing. An account without a backslash gets the local
        // prefix: "svc" becomes ".\svc".
        if (!d_ptr->install(args.value(2), args.value(3))) {
            std::fprintf(stderr, "The service %s could not be installed\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been installed under: %s\n", name.constData(),
                    executablePath().toLatin1().constData());
        return 0;
    }
    if (option == QLatin1String("-u") || option == QLatin1String("-uninstall")) {
        if (!controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (!controller.uninstall()) {
            std::fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been uninstalled.\n", name.constData());
        return 0;
    }
    if (option == QLatin1String("-v") || option == QLatin1String("-version")) {
        std::printf("The service\n\t%s\n\t%s\n\n", name.constData(), args.value(0).toLatin1().constData());
        std::printf("is %s", controller.isInstalled() ? "installed" : "not installed");
        // Any state other than stopped counts as running, so a paused service is shown as running.
        std::printf(" and %s\n\n", controller.isRunning() ? "running" : "not running");
        return 0;
    }
    if (option == QLatin1String("-e") || option == QLatin1String("-exec")) {
        QStringList rest = args;
        // Drops the option so the application sees only its own arguments: {prog, -e, x} becomes
        // {prog, x}.
        rest.removeAt(1);
        const int result = d_ptr->runAsApplication(rest);
        // A loop that itself exits with -1 also prints this warning.
        if (result == -1)
            qErrnoWarning("The service could not be executed.");
        return result;
    }
    if (option == QLatin1String("-t") || option == QLatin1String("-terminate")) {
        // False can also mean that the service was still stopping when the short wait ran out; the
        // components alone may take up to kEndWaitMs.
        if (!controller.stop())
            qErrnoWarning("The service could not be stopped.");
        return 0;
    }
    // A pause, resume or command the manager refused is said on the standard error; the exit code stays 0.
    if (option == QLatin1String("-p") || option == QLatin1String("-pause")) {
        if (!controller.pause())
            std::fprintf(stderr, "The service %s could not be paused\n", name.constData());
        return 0;
    }
    if (option == QLatin1String("-r") || option == QLatin1String("-resume")) {
        if (!controller.resume())
            std::fprintf(stderr, "The service %s could not be resumed\n", name.constData());
        return 0;
    }
    if (option == QLatin1String("-c") || option == QLatin1String("-command")) {
        // Missing or non-numeric text gives 0, so a bare "-c" sends command 0. Command 5 travels
        // as control 133, is posted as event 1133 and reaches processCommand as 5 again.
        const int code = args.value(2).toInt();
        if (!controller.sendCommand(code))
            std::fprintf(stderr, "The service %s could not be sent command %d\n", name.constData(), code);
        return 0;
    }
    if (option == QLatin1String("-h") || option == QLatin1String("-help")) {
        std::printf(
            "\n%s -[i|u|e|t|p|r|c|v|h]\n"
            "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
            "and password\n"
            "\t-u(ninstall)\t: Uninstall the service.\n"
            "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
            "\t-t(erminate)\t: Stop the service.\n"
            "\t-p(ause)\t: Pause the service.\n"
            "\t-r(esume)\t: Resume a paused service.\n"
            "\t-c(ommand) num\t: Send command code num to the service.\n"
            "\t-v(ersion)\t: Print version and status information.\n"
            "\t-h(elp)   \t: Show this help\n"
            "\tNo arguments\t: Start the service.\n",
            args.value(0).toLatin1().constData());
        return 0;
    }
    // Under the manager this blocks for the service's whole life. From a console the dispatcher
    // cannot connect, so it asks the manager to start the installed service and returns.
    if (!d_ptr->startAsService()) {
        std::fprintf(stderr, "The service %s could not start\n", name.constData());
        return -4;
    }
    // The event loop's result goes to the manager in the stopped status, not into this exit code.
    return 0;
}
