#pragma once
// Keeps a second copy of the tray program from running on the machine: a named
// shared-memory segment marks the running copy, a named system semaphore makes the
// check and the creation one step across processes. Created first of all by the
// program entry, used by the GUI thread only.

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

namespace quillmark {

// The tray program's key.
inline const QString kInstanceKey = QStringLiteral("Qp4rTz8KmB3vXn6cHs2L");

// SHA-1 of the key's and the suffix's UTF-8 bytes as 40 lower-case hex digits, so the
// key itself never names a system object.
QString instanceKeyHash(const QString& key, const QString& suffix);

class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const QString& key);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when another process holds the segment; false in the holder itself.
    bool otherInstanceRunning();
    // Creates and keeps the segment; false when another copy holds it or the
    // creation fails.
    bool tryAcquireInstance();
    void releaseInstance();

private:
    const QString m_key;
    const QString m_memLockKey;
    const QString m_sharedMemKey;
    QSharedMemory m_sharedMem;
    QSystemSemaphore m_memLock;
};

} // namespace quillmark
