#pragma once
// Stands in for the per-session named system objects of Windows behind the tray
// program's single-instance guard: a named semaphore of count 1 and a named segment
// whose mere existence marks a running copy. Linux: each name is a lock file of its
// own, locked with flock(2), in a folder only the user writes (`folder()`), so one
// account's names never meet another's and no account can lock another out.
//
// Why not Qt's System V objects: they are keyed by ftok(3), which keeps 16 bits of a
// file's inode number, so two names can meet in one kernel object and a lock taken
// inside another then waits for itself for ever; they are machine-wide; and a killed
// holder leaves its objects in the kernel. A flock lock belongs to the open file and
// goes away with the process, however it ends, and a name is always its own file.
//
// The files are never removed: removing a lock file while another process has it
// open would give two files, and two locks, for one name.

#include <QString>

class NamedLock {
public:
    enum class Outcome {
        Taken,  // this object holds the name
        Busy,   // someone else holds it
        Failed, // neither could be told: `errorString` says why
    };
    enum class Holder { Nobody, Someone, Unknown };

    // `name` is used as the file name, so it must be a plain name (the guard's are
    // 40 hexadecimal digits). The folder is chosen here; nothing is opened before the
    // first call.
    explicit NamedLock(const QString& name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the name, waiting at most `waitMs` milliseconds for another holder to let
    // it go (Busy once the time is up).
    Outcome lock(int waitMs);
    // Takes the name only when nobody else holds it.
    Outcome tryLock();
    // Lets the name go; nothing when not held.
    void unlock();
    bool isLocked() const { return m_locked; }
    // Who holds the name right now: another process, another object of this one, or
    // this object itself all count as Someone. A probe: it keeps nothing past the call.
    Holder holder() const;

    // Why the last call failed, or why the folder cannot be used; empty otherwise.
    QString errorString() const { return m_error; }
    // The file behind the name; empty when no folder could be used.
    QString filePath() const { return m_path; }

    // The user's own folder for lock files: the runtime folder $XDG_RUNTIME_DIR when
    // it is a folder of this user that nobody else may enter, else "orvane-<uid>" in
    // the temporary folder (QDir::tempPath, so TMPDIR moves it), created 0700 and
    // used only when it is a folder of this user that nobody else may enter. Empty,
    // with `*error` saying why, when neither can be used.
    static QString folder(QString* error);

private:
    bool open();

    QString m_path;
    mutable QString m_error;
    int m_handle = -1;
    bool m_locked = false;
};
