/*
 * Shows alerts as tray balloons one at a time and keeps a history for the scene's table.
 * requestMessage puts an alert into both the popup queue and the history; displayFirstMessage
 * takes the head of the queue, hands it to the balloon sink and starts a period, and timerTimeout
 * ends the period and shows the next. m_popupActive marks a running period and holds further
 * balloons back. Scene functions are invoked by name on the root object, which may be null.
 */
#include "messagemanager.h"

#include "monitorlog.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QVariant>
#include <QVariantList>

#include <algorithm>
#include <limits>

namespace quillmark {

namespace {

// Held within 0 to INT_MAX.
int clampedMs(qint64 ms)
{
    if (ms < 0)
        return 0;
    if (ms > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return int(ms);
}

} // namespace

MessageManager::MessageManager(int popupTimeout, bool allowPopups, QObject* root)
    : QObject(root), m_rootObject(root), m_popupsAllowed(allowPopups),
      m_popupInterval(pauseFromMinutes(popupTimeout)), m_popupTimer(std::make_unique<QtPopupTimer>()),
      m_balloonSink([this](const ErrMessage& message, int displayMs) { showBalloon(message, displayMs); })
{
    createTrayIcon();
    m_popupActive = false;
    m_popupQueue.reserve(kPopupQueueLimit);
    m_alarmHistory.reserve(kAlarmHistoryLimit);
}

MessageManager::~MessageManager()
{
    // The timer's callback captures `this`, so it is stopped before the members go away. The icon
    // was created without a parent and is therefore deleted here.
    if (m_popupTimer)
        m_popupTimer->stop();
    delete m_trayIcon.data();
}

QString MessageManager::iconPath()
{
    return QStringLiteral("qml/Orvane-generic/Kestrin.ico");
}

void MessageManager::setPopupTimer(std::unique_ptr<PopupTimer> timer)
{
    // The old timer's callback will not come after this, so the active flag is cleared as well;
    // left set, it would block later balloons.
    if (m_popupTimer)
        m_popupTimer->stop();
    m_popupTimer = std::move(timer);
    m_popupActive = false;
}

void MessageManager::createActions()
{
    m_minimizeAction = new QAction(tr("&Minimize"), this);
    connect(m_minimizeAction, &QAction::triggered, this, &MessageManager::hideRequested);
    m_restoreAction = new QAction(tr("&Restore"), this);
    connect(m_restoreAction, &QAction::triggered, this, &MessageManager::showRequested);
    m_quitAction = new QAction(tr("&Quit"), this);
    connect(m_quitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
}

void MessageManager::createTrayIcon()
{
    m_trayIcon = new QSystemTrayIcon();
    createActions();
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &MessageManager::messageClick);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MessageManager::iconActivated);
    // The text form of connect looks the signal up at run time and returns false if the root
    // object does not have it, which is logged while the tray goes on working.
    if (m_rootObject &&
        !connect(m_rootObject, SIGNAL(triggerAlarmWindowUpdate()), this, SLOT(onAlarmWindowOpenned())))
        LOG_ERR("Could not connect the scene's triggerAlarmWindowUpdate()");
    m_trayIconMenu = std::make_unique<QMenu>();
    m_trayIconMenu->addAction(m_minimizeAction);
    m_trayIconMenu->addAction(m_restoreAction);
    m_trayIconMenu->addAction(m_quitAction);
    m_trayIcon->setIcon(QIcon(iconPath()));
    m_trayIcon->setContextMenu(m_trayIconMenu.get());
    m_trayIcon->setVisible(true);
}

void MessageManager::hideRequested()
{
    if (m_rootObject)
        QMetaObject::invokeMethod(m_rootObject, "hideComponent");
}

void MessageManager::showRequested()
{
    if (m_rootObject)
        QMetaObject::invokeMethod(m_rootObject, "showComponent");
}

void MessageManager::messageClick()
{
    showRequested();
}

void MessageManager::iconActivated(QSystemTrayIcon::ActivationReason) {}

void MessageManager::onAlarmWindowOpenned()
{
    updateTableData();
}

void MessageManager::requestMessage(ErrMessage message)
{
    // A full queue loses its oldest alert. Alerts are queued even while popups are off; the
    // history and table are updated either way.
    if (m_popupQueue.size() >= kPopupQueueLimit)
        m_popupQueue.removeFirst();
    m_popupQueue.append(message);
    recordAlarm(message);
    if (m_popupsAllowed)
        displayFirstMessage();
    updateTableData();
}

QString MessageManager::alarmStart(const ErrMessage& message)
{
    // For a time text "10:05&&09:50" this gives "09:50". Without "&&" the result is empty, so
    // recordAlarm matches such alerts by type alone.
    const int separator = message.timeText.indexOf(QLatin1String("&&"));
    return separator < 0 ? QString() : message.timeText.mid(separator + 2);
}

void MessageManager::recordAlarm(const ErrMessage& message)
{
    // A condition that stays raised comes again with every status message: its
    // entry takes the new raise (time and texts) and moves to the newest place,
    // so repeats never push another alert out of the history.
    const QString start = alarmStart(message);
    // `kept` refers into the list and is not used after removeAt; returning at once also keeps the
    // loop from running on over shifted indexes.
    for (int i = 0; i < m_alarmHistory.size(); ++i) {
        const ErrMessage& kept = m_alarmHistory.at(i);
        if (kept.type == message.type && alarmStart(kept) == start) {
            m_alarmHistory.removeAt(i);
            m_alarmHistory.append(message);
            return;
        }
    }
    if (m_alarmHistory.size() >= kAlarmHistoryLimit)
        m_alarmHistory.removeFirst();
    m_alarmHistory.append(message);
}

int MessageManager::balloonDisplayMs(int balloonMs)
{
    return std::max(balloonMs, kMinBalloonDisplayMs);
}

void MessageManager::displayFirstMessage()
{
    // After closeTray the icon is gone: no balloon, no period.
    if (m_popupQueue.isEmpty() || m_popupActive || m_trayClosed)
        return;
    m_currentMessage = m_popupQueue.takeFirst();
    m_balloonSink(m_currentMessage, balloonDisplayMs(m_currentMessage.balloonMs));
    // The pause counts from the end of the balloon's requested time: a pause of 120000 ms and a
    // balloon of 10000 ms give 130000. The sum is made in 64 bits so that it cannot overflow
    // before clamping.
    const qint64 period = qint64(m_popupInterval) + m_currentMessage.balloonMs;
    const int periodMs = clampedMs(period);
    if (periodMs != period)
        LOG_WRN("Popup period of %lld ms out of range, using %d ms", static_cast<long long>(period),
                periodMs);
    m_popupActive = true;
    m_popupTimer->start(periodMs, [this] { timerTimeout(); });
}

void MessageManager::showBalloon(const ErrMessage& message, int displayMs)
{
    if (!m_trayIcon)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Logged once per manager, as the condition would otherwise repeat with each alert.
        if (!m_noTrayLogged)
            LOG_WRN("No system tray on this desktop, alerts are not shown as balloons");
        m_noTrayLogged = true;
        return;
    }
    m_trayIcon->showMessage(message.title, message.text, QSystemTrayIcon::MessageIcon(message.icon),
                            displayMs);
}

void MessageManager::timerTimeout()
{
    m_popupTimer->stop();
    // Must be cleared before displayFirstMessage, which returns at once while a period is active.
    m_popupActive = false;
    if (m_popupsAllowed)
        displayFirstMessage();
}

void MessageManager::setFlags(int popupTimeout, bool allowPopups)
{
    LOG_INF("Settings Popup flags to: <RUN: %d>, <TIMEOUT: %d>", allowPopups ? 1 : 0, popupTimeout);
    // With no period running, the waiting alerts are dropped, so those gathered while popups were
    // off do not appear once they are allowed. With one running, the rest of the queue stays.
    if (m_popupActive)
        timerTimeout(); // ends the period; the next balloon still takes the values so far
    else
        m_popupQueue.clear();
    m_popupInterval = pauseFromMinutes(popupTimeout);
    m_popupsAllowed = allowPopups;
}

int MessageManager::pauseFromMinutes(int popupTimeout)
{
    // Up to 35791 minutes fit in an int of milliseconds; 35792 would be 2147520000 and is held at
    // 2147483647. Negative minutes give 0.
    const qint64 pause = qint64(popupTimeout) * 60000;
    const int pauseMs = clampedMs(pause);
    if (pauseMs != pause)
        LOG_WRN("Popup timeout of %d minutes out of range, using a pause of %d ms", popupTimeout, pauseMs);
    return pauseMs;
}

void MessageManager::updateTableData()
{
    QVariantList times;
    QVariantList shortTexts;
    QVariantList adviceKeys;
    QVariantList adviceLines;
    QVariantList categories;
    QVariantList adviceCounts;
    // Walks backwards so that the newest alert is the first row. The advice of all rows goes into
    // two flat lists, and adviceCounts tells how many belong to each row: counts 2, 0, 3 mean the
    // first two, none, then the next three.
    for (auto it = m_alarmHistory.crbegin(); it != m_alarmHistory.crend(); ++it) {
        times << it->timeText;
        shortTexts << it->shortText;
        categories << it->tableCategory;
        for (auto advice = it->adviceMap.constBegin(); advice != it->adviceMap.constEnd(); ++advice) {
            adviceKeys << advice.key();
            adviceLines << advice.value();
        }
        adviceCounts << it->adviceMap.size();
    }
    if (!m_rootObject)
        return;
    QMetaObject::invokeMethod(m_rootObject, "updateTableData", Q_ARG(QVariant, QVariant(times)),
                              Q_ARG(QVariant, QVariant(shortTexts)), Q_ARG(QVariant, QVariant(adviceKeys)),
                              Q_ARG(QVariant, QVariant(adviceLines)), Q_ARG(QVariant, QVariant(categories)),
                              Q_ARG(QVariant, QVariant(adviceCounts)));
}

void MessageManager::closeTray()
{
    // Set first and never reset here, so alerts that still arrive are recorded but start neither a
    // balloon nor a period.
    m_trayClosed = true;
    if (m_trayIcon) {
        m_trayIcon->hide();
        // Deletion waits for the event loop, so the icon is not destroyed in the middle of one of
        // its own signals.
        m_trayIcon->deleteLater();
    }
    if (m_popupActive) {
        m_popupTimer->stop();
        m_popupActive = false;
    }
}

} // namespace quillmark
