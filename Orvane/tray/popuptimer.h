#pragma once
// The single-shot timer of the tray manager's balloon periods: one period at a
// time, its end reported through the callback given to start. The manager's own
// runs on a QTimer in the GUI thread; tests put one on a settable clock in its place.

#include <QObject>
#include <QTimer>

#include <functional>

namespace quillmark {

class PopupTimer {
public:
    virtual ~PopupTimer() = default;
    // Starts a period of `ms` milliseconds (0 or more), replacing a running one.
    virtual void start(int ms, std::function<void()> expired) = 0;
    // Ends the running period without its callback.
    virtual void stop() = 0;
};

// PopupTimer over a single-shot QTimer of its own; lives in the creating thread.
class QtPopupTimer final : public QObject, public PopupTimer {
    Q_OBJECT
public:
    explicit QtPopupTimer(QObject* parent = nullptr);
    void start(int ms, std::function<void()> expired) override;
    void stop() override;

private:
    QTimer m_timer;
    std::function<void()> m_expired;
};

} // namespace quillmark
