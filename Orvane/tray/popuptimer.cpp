#include "popuptimer.h"

namespace quillmark {

QtPopupTimer::QtPopupTimer(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The callback may start the next period, which replaces m_expired.
        const std::function<void()> expired = std::move(m_expired);
        m_expired = nullptr;
        if (expired)
            expired();
    });
}

void QtPopupTimer::start(int ms, std::function<void()> expired)
{
    m_expired = std::move(expired);
    m_timer.start(ms);
}

void QtPopupTimer::stop()
{
    m_timer.stop();
    m_expired = nullptr;
}

} // namespace quillmark
