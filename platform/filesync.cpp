/*
 * Flushes file data and folder entries to the storage device, with hooks through which tests watch
 * a sync or make it fail. A sync tells the observer first, then looks for an injected error, and
 * only then makes the real call. Failures travel in errno, which fail() turns into text, so errno
 * must still hold the cause when fail() is reached.
 */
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
std::function<void(SyncKind, const QString&)> syncObserver;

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
    if (syncObserver) {
        // Only a descriptor is passed in, so the path for the observer comes from its link in
        // /proc.
        const QString link = QStringLiteral("/proc/self/fd/%1").arg(handle);
        syncObserver(SyncKind::FileData, QFile::symLinkTarget(link));
    }
    if (const int injected = injectedFileDataFailure.load()) {
        errno = injected;
        return fail(error);
    }
    if (::fdatasync(handle) != 0)
        return fail(error);
    return true;
}

void startFileWriteback(int handle)
{
    // Offset 0 with length 0 means the whole file, up to its end. An injected failure skips this
    // hint too.
    if (handle >= 0 && injectedFileDataFailure.load() == 0)
        ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

// Opens `path` (the current folder when empty) with `flags` and runs `sync` on
// it, unless a failure of that kind is injected.
bool syncOpened(const QString& path, int flags, const std::atomic<int>& injected, int (*sync)(int),
                QString* error)
{
    // Checked before the open, so the injected error is reported even for a path that does not
    // exist.
    if (const int code = injected.load()) {
        errno = code;
        return fail(error);
    }
    const QByteArray name = QFile::encodeName(path.isEmpty() ? QStringLiteral(".") : path);
    const int handle = ::open(name.constData(), flags | O_CLOEXEC);
    if (handle < 0)
        return fail(error);
    const bool synced = sync(handle) == 0;
    // close() may overwrite errno, so the sync's value is carried across it for fail() to read.
    const int savedErrno = errno;
    ::close(handle);
    errno = savedErrno;
    return synced || fail(error);
}

} // namespace

bool syncFolder(const QString& path, QString* error)
{
    if (syncObserver)
        syncObserver(SyncKind::Folder, path);
    return syncOpened(path, O_RDONLY | O_DIRECTORY, injectedFolderFailure, ::fsync, error);
}

void failSyncsForTesting(SyncKind kind, int code)
{
    (kind == SyncKind::FileData ? injectedFileDataFailure : injectedFolderFailure).store(code);
}

void observeSyncsForTesting(std::function<void(SyncKind kind, const QString& path)> observer)
{
    syncObserver = std::move(observer);
}
