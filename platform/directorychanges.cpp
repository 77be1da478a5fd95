#include "directorychanges.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_TO | IN_ONLYDIR;
// Without a stop event the wait looks at the stop flag this often.
constexpr int kStopFlagPollMs = 200;

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    return folder.isEmpty() ? name : folder + '/' + name;
}

} // namespace

DirectoryChanges::~DirectoryChanges()
{
    if (!m_closed.load(std::memory_order_acquire))
        close();
    if (m_stopEvent >= 0)
        ::close(m_stopEvent);
}

bool DirectoryChanges::open(const QByteArray& folder)
{
    close();
    m_folder = folder;
    while (m_folder.size() > 1 && m_folder.endsWith('/'))
        m_folder.chop(1);
    m_closed.store(false, std::memory_order_release);
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        return false;
    if (!addWatch(QByteArray())) {
        ::close(m_inotify);
        m_inotify = -1;
        return false;
    }
    // Folders below are watched too, as a tree watch would.
    addTree(QByteArray());
    return true;
}

bool DirectoryChanges::createStopEvent()
{
    if (m_stopEvent < 0)
        m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_stopEvent >= 0;
}

bool DirectoryChanges::addWatch(const QByteArray& relative)
{
    const QByteArray path = relative.isEmpty() ? m_folder : m_folder + '/' + relative;
    const int wd = inotify_add_watch(m_inotify, path.constData(), kWatchMask);
    if (wd < 0)
        return false;
    m_watches.insert(wd, relative);
    return true;
}

void DirectoryChanges::addTree(const QByteArray& relative)
{
    const QString path = QFile::decodeName(relative.isEmpty() ? m_folder : m_folder + '/' + relative);
    const QStringList folders = QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : folders) {
        const QByteArray child = joined(relative, QFile::encodeName(name));
        if (addWatch(child))
            addTree(child);
    }
}

void DirectoryChanges::signalStop()
{
    m_stopRequested.store(true);
    if (m_stopEvent >= 0) {
        const uint64_t one = 1;
        const ssize_t written = ::write(m_stopEvent, &one, sizeof one);
        Q_UNUSED(written)
    }
}

bool DirectoryChanges::waitForStopOnly()
{
    while (!m_stopRequested.load()) {
        pollfd stop{m_stopEvent, POLLIN, 0};
        if (m_stopEvent >= 0)
            ::poll(&stop, 1, -1);
        else
            ::poll(nullptr, 0, kStopFlagPollMs);
    }
    return true;
}

DirectoryChanges::WaitResult DirectoryChanges::wait(QVector<Change>& changes)
{
    changes.clear();
    if (m_inotify < 0) {
        waitForStopOnly();
        return WaitResult::Stopped;
    }
    for (;;) {
        if (m_stopRequested.load())
            return WaitResult::Stopped;
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
        const int count = m_stopEvent >= 0 ? 2 : 1;
        const int ready = ::poll(fds, nfds_t(count), m_stopEvent >= 0 ? -1 : kStopFlagPollMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        if (m_stopRequested.load() || (count == 2 && (fds[1].revents & POLLIN)))
            return WaitResult::Stopped;
        if (ready == 0 || !(fds[0].revents & POLLIN))
            continue;

        const ssize_t length = ::read(m_inotify, m_buffer, sizeof m_buffer);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        bool overflow = false;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(m_buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            handleEvent(event->wd, event->mask, event->len ? QByteArray(event->name) : QByteArray(), changes);
        }
        if (overflow)
            return WaitResult::Overflow;
        if (!changes.isEmpty())
            return WaitResult::Changes;
    }
}

void DirectoryChanges::handleEvent(int wd, quint32 mask, const QByteArray& name, QVector<Change>& changes)
{
    if (mask & IN_IGNORED) {
        m_watches.remove(wd);
        return;
    }
    const auto folder = m_watches.constFind(wd);
    if (folder == m_watches.constEnd() || name.isEmpty())
        return;
    const QByteArray relative = joined(folder.value(), name);
    if (mask & IN_ISDIR) {
        // A new folder joins the watch, with the folders made inside it meanwhile.
        if ((mask & (IN_CREATE | IN_MOVED_TO)) && addWatch(relative))
            addTree(relative);
        return;
    }
    if (mask & IN_CREATE) {
        m_created.insert(relative);
    } else if (mask & IN_CLOSE_WRITE) {
        // Only files created while watched are new; a rewrite of an old one is not.
        if (m_created.remove(relative))
            changes.append({Action::Added, relative});
    } else if (mask & IN_DELETE) {
        m_created.remove(relative);
        changes.append({Action::Removed, relative});
    } else if (mask & IN_MOVED_TO) {
        changes.append({Action::Renamed, relative});
    }
}

void DirectoryChanges::close()
{
    if (m_inotify >= 0)
        ::close(m_inotify);
    m_inotify = -1;
    m_watches.clear();
    m_created.clear();
    m_closed.store(true, std::memory_order_release);
}
