#pragma once
// The abstract folder watcher: reports every file added below a folder to its
// receiver, with the watch's index. Created without parent by the MF-e
// communicator and moved to a thread of its own, where WatchDirectory blocks.

#include <QByteArray>
#include <QObject>

class NotifierReceiver;

class DirectoryNotifier : public QObject {
    Q_OBJECT
public:
    // `folder` as UTF-8 text; the receiver is not owned.
    DirectoryNotifier(const QByteArray& folder, NotifierReceiver* receiver, QObject* parent = nullptr);

    // Called before the watch starts.
    virtual void setIndex(int index) { m_watchIndex = index; }
    int index() const { return m_watchIndex; }

public slots:
    // Runs the watch in the calling thread until WatchHasEnded.
    virtual void WatchDirectory() = 0;
    // From any thread: ends the watch.
    virtual void WatchHasEnded() = 0;

protected:
    int m_watchIndex = 0;
    QByteArray m_folderText;
    NotifierReceiver* m_receiver = nullptr;
};
