/*
 * Keeps the service registry as JSON files under one root folder, along with the last error of
 * each thread and a lock between processes. A service name is hashed to a key, which gives both
 * its configuration file and its run folder with status and control socket. Writes replace a file
 * as a whole, so a reader needs no lock, but code that reads, changes and writes back must hold
 * RegistryLock. The root folder has to exist before the lock can be taken. A loaded run status is
 * checked against the living process before it is returned.
 */
#include "scmregistry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scm {

namespace {

// One per thread, so a failure in one thread does not replace the code another is about to read.
thread_local ScmDword t_lastError = 0;

// Lets callers that look at errno get a fitting value. Several codes share one, so it cannot be
// turned back; codes without a case, such as ERROR_PROCESS_ABORTED, give EIO.
int errnoFor(ScmDword code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SERVICE_LOGON_FAILED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_MORE_DATA:
        return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_SERVICE_CONTROL:
        return EINVAL;
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return ETIMEDOUT;
    case ERROR_SERVICE_ALREADY_RUNNING:
    case ERROR_SERVICE_EXISTS:
        return EEXIST;
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
        return EBUSY;
    case ERROR_SERVICE_NOT_ACTIVE:
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
        return ENOTCONN;
    default:
        return EIO;
    }
}

} // namespace

QString rootPath()
{
    // Read on each call, so a change of the variable takes effect at once. cleanPath drops a
    // trailing slash, turning "/tmp/reg/" into "/tmp/reg"; a relative path stays relative.
    const QString dir = qEnvironmentVariable("ORVANE_SCM_DIR");
    return QDir::cleanPath(dir.isEmpty() ? QStringLiteral("/var/lib/orvane-scm") : dir);
}

QString servicesDir()
{
    return rootPath() + QStringLiteral("/services");
}

QString eventLogPath()
{
    return rootPath() + QStringLiteral("/eventlog.txt");
}

bool isValidServiceName(const QString& name)
{
    // The length is counted in UTF-16 units, so a character outside the basic plane counts as two.
    if (name.isEmpty() || name.size() > 256)
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

// 32 hex digits, the first 128 bits of the digest. The fixed length keeps the socket path short
// even for a name of 256 characters. Names differing only in case get different keys.
QString serviceKey(const QString& name)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QString configPath(const QString& name)
{
    return servicesDir() + QLatin1Char('/') + serviceKey(name) + QStringLiteral(".json");
}

QString runDir(const QString& name)
{
    return rootPath() + QStringLiteral("/run/") + serviceKey(name);
}

QString socketPath(const QString& name)
{
    return runDir(name) + QStringLiteral("/control.sock");
}

bool ensureRoot()
{
    // Parents come first, as mkdir makes one level at a time; the folder above the root must
    // already exist.
    for (const QString& dir : {rootPath(), servicesDir(), rootPath() + QStringLiteral("/run")}) {
        if (QFileInfo(dir).isDir())
            continue;
        // EEXIST is fine: another process may have made the folder since the check.
        if (::mkdir(QFile::encodeName(dir).constData(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// On false, `config` is left untouched. A missing file and broken JSON look the same to the
// caller: broken JSON gives an empty object, whose name cannot match a valid one.
bool loadConfig(const QString& name, ServiceConfig& config)
{
    if (!isValidServiceName(name))
        return false;
    QFile file(configPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    // The digest picks the file; the name inside must match too.
    if (o.value(QStringLiteral("name")).toString() != name)
        return false;
    config.name = name;
    config.displayName = o.value(QStringLiteral("displayName")).toString();
    config.description = o.value(QStringLiteral("description")).toString();
    config.binaryPath = o.value(QStringLiteral("binaryPath")).toString();
    config.account = o.value(QStringLiteral("account")).toString();
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
    config.serviceType = ScmDword(o.value(QStringLiteral("serviceType")).toDouble());
    config.startType = ScmDword(o.value(QStringLiteral("startType")).toDouble());
    config.errorControl = ScmDword(o.value(QStringLiteral("errorControl")).toDouble());
    return true;
}

// Replaces the whole file and takes no lock itself; that is up to the caller.
bool saveConfig(const ServiceConfig& config)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), config.name);
    o.insert(QStringLiteral("displayName"), config.displayName);
    o.insert(QStringLiteral("description"), config.description);
    o.insert(QStringLiteral("binaryPath"), config.binaryPath);
    o.insert(QStringLiteral("account"), config.account);
    o.insert(QStringLiteral("serviceType"), double(config.serviceType));
    o.insert(QStringLiteral("startType"), double(config.startType));
    o.insert(QStringLiteral("errorControl"), double(config.errorControl));
    return writeFileAtomic(configPath(config.name), QJsonDocument(o).toJson(), 0644);
}

QList<ServiceConfig> allConfigs()
{
    QList<ServiceConfig> configs;
    const QStringList files =
        QDir(servicesDir()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        QFile f(servicesDir() + QLatin1Char('/') + file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // The file name is a digest and cannot be turned back, so the service name is read from
        // inside and passed to loadConfig, which applies its usual checks. Entries that fail them
        // are left out.
        const QString name =
            QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("name")).toString();
        ServiceConfig config;
        if (loadConfig(name, config))
            configs.append(config);
    }
    // The folder listing is in digest order, which means nothing to a reader.
    std::sort(configs.begin(), configs.end(),
              [](const ServiceConfig& a, const ServiceConfig& b) { return a.name < b.name; });
    return configs;
}

// Returns 0 when there is no such process or it has already ended.
quint64 processStartTime(qint64 pid)
{
    if (pid <= 0)
        return 0;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    // The command name is in parentheses and may hold anything; the fields follow the last ')'.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Skips ") ", so index 0 is the state, the third field of the line, and index 19 is the
    // twenty-second, the start time in clock ticks since boot.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // A zombie still has its entry in /proc, but its program has ended, so it counts as gone.
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return 0;
    return fields.at(19).toULongLong();
}

RunStatus loadRunStatus(const QString& name)
{
    RunStatus run;
    // What a service without a status file reports: stopped, with no process.
    run.status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    run.status.currentState = SERVICE_STOPPED;
    QFile file(runDir(name) + QStringLiteral("/status"));
    if (!file.open(QIODevice::ReadOnly))
        return run;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray s = o.value(QStringLiteral("status")).toArray();
    // The seven values stand in the order saveRunStatus writes them; an array of another length
    // leaves the defaults.
    if (s.size() == 7) {
        run.status.serviceType = ScmDword(s.at(0).toDouble());
        run.status.currentState = ScmDword(s.at(1).toDouble());
        run.status.controlsAccepted = ScmDword(s.at(2).toDouble());
        run.status.win32ExitCode = ScmDword(s.at(3).toDouble());
        run.status.serviceSpecificExitCode = ScmDword(s.at(4).toDouble());
        run.status.checkPoint = ScmDword(s.at(5).toDouble());
        run.status.waitHint = ScmDword(s.at(6).toDouble());
    }
    run.pid = qint64(o.value(QStringLiteral("pid")).toDouble());
    // Stored as text because a 64-bit value may not fit a double exactly.
    run.processStart = o.value(QStringLiteral("processStart")).toString().toULongLong();
    run.connected = o.value(QStringLiteral("connected")).toBool();
    // A process that died could not record its own end, so this is worked out here. With pid 812
    // saved at start time 5000, a later process 812 started at 9000 does not match and the service
    // reads as stopped. The file itself is not changed.
    if (run.status.currentState != SERVICE_STOPPED &&
        (run.pid <= 0 || processStartTime(run.pid) != run.processStart)) {
        run.status.currentState = SERVICE_STOPPED;
        run.status.controlsAccepted = 0;
        run.status.win32ExitCode = ERROR_PROCESS_ABORTED;
        run.connected = false;
    }
    if (run.status.currentState == SERVICE_STOPPED)
        run.pid = 0;
    return run;
}

// The run folder must already exist; StartServiceW makes it.
bool saveRunStatus(const QString& name, const RunStatus& run)
{
    const ScmServiceStatus& s = run.status;
    QJsonObject o;
    o.insert(QStringLiteral("status"),
             QJsonArray{double(s.serviceType), double(s.currentState), double(s.controlsAccepted),
                        double(s.win32ExitCode), double(s.serviceSpecificExitCode), double(s.checkPoint),
                        double(s.waitHint)});
    o.insert(QStringLiteral("pid"), double(run.pid));
    o.insert(QStringLiteral("processStart"), QString::number(run.processStart));
    o.insert(QStringLiteral("connected"), run.connected);
    return writeFileAtomic(runDir(name) + QStringLiteral("/status"), QJsonDocument(o).toJson(), 0644);
}

// Pending and paused states count as active too.
bool isActive(const RunStatus& run)
{
    return run.status.currentState != SERVICE_STOPPED;
}

bool writeFileAtomic(const QString& path, const QByteArray& bytes, mode_t mode)
{
    // QSaveFile writes to a temporary file and renames it on commit. Returning earlier discards
    // that file and leaves the old one in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ::fchmod(file.handle(), mode);
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

void setLastError(ScmDword code)
{
    t_lastError = code;
}

ScmDword lastError()
{
    return t_lastError;
}

// Returns 0 so that a call can report failure in one statement. Unlike setLastError it sets errno
// as well.
int fail(ScmDword code)
{
    t_lastError = code;
    errno = errnoFor(code);
    return 0;
}

// Null and an empty text give the same result, so callers cannot tell them apart.
QString fromWide(const char16_t* text)
{
    return text ? QString::fromUtf16(text) : QString();
}

// Waits until the lock is free. The lock belongs to this opening of the file, so it holds between
// threads of one process as well as between processes. On failure m_fd is -1.
RegistryLock::RegistryLock()
{
    m_fd = ::open(QFile::encodeName(rootPath() + QStringLiteral("/.lock")).constData(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RegistryLock::~RegistryLock()
{
    // Closing the descriptor gives up the lock. O_CLOEXEC above keeps a started service from
    // holding on to it through an inherited copy.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace scm
