#pragma once
// Posts alert events to the log address on the monitor's upload thread, so the
// monitor's own thread never waits on the network. Created by the monitor and
// moved to that thread; it touches no store: the monitor reads and deletes rows.

#include <QObject>
#include <QStringList>

#include <atomic>

class EventUploader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // From any thread: the batch being posted ends after its current post.
    void cancel() { m_cancelled = true; }

public slots:
    // Posts each row (its values joined by rowSeparator, Id first, as the store
    // reads them) to the log address in force at that moment, then reports the
    // ids of the rows posted.
    void postRows(const QStringList& lines);

signals:
    void rowsPosted(const QStringList& ids);

private:
    std::atomic<bool> m_cancelled{false};
};
