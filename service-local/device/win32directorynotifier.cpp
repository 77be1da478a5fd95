/*
 * Turns the changes reported for a folder into direct calls on the receiver. The constructor opens
 * the folder and the stop event, WatchDirectory then loops in a blocking wait and dispatches each
 * batch, and WatchHasEnded signals the event that ends the loop. The receiver's methods run in the
 * watching thread, and the next wait starts only when they have returned.
 */
#include "win32directorynotifier.h"

#include "notifierreceiver.h"
#include "servicelog.h"

#include <QDebug>
#include <QString>

Win32DirectoryNotifier::Win32DirectoryNotifier(const QByteArray& folder, NotifierReceiver* receiver,
                                               QObject* parent)
    : DirectoryNotifier(folder, receiver, parent)
{
    // Holds the outcome of this opening only; a later failure of the wait does not reset it.
    m_folderOpen = m_changes.open(m_folderText);
    if (!m_folderOpen)
        LOG_ERR("Could not open directory %s", m_folderText.constData());
    if (!m_changes.createStopEvent())
        LOG_ERR("[Critical] Could not create termination event!");
}

void Win32DirectoryNotifier::WatchDirectory()
{
    LOG_INF("Starting to watch directory %s", m_folderText.constData());
    if (!m_folderOpen)
        return;
    QVector<DirectoryChanges::Change> changes;
    bool failed = false;
    for (;;) {
        const DirectoryChanges::WaitResult result = m_changes.wait(changes);
        if (result == DirectoryChanges::WaitResult::Stopped)
            break;
        // The loop goes on after a failure because only the stop ends it; close() therefore runs
        // here and again after the loop.
        if (result == DirectoryChanges::WaitResult::Failed) {
            // Nothing more can be read: log once, then wait for the stop alone.
            if (!failed)
                LOG_ERR("Wut?");
            failed = true;
            m_changes.close();
            continue;
        }
        // An overflow does not skip the batch: changes delivered along with it are still
        // dispatched below.
        if (result == DirectoryChanges::WaitResult::Overflow)
            LOG_ERR("Change notifications of directory %s were lost; files added meanwhile were not read",
                    m_folderText.constData());
        for (const DirectoryChanges::Change& change : qAsConst(changes)) {
            qDebug() << change.name;
            // Names are joined to the watched folder: "/in" and "x/a.xml" give "/in/x/a.xml".
            const QString path = QString::fromUtf8(m_folderText + '/' + change.name);
            switch (change.action) {
            case DirectoryChanges::Action::Added:
                m_receiver->fileAdded(path, m_watchIndex);
                break;
            case DirectoryChanges::Action::Removed:
                m_receiver->fileRemoved(path, m_watchIndex);
                break;
            case DirectoryChanges::Action::Renamed:
                m_receiver->fileRenamed(path, m_watchIndex);
                break;
            }
        }
    }
    m_changes.close();
}

// To be called directly from the other thread: WatchDirectory keeps the watcher's event loop
// blocked, so a queued call would not run until the watch had already ended.
void Win32DirectoryNotifier::WatchHasEnded()
{
    m_changes.signalStop();
}
