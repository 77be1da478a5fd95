#pragma once
// Resends the receipt posts queued in "DataToSend" on a thread of its own
// ("receiptResend"), so that the monitor's thread never waits for an HTTP
// exchange. Created by the monitor and moved to that thread; one pass at a
// time, asked by the monitor and told back with passEnded. What passes between
// the two threads goes under a mutex of its own, which the thread sanitizer
// can see (it cannot see Qt's hand-over of queued calls).

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

class QueuedPostSender : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // From the monitor's thread: the receipt address of the next pass.
    void setEndpoint(const QString& endpoint);
    // From the monitor's thread, once passEnded has come: whether that pass
    // ended by a post's time-out.
    bool lastPassTimedOut();
    // From any thread: the post under way is cut short and the pass ends
    // after it; no pass runs afterwards.
    void cancel() { m_cancelled = true; }

public slots:
    // In the resend thread: the queued posts of "DataToSend", in the order of
    // their names, each removed once posted (2xx); a damaged one is moved aside
    // once, never posted. After a post that timed out the rest wait for a later
    // pass, so one silent endpoint costs a pass one time-out.
    void runPass();

signals:
    void passEnded();

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    QString m_endpoint;     // under m_mutex
    bool m_timedOut = false; // under m_mutex
};
