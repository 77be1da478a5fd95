#pragma once
// A wait that ends at a signal or after a time-out: runs a nested event loop in
// the calling thread, which keeps handling its other events meanwhile. The MF-e
// communicator creates one on its stack for each exchange, in the device thread.

#include <QObject>

class QEventLoop;
class QTimer;

class EventLoopTimed : public QObject {
    Q_OBJECT
public:
    EventLoopTimed(int timeoutMs, QObject* parent = nullptr);
    ~EventLoopTimed() override;

    // Returns when quit() has run or the time is up; it does not say which.
    void exec();

public slots:
    // Ends the wait; reach it through a queued connection, in the waiting thread.
    void quit();

signals:
    void _loopquit();

private:
    int m_timeoutMs = 0;
    QTimer* m_timer = nullptr;
    QEventLoop* m_loop = nullptr;
    bool m_quitEarly = false;
};
