/*
 * Holds a name by an exclusive flock on a lock file in a folder of the user's own. The constructor
 * settles the path, the first attempt to take the lock opens the file, and the descriptor then
 * stays open across unlock() until destruction. lock() is a loop around tryLock(), while holder()
 * tests the name through a separate descriptor. Failures leave their text in m_error.
 */
#include "namedlock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Empty when `path` is a folder (not a link to one) of this user that nobody else
// may enter, else why not.
QString ownFolderProblem(const QString& path)
{
    // lstat looks at the link itself, so a symbolic link is refused below even when it leads to a
    // suitable folder.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1: %2").arg(path, systemError(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(path);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to user %2, not to user %3").arg(path).arg(info.st_uid).arg(::geteuid());
    // The mask covers the group's and others' permission bits: mode 0750 leaves 050 and is
    // refused, 0700 leaves 0 and passes.
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("%1 is open to other users (mode %2)")
            .arg(path, QString::number(info.st_mode & 0777, 8));
    return QString();
}

// Opens (and creates, readable and writable by the user only) the lock file of a
// name; a symbolic link in its place is refused.
int openLockFile(const QString& path)
{
    int handle;
    do {
        // O_CLOEXEC matters for the lock: a program started by this process would otherwise
        // inherit the open file and keep the name taken after this process ends.
        handle = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

int flockRetried(int handle, int operation)
{
    int result;
    do {
        result = ::flock(handle, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

constexpr int kLockPollMs = 20;

} // namespace

NamedLock::NamedLock(const QString& name)
{
    // When no folder can be used, m_path stays empty; tryLock() then answers Failed and holder()
    // Unknown, with the reason already in m_error.
    const QString dir = folder(&m_error);
    if (!dir.isEmpty())
        m_path = QDir(dir).filePath(QStringLiteral("orvane-lock-") + name);
}

NamedLock::~NamedLock()
{
    if (m_handle >= 0)
        ::close(m_handle); // drops the lock with it
}

QString NamedLock::folder(QString* error)
{
    QStringList problems;
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty()) {
        const QString problem = ownFolderProblem(runtime);
        if (problem.isEmpty())
            return runtime;
        // Kept so that the final error names the trouble with both folders, not just the second.
        problems << problem;
    }
    const QString own = QDir(QDir::tempPath()).filePath(QStringLiteral("orvane-%1").arg(::geteuid()));
    // EEXIST is no failure: the folder may be left from an earlier run, and it gets the same check
    // as a new one.
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        problems << QStringLiteral("%1: %2").arg(own, systemError(errno));
    } else {
        const QString problem = ownFolderProblem(own);
        if (problem.isEmpty())
            return own;
        problems << problem;
    }
    if (error)
        *error = problems.join(QStringLiteral("; "));
    return QString();
}

bool NamedLock::open()
{
    if (m_path.isEmpty())
        return false; // m_error holds the folder's problem
    if (m_handle < 0) {
        m_handle = openLockFile(m_path);
        if (m_handle < 0) {
            m_error = QStringLiteral("%1: %2").arg(m_path, systemError(errno));
            return false;
        }
    }
    return true;
}

NamedLock::Outcome NamedLock::lock(int waitMs)
{
    if (m_locked)
        return Outcome::Taken;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const Outcome outcome = tryLock();
        // The time is checked only after a try, so a wait of 0 still makes one attempt. With
        // waitMs 50 the tries fall at about 0, 20, 40 and 60 ms, and the last one returns Busy.
        if (outcome != Outcome::Busy || waited.elapsed() >= waitMs)
            return outcome;
        QThread::msleep(kLockPollMs);
    }
}

NamedLock::Outcome NamedLock::tryLock()
{
    if (m_locked)
        return Outcome::Taken;
    if (!open())
        return Outcome::Failed;
    if (flockRetried(m_handle, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Outcome::Busy;
        m_error = QStringLiteral("%1: %2").arg(m_path, systemError(errno));
        return Outcome::Failed;
    }
    m_locked = true;
    return Outcome::Taken;
}

void NamedLock::unlock()
{
    if (!m_locked)
        return;
    flockRetried(m_handle, LOCK_UN);
    m_locked = false;
}

NamedLock::Holder NamedLock::holder() const
{
    if (m_path.isEmpty())
        return Holder::Unknown;
    // A lock of its own open file conflicts with every other holder's, this
    // process's included.
    const int probe = openLockFile(m_path);
    if (probe < 0) {
        m_error = QStringLiteral("%1: %2").arg(m_path, systemError(errno));
        return Holder::Unknown;
    }
    Holder result = Holder::Nobody;
    // A shared lock is enough to collide with an exclusive one, and two probes at the same moment
    // do not take each other for a holder.
    if (flockRetried(probe, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            result = Holder::Someone;
        } else {
            m_error = QStringLiteral("%1: %2").arg(m_path, systemError(errno));
            result = Holder::Unknown;
        }
    }
    ::close(probe);
    return result;
}
