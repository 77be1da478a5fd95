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

SingleInstanceGuard::SingleInstanceGuard(const QString& key)
    : m_key(key), m_memLockKey(instanceKeyHash(key, QStringLiteral("_memLockKey"))),
      m_sharedMemKey(instanceKeyHash(key, QStringLiteral("_sharedmemKey"))), m_sharedMem(m_sharedMemKey),
      m_memLock(m_memLockKey, 1, QSystemSemaphore::Open)
{
    m_memLock.acquire();
    {
        // A copy that was killed leaves its segment behind on this system (no
        // process attached). Attaching and detaching once removes such a segment,
        // so it cannot pass for a running copy; a live copy's segment stays.
        QSharedMemory stale(m_sharedMemKey);
        stale.attach();
    }
    m_memLock.release();
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    releaseInstance();
}

bool SingleInstanceGuard::otherInstanceRunning()
{
    if (m_sharedMem.isAttached())
        return false;
    m_memLock.acquire();
    const bool running = m_sharedMem.attach();
    if (running)
        m_sharedMem.detach();
    m_memLock.release();
    return running;
}

bool SingleInstanceGuard::tryAcquireInstance()
{
    if (otherInstanceRunning())
        return false;
    m_memLock.acquire();
    const bool created = m_sharedMem.create(8);
    m_memLock.release();
    if (!created) {
        releaseInstance();
        return false;
    }
    return true;
}

void SingleInstanceGuard::releaseInstance()
{
    m_memLock.acquire();
    if (m_sharedMem.isAttached())
        m_sharedMem.detach();
    m_memLock.release();
}

} // namespace quillmark
