#pragma once
// Reads a file whole, synchronously, with a short retry while it is still empty.
// `IOSynced` is the reader's interface, `GenericIOSynced` the one implementation;
// the folder watcher's receiver holds one by value and uses it in the watcher
// thread. No state of its own.

#include <QByteArray>
#include <QString>

// The outcome of a read.
struct IOResult {
    QByteArray error;   // why the read failed; empty otherwise
    QByteArray content; // the file's bytes; empty on failure
    QByteArray path;    // the path that was read (UTF-8), after normalisation; empty on failure
    bool ok = false;
};

class IOSynced {
public:
    // Reads through read(); a path that is too long (status 0) is logged.
    virtual IOResult get(const QString& path, int& status);
    // Status 1: read; 0: path too long; -1: not opened, or still empty after 10 tries.
    virtual IOResult read(const QString& path, int& status) = 0;
    // The content as UTF-8 text (status 1), or empty text (status -1) when not ok.
    virtual QString contentText(const IOResult& result, int& status);
    // Called after every read of a reported file.
    virtual void afterRead(const QByteArray& error, int status);
    virtual void unused() {}

protected:
    ~IOSynced() = default;
};

class GenericIOSynced : public IOSynced {
public:
    IOResult read(const QString& path, int& status) override;

    static constexpr int kMaxPathLength = 1024;
    static constexpr int kEmptyReadAttempts = 10;
};
