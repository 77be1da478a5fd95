#include "namedlock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Opens (and creates, readable and writable by the user only) the lock file of a
// name; a symbolic link in its place is refused.
int openLockFile(const QString& path)
{
    int handle;
    do {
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

} // namespace

NamedLock::NamedLock(const QString& name) : m_path(filePath(name)) {}

NamedLock::~NamedLock()
{
    if (m_handle >= 0)
        ::close(m_handle); // drops the lock with it
}

QString NamedLock::filePath(const QString& name)
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("orvane-lock-") + name);
}

bool NamedLock::open()
{
    if (m_handle < 0)
        m_handle = openLockFile(m_path);
    return m_handle >= 0;
}

bool NamedLock::lock()
{
    if (m_locked)
        return true;
    if (!open() || flockRetried(m_handle, LOCK_EX) != 0)
        return false;
    m_locked = true;
    return true;
}

bool NamedLock::tryLock()
{
    if (m_locked)
        return true;
    if (!open() || flockRetried(m_handle, LOCK_EX | LOCK_NB) != 0)
        return false;
    m_locked = true;
    return true;
}

void NamedLock::unlock()
{
    if (!m_locked)
        return;
    flockRetried(m_handle, LOCK_UN);
    m_locked = false;
}

bool NamedLock::isLockedElsewhere() const
{
    // A lock of its own open file conflicts with every other holder's, this
    // process's included.
    const int probe = openLockFile(m_path);
    if (probe < 0)
        return false;
    const bool held = flockRetried(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return held;
}
