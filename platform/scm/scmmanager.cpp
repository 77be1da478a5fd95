// The manager's side of the stand-in: handles, the registry operations, starting a service program and
// sending it controls.
#include "scmregistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// POSIX leaves this declaration to the program. spawnHeld copies the list to build the service's
// environment.
extern char** environ;

// One record type serves manager and service handles, told apart by isManager. A service handle
// stores just the name, so the calls below read the files afresh and see changes made by other
// processes.
struct ScmHandleData {
    bool isManager = false;
    // The rights as asked for at open time. Later calls test their bits against this value and not
    // against what the caller could have asked for.
    ScmDword access = 0;
    // Empty for a manager handle.
    QString name;
};

namespace {

// Guards the set, not the records, which are not written after creation. A pointer from
// checkedHandle is used after the lock is dropped, so a handle must not be closed while another
// thread is still in a call with it.
std::mutex g_handlesMutex;
// Live handles by address. Membership is tested before a pointer is followed, so a closed handle
// is refused without reading freed memory.
QSet<ScmHandleData*> g_handles;

// The record lives until CloseServiceHandle removes it from the set and deletes it.
ScmHandle newHandle(bool isManager, ScmDword access, const QString& name)
{
    auto* handle = new ScmHandleData{isManager, access, name};
    std::lock_guard<std::mutex> locker(g_handlesMutex);
    g_handles.insert(handle);
    return handle;
}

// The handle when it is a live one of the wanted kind; else null with ERROR_INVALID_HANDLE.
ScmHandleData* checkedHandle(ScmHandle handle, bool manager)
{
    std::lock_guard<std::mutex> locker(g_handlesMutex);
    // The order matters: isManager may be read only once the set has confirmed the pointer.
    if (!handle || !g_handles.contains(handle) || handle->isManager != manager) {
        scm::fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handle;
}

// A service handle that holds `right`; else null with the error set.
ScmHandleData* serviceWith(ScmHandle handle, ScmDword right)
{
    ScmHandleData* h = checkedHandle(handle, false);
    // All bits of `right` must be held: with a two-bit right, a handle that has one of them is
    // refused. When h is null, the error set by checkedHandle stands.
    if (h && (h->access & right) != right) {
        scm::fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return h;
}

// An empty account counts too, since CreateServiceW stores an empty string when no account is
// passed. The match is case-sensitive, and any prefix before the backslash is accepted, as in
// ".\LocalSystem".
bool isLocalSystem(const QString& account)
{
    return account.isEmpty() || account == QLatin1String("LocalSystem") ||
           account.endsWith(QLatin1String("\\LocalSystem"));
}

// `user` stays empty when the uid has no passwd entry; `groups` then holds just the primary gid.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    QByteArray user;
};

// The identity a service runs under: the registry's owner for the local system account, else the named
// account (".\user" or "DOMAIN\user" name a local user here).
bool resolveAccount(const QString& account, RunAs& runAs)
{
    if (isLocalSystem(account)) {
        // The owner of the root folder decides the identity, so a registry in a user's own folder
        // runs its services as that user. A missing root folder makes the lookup fail.
        struct stat st {};
        if (::stat(QFile::encodeName(scm::rootPath()).constData(), &st) != 0)
            return false;
        runAs.uid = st.st_uid;
        const passwd* pw = ::getpwuid(st.st_uid);
        // Without a passwd entry the folder's own group stands in for the primary group.
        runAs.gid = pw ? pw->pw_gid : st.st_gid;
        runAs.user = pw ? QByteArray(pw->pw_name) : QByteArray();
    } else {
        // With no backslash lastIndexOf gives -1, so mid(0) keeps the whole name; for ".\svc" the
        // index is 1 and mid(2) gives "svc".
        runAs.user = account.mid(account.lastIndexOf(QLatin1Char('\\')) + 1).toUtf8();
        const passwd* pw = ::getpwnam(runAs.user.constData());
        if (!pw)
            return false;
        runAs.uid = pw->pw_uid;
        runAs.gid = pw->pw_gid;
    }
    if (!runAs.user.isEmpty()) {
        // 64 is a first guess. When it is too small, getgrouplist returns a negative value and
        // puts the needed number in `count`, which sizes the second call.
        int count = 64;
        runAs.groups.resize(count);
        if (::getgrouplist(runAs.user.constData(), runAs.gid, runAs.groups.data(), &count) < 0) {
            runAs.groups.resize(count);
            ::getgrouplist(runAs.user.constData(), runAs.gid, runAs.groups.data(), &count);
        }
        // Cut to the real number, because spawnHeld hands groups.size() to setgroups.
        runAs.groups.resize(count);
    }
    // Keeps the list from being empty, so that setgroups replaces the caller's groups with at
    // least the target's own.
    if (runAs.groups.empty())
        runAs.groups.push_back(runAs.gid);
    return true;
}

// Splits a command line as the Windows manager reads a service's binary path: blanks separate, double
// quotes group; nothing else is special.
QStringList splitCommandLine(const QString& line)
{
    QStringList parts;
    QString current;
    bool quoted = false;
    // Tells an empty quoted argument from a run of blanks. The line "/opt/my app/svc" -x "" with
    // its quotes gives three parts: /opt/my app/svc, -x and an empty one, while two blanks in a
    // row add nothing.
    bool hasPart = false;
    for (const QChar c : line) {
        // A quote switches grouping on or off and is not copied. One inside a word joins its
        // neighbours, and one left open makes the rest of the line a single part.
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            hasPart = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (hasPart)
                parts.append(current);
            current.clear();
            hasPart = false;
        } else {
            current.append(c);
            hasPart = true;
        }
    }
    // The last part has no blank after it, so it is added here.
    if (hasPart)
        parts.append(current);
    return parts;
}

// StartServiceW counts each call as 10 ms of its timeout, so the two numbers must change together.
void pause10ms()
{
    const timespec ts{0, 10 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
}

// An unset variable, text that is not a number, zero and negative values all give the fallback.
int envMs(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Only root can give files away. Without root, StartServiceW has already made sure that the caller
// is the target user, so new files have the right owner and the step counts as done.
bool chownTo(const QString& path, const RunAs& runAs)
{
    if (::geteuid() != 0)
        return true;
    return ::chown(QFile::encodeName(path).constData(), runAs.uid, runAs.gid) == 0;
}

// Spawns the program of `argv` by argument list in a session of its own, as `runAs`, and returns its pid
// through `pid`. The program waits before its exec until `release` is called, so that its status can name
// it before it runs. Returns the write end of that gate (or -1 on failure).
int spawnHeld(const QStringList& argv, const QString& workDir, const QString& outPath, const RunAs& runAs,
              const QByteArrayList& extraEnv, pid_t& pid)
{
    // Everything the children use is prepared here: after fork only async-signal-safe calls are made.
    QByteArrayList argBytes;
    // The byte arrays own the text that `args` points into, so argBytes must stay alive and
    // unchanged until the fork. The same holds for envBytes and `envs`.
    for (const QString& a : argv)
        argBytes.append(a.toLocal8Bit());
    std::vector<char*> args;
    for (QByteArray& a : argBytes)
        args.push_back(a.data());
    // execve finds the end of the list by this null pointer.
    args.push_back(nullptr);

    QByteArrayList envBytes;
    // Inherited copies of the three variables are dropped before extraEnv is added. A service that
    // starts another service would otherwise pass on its own name and token beside the new ones.
    for (char** e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        if (entry.startsWith("ORVANE_SCM_DIR=") || entry.startsWith("ORVANE_SCM_SERVICE=") ||
            entry.startsWith("ORVANE_SCM_TOKEN="))
            continue;
        envBytes.append(entry);
    }
    envBytes.append(extraEnv);
    std::vector<char*> envs;
    for (QByteArray& e : envBytes)
        envs.push_back(e.data());
    envs.push_back(nullptr);

    const QByteArray dir = QFile::encodeName(workDir);
    const QByteArray out = QFile::encodeName(outPath);
    // Switching needs root, and is pointless when the target is root as well.
    const bool switchUser = ::geteuid() == 0 && runAs.uid != 0;

    // The held child blocks reading gate[0] and the caller gets gate[1]. Close-on-exec keeps both
    // pipes out of the service program.
    int gate[2];
    // Carries the pid of the second child back: fork tells the caller only about the middle
    // process.
    int pidPipe[2];
    if (::pipe2(gate, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        return -1;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        for (int fd : {gate[0], gate[1], pidPipe[0], pidPipe[1]})
            ::close(fd);
        return -1;
    }
    if (middle == 0) {
        // The middle process leaves the caller's session and exits at once, so the service is nobody's
        // child and a closing terminal or an ending caller does not reach it.
        ::setsid();
        // The second fork yields the service process. Once the middle one exits, it is adopted by
        // another process, so the caller neither has to wait for it nor gets a zombie.
        const pid_t child = ::fork();
        if (child == 0) {
            // Nothing below runs until the caller has written its byte, by which time the status
            // and start files are in place. Failures up to the exec end in exit code 127.
            char go = 0;
            if (::read(gate[0], &go, 1) != 1)
                ::_exit(127);
            // Opened before the user switch; the descriptor stays usable after it. Output and
            // errors share one descriptor in append mode, so they do not overwrite each other.
            const int outFd = ::open(out.constData(), O_WRONLY | O_CREAT | O_APPEND, 0640);
            const int nullFd = ::open("/dev/null", O_RDONLY);
            // dup2 leaves the copies without close-on-exec, so 0, 1 and 2 stay open in the
            // program.
            if (outFd < 0 || nullFd < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 ||
                ::dup2(outFd, 2) < 0)
                ::_exit(127);
            if (::chdir(dir.constData()) != 0)
                ::_exit(127);
            // Groups first, then gid, then uid: once setuid has given up root, the process may no
            // longer change its groups.
            if (switchUser && (::setgroups(runAs.groups.size(), runAs.groups.data()) != 0 ||
                               ::setgid(runAs.gid) != 0 || ::setuid(runAs.uid) != 0))
                ::_exit(127);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(args[0], args.data(), envs.data());
            ::_exit(127);
        }
        // A failed fork sends -1, which the caller sees as a pid that is not positive.
        const pid_t sent = child;
        ssize_t written = ::write(pidPipe[1], &sent, sizeof sent);
        ::_exit(child > 0 && written == sizeof sent ? 0 : 1);
    }
    ::close(gate[0]);
    ::close(pidPipe[1]);
    // Stays -1 if nothing arrives, so the check below fails.
    pid_t child = -1;
    const ssize_t got = ::read(pidPipe[0], &child, sizeof child);
    ::close(pidPipe[0]);
    int status = 0;
    // Reaps the middle process so that it leaves no zombie; a signal during the wait just repeats
    // it.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof child || child <= 0) {
        ::close(gate[1]);
        return -1;
    }
    pid = child;
    // The caller now owns this descriptor: it writes one byte to let the program run, then closes
    // it.
    return gate[1];
}

} // namespace

extern "C" {

ScmHandle OpenSCManagerW(const char16_t* machineName, const char16_t* databaseName, ScmDword desiredAccess)
{
    // Only the local default registry is served. Null and empty names mean that one; any other
    // text is refused.
    if (!scm::fromWide(machineName).isEmpty() || !scm::fromWide(databaseName).isEmpty()) {
        scm::fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The folders are made only when the right to create services is asked for, so opening the
    // manager just to look leaves the disk untouched.
    if (desiredAccess & SC_MANAGER_CREATE_SERVICE) {
        if (!scm::ensureRoot() || ::access(QFile::encodeName(scm::servicesDir()).constData(), W_OK) != 0) {
            scm::fail(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    scm::setLastError(0);
    return newHandle(true, desiredAccess, QString());
}

// Checks that the service exists now, but keeps just its name. It may be deleted while the handle
// is open, and calls that load the configuration then report ERROR_SERVICE_DOES_NOT_EXIST.
ScmHandle OpenServiceW(ScmHandle manager, const char16_t* serviceName, ScmDword desiredAccess)
{
    if (!checkedHandle(manager, true))
        return nullptr;
    const QString name = scm::fromWide(serviceName);
    if (!scm::isValidServiceName(name)) {
        scm::fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    scm::ServiceConfig config;
    if (!scm::loadConfig(name, config)) {
        scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Both rights end in replacing or removing a file, which depends on write access to the folder
    // and not to the file itself. The other rights are recorded as asked.
    if ((desiredAccess & (SERVICE_CHANGE_CONFIG | SERVICE_DELETE)) &&
        ::access(QFile::encodeName(scm::servicesDir()).constData(), W_OK) != 0) {
        scm::fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    scm::setLastError(0);
    return newHandle(false, desiredAccess, name);
}

ScmBool CloseServiceHandle(ScmHandle handle)
{
    std::lock_guard<std::mutex> locker(g_handlesMutex);
    // Removal from the set decides who deletes the record, so a second close of the same handle
    // gets an error and not a double delete.
    if (!handle || !g_handles.remove(handle))
        return scm::fail(ERROR_INVALID_HANDLE);
    delete handle;
    return 1;
}

// Load order group and dependencies are unnamed and dropped, which is why QueryServiceConfigW
// returns them empty. The account is stored as text and looked up only when the service starts.
ScmHandle CreateServiceW(ScmHandle manager, const char16_t* serviceName, const char16_t* displayName,
                         ScmDword desiredAccess, ScmDword serviceType, ScmDword startType,
                         ScmDword errorControl, const char16_t* binaryPathName, const char16_t*,
                         ScmDword* tagId, const char16_t*, const char16_t* serviceStartName, const char16_t*)
{
    // The password (last argument) is never read: the manager switches accounts as root and stores no
    // secret.
    ScmHandleData* m = checkedHandle(manager, true);
    if (!m)
        return nullptr;
    if (!(m->access & SC_MANAGER_CREATE_SERVICE)) {
        scm::fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    scm::ServiceConfig config;
    config.name = scm::fromWide(serviceName);
    if (!scm::isValidServiceName(config.name)) {
        scm::fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    config.displayName = scm::fromWide(displayName);
    if (config.displayName.isEmpty())
        config.displayName = config.name;
    config.binaryPath = scm::fromWide(binaryPathName);
    config.account = scm::fromWide(serviceStartName);
    config.serviceType = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    // A path of blanks alone names no program. A tag pointer is refused because no tags are kept.
    // Whether the program file exists is left to StartServiceW.
    if (splitCommandLine(config.binaryPath).isEmpty() || tagId) {
        scm::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Taken before the look for an existing entry, so that two callers creating the same name
    // cannot both find it free.
    scm::RegistryLock lock;
    scm::ServiceConfig existing;
    if (scm::loadConfig(config.name, existing)) {
        scm::fail(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // Tested after the lookup, so an existing name is reported as such even to a caller who cannot
    // take the lock.
    if (!lock.isLocked() || !scm::saveConfig(config)) {
        scm::fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    scm::setLastError(0);
    return newHandle(false, desiredAccess, config.name);
}

ScmBool ChangeServiceConfig2W(ScmHandle service, ScmDword infoLevel, void* info)
{
    ScmHandleData* h = serviceWith(service, SERVICE_CHANGE_CONFIG);
    if (!h)
        return 0;
    // `info` is read as a ScmServiceDescription, which holds for this level alone.
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION || !info)
        return scm::fail(ERROR_INVALID_PARAMETER);
    // The whole record is read, changed and written back. Holding the lock across these steps
    // keeps a change by another process from being lost.
    scm::RegistryLock lock;
    scm::ServiceConfig config;
    if (!scm::loadConfig(h->name, config))
        return scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // A null description becomes an empty one, so passing null clears the text.
    config.description = scm::fromWide(static_cast<ScmServiceDescription*>(info)->description);
    if (!scm::saveConfig(config))
        return scm::fail(ERROR_ACCESS_DENIED);
    return 1;
}

ScmBool DeleteService(ScmHandle service)
{
    // The handle stays live after the deletion and still has to be closed.
    ScmHandleData* h = serviceWith(service, SERVICE_DELETE);
    if (!h)
        return 0;
    // A running instance runs on; its run folder stays until the next start under the same name.
    scm::RegistryLock lock;
    scm::ServiceConfig config;
    // Loading first tells a service that is already gone from one whose file cannot be removed.
    if (!scm::loadConfig(h->name, config))
        return scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (!QFile::remove(scm::configPath(h->name)))
        return scm::fail(ERROR_ACCESS_DENIED);
    return 1;
}

// Reads the run folder and not the configuration, so it still answers for an instance that
// outlives its deleted entry. A service that was never started reads as stopped.
ScmBool QueryServiceStatus(ScmHandle service, ScmServiceStatus* status)
{
    ScmHandleData* h = serviceWith(service, SERVICE_QUERY_STATUS);
    if (!h)
        return 0;
    if (!status)
        return scm::fail(ERROR_INVALID_PARAMETER);
    *status = scm::loadRunStatus(h->name).status;
    return 1;
}

// A caller can ask twice: first with a null buffer to learn the size from bytesNeeded, then with a
// buffer of that size.
ScmBool QueryServiceConfigW(ScmHandle service, ScmServiceConfig* config, ScmDword bufferSize,
                            ScmDword* bytesNeeded)
{
    ScmHandleData* h = serviceWith(service, SERVICE_QUERY_CONFIG);
    if (!h)
        return 0;
    scm::ServiceConfig c;
    if (!scm::loadConfig(h->name, c))
        return scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const QString account = c.account.isEmpty() ? QStringLiteral("LocalSystem") : c.account;
    // The strings follow the record in the caller's buffer; the dependency list ends with two NULs.
    const QVector<QString> texts{c.binaryPath, QString(), QString(QChar(0)), account, c.displayName};
    // Each text takes its length plus a NUL. For the path "/opt/a", an empty group, the one-NUL
    // dependency text, "LocalSystem" and the name "A" that is 7 + 1 + 2 + 12 + 2 = 24 units, or 48
    // bytes after the record.
    ScmDword needed = sizeof(ScmServiceConfig);
    for (const QString& t : texts)
        needed += ScmDword((t.size() + 1) * sizeof(char16_t));
    if (bytesNeeded)
        *bytesNeeded = needed;
    if (!config || bufferSize < needed)
        return scm::fail(ERROR_INSUFFICIENT_BUFFER);
    auto* out =
        reinterpret_cast<char16_t*>(reinterpret_cast<unsigned char*>(config) + sizeof(ScmServiceConfig));
    // Filled in the order of `texts`; the indexes used below depend on that order.
    char16_t* starts[5];
    for (int i = 0; i < texts.size(); ++i) {
        starts[i] = out;
        std::copy(texts[i].utf16(), texts[i].utf16() + texts[i].size(), out);
        out += texts[i].size();
        *out++ = 0;
    }
    // The string pointers set here lead into the caller's own buffer, so they last as long as it
    // does and need no separate release.
    config->serviceType = c.serviceType;
    config->startType = c.startType;
    config->errorControl = c.errorControl;
    config->binaryPathName = starts[0];
    config->loadOrderGroup = starts[1];
    config->tagId = 0;
    config->dependencies = starts[2];
    config->serviceStartName = starts[3];
    config->displayName = starts[4];
    return 1;
}

ScmBool QueryServiceConfig2W(ScmHandle service, ScmDword infoLevel, unsigned char* buffer,
                             ScmDword bufferSize, ScmDword* bytesNeeded)
{
    ScmHandleData* h = serviceWith(service, SERVICE_QUERY_CONFIG);
    if (!h)
        return 0;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION)
        return scm::fail(ERROR_INVALID_PARAMETER);
    scm::ServiceConfig c;
    if (!scm::loadConfig(h->name, c))
        return scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // The record is followed by the text and its NUL: a description of 4 characters adds 5 units,
    // or 10 bytes.
    const ScmDword needed =
        ScmDword(sizeof(ScmServiceDescription) + (c.description.size() + 1) * sizeof(char16_t));
    if (bytesNeeded)
        *bytesNeeded = needed;
    if (!buffer || bufferSize < needed)
        return scm::fail(ERROR_INSUFFICIENT_BUFFER);
    auto* text = reinterpret_cast<char16_t*>(buffer + sizeof(ScmServiceDescription));
    std::copy(c.description.utf16(), c.description.utf16() + c.description.size(), text);
    text[c.description.size()] = 0;
    // An empty description gives a pointer to an empty string, not a null pointer.
    reinterpret_cast<ScmServiceDescription*>(buffer)->description = text;
    return 1;
}

// Returns either the whole list or none of it: a small buffer gets ERROR_MORE_DATA and the full
// size, so there is no partial result to resume.
ScmBool EnumServicesStatusExW(ScmHandle manager, ScmDword infoLevel, ScmDword serviceType,
                              ScmDword serviceState, unsigned char* buffer, ScmDword bufferSize,
                              ScmDword* bytesNeeded, ScmDword* servicesReturned, ScmDword* resumeHandle,
                              const char16_t*)
{
    ScmHandleData* m = checkedHandle(manager, true);
    if (!m)
        return 0;
    if (!(m->access & SC_MANAGER_ENUMERATE_SERVICE))
        return scm::fail(ERROR_ACCESS_DENIED);
    // Bit 1 of the state asks for active services and bit 2 for stopped ones, so 3 asks for both.
    if (infoLevel != SC_ENUM_PROCESS_INFO || !(serviceType & SERVICE_WIN32) || serviceState == 0 ||
        serviceState > SERVICE_STATE_ALL || !bytesNeeded || !servicesReturned)
        return scm::fail(ERROR_INVALID_PARAMETER);
    // Configuration and status are loaded once and kept together. The size is computed and the
    // buffer filled from the same snapshot, even if a service changes meanwhile.
    struct Entry {
        scm::ServiceConfig config;
        scm::RunStatus run;
    };
    QVector<Entry> entries;
    ScmDword needed = 0;
    const QList<scm::ServiceConfig> configs = scm::allConfigs();
    for (const scm::ServiceConfig& config : configs) {
        const scm::RunStatus run = scm::loadRunStatus(config.name);
        const bool active = scm::isActive(run);
        if ((active && !(serviceState & 1)) || (!active && !(serviceState & 2)))
            continue;
        entries.append({config, run});
        // The 2 stands for the closing NULs. The name "sync" with the display name "Sync job"
        // takes 4 + 8 + 2 = 14 units, or 28 bytes, besides the record.
        needed += ScmDword(sizeof(ScmEnumServiceStatusProcess) +
                           (config.name.size() + config.displayName.size() + 2) * sizeof(char16_t));
    }
    *servicesReturned = 0;
    // Zero tells the caller that no further call is needed to continue.
    if (resumeHandle)
        *resumeHandle = 0;
    *bytesNeeded = needed;
    if (!buffer || bufferSize < needed)
        return scm::fail(ERROR_MORE_DATA);
    *bytesNeeded = 0;
    auto* records = reinterpret_cast<ScmEnumServiceStatusProcess*>(buffer);
    // The texts begin behind the last record, so the caller can index the records as a plain
    // array.
    auto* text = reinterpret_cast<char16_t*>(buffer + entries.size() * sizeof(ScmEnumServiceStatusProcess));
    // Appends one string with its NUL, moves `text` past it and returns where the string begins.
    auto put = [&text](const QString& s) {
        char16_t* start = text;
        std::copy(s.utf16(), s.utf16() + s.size(), text);
        text += s.size();
        *text++ = 0;
        return start;
    };
    for (int i = 0; i < entries.size(); ++i) {
        ScmEnumServiceStatusProcess& r = records[i];
        r.serviceName = put(entries[i].config.name);
        r.displayName = put(entries[i].config.displayName);
        r.serviceStatusProcess.status = entries[i].run.status;
        // Zero for a stopped service, as loadRunStatus clears the pid then.
        r.serviceStatusProcess.processId = ScmDword(entries[i].run.pid);
        r.serviceStatusProcess.serviceFlags = 0;
    }
    *servicesReturned = ScmDword(entries.size());
    return 1;
}

// Works in a fixed order: check, empty the run folder, spawn the program held at its gate, write
// the files it will read, release it, wait for its connection. The caller is blocked throughout.
ScmBool StartServiceW(ScmHandle service, ScmDword argc, const char16_t** argv)
{
    ScmHandleData* h = serviceWith(service, SERVICE_START);
    if (!h)
        return 0;
    // These arguments reach the program through the start file, not its command line. A null argv
    // with a positive argc gives that many empty strings.
    QStringList startArgs;
    for (ScmDword i = 0; i < argc; ++i)
        startArgs.append(scm::fromWide(argv ? argv[i] : nullptr));

    // The registry stays locked until the program has taken its control socket, so two starts cannot race.
    scm::RegistryLock lock;
    if (!lock.isLocked())
        return scm::fail(ERROR_ACCESS_DENIED);
    scm::ServiceConfig config;
    if (!scm::loadConfig(h->name, config))
        return scm::fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // loadRunStatus compares the recorded process with the living one, so an instance that crashed
    // does not block a new start.
    if (scm::isActive(scm::loadRunStatus(h->name)))
        return scm::fail(ERROR_SERVICE_ALREADY_RUNNING);
    RunAs runAs;
    if (!resolveAccount(config.account, runAs))
        return scm::fail(ERROR_SERVICE_LOGON_FAILED);
    // Without root there is no way to switch users, so the caller must already be the target
    // account.
    if (::geteuid() != 0 && ::geteuid() != runAs.uid)
        return scm::fail(ERROR_ACCESS_DENIED);
    const QStringList program = splitCommandLine(config.binaryPath);
    if (program.isEmpty() || ::access(QFile::encodeName(program.first()).constData(), X_OK) != 0)
        return scm::fail(ERROR_FILE_NOT_FOUND);

    const QString dir = scm::runDir(h->name);
    // Clears the status, start file and socket of an earlier run, so that nothing old is taken for
    // the new instance. If anything is left of the folder, mkdir fails and the start ends there.
    QDir(dir).removeRecursively();
    if (::mkdir(QFile::encodeName(dir).constData(), 0755) != 0 || !chownTo(dir, runAs))
        return scm::fail(ERROR_ACCESS_DENIED);

    // Two 64-bit values from the system's random source, in hexadecimal without padding, so at
    // most 32 digits. The program gets the token in its environment and again in the start file.
    const QString token = QString::number(QRandomGenerator::system()->generate64(), 16) +
                          QString::number(QRandomGenerator::system()->generate64(), 16);
    // Made absolute because the child changes to its run folder: a relative "reg" used from /srv
    // must reach it as /srv/reg.
    const QString root = QFileInfo(scm::rootPath()).absoluteFilePath();
    const QByteArrayList env{"ORVANE_SCM_DIR=" + QFile::encodeName(root),
                             "ORVANE_SCM_SERVICE=" + h->name.toUtf8(),
                             "ORVANE_SCM_TOKEN=" + token.toLatin1()};
    pid_t pid = 0;
    const int gate = spawnHeld(program, dir, dir + QStringLiteral("/out"), runAs, env, pid);
    if (gate < 0)
        return scm::fail(ERROR_SERVICE_NO_THREAD);

    scm::RunStatus run;
    run.status.serviceType = config.serviceType;
    run.status.currentState = SERVICE_START_PENDING;
    run.pid = pid;
    // The pid alone could later belong to another process; together with the start time it names
    // this one. The exec keeps both, so the values stay right after the release.
    run.processStart = scm::processStartTime(pid);
    QJsonObject start;
    start.insert(QStringLiteral("token"), token);
    start.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(startArgs));
    const QString startPath = dir + QStringLiteral("/start");
    // Everything is written while the program is still held, so it finds the files complete. A
    // start time of 0 means the child has already ended. The start file holds the token, hence
    // mode 0600 and the change of owner that lets the service read it.
    const bool ready = run.processStart != 0 && scm::saveRunStatus(h->name, run) &&
                       scm::writeFileAtomic(startPath, QJsonDocument(start).toJson(), 0600) &&
                       chownTo(startPath, runAs) && chownTo(dir + QStringLiteral("/status"), runAs);
    const char go = 1;
    // The byte is sent only if every file is in place.
    const bool released = ready && ::write(gate, &go, 1) == 1;
    ::close(gate);
    if (!released) {
        // Without a status file the service reads as stopped, so a failed start does not leave it
        // pending.
        QFile::remove(dir + QStringLiteral("/status"));
        return scm::fail(ERROR_SERVICE_NO_THREAD);
    }

    // Wait until the program's dispatcher has connected, or it has ended.
    const int deadline = envMs("ORVANE_SCM_START_TIMEOUT_MS", 30000);
    // Counts the pauses alone, so the real wait is somewhat longer. The default of 30000 gives
    // 3000 rounds.
    for (int waited = 0; waited < deadline; waited += 10) {
        const scm::RunStatus now = scm::loadRunStatus(h->name);
        // Tested before isActive, so a status that says both connected and stopped counts as a
        // start that worked.
        if (now.connected) {
            scm::setLastError(0);
            return 1;
        }
        if (!scm::isActive(now))
            return scm::fail(ERROR_PROCESS_ABORTED);
        pause10ms();
    }
    // The process is not ended on a timeout. While it lives, another start reports
    // ERROR_SERVICE_ALREADY_RUNNING.
    return scm::fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

ScmBool ControlService(ScmHandle service, ScmDword control, ScmServiceStatus* status)
{
    // Each control needs its own right on the handle; codes 128 to 255 are the service's own. For
    // any other code the handle is still checked first, so a bad handle is reported before a bad
    // parameter.
    ScmDword right = 0;
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN)
        right = SERVICE_STOP;
    else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
        right = SERVICE_PAUSE_CONTINUE;
    else if (control == SERVICE_CONTROL_INTERROGATE)
        right = SERVICE_INTERROGATE;
    else if (control >= 128 && control <= 255)
        right = SERVICE_USER_DEFINED_CONTROL;
    else
        return checkedHandle(service, false) ? scm::fail(ERROR_INVALID_PARAMETER) : 0;
    ScmHandleData* h = serviceWith(service, right);
    if (!h)
        return 0;
    const scm::RunStatus run = scm::loadRunStatus(h->name);
    // Filled before the checks below, so the caller learns the recorded state even when the
    // control is refused.
    if (status)
        *status = run.status;
    if (!scm::isActive(run))
        return scm::fail(ERROR_SERVICE_NOT_ACTIVE);
    // The process is there but has not yet connected, as during a pending start.
    if (!run.connected)
        return scm::fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

    const QByteArray path = QFile::encodeName(scm::socketPath(h->name));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its NUL, which the zeroed structure supplies. On Linux sun_path
    // has 108 bytes; "/run/", the 32-digit key and "/control.sock" take 50, which leaves at most
    // 57 for the root path.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return scm::fail(ERROR_SERVICE_NOT_ACTIVE);
    std::copy(path.constData(), path.constData() + path.size(), addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return scm::fail(ERROR_SERVICE_NOT_ACTIVE);
    // Closes the socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return scm::fail(ERROR_SERVICE_NOT_ACTIVE);
    // Sent in the machine's own byte order, as both ends share one host. MSG_NOSIGNAL turns a
    // closed peer into an error where SIGPIPE could end the caller.
    if (::send(fd, &control, sizeof control, MSG_NOSIGNAL) != sizeof control)
        return scm::fail(ERROR_SERVICE_NOT_ACTIVE);

    // The answer comes once the service's handler has returned: its error code and the status block.
    ScmDword reply[8] = {};
    size_t got = 0;
    const int deadline = envMs("ORVANE_SCM_CONTROL_TIMEOUT_MS", 30000);
    // A stream may deliver the reply in pieces, so it is gathered until all eight words are there.
    // The timeout applies to each wait and starts again after each piece.
    while (got < sizeof reply) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, deadline);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return scm::fail(ERROR_SERVICE_REQUEST_TIMEOUT);
        const ssize_t n = ::recv(fd, reinterpret_cast<char*>(reply) + got, sizeof reply - got, 0);
        // Zero means that the other side closed before the reply was complete.
        if (n <= 0)
            return scm::fail(ERROR_SERVICE_NOT_ACTIVE);
        got += size_t(n);
    }
    // Words 1 to 7 are copied over the seven status fields in one go, so the reply must keep the
    // order of ScmServiceStatus. This happens even when word 0 reports an error.
    if (status)
        std::copy(reply + 1, reply + 8, &status->serviceType);
    if (reply[0] != 0)
        return scm::fail(reply[0]);
    scm::setLastError(0);
    return 1;
}

// The code is kept per thread. Some calls leave it alone on success, so it means something only
// right after a failure.
ScmDword ScmGetLastError()
{
    return scm::lastError();
}

// The text belongs to the calling thread and is overwritten by its next call here; copy it to keep
// it.
const char16_t* ScmErrorText(ScmDword code)
{
    static const QHash<ScmDword, const char*> texts{
        {0, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The service name is not valid."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         "The service did not respond to the start or control request in time."},
        {ERROR_SERVICE_NO_THREAD, "A process could not be created for the service."},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
         "The service process could not connect to the service controller."},
        {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
        {ERROR_SERVICE_LOGON_FAILED, "The service did not start due to a logon failure."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
        {ERROR_SERVICE_NOT_IN_EXE,
         "The executable program that this service is configured to run in does not implement the service."},
    };
    // Keeps the characters alive after the return; one per thread, so threads do not disturb each
    // other's text.
    thread_local QString text;
    const char* known = texts.value(code, nullptr);
    text = known ? QString::fromLatin1(known) : QStringLiteral("Unknown error %1.").arg(code);
    return reinterpret_cast<const char16_t*>(text.utf16());
}

} // extern "C"
