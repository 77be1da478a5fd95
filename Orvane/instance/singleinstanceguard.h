#pragma once
// Keeps a second copy of the tray program from running on the machine: a named
// instance mark held by the running copy, and a named lock that makes the check and
// the taking of the mark one step across processes (both platform/namedlock). Created
// first of all by the program entry, used by the GUI thread only.

#include "namedlock.h"

#include <QString>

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

    // True when another copy holds the mark; false in the holder itself.
    bool otherInstanceRunning();
    // Takes and keeps the mark; false when another copy holds it or it cannot be
    // taken.
    bool tryAcquireInstance();
    void releaseInstance();

private:
    const QString m_key;
    const QString m_memLockKey;
    const QString m_sharedMemKey;
    NamedLock m_mark;
    NamedLock m_memLock;
};

} // namespace quillmark
