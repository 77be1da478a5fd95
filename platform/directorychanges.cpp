#include "directorychanges.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// IN_MODIFY only tells whether a file found in a new folder is still being written.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// Without a stop event the wait looks at the stop flag this often.
constexpr int kStopFlagPollMs = 200;
std::atomic<int> quietPeriodMs{DirectoryChanges::kDefaultQuietPeriodMs};

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    return folder.isEmpty() ? name : folder + '/' + name;
}

bool isAtOrBelow(const QByteArray& path, const QByteArray& folder)
{
    return path == folder ||
           (path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == '/');
}

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Container> void renameIn(Container& names, const QByteArray& from, const QByteArray& to)
{
    QVector<QByteArray> moved;
    for (const QByteArray& name : names)
        if (isAtOrBelow(name, from))
            moved.append(name);
    for (const QByteArray& name : qAsConst(moved)) {
        names.remove(name);
        names.insert(to + name.mid(from.size()));
    }
}

} // namespace

void DirectoryChanges::setQuietPeriod(int ms)
{
    quietPeriodMs.store(ms >= 0 ? ms : kDefaultQuietPeriodMs);
}

int DirectoryChanges::quietPeriod()
{
    return quietPeriodMs.load();
}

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
    // Folders below are watched too, as a tree watch would; what is in them already is no change.
    addTree(QByteArray(), Listing::None);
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
    // The root may be a symbolic link to the folder; below it, links are not followed.
    const uint32_t mask = relative.isEmpty() ? kWatchMask : kWatchMask | IN_DONT_FOLLOW;
    const int wd = inotify_add_watch(m_inotify, path.constData(), mask);
    if (wd < 0)
        return false;
    m_watches.insert(wd, relative);
    return true;
}

// `relative` is watched already: its files are listed only now, so that none
// falls between the listing and the watch.
void DirectoryChanges::addTree(const QByteArray& relative, Listing listing)
{
    const QDir folder(QFile::decodeName(relative.isEmpty() ? m_folder : m_folder + '/' + relative));
    if (listing != Listing::None) {
        QSet<QByteArray>& found = listing == Listing::MovedIn ? m_foundWhole : m_found;
        const QStringList files = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& name : files)
            found.insert(joined(relative, QFile::encodeName(name)));
    }
    const QStringList folders =
        folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& name : folders) {
        const QByteArray child = joined(relative, QFile::encodeName(name));
        if (addWatch(child))
            addTree(child, listing);
    }
}

void DirectoryChanges::dropWatches(const QByteArray& relative)
{
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        if (isAtOrBelow(it.value(), relative)) {
            inotify_rm_watch(m_inotify, it.key());
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_created.begin(); it != m_created.end();)
        it = isAtOrBelow(*it, relative) ? m_created.erase(it) : std::next(it);
    for (QSet<QByteArray>* found : {&m_found, &m_foundWhole})
        for (auto it = found->begin(); it != found->end();)
            it = isAtOrBelow(*it, relative) ? found->erase(it) : std::next(it);
    for (auto it = m_quiet.begin(); it != m_quiet.end();)
        it = isAtOrBelow(it.key(), relative) ? m_quiet.erase(it) : std::next(it);
}

void DirectoryChanges::forgetFile(const QByteArray& relative)
{
    m_created.remove(relative);
    m_found.remove(relative);
    m_foundWhole.remove(relative);
    m_quiet.remove(relative);
}

// What the new file `relative` waited for before it moved; it is forgotten under that name.
DirectoryChanges::Pending DirectoryChanges::takePending(const QByteArray& relative, Quiet& quiet)
{
    Pending pending = Pending::None;
    if (m_created.remove(relative)) {
        pending = Pending::Closed;
    } else if (m_found.remove(relative)) {
        pending = Pending::Found;
    } else if (m_foundWhole.remove(relative)) {
        pending = Pending::FoundWhole;
    } else {
        const auto it = m_quiet.find(relative);
        if (it != m_quiet.end()) {
            pending = Pending::Quiet;
            quiet = it.value();
            m_quiet.erase(it);
        }
    }
    forgetFile(relative);
    return pending;
}

// A new file not yet reported goes on waiting under the name it moved to.
void DirectoryChanges::restorePending(const QByteArray& relative, Pending pending, const Quiet& quiet)
{
    switch (pending) {
    case Pending::None:
        break;
    case Pending::Closed:
        m_created.insert(relative);
        break;
    case Pending::Found:
        m_found.insert(relative);
        break;
    case Pending::FoundWhole:
        m_foundWhole.insert(relative);
        break;
    case Pending::Quiet:
        m_quiet.insert(relative, quiet);
        break;
    }
}

void DirectoryChanges::renamePrefix(const QByteArray& from, const QByteArray& to)
{
    renameIn(m_created, from, to);
    renameIn(m_found, from, to);
    renameIn(m_foundWhole, from, to);
    QHash<QByteArray, Quiet> renamed;
    for (auto it = m_quiet.begin(); it != m_quiet.end();) {
        if (isAtOrBelow(it.key(), from)) {
            renamed.insert(to + it.key().mid(from.size()), it.value());
            it = m_quiet.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = renamed.cbegin(); it != renamed.cend(); ++it)
        m_quiet.insert(it.key(), it.value());
}

bool DirectoryChanges::stampOf(const QByteArray& relative, Stamp& stamp) const
{
    struct stat info {};
    if (::lstat((m_folder + '/' + relative).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    stamp.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changed = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

bool DirectoryChanges::needsSettling() const
{
    return !m_found.isEmpty() || !m_foundWhole.isEmpty() || m_unsettledMoves > 0;
}

// Called whenever the queue has been read to its end.
void DirectoryChanges::queueDrained(QVector<Change>& changes)
{
    if (needsSettling())
        settle(changes);
    reportQuietFiles(changes);
}

// Called once every notification queued so far has been handled: what no
// notification has told about by now, none will.
void DirectoryChanges::settle(QVector<Change>& changes)
{
    const qint64 now = monotonicMs();
    // Files that were in a new folder before its watch. Those of a folder moved
    // in are whole: reported now. Of a folder made here, one still being written
    // is reported at its writer's close, which the watch now sees; one closed
    // before the watch, once it has stayed unchanged for the quiet period. Which
    // of the two it is cannot be told, so each waits for whichever comes first.
    // One still empty is reported at its close only.
    for (const QByteArray& relative : qAsConst(m_foundWhole)) {
        Stamp stamp;
        if (!stampOf(relative, stamp))
            continue;
        if (stamp.size == 0)
            m_created.insert(relative);
        else
            changes.append({Action::Added, relative});
    }
    m_foundWhole.clear();
    for (const QByteArray& relative : qAsConst(m_found)) {
        Stamp stamp;
        if (!stampOf(relative, stamp))
            continue;
        if (stamp.size == 0)
            m_created.insert(relative);
        else
            m_quiet.insert(relative, {stamp, now});
    }
    m_found.clear();

    // Names whose move has no second half by now left the tree. They are kept one
    // round more, in case that half was only late.
    for (auto it = m_movedOut.begin(); it != m_movedOut.end();) {
        if (it->settled) {
            it = m_movedOut.erase(it);
            continue;
        }
        settleMove(*it, changes);
        ++it;
    }
    m_unsettledMoves = 0;
    m_folderMoveOpen = false;
}

// Files found in a new folder that have not changed for the quiet period are whole.
void DirectoryChanges::reportQuietFiles(QVector<Change>& changes)
{
    if (m_quiet.isEmpty())
        return;
    const qint64 now = monotonicMs();
    const qint64 period = quietPeriod();
    for (auto it = m_quiet.begin(); it != m_quiet.end();) {
        if (now - it->sinceMs < period) {
            ++it;
            continue;
        }
        Stamp stamp;
        if (!stampOf(it.key(), stamp)) {
            // Gone: its own notification tells.
            it = m_quiet.erase(it);
            continue;
        }
        if (!(stamp == it->stamp)) {
            // Changed without a notification (through a mapping): quiet from now on.
            it->stamp = stamp;
            it->sinceMs = now;
            ++it;
            continue;
        }
        if (stamp.size == 0)
            m_created.insert(it.key());
        else
            changes.append({Action::Added, it.key()});
        it = m_quiet.erase(it);
    }
}

qint64 DirectoryChanges::quietTimeLeftMs() const
{
    if (m_quiet.isEmpty())
        return -1;
    qint64 earliest = std::numeric_limits<qint64>::max();
    for (const Quiet& quiet : m_quiet)
        earliest = qMin(earliest, quiet.sinceMs);
    return qMax<qint64>(0, earliest + quietPeriod() - monotonicMs());
}

// A name that left its folder for outside the tree.
void DirectoryChanges::settleMove(MoveOut& out, QVector<Change>& changes)
{
    if (out.settled)
        return;
    // A folder moved away is no longer watched: what happens in it now happens elsewhere.
    if (out.isFolder)
        dropWatches(out.relative);
    else
        changes.append({Action::Removed, out.relative});
    out.settled = true;
    --m_unsettledMoves;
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
        // Something waits for the queue to be empty: only look whether it is.
        // Otherwise sleep until a file waiting for quiet is due, if any.
        const bool settling = needsSettling();
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
        const int count = m_stopEvent >= 0 ? 2 : 1;
        qint64 timeout = m_stopEvent >= 0 ? -1 : kStopFlagPollMs;
        const qint64 quietLeft = quietTimeLeftMs();
        if (settling)
            timeout = 0;
        else if (quietLeft >= 0)
            timeout = timeout < 0 ? quietLeft : qMin(timeout, quietLeft);
        const int ready = ::poll(fds, nfds_t(count), int(qMin<qint64>(timeout, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        if (m_stopRequested.load() || (count == 2 && (fds[1].revents & POLLIN)))
            return WaitResult::Stopped;
        if (ready == 0 || !(fds[0].revents & POLLIN)) {
            if (ready == 0) {
                queueDrained(changes);
                if (!changes.isEmpty())
                    return WaitResult::Changes;
            }
            continue;
        }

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
            handleEvent(event->wd, event->mask, event->cookie,
                        event->len ? QByteArray(event->name) : QByteArray(), changes);
        }
        if (overflow)
            return WaitResult::Overflow;
        if (needsSettling() || !m_quiet.isEmpty()) {
            pollfd more{m_inotify, POLLIN, 0};
            if (::poll(&more, 1, 0) == 0)
                queueDrained(changes);
        }
        if (!changes.isEmpty())
            return WaitResult::Changes;
    }
}

void DirectoryChanges::handleEvent(int wd, quint32 mask, quint32 cookie, const QByteArray& name,
                                   QVector<Change>& changes)
{
    // The two halves of a folder's move come one right after the other: any other
    // event after the first half means the folder left the tree.
    if (m_folderMoveOpen && !((mask & IN_MOVED_TO) && cookie == m_folderMoveCookie)) {
        m_folderMoveOpen = false;
        const auto open = m_movedOut.find(m_folderMoveCookie);
        if (open != m_movedOut.end())
            settleMove(open.value(), changes);
    }
    if (mask & IN_IGNORED) {
        m_watches.remove(wd);
        return;
    }
    const auto folder = m_watches.constFind(wd);
    if (folder == m_watches.constEnd() || name.isEmpty())
        return;
    const QByteArray relative = joined(folder.value(), name);
    const bool isFolder = mask & IN_ISDIR;
    if (mask & IN_MOVED_FROM) {
        // The other half, if the name stays in the tree, follows (see handleMovedTo).
        MoveOut out;
        out.wd = wd;
        out.relative = relative;
        out.isFolder = isFolder;
        if (!isFolder)
            out.pending = takePending(relative, out.quiet);
        m_movedOut.insert(cookie, out);
        ++m_unsettledMoves;
        if (isFolder) {
            m_folderMoveCookie = cookie;
            m_folderMoveOpen = true;
        }
        return;
    }
    if (mask & IN_MOVED_TO) {
        handleMovedTo(wd, mask, cookie, relative, changes);
        return;
    }
    if (isFolder) {
        // A new folder joins the watch, with the folders and files made inside it meanwhile.
        if ((mask & IN_CREATE) && addWatch(relative))
            addTree(relative, Listing::Made);
        return;
    }
    if (mask & IN_CREATE) {
        forgetFile(relative);
        m_created.insert(relative);
    } else if (mask & IN_MODIFY) {
        // A file found in a new folder is still being written: its quiet starts again.
        const auto quiet = m_quiet.find(relative);
        if (quiet != m_quiet.end())
            quiet->sinceMs = monotonicMs();
    } else if (mask & IN_CLOSE_WRITE) {
        // Only files created while watched (or found in a new folder and not yet
        // reported) are new; a rewrite of an old one is not.
        if (m_created.remove(relative) || m_found.remove(relative) || m_foundWhole.remove(relative) ||
            m_quiet.remove(relative))
            changes.append({Action::Added, relative});
    } else if (mask & IN_DELETE) {
        forgetFile(relative);
        changes.append({Action::Removed, relative});
    }
}

void DirectoryChanges::handleMovedTo(int wd, quint32 mask, quint32 cookie, const QByteArray& relative,
                                     QVector<Change>& changes)
{
    const bool isFolder = mask & IN_ISDIR;
    const auto from = m_movedOut.find(cookie);
    if (from == m_movedOut.end()) {
        // Moved in from outside the tree: whole, and new here.
        if (isFolder) {
            if (addWatch(relative))
                addTree(relative, Listing::MovedIn);
            return;
        }
        forgetFile(relative);
        changes.append({Action::Added, relative});
        return;
    }
    const MoveOut out = from.value();
    m_movedOut.erase(from);
    if (!out.settled)
        --m_unsettledMoves;
    m_folderMoveOpen = false;
    if (isFolder) {
        // Moved inside the tree: its watches go on under the new name; what it
        // holds was known before. A folder whose watch was never set up is new.
        bool watched = false;
        for (const QByteArray& path : qAsConst(m_watches))
            watched = watched || path == out.relative;
        renamePrefix(out.relative, relative);
        // One whose move only came late, after it was taken as gone, is not.
        if (addWatch(relative))
            addTree(relative, watched || out.settled ? Listing::None : Listing::Made);
        return;
    }
    forgetFile(relative);
    if (out.wd == wd) {
        // A rename inside one folder: not a new file. One not yet reported still is, under its new name.
        restorePending(relative, out.pending, out.quiet);
        changes.append({Action::Renamed, relative});
        return;
    }
    // From one folder of the tree to another: removed there, added here (once whole).
    if (!out.settled)
        changes.append({Action::Removed, out.relative});
    if (out.pending != Pending::None)
        restorePending(relative, out.pending, out.quiet);
    else
        changes.append({Action::Added, relative});
}

void DirectoryChanges::close()
{
    if (m_inotify >= 0)
        ::close(m_inotify);
    m_inotify = -1;
    m_watches.clear();
    m_created.clear();
    m_movedOut.clear();
    m_unsettledMoves = 0;
    m_folderMoveOpen = false;
    m_found.clear();
    m_foundWhole.clear();
    m_quiet.clear();
    m_closed.store(true, std::memory_order_release);
}
