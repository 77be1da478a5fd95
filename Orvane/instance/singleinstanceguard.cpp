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
    LOG_ERR("Single instance guard: could not %s (%s); the program runs without the check for another copy",
            step, reason.toLocal8Bit().constData());
}

// The lock's outcome only says whether to let it go: when it cannot be taken, or
// another start keeps it too long, the mark alone decides.
bool SingleInstanceGuard::takeCheckLock()
{
    switch (m_memLock.lock(kCheckWaitMs)) {
    case NamedLock::Outcome::Taken:
        return true;
    case NamedLock::Outcome::Busy:
        LOG_WRN("Single instance guard: another start kept its check for %d ms; deciding without it",
                kCheckWaitMs);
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
    const bool other = markHeldByOther();
    if (locked)
        m_memLock.unlock();
    return other;
}

// The look at the mark and the taking of it share one hold of the check lock, so a
// start waits for another start's check once, and at most `kCheckWaitMs`.
bool SingleInstanceGuard::tryAcquireInstance()
{
    const bool locked = takeCheckLock();
    if (!m_mark.isLocked() && markHeldByOther()) {
        if (locked)
            m_memLock.unlock();
        return false;
    }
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

bool SingleInstanceGuard::markHeldByOther()
{
    const NamedLock::Holder holder = m_mark.holder();
    if (holder == NamedLock::Holder::Unknown)
        reportFailure("look for the running copy's mark", m_mark.errorString());
    return holder == NamedLock::Holder::Someone;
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
