#pragma once
// Stands in for the Windows directory change notification that the folder
// watcher uses (CreateFileW on a folder, ReadDirectoryChangesW over a whole tree,
// a manual-reset stop event and WaitForMultipleObjects). Built on inotify with an
// eventfd as the stop event. What it reports, as the Windows notification does:
// - a file created in the tree is added, reported when its writer closes it after
//   writing (never half-written); rewriting a file that was already there is not;
// - a file moved into the tree from elsewhere is added at once (it is whole);
// - a file moved between two folders of the tree is removed from the one and
//   added to the other; a rename inside one folder is a rename, nothing is added;
// - a deleted file, and a file moved out of the tree, is removed.
// Subfolders created or moved in later join the watch as they appear, and the
// files already inside them by then are reported as added, each once. Those of
// a folder moved in from outside the tree are whole, as a file moved in is, and
// reported at once. Those of a folder made in the tree may still be being
// written: each is reported when its writer closes it or, for one closed before
// the watch reached it, once it has gone quietPeriod() without a change (a
// writer that pauses longer than that in the middle of a file is taken to have
// finished). A file that was still empty is reported only at its writer's close.
// An overflow of the kernel's queue is reported instead of passing silently;
// signalStop may be called from any thread. Every other call belongs to the one
// thread that runs the watch.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QVector>

#include <atomic>

class DirectoryChanges {
public:
    enum class Action { Added, Removed, Renamed };
    struct Change {
        Action action = Action::Added;
        QByteArray name; // relative to the watched folder, subfolders joined with "/"
    };
    enum class WaitResult {
        Changes,  // `changes` holds what happened, in order
        Overflow, // the kernel dropped notifications; `changes` holds what came before
        Stopped,  // signalStop was called
        Failed    // the notifications can no longer be read; only a stop ends the wait now
    };

    // How long a file found in a new folder must stay unchanged before it is
    // taken as whole without its writer's close.
    static constexpr int kDefaultQuietPeriodMs = 2000;
    // For every watch, from its next wait on; tests shorten or lengthen it. Below 0: the default.
    static void setQuietPeriod(int ms);
    static int quietPeriod();

    DirectoryChanges() = default;
    ~DirectoryChanges();
    DirectoryChanges(const DirectoryChanges&) = delete;
    DirectoryChanges& operator=(const DirectoryChanges&) = delete;

    // Opens the folder and every folder below it for notification. False when the
    // folder cannot be watched. Files already there are not reported.
    bool open(const QByteArray& folder);
    // Creates the stop event. False when it cannot be created; signalStop then
    // still works, and a wait notices it within a fraction of a second.
    bool createStopEvent();
    bool isOpen() const { return m_inotify >= 0; }

    // Blocks until something happened or a stop was signalled; never spins.
    WaitResult wait(QVector<Change>& changes);
    // From any thread: makes the current or next wait return Stopped.
    void signalStop();
    // Releases the folder. The stop event stays until the object ends, so a late
    // signalStop from another thread never writes to a descriptor in other use.
    void close();

private:
    // What a file found in a new folder looked like.
    struct Stamp {
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modified = 0; // ns
        qint64 changed = 0;  // ns
        bool operator==(const Stamp& o) const
        {
            return inode == o.inode && size == o.size && modified == o.modified && changed == o.changed;
        }
    };
    // A file found in a new folder, not empty, waiting for its writer's close
    // or for a quiet period without a change.
    struct Quiet {
        Stamp stamp;
        qint64 sinceMs = 0; // its last change seen, on the monotonic clock
    };
    // What a new file not yet reported waits for.
    enum class Pending {
        None,
        Closed,     // its writer's close (m_created)
        Found,      // the queue's end, to be looked at, then its close or quiet (m_found)
        FoundWhole, // the queue's end, to be reported then (m_foundWhole)
        Quiet       // its close or a quiet period (m_quiet)
    };
    // Which files of a folder that joins the watch are new.
    enum class Listing {
        None,    // none: they were there before the watch
        MovedIn, // all, and whole: the folder came from outside the tree
        Made     // all, possibly still being written: the folder was made in the tree
    };
    // A name that left its folder, waiting for the other half of its move.
    struct MoveOut {
        int wd = -1;
        QByteArray relative;
        bool isFolder = false;
        Pending pending = Pending::None; // what the file waited for before its move
        Quiet quiet;                     // with Pending::Quiet
        bool settled = false;            // already taken as moved out of the tree
    };

    void addTree(const QByteArray& relative, Listing listing);
    bool addWatch(const QByteArray& relative);
    void dropWatches(const QByteArray& relative);
    void forgetFile(const QByteArray& relative);
    Pending takePending(const QByteArray& relative, Quiet& quiet);
    void restorePending(const QByteArray& relative, Pending pending, const Quiet& quiet);
    void renamePrefix(const QByteArray& from, const QByteArray& to);
    bool needsSettling() const;
    void queueDrained(QVector<Change>& changes);
    void settle(QVector<Change>& changes);
    void reportQuietFiles(QVector<Change>& changes);
    // Until the next file waiting for quiet is due, in ms; -1 when none waits.
    qint64 quietTimeLeftMs() const;
    void settleMove(MoveOut& out, QVector<Change>& changes);
    bool stampOf(const QByteArray& relative, Stamp& stamp) const;
    bool waitForStopOnly();
    void handleEvent(int wd, quint32 mask, quint32 cookie, const QByteArray& name, QVector<Change>& changes);
    void handleMovedTo(int wd, quint32 mask, quint32 cookie, const QByteArray& relative,
                       QVector<Change>& changes);

    QByteArray m_folder;
    int m_inotify = -1;
    int m_stopEvent = -1;
    std::atomic<bool> m_stopRequested{false};
    // Set by close() last: whoever sees it set (the owner, after the watch thread
    // ended) also sees everything close() did.
    std::atomic<bool> m_closed{false};
    QHash<int, QByteArray> m_watches;   // watch descriptor -> folder relative to m_folder ("" for the root)
    QSet<QByteArray> m_created;         // files created and not yet closed after writing
    QHash<quint32, MoveOut> m_movedOut; // by the move's cookie
    int m_unsettledMoves = 0;           // entries of m_movedOut not yet settled
    // The last event was a folder's move away: its other half, if any, is the very next one.
    quint32 m_folderMoveCookie = 0;
    bool m_folderMoveOpen = false;
    QSet<QByteArray> m_found;         // files found in a folder made in the tree, not yet looked at
    QSet<QByteArray> m_foundWhole;    // files found in a folder moved in, not yet reported
    QHash<QByteArray, Quiet> m_quiet; // files found in a new folder, waiting for their close or quiet
    alignas(8) char m_buffer[16384];
};
