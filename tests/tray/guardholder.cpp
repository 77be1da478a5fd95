// A stand-in for the tray program's first step, for the guard's tests: takes the
// guard with the key given as its argument; a second copy ends at once with 0 and
// says nothing; the holder prints "held" and keeps the guard until its input closes
// or it is killed. With "check" after the key it takes only the guard's lock and
// looks at the mark, as a copy caught in the middle of its check, prints "locked" and
// keeps the lock the same way (ends with 3 when the lock is not free). What the guard logs goes to
// "monitor_log.txt" in the working folder.
#include "namedlock.h"
#include "singleinstanceguard.h"

#include <cstdio>
#include <cstring>

namespace {

void waitForEndOfInput()
{
    while (std::getchar() != EOF) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const QString key = QString::fromLocal8Bit(argv[1]);
    if (argc > 2 && std::strcmp(argv[2], "check") == 0) {
        NamedLock lock(quillmark::instanceKeyHash(key, QStringLiteral("_memLockKey")));
        if (lock.tryLock() != NamedLock::Outcome::Taken)
            return 3;
        // Past the look at the mark, before taking it.
        const NamedLock mark(quillmark::instanceKeyHash(key, QStringLiteral("_sharedmemKey")));
        if (mark.holder() == NamedLock::Holder::Unknown)
            return 3;
        std::printf("locked\n");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    quillmark::SingleInstanceGuard guard(key);
    if (!guard.tryAcquireInstance())
        return 0;
    std::printf("held\n");
    std::fflush(stdout);
    waitForEndOfInput();
    return 0;
}
