#include "filesync.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The errno value a sync of each kind fails with in tests; 0 for the real call.
std::atomic<int> injectedFileDataFailure{0};
std::atomic<int> injectedFolderFailure{0};

bool fail(QString* error)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

bool syncFileData(int handle, QString* error)
{
    if (handle < 0) {
        errno = EBADF;
        return fail(error);
    }
    if (const int injected = injectedFileDataFailure.load()) {
        errno = injected;
        return fail(error);
    }
    if (::fdatasync(handle) != 0)
        return fail(error);
    return true;
}

bool syncFolder(const QString& path, QString* error)
{
    if (const int injected = injectedFolderFailure.load()) {
        errno = injected;
        return fail(error);
    }
    const QByteArray name = QFile::encodeName(path.isEmpty() ? QStringLiteral(".") : path);
    const int handle = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return fail(error);
    const bool synced = ::fsync(handle) == 0;
    const int savedErrno = errno;
    ::close(handle);
    errno = savedErrno;
    return synced || fail(error);
}

bool syncFileSystem(const QString& path, QString* error)
{
    if (const int injected = injectedFileDataFailure.load()) {
        errno = injected;
        return fail(error);
    }
    const QByteArray name = QFile::encodeName(path.isEmpty() ? QStringLiteral(".") : path);
    const int handle = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (handle < 0)
        return fail(error);
    const bool synced = ::syncfs(handle) == 0;
    const int savedErrno = errno;
    ::close(handle);
    errno = savedErrno;
    return synced || fail(error);
}

void failSyncsForTesting(SyncKind kind, int code)
{
    (kind == SyncKind::FileData ? injectedFileDataFailure : injectedFolderFailure).store(code);
}
