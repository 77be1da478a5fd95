/*
 * Looks for a process by image name among the numeric folders of /proc. It compares the kernel's
 * short name first, then the base name of the first argument, and stops at the first match. An
 * unreadable file counts as empty and cannot match, because an empty image name is turned away at
 * the start.
 */
#include "processlist.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

namespace {

QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(4096);
}

} // namespace

bool isProcessRunning(const QString& imageName)
{
    const QByteArray wanted = QFile::encodeName(imageName);
    if (wanted.isEmpty())
        return false;
    const QByteArray wantedComm = wanted.left(15);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const QString folder = QStringLiteral("/proc/") + entry;
        // A process may end between the listing and the reads: it then matches nothing.
        const QByteArray comm = readSmallFile(folder + QStringLiteral("/comm")).trimmed();
        // Equal text proves nothing for a wanted name over 15 bytes, as comm holds only its
        // beginning; such names are decided by argv[0] below.
        if (comm == wantedComm && wanted.size() <= 15)
            return true;
        QByteArray argument0 = readSmallFile(folder + QStringLiteral("/cmdline"));
        const int end = argument0.indexOf('\0');
        if (end >= 0)
            argument0.truncate(end);
        const int slash = argument0.lastIndexOf('/');
        // Without a slash lastIndexOf gives -1, so mid(0) compares the whole argument.
        if (argument0.mid(slash + 1) == wanted)
            return true;
    }
    return false;
}
