// orvscmctl: the stand-in service manager's control program, for people and for the service's
// self-restart. Exit code 0 on success, 1 when the manager refused (its error on stderr), 2 on bad usage.
#include "scmapi.h"
#include "scmregistry.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const char* kUsage = "usage: orvscmctl list\n"
                     "       orvscmctl query NAME\n"
                     "       orvscmctl start NAME [ARGUMENT...]\n"
                     "       orvscmctl stop|pause|continue|restart NAME\n"
                     "       orvscmctl eventlog [NAME]\n";

// Callers use the result as a temporary: its constData() lasts until the end of the printf
// statement it stands in, so the pointer must not be stored.
QByteArray text(const QString& s)
{
    return s.toLocal8Bit();
}

QString stateName(ScmDword state)
{
    // Indexed by the state number. States start at 1, so an empty entry fills slot 0: state 4
    // gives RUNNING, while 0 or 8 falls outside the range and is printed as a number.
    static const char* names[] = {"",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                  "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state >= 1 && state <= 7 ? QString::fromLatin1(names[state]) : QString::number(state);
}

// Must follow the failed manager call directly, since it reads the last error, which a further
// call could replace. It returns 1, the exit code for a refusal, so a command can end with its
// result.
int failure(const QString& what, const QString& name)
{
    const ScmDword code = ScmGetLastError();
    std::fprintf(stderr, "orvscmctl: %s %s: %s (error %u)\n", text(what).constData(), text(name).constData(),
                 text(QString::fromUtf16(ScmErrorText(code))).constData(), code);
    return 1;
}

// The pointer leads into the string's own buffer, so it is good only while that string lives and
// stays unchanged.
const char16_t* wide(const QString& s)
{
    return reinterpret_cast<const char16_t*>(s.utf16());
}

// Closes the service before the manager it was opened through and skips what was never opened, so
// a command can return at any point without cleaning up itself.
struct Handles {
    ScmHandle manager = nullptr;
    ScmHandle service = nullptr;
    ~Handles()
    {
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
    }
};

// Opens the manager, then the service with the access rights the command asks for. If only the
// second step fails, the manager's handle stays in `h` and is closed by its destructor.
bool openService(Handles& h, const QString& name, ScmDword access)
{
    h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (h.manager)
        h.service = OpenServiceW(h.manager, wide(name), access);
    return h.service != nullptr;
}

// Every service with its status and process id.
bool enumerate(QVector<ScmEnumServiceStatusProcess>& out, std::vector<unsigned char>& buffer)
{
    Handles h;
    h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!h.manager)
        return false;
    ScmDword needed = 0;
    ScmDword count = 0;
    // The callers pass an empty buffer, so the first round serves to learn the size:
    // ERROR_MORE_DATA leads to a buffer of `needed` bytes and another try. A different error ends
    // the loop at once, and three tries without success give false.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (EnumServicesStatusExW(h.manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                  buffer.data(), ScmDword(buffer.size()), &needed, &count, nullptr,
                                  nullptr)) {
            const auto* records = reinterpret_cast<const ScmEnumServiceStatusProcess*>(buffer.data());
            // This copies the records but not their texts: as with the Windows call, the name
            // pointers lead into `buffer`. That is why the caller owns the buffer and must keep it
            // while it uses `out`.
            out = QVector<ScmEnumServiceStatusProcess>(records, records + count);
            return true;
        }
        if (ScmGetLastError() != ERROR_MORE_DATA)
            return false;
        buffer.assign(needed, 0);
    }
    return false;
}

void wait100ms()
{
    const timespec ts{0, 100 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
}

// Polls until the service has stopped, for at most `seconds`.
bool waitStopped(ScmHandle service, int seconds)
{
    // Ten polls a second, so 30 seconds make 300. A failed query ends the wait with false, the
    // same answer as running out of time.
    for (int i = 0; i < seconds * 10; ++i) {
        ScmServiceStatus status;
        if (!QueryServiceStatus(service, &status))
            return false;
        if (status.currentState == SERVICE_STOPPED)
            return true;
        wait100ms();
    }
    return false;
}

int list()
{
    QVector<ScmEnumServiceStatusProcess> services;
    std::vector<unsigned char> buffer;
    if (!enumerate(services, buffer))
        return failure(QStringLiteral("list"), QString());
    for (const ScmEnumServiceStatusProcess& s : services) {
        // One line for each service, with tabs between name, state and process id.
        std::printf("%s\t%s\t%u\n", text(QString::fromUtf16(s.serviceName)).constData(),
                    text(stateName(s.serviceStatusProcess.status.currentState)).constData(),
                    s.serviceStatusProcess.processId);
    }
    return 0;
}

int query(const QString& name)
{
    Handles h;
    if (!openService(h, name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS))
        return failure(QStringLiteral("query"), name);
    ScmServiceStatus status;
    ScmDword needed = 0;
    // Called without a buffer to learn the size, as is the description's query below. Their
    // results are ignored; the calls with real buffers further down decide between success and
    // failure.
    QueryServiceConfigW(h.service, nullptr, 0, &needed);
    std::vector<unsigned char> config(needed);
    ScmDword descriptionSize = 0;
    QueryServiceConfig2W(h.service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &descriptionSize);
    std::vector<unsigned char> description(descriptionSize);
    if (!QueryServiceStatus(h.service, &status) ||
        !QueryServiceConfigW(h.service, reinterpret_cast<ScmServiceConfig*>(config.data()), needed,
                             &needed) ||
        !QueryServiceConfig2W(h.service, SERVICE_CONFIG_DESCRIPTION, description.data(), descriptionSize,
                              &descriptionSize))
        return failure(QStringLiteral("query"), name);
    // Both structures sit at the start of their buffers and point to texts stored behind them, so
    // `config` and `description` must live until the printing is done.
    const auto* c = reinterpret_cast<const ScmServiceConfig*>(config.data());
    const auto* d = reinterpret_cast<const ScmServiceDescription*>(description.data());
    ScmDword pid = 0;
    QVector<ScmEnumServiceStatusProcess> services;
    std::vector<unsigned char> buffer;
    // The plain status has no process id, so it is taken from the full listing by name. A listing
    // that fails, or has no entry equal to the name, does not fail the query: the id is then
    // printed as 0.
    if (enumerate(services, buffer)) {
        for (const ScmEnumServiceStatusProcess& s : services) {
            if (QString::fromUtf16(s.serviceName) == name)
                pid = s.serviceStatusProcess.processId;
        }
    }
    std::printf("SERVICE_NAME: %s\nDISPLAY_NAME: %s\nDESCRIPTION: %s\nSTATE: %u %s\nCONTROLS_ACCEPTED: %u\n"
                "WIN32_EXIT_CODE: %u\nSERVICE_EXIT_CODE: %u\nPID: %u\nBINARY_PATH_NAME: %s\n"
                "START_TYPE: %u\nSERVICE_START_NAME: %s\n",
                text(name).constData(), text(QString::fromUtf16(c->displayName)).constData(),
                text(QString::fromUtf16(d->description)).constData(), status.currentState,
                text(stateName(status.currentState)).constData(), status.controlsAccepted,
                status.win32ExitCode, status.serviceSpecificExitCode, pid,
                text(QString::fromUtf16(c->binaryPathName)).constData(), c->startType,
                text(QString::fromUtf16(c->serviceStartName)).constData());
    return 0;
}

// Asks the manager to start the service and passes its answer on; it does not poll afterwards for
// the RUNNING state.
int start(const QString& name, const QStringList& arguments)
{
    Handles h;
    if (!openService(h, name, SERVICE_START))
        return failure(QStringLiteral("start"), name);
    std::vector<const char16_t*> args;
    // The reference matters: the pointers stored here lead into the strings of `arguments`, which
    // outlive the call, whereas a loop copy would be gone after its round.
    for (const QString& a : arguments)
        args.push_back(wide(a));
    if (!StartServiceW(h.service, ScmDword(args.size()), args.data()))
        return failure(QStringLiteral("start"), name);
    return 0;
}

int control(const QString& command, const QString& name)
{
    // Any word other than stop and pause becomes continue, so main() must let only these three
    // commands through.
    const ScmDword code = command == QLatin1String("stop")    ? SERVICE_CONTROL_STOP
                          : command == QLatin1String("pause") ? SERVICE_CONTROL_PAUSE
                                                              : SERVICE_CONTROL_CONTINUE;
    Handles h;
    // The same rights are asked for whichever command it is; the status right is what
    // waitStopped() needs after a stop.
    if (!openService(h, name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS))
        return failure(command, name);
    ScmServiceStatus status;
    if (!ControlService(h.service, code, &status))
        return failure(command, name);
    // Only a stop is waited for, up to 30 seconds. Pause and continue are done once the manager
    // has accepted the control.
    if (code == SERVICE_CONTROL_STOP && !waitStopped(h.service, 30)) {
        std::fprintf(stderr, "orvscmctl: stop %s: the service did not stop in time\n",
                     text(name).constData());
        return 1;
    }
    return 0;
}

// Stops the service when it runs (waiting for its process to end, whatever the stop answered), then
// starts it. The service's self-restart runs this from a process of its own.
int restart(const QString& name)
{
    {
        // The inner block ends the life of these handles, so they are closed before start() opens
        // its own.
        Handles h;
        if (!openService(h, name, SERVICE_STOP | SERVICE_QUERY_STATUS))
            return failure(QStringLiteral("restart"), name);
        ScmServiceStatus status;
        // A status that cannot be read skips the stop, and the outcome then rests on what start()
        // gets from the manager.
        if (QueryServiceStatus(h.service, &status) && status.currentState != SERVICE_STOPPED) {
            // The answer is not checked because a service that is already stopping may refuse the
            // control and still reach STOPPED, which the polling shows.
            ControlService(h.service, SERVICE_CONTROL_STOP, &status);
            if (!waitStopped(h.service, 60)) {
                std::fprintf(stderr, "orvscmctl: restart %s: the service did not stop in time\n",
                             text(name).constData());
                return 1;
            }
        }
    }
    return start(name, QStringList());
}

int eventlog(const QString& source)
{
    QFile file(scm::eventLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return 0; // nothing logged yet
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QList<QByteArray> fields = line.split('|');
        // The source is the second field: a line "a|Web|b" is printed for the name Web. A line
        // without a bar has no source and appears only when no name was given.
        if (source.isEmpty() || (fields.size() > 1 && QString::fromUtf8(fields.at(1)) == source))
            std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    // value() gives an empty string for a missing argument, so a bare call matches no command and
    // ends at the usage text.
    const QString command = args.value(0);
    const QString name = args.value(1);
    if (command == QLatin1String("list") && args.size() == 1)
        return list();
    // The name is optional here: left out, it is empty, which eventlog() takes as no filter.
    if (command == QLatin1String("eventlog") && args.size() <= 2)
        return eventlog(name);
    // Everything after the name goes to the service: "start Web a b" hands over a and b.
    if (command == QLatin1String("start") && args.size() >= 2)
        return start(name, args.mid(2));
    // The remaining commands take exactly one name, so a missing or extra word falls through to
    // exit code 2, as an unknown command does.
    if (args.size() == 2) {
        if (command == QLatin1String("query"))
            return query(name);
        if (command == QLatin1String("stop") || command == QLatin1String("pause") ||
            command == QLatin1String("continue"))
            return control(command, name);
        if (command == QLatin1String("restart"))
            return restart(name);
    }
    std::fputs(kUsage, stderr);
    return 2;
}
