/*
 * Relays a QTimer's timeout and keeps a mutex-guarded count of live objects, from which each new
 * one takes its number. Both ways of ending, deleteLater and plain deletion, go through detach
 * once, and the destructor lowers the count.
 */
#include "timer.h"

#include "debugger.h"

#include <QMutex>

namespace {
QMutex timerCountMutex;
int timerCount = 0; // guarded by timerCountMutex
} // namespace

Timer::Timer(QObject* parent) : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, &Timer::timeout);
    QMutexLocker locker(&timerCountMutex);
    // With two timers alive the next gets 3; if one of the three then goes, the following one is 3
    // again.
    m_id = ++timerCount;
}

Timer::~Timer()
{
    TraceScope scope("Timer::~Timer()");
    if (!m_deleted) {
        Debugger::print(__LINE__, "Note: Timer is being deleted without deleteLater call [id: %d]", m_id);
        detach();
    }
    QMutexLocker locker(&timerCountMutex);
    --timerCount;
}

void Timer::setInterval(int ms)
{
    m_timer.setInterval(ms);
}

void Timer::setSingleShot(bool singleShot)
{
    m_timer.setSingleShot(singleShot);
}

void Timer::start()
{
    if (!m_deleted)
        m_timer.start();
}

bool Timer::isActive() const
{
    return m_timer.isActive();
}

void Timer::stop()
{
    m_timer.stop();
}

void Timer::deleteLater()
{
    TraceScope scope("void Timer::deleteLater()");
    Debugger::print(__LINE__, "Deleting Timer: %d", m_id);
    detach();
    // detach has set m_deleted, so the destructor skips its note; no member may be touched after
    // this.
    delete this;
}

int Timer::liveCount()
{
    QMutexLocker locker(&timerCountMutex);
    return timerCount;
}

void Timer::detach()
{
    m_timer.stop();
    disconnect(&m_timer, &QTimer::timeout, this, &Timer::timeout);
    m_deleted = true;
}
