#pragma once
// Posts alert events to the log address on the monitor's upload thread, so the
// monitor's own thread never waits on the network. Created by the monitor and
// moved to that thread; it touches no store: the monitor reads and deletes rows.
// Rows and results pass under a mutex of its own, which the thread sanitizer
// can see (it cannot see Qt's hand-over of queued calls).

#include <QObject>
#include <QStringList>

#include <atomic>
#include <mutex>

class EventUploader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // From the monitor's thread: rows to post (their values joined by
    // rowSeparator, Id first, as the store reads them); postQueued posts them.
    void queueRows(const QStringList& lines);
    // From the monitor's thread: the ids of the rows posted since the last call.
    QStringList takePosted();
    // From any thread: the batch being posted ends after its current post.
    void cancel() { m_cancelled = true; }

public slots:
    // In the upload thread: posts the queued rows, each to the log address in
    // force at that moment, then tells of the ids of those posted.
    void postQueued();

signals:
    void rowsPosted();

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    QStringList m_queued; // under m_mutex
    QStringList m_posted; // under m_mutex
};
