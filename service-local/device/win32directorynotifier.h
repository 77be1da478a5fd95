#pragma once
// The folder watcher: blocks in its own thread on the change notifications of a
// folder and of every folder below it, and hands each file added there to the
// receiver once it is whole (its writer closed it, or it was moved in from
// outside the tree). Created by the MF-e communicator in the device thread,
// moved to a watcher thread; only WatchHasEnded comes from outside.

#include "directorychanges.h"
#include "directorynotifier.h"

class Win32DirectoryNotifier : public DirectoryNotifier {
    Q_OBJECT
public:
    // Opens the folder and creates the stop event at once; failures are logged
    // and the object is still created.
    Win32DirectoryNotifier(const QByteArray& folder, NotifierReceiver* receiver, QObject* parent = nullptr);

    bool isOpen() const { return m_folderOpen; }

public slots:
    void WatchDirectory() override;
    void WatchHasEnded() override;

private:
    DirectoryChanges m_changes;
    bool m_folderOpen = false;
};
