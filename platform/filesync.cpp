#include "filesync.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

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
    if (::fdatasync(handle) != 0)
        return fail(error);
    return true;
}

bool syncFolder(const QString& path, QString* error)
{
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
