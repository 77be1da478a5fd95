#pragma once
// The service's timer: wraps one QTimer, relays its timeout() and carries a
// diagnostic number (the count of live timers, so numbers can repeat).
// Used only in the thread that created it. Its own deleteLater() stops it and
// deletes it at once; call it on a Timer pointer, from the owning thread.

#include <QObject>
#include <QTimer>

class Timer : public QObject {
    Q_OBJECT
public:
    explicit Timer(QObject* parent = nullptr);
    ~Timer() override;

    void setInterval(int ms);
    void setSingleShot(bool singleShot);
    void start();
    bool isActive() const;
    void stop();
    int id() const { return m_id; }
    int interval() const { return m_timer.interval(); }

    // Hides QObject::deleteLater: the object is gone when this returns.
    void deleteLater();

    // The number of live timers.
    static int liveCount();

signals:
    void timeout();

private:
    void detach();

    QTimer m_timer;
    int m_id = 0;
    bool m_deleted = false;
};
