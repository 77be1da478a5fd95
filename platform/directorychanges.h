#pragma once
// Stands in for the Windows directory change notification that the folder
// watcher uses (CreateFileW on a folder, ReadDirectoryChangesW over a whole tree,
// a manual-reset stop event and WaitForMultipleObjects). Built on inotify with an
// eventfd as the stop event. Differences: a file is reported as added when its
// writer closes it after writing (never half-written); subfolders created later
// are added to the watch as they appear; an overflow of the kernel's queue is
// reported instead of passing silently; signalStop may be called from any thread.
// Every other call belongs to the one thread that runs the watch.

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
    // folder cannot be watched.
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
    void addTree(const QByteArray& relative);
    bool addWatch(const QByteArray& relative);
    bool waitForStopOnly();
    void handleEvent(int wd, quint32 mask, const QByteArray& name, QVector<Change>& changes);

    QByteArray m_folder;
    int m_inotify = -1;
    int m_stopEvent = -1;
    std::atomic<bool> m_stopRequested{false};
    // Set by close() last: whoever sees it set (the owner, after the watch thread
    // ended) also sees everything close() did.
    std::atomic<bool> m_closed{false};
    QHash<int, QByteArray> m_watches; // watch descriptor -> folder relative to m_folder ("" for the root)
    QSet<QByteArray> m_created;       // files created and not yet closed after writing
    alignas(8) char m_buffer[16384];
};
