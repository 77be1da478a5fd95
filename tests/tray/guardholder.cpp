// A stand-in for the tray program's first step, for the guard's tests: takes the
// guard with the key given as its argument; a second copy ends at once with 0 and
// says nothing; the holder prints "held" and keeps the guard until its input closes
// or it is killed.
#include "singleinstanceguard.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    quillmark::SingleInstanceGuard guard(QString::fromLocal8Bit(argv[1]));
    if (!guard.tryAcquireInstance())
        return 0;
    std::printf("held\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
