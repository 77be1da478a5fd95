#pragma once
// The tray manager: the tray icon with its menu, the balloons of the raised
// alerts (one at a time, each followed by a configurable pause), and the alarm
// history that feeds the scene's alarm table. Created by the QML bridge with the
// scene's root object as its parent; lives and works in the GUI thread only.

#include "errmessage.h"
#include "popuptimer.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace quillmark {

class MessageManager : public QObject {
    Q_OBJECT
public:
    // `popupTimeout` in minutes; `root` is the scene's root object, called by
    // function name and the manager's parent (may be null in tests).
    MessageManager(int popupTimeout, bool allowPopups, QObject* root);
    ~MessageManager() override;

    // Hides the tray icon for good and ends a running balloon period; later
    // alerts still reach the history, but no balloon is shown.
    void closeTray();

    static constexpr int kPopupQueueLimit = 100;
    static constexpr int kAlarmHistoryLimit = 100;
    // The shortest time a balloon is shown, whatever the alert's display time (the
    // pause after it still counts the alert's own time).
    static constexpr int kMinBalloonDisplayMs = 5000;
    // The display time handed to the tray icon for an alert's `balloonMs`.
    static int balloonDisplayMs(int balloonMs);
    // The start of an alert's condition in its time text ("<raised>&&<since>"):
    // the text after "&&", empty when there is none.
    static QString alarmStart(const ErrMessage& message);
    // The icon file, relative to the working directory.
    static QString iconPath();

    // Where balloons go, with the display time handed to the tray icon: the tray
    // icon's, or a recorder in tests.
    using BalloonSink = std::function<void(const ErrMessage& message, int displayMs)>;
    void setBalloonSink(BalloonSink sink) { m_balloonSink = std::move(sink); }
    // Puts `timer` in place of the QTimer of the balloon periods. Call before any alert.
    void setPopupTimer(std::unique_ptr<PopupTimer> timer);

    const QList<ErrMessage>& popupQueue() const { return m_popupQueue; }
    const QList<ErrMessage>& alarmHistory() const { return m_alarmHistory; }
    const ErrMessage& currentMessage() const { return m_currentMessage; }
    bool isPopupActive() const { return m_popupActive; }
    bool popupsAllowed() const { return m_popupsAllowed; }
    int popupInterval() const { return m_popupInterval; }
    // Null once closeTray's deletion has run.
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QMenu* trayIconMenu() const { return m_trayIconMenu.get(); }

public slots:
    void hideRequested();
    void showRequested();
    void onAlarmWindowOpenned();
    void requestMessage(ErrMessage message);
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void messageClick();
    void timerTimeout();
    void setFlags(int popupTimeout, bool allowPopups);

private:
    void createActions();
    void createTrayIcon();
    void displayFirstMessage();
    void updateTableData();
    // Shows one balloon on the tray icon, when there is a system tray.
    void showBalloon(const ErrMessage& message, int displayMs);
    // Puts a raised alert into the history: one entry per alert type and start,
    // the newest raise last.
    void recordAlarm(const ErrMessage& message);
    // `popupTimeout` minutes in milliseconds, held within 0 to INT_MAX (logged when out).
    static int pauseFromMinutes(int popupTimeout);

    ErrMessage m_currentMessage;
    QList<ErrMessage> m_popupQueue;
    QList<ErrMessage> m_alarmHistory;
    QAction* m_minimizeAction = nullptr;
    QAction* m_restoreAction = nullptr;
    QAction* m_quitAction = nullptr;
    std::unique_ptr<QMenu> m_trayIconMenu;
    QPointer<QSystemTrayIcon> m_trayIcon;
    QObject* m_rootObject = nullptr;
    bool m_popupsAllowed = false;
    int m_popupInterval = 0; // milliseconds
    bool m_popupActive = false;
    bool m_trayClosed = false;
    bool m_noTrayLogged = false;
    std::unique_ptr<PopupTimer> m_popupTimer;
    BalloonSink m_balloonSink;
};

} // namespace quillmark
