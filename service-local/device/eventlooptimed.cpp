/*
 * Blocks its caller in a nested event loop until quit() or the timer ends it. The timer reaches
 * the loop through _loopquit over queued connections, so the loop must be running to act on a
 * time-out.
 */
#include "eventlooptimed.h"

#include <QEventLoop>
#include <QTimer>

EventLoopTimed::EventLoopTimed(int timeoutMs, QObject* parent) : QObject(parent), m_timeoutMs(timeoutMs) {}

EventLoopTimed::~EventLoopTimed()
{
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    if (m_loop)
        m_loop->deleteLater();
}

void EventLoopTimed::exec()
{
    // Built at the first exec() and kept for later ones, so the connections are made only once.
    if (!m_timer) {
        m_timer = new QTimer;
        connect(m_timer, &QTimer::timeout, this, &EventLoopTimed::_loopquit, Qt::QueuedConnection);
        m_loop = new QEventLoop;
        connect(this, &EventLoopTimed::_loopquit, m_loop, &QEventLoop::quit, Qt::QueuedConnection);
    }
    // A quit() that arrived before the wait began (the answer came first) ends it at once.
    if (m_quitEarly) {
        m_quitEarly = false;
        return;
    }
    m_timer->setSingleShot(true);
    m_timer->setInterval(m_timeoutMs);
    m_timer->start();
    m_loop->exec(QEventLoop::AllEvents);
}

void EventLoopTimed::quit()
{
    if (!m_loop || !m_loop->isRunning()) {
        m_quitEarly = true;
        return;
    }
    m_timer->stop();
    emit _loopquit();
    m_loop->exit(0);
}
