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
// files already inside them by then are reported as added, each once (a file that
// was still empty is reported when its writer closes it). An overflow of the
// kernel's queue is reported instead of passing silently; signalStop may be
// called from any thread. Every other call belongs to the one thread that runs
// the watch.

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
    // A name that left its folder, waiting for the other half of its move.
    struct MoveOut {
        int wd = -1;
        QByteArray relative;
        bool isFolder = false;
        bool wasCreated = false; // created while watched and not yet closed
        bool settled = false;    // already taken as moved out of the tree
    };
    // What a file found in a new folder looked like when it was reported.
    struct Stamp {
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modified = 0; // ns
        qint64 changed = 0;  // ns
        qint64 reportedAtMs = 0;
        bool operator==(const Stamp& o) const
        {
            return inode == o.inode && size == o.size && modified == o.modified && changed == o.changed;
        }
    };

    void addTree(const QByteArray& relative, bool reportFiles);
    bool addWatch(const QByteArray& relative);
    void dropWatches(const QByteArray& relative);
    void forgetFile(const QByteArray& relative);
    void renamePrefix(const QByteArray& from, const QByteArray& to);
    bool needsSettling() const;
    void settle(QVector<Change>& changes);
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
    QSet<QByteArray> m_found;                 // files found in a new folder, not yet reported
    QHash<QByteArray, Stamp> m_reportedFound; // files found in a new folder and reported
    alignas(8) char m_buffer[16384];
};
