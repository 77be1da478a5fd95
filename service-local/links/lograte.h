#pragma once
// A kind of log line written at most once an interval, so that a peer cannot
// wash the log by repeating what makes it: the lines held back are counted, and
// their number is written before the next line of the kind. Used by one thread.

#include <QtGlobal>

#include <chrono>
#include <utility>

class LogRate {
public:
    // A clock in milliseconds; none: the steady clock. Tests step one of their own.
    using Clock = qint64 (*)();

    explicit LogRate(int intervalMs = 1000, Clock clock = nullptr) : m_intervalMs(intervalMs), m_clock(clock)
    {
    }

    // Whether a line of this kind is written now; one held back is counted.
    bool allow()
    {
        const qint64 now = m_clock ? m_clock()
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
        if (m_started && now - m_last < m_intervalMs) {
            ++m_skipped;
            return false;
        }
        m_started = true;
        m_last = now;
        return true;
    }
    // The lines held back since the count was last taken.
    int takeSkipped() { return std::exchange(m_skipped, 0); }

private:
    int m_intervalMs;
    Clock m_clock;
    bool m_started = false;
    qint64 m_last = 0;
    int m_skipped = 0;
};
