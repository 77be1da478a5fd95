#include "singleinstanceguard.h"

#include "monitorlog.h"

#include <QCryptographicHash>

namespace quillmark {

QString instanceKeyHash(const QString& key, const QString& suffix)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(suffix.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

// A copy that was killed leaves nothing behind: the system drops its locks as it
// ends, so the mark of a dead copy cannot pass for a running one.
SingleInstanceGuard::SingleInstanceGuard(const QString& key)
    : m_key(key), m_memLockKey(instanceKeyHash(key, QStringLiteral("_memLockKey"))),
      m_sharedMemKey(instanceKeyHash(key, QStringLiteral("_sharedmemKey"))), m_mark(m_sharedMemKey),
      m_memLock(m_memLockKey)
{
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    releaseInstance();
}

// One line per guard: the lock files fail the same way at every step.
void SingleInstanceGuard::reportFailure(const char* step, const QString& reason)
{
    if (m_failureReported)
        return;
    m_failureReported = true;
    LOG_ERR("Single instance guard: could not %s (%s); the program runs without the check for another copy", step,
            reason.toLocal8Bit().constData());
}

// The lock's outcome only says whether to let it go: when it cannot be taken, or
// another start keeps it too long, the mark alone decides.
bool SingleInstanceGuard::takeCheckLock()
{
    switch (m_memLock.lock(kCheckWaitMs)) {
    case NamedLock::Outcome::Taken:
        return true;
    case NamedLock::Outcome::Busy:
        LOG_WRN("Single instance guard: another start kept its check for %d ms; deciding without it", kCheckWaitMs);
        return false;
    case NamedLock::Outcome::Failed:
        reportFailure("take the check lock", m_memLock.errorString());
        return false;
    }
    return false;
}

bool SingleInstanceGuard::otherInstanceRunning()
{
    if (m_mark.isLocked())
        return false;
    const bool locked = takeCheckLock();
    const NamedLock::Holder holder = m_mark.holder();
    if (locked)
        m_memLock.unlock();
    if (holder == NamedLock::Holder::Unknown)
        reportFailure("look for the running copy's mark", m_mark.errorString());
    return holder == NamedLock::Holder::Someone;
}

bool SingleInstanceGuard::tryAcquireInstance()
{
    if (otherInstanceRunning())
        return false;
    const bool locked = takeCheckLock();
    const NamedLock::Outcome taken = m_mark.tryLock();
    if (locked)
        m_memLock.unlock();
    switch (taken) {
    case NamedLock::Outcome::Taken:
        return true;
    case NamedLock::Outcome::Busy:
        releaseInstance();
        return false;
    case NamedLock::Outcome::Failed:
        reportFailure("take the running copy's mark", m_mark.errorString());
        return true;
    }
    return true;
}

void SingleInstanceGuard::releaseInstance()
{
    if (!m_mark.isLocked())
        return;
    const bool locked = takeCheckLock();
    m_mark.unlock();
    if (locked)
        m_memLock.unlock();
}

} // namespace quillmark
