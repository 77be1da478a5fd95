#pragma once
// Keeps a second copy of the tray program from running in the user's session: a
// named instance mark held by the running copy, and a named lock that makes the check
// and the taking of the mark one step across processes (both platform/namedlock, in a
// folder of the user's own, so another account's copy, live or killed, never counts).
// Created first of all by the program entry, used by the GUI thread only.
//
// Only a copy that really holds the mark refuses a start. When the lock files cannot
// be used at all, the reason goes to the log once and the program runs unguarded; a
// check held by another start delays a start by at most `kCheckWaitMs`.

#include "namedlock.h"

#include <QString>

namespace quillmark {

// The tray program's key.
inline const QString kInstanceKey = QStringLiteral("Qp4rTz8KmB3vXn6cHs2L");

// The longest a start waits for another start's check before deciding by the mark
// alone.
inline constexpr int kCheckWaitMs = 5000;

// SHA-1 of the key's and the suffix's UTF-8 bytes as 40 lower-case hex digits, so the
// key itself never names a system object.
QString instanceKeyHash(const QString& key, const QString& suffix);

class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const QString& key);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when another copy holds the mark; false in the holder itself, and when
    // that cannot be told (logged).
    bool otherInstanceRunning();
    // Takes and keeps the mark; false only when another copy holds it. When the mark
    // cannot be taken for another reason, logs why and returns true.
    bool tryAcquireInstance();
    void releaseInstance();

private:
    bool takeCheckLock();
    // Whether another copy holds the mark (logged when that cannot be told); call
    // with the check lock held, or after waiting for it in vain.
    bool markHeldByOther();
    void reportFailure(const char* step, const QString& reason);

    const QString m_key;
    const QString m_memLockKey;
    const QString m_sharedMemKey;
    NamedLock m_mark;
    NamedLock m_memLock;
    bool m_failureReported = false;
};

} // namespace quillmark
