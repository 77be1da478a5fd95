#pragma once
// Stands in for the named system objects of Windows behind the tray program's
// single-instance guard: a named semaphore of count 1 and a named segment whose mere
// existence marks a running copy. Linux: each name is a lock file of its own in the
// temporary folder (QDir::tempPath, so TMPDIR moves it), locked with flock(2).
//
// Why not Qt's System V objects: they are keyed by ftok(3), which keeps 16 bits of a
// file's inode number, so two names can meet in one kernel object and a lock taken
// inside another then waits for itself for ever; and a killed holder leaves its
// objects in the kernel. A flock lock belongs to the open file and goes away with
// the process, however it ends, and a name is always its own file.
//
// The files are never removed: removing a lock file while another process has it
// open would give two files, and two locks, for one name.

#include <QString>

class NamedLock {
public:
    // `name` is used as the file name, so it must be a plain name (the guard's are
    // 40 hexadecimal digits). Nothing is opened before the first call.
    explicit NamedLock(const QString& name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits until this object holds the name alone. False when the file cannot be
    // opened or locked.
    bool lock();
    // Takes the name only when nobody else holds it; false otherwise or on error.
    bool tryLock();
    // Lets the name go; nothing when not held.
    void unlock();
    bool isLocked() const { return m_locked; }
    // True when the name is held right now: by another process, another object of
    // this one, or this object itself. A probe: it keeps nothing past the call.
    bool isLockedElsewhere() const;

    // The file behind `name`.
    static QString filePath(const QString& name);

private:
    bool open();

    const QString m_path;
    int m_handle = -1;
    bool m_locked = false;
};
