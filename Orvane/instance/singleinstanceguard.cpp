#include "singleinstanceguard.h"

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

// The lock's result is not needed: when it cannot be taken, the mark alone decides.
bool SingleInstanceGuard::otherInstanceRunning()
{
    if (m_mark.isLocked())
        return false;
    m_memLock.lock();
    const bool running = m_mark.isLockedElsewhere();
    m_memLock.unlock();
    return running;
}

bool SingleInstanceGuard::tryAcquireInstance()
{
    if (otherInstanceRunning())
        return false;
    m_memLock.lock();
    const bool taken = m_mark.tryLock();
    m_memLock.unlock();
    if (!taken) {
        releaseInstance();
        return false;
    }
    return true;
}

void SingleInstanceGuard::releaseInstance()
{
    m_memLock.lock();
    m_mark.unlock();
    m_memLock.unlock();
}

} // namespace quillmark
