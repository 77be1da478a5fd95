/*
 * Builds a null-terminated argv from the program and its arguments and spawns it as the leader of
 * a new session, returning 0 or an error number.
 */
#include "processstart.h"

#include <QByteArray>

#include <spawn.h>

#include <cerrno>
#include <vector>

extern char** environ;

int startProcess(const QString& program, const QStringList& arguments)
{
    std::vector<QByteArray> bytes;
    bytes.push_back(program.toLocal8Bit());
    for (const QString& argument : arguments)
        bytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    // These pointers lead into `bytes`, which must stay unchanged until the spawn has returned.
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return errno;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and takes the program as a path without
    // searching PATH.
    const int result = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return result;
}
