// The tray manager: the balloon periods on a settable clock, the queue and the
// alarm history with their limits, the alarm table handed to the scene, the
// popup flags, closing the tray, the icon with its menu, and a desktop without
// a system tray.
#include "alertraising.h"
#include "messagemanager.h"
#include "trayalertcatalogue.h"
#include "traykit.h"

#include <QAction>
#include <QMenu>
#include <QtTest>

using namespace quillmark;

namespace {

// A settable clock with the manager's one-shot timer on it.
struct ManualClock {
    // In milliseconds. The timer keeps a reference to this object, so both read the same time.
    qint64 now = 0;
};

// No real time passes here: start() records a period and its due time, and expiry happens within
// advance(). A non-null m_expired is what marks the timer as running.
class ManualPopupTimer : public PopupTimer {
public:
    explicit ManualPopupTimer(ManualClock& clock) : m_clock(clock) {}
    void start(int ms, std::function<void()> expired) override
    {
        // Periods stay listed even when they are stopped or replaced later, so tests can compare
        // the whole sequence.
        starts << ms;
        m_due = m_clock.now + ms;
        // A start during a running period replaces its callback and due time, so at most one
        // period is pending.
        m_expired = std::move(expired);
    }
    // m_due may stay stale, because the loop in advance() checks m_expired first.
    void stop() override { m_expired = nullptr; }
    // Moves the clock `ms` on, ending each period that falls due on the way.
    void advance(qint64 ms)
    {
        // Fixed before the loop, which moves the clock itself; the call as a whole then moves it
        // by exactly `ms`.
        const qint64 target = m_clock.now + ms;
        while (m_expired && m_due <= target) {
            // The clock must stand at the due time before the callback runs, so that a start()
            // made inside it counts from there. Two 66000 ms periods in a row then end at 66000
            // and 132000, even within one large advance.
            m_clock.now = m_due;
            // Taken out and cleared before the call, because the callback may start the next
            // period. Clearing afterwards would wipe that new period. The explicit null is needed
            // since a moved-from std::function has no specified content.
            const std::function<void()> expired = std::move(m_expired);
            m_expired = nullptr;
            expired();
        }
        m_clock.now = target;
    }
    bool isRunning() const { return bool(m_expired); }
    QList<int> starts;

private:
    // The clock must outlive the timer. It does: the clock belongs to the test object, and
    // cleanup() destroys the timer along with the manager.
    ManualClock& m_clock;
    qint64 m_due = 0;
    std::function<void()> m_expired;
};

// Stands in for the scene's root object: records what the manager calls.
class SceneRoot : public QObject {
    Q_OBJECT
public:
    // Q_INVOKABLE makes these methods callable by name through the meta-object, as for a scene
    // object.
    Q_INVOKABLE void hideComponent() { calls << "hideComponent"; }
    Q_INVOKABLE void showComponent() { calls << "showComponent"; }
    Q_INVOKABLE void updateTableData(const QVariant& l1, const QVariant& l2, const QVariant& l3,
                                     const QVariant& l4, const QVariant& l5, const QVariant& l6)
    {
        calls << "updateTableData";
        // One snapshot per call, so tables.size() counts the rebuilds and tables.last() is the
        // current table.
        tables << QList<QVariantList>{l1.toList(), l2.toList(), l3.toList(),
                                      l4.toList(), l5.toList(), l6.toList()};
    }
    QStringList calls;
    QList<QList<QVariantList>> tables;
signals:
    void triggerAlarmWindowUpdate();
};

// `at` is the manual clock's time when the balloon was handed over, and displayMs is the time
// requested for showing it.
struct Balloon {
    qint64 at;
    int type;
    QString title;
    QString text;
    int displayMs;
};

// A definition of the catalogue, marked in its time text.
ErrMessage alert(int type, const QString& mark = QString())
{
    // Works on a copy, so the mark does not reach the shared catalogue. The lookup is dereferenced
    // directly, so `type` must be one the catalogue defines.
    ErrMessage message = *alertDefinition(type);
    message.timeText = mark;
    return message;
}

} // namespace

class TestMessageManager : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void balloonTiming_data();
    void balloonTiming();
    void balloonDisplayFloor_data();
    void balloonDisplayFloor();
    void queueAndHistoryKeepLast100();
    void alarmHistoryRows_data();
    void alarmHistoryRows();
    void newAlarmNotPushedOutByRepeats();
    void balloonsOffStillRecord();
    void alarmTable();
    void alarmWindowOpeningRebuildsTable();
    void setFlagsWhileIdleEmptiesQueue();
    void setFlagsDuringPeriod_data();
    void setFlagsDuringPeriod();
    void closeTrayThenQueuedAlert();
    void closeTrayEndsPeriod();
    void alertSignalReachesManagerByName();
    void iconAndMenu();
    void noSystemTrayLoggedOnce();

private:
    // A manager on the settable clock whose balloons are recorded.
    void makeManager(int popupTimeout, bool allowPopups);

    std::unique_ptr<traykit::TrayFolder> m_folder;
    std::unique_ptr<SceneRoot> m_root;
    // Not to be deleted by hand: this pointer and m_timer end with m_root, and cleanup() then
    // nulls both.
    MessageManager* m_manager = nullptr; // child of m_root
    ManualClock m_clock;
    ManualPopupTimer* m_timer = nullptr; // owned by m_manager
    QList<Balloon> m_balloons;
};

void TestMessageManager::initTestCase()
{
    // Queued calls copy their arguments through the meta-type system, so ErrMessage must be
    // registered before the tests that deliver it by name.
    registerErrMessageType();
    initAlertCatalogue();
}

void TestMessageManager::init()
{
    m_folder = std::make_unique<traykit::TrayFolder>();
    m_root = std::make_unique<SceneRoot>();
    // Assigned in place, which sets the time back to 0 for each test.
    m_clock = ManualClock();
    m_balloons.clear();
}

void TestMessageManager::cleanup()
{
    // Destroying the root deletes the manager and with it the timer. The folder goes last, after
    // pending deletions have run.
    m_root.reset();
    m_manager = nullptr;
    m_timer = nullptr;
    // deleteLater() needs event processing, so objects still waiting are deleted here and do not
    // reach the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_folder.reset();
}

void TestMessageManager::makeManager(int popupTimeout, bool allowPopups)
{
    m_manager = new MessageManager(popupTimeout, allowPopups, m_root.get());
    auto timer = std::make_unique<ManualPopupTimer>(m_clock);
    // Taken before the move, after which `timer` is null. The manager owns the object, and the
    // test keeps this pointer to drive it.
    m_timer = timer.get();
    m_manager->setPopupTimer(std::move(timer));
    // Timer and sink are both set before an alert is raised, so even the first balloon is recorded
    // and timed on the manual clock.
    m_manager->setBalloonSink([this](const ErrMessage& message, int displayMs) {
        m_balloons.append({m_clock.now, message.type, message.title, message.text, displayMs});
    });
}

void TestMessageManager::balloonTiming_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QList<qint64>>("shownAt");
    QTest::addColumn<QList<int>>("periods");
    // A period is the pause plus the balloon's own time: 60000 + 6000 = 66000, which is also when
    // the second balloon shows.
    QTest::newRow("1 minute after a 6 s balloon")
        << 1 << QList<int>{4, 5} << QList<qint64>{0, 66000} << QList<int>{66000, 66000};
    QTest::newRow("10 minutes") << 10 << QList<int>{4, 4} << QList<qint64>{0, 606000}
                                << QList<int>{606000, 606000};
    // The 7 ms balloons give periods of 60007, so the third one shows at 2 x 60007 = 120014. Its
    // own 7000 ms makes the last period 67000.
    QTest::newRow("7 ms read-failure balloon")
        << 1 << QList<int>{9, 16, 1} << QList<qint64>{0, 60007, 120014} << QList<int>{60007, 60007, 67000};
    // Without a pause the balloons follow each other directly: 10000 ms, then 7000 ms, puts the
    // third at 17000.
    QTest::newRow("no pause") << 0 << QList<int>{8, 1, 4} << QList<qint64>{0, 10000, 17000}
                              << QList<int>{10000, 7000, 6000};
    // A negative value counts as a pause of zero, and the out-of-range warning is expected as
    // well.
    QTest::newRow("negative time-out: no pause")
        << -5 << QList<int>{4, 5} << QList<qint64>{0, 6000} << QList<int>{6000, 6000};
    // 40000 minutes are 2400000000 ms, above the int limit of 2147483647. The period is held at
    // that limit, and adding the balloon's 6000 ms must not push it over.
    QTest::newRow("time-out past the int range")
        << 40000 << QList<int>{4, 5} << QList<qint64>{0, std::numeric_limits<int>::max()}
        << QList<int>{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
    QTest::newRow("largest time-out")
        << std::numeric_limits<int>::max() << QList<int>{4, 5}
        << QList<qint64>{0, std::numeric_limits<int>::max()}
        << QList<int>{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
}

void TestMessageManager::balloonTiming()
{
    QFETCH(int, minutes);
    QFETCH(QList<int>, types);
    QFETCH(QList<qint64>, shownAt);
    QFETCH(QList<int>, periods);
    makeManager(minutes, true);
    // The first alert shows at once and the others wait in the queue, all raised at time 0.
    for (int type : types)
        m_manager->requestMessage(alert(type));
    // Step through time: each balloon exactly when due, never before.
    m_timer->advance(qint64(std::numeric_limits<int>::max()) * 3);
    // The advance of three times the int limit outlasts even the two longest periods, which end at
    // twice the limit, so each row has run out by now.
    QList<qint64> times;
    QList<int> shownTypes;
    for (const Balloon& balloon : qAsConst(m_balloons)) {
        times << balloon.at;
        shownTypes << balloon.type;
    }
    QCOMPARE(times, shownAt);
    QCOMPARE(shownTypes, types);
    // The last balloon starts a period too, although nothing follows it, so there are as many
    // starts as alerts.
    QCOMPARE(m_timer->starts, periods);
    QVERIFY(!m_manager->isPopupActive());
    QVERIFY(m_manager->popupQueue().isEmpty());
    // Computed in 64 bits, since the product can pass the int range. 35791 minutes (2147460000 ms)
    // still fit, 35792 do not.
    const bool outOfRange = minutes < 0 || qint64(minutes) * 60000 > std::numeric_limits<int>::max();
    // Checks both ways: the warning must appear in the out-of-range rows and be absent in the
    // others.
    QCOMPARE(traykit::logMessages("[WRN]").filter("out of range").isEmpty(), !outOfRange);
}

void TestMessageManager::balloonDisplayFloor_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("displayMs"); // handed to the tray icon
    QTest::addColumn<int>("period");    // pause of 1 minute plus the alert's own time
    // The display time is raised to 5000 ms, but the period still counts the alert's own 7 ms:
    // 60000 + 7 = 60007. The 6 s and 10 s alerts are above that floor and pass unchanged.
    QTest::newRow("7 ms read failure, SAT") << 9 << 5000 << 60007;
    QTest::newRow("7 ms read failure, MF-e") << 16 << 5000 << 60007;
    QTest::newRow("6 s battery") << 4 << 6000 << 66000;
    QTest::newRow("10 s receipts") << 8 << 10000 << 70000;
}

void TestMessageManager::balloonDisplayFloor()
{
    QFETCH(int, type);
    QFETCH(int, displayMs);
    QFETCH(int, period);
    makeManager(1, true);
    m_manager->requestMessage(alert(type));
    QCOMPARE(m_balloons.size(), 1);
    QCOMPARE(m_balloons.first().displayMs, displayMs);
    // The record keeps the alert's own time, and so does the pause after it.
    QCOMPARE(m_manager->currentMessage().balloonMs, alertDefinition(type)->balloonMs);
    QCOMPARE(m_timer->starts, QList<int>{period});
}

void TestMessageManager::queueAndHistoryKeepLast100()
{
    // With balloons off nothing is taken from the queue, so its own limit is what holds it at 100.
    makeManager(1, false);
    // 101 alerts of one type, each with a start of its own.
    for (int i = 0; i <= 100; ++i)
        m_manager->requestMessage(alert(4, QString("t%1&&s%1").arg(i)));
    QCOMPARE(m_manager->popupQueue().size(), 100);
    QCOMPARE(m_manager->alarmHistory().size(), 100);
    // Both lists run oldest first and drop from the front: the 101st alert pushed out t0&&s0.
    QCOMPARE(m_manager->popupQueue().first().timeText, QStringLiteral("t1&&s1"));
    QCOMPARE(m_manager->alarmHistory().first().timeText, QStringLiteral("t1&&s1"));
    QCOMPARE(m_manager->alarmHistory().last().timeText, QStringLiteral("t100&&s100"));
    QCOMPARE(m_root->tables.last().at(0).size(), 100);
}

void TestMessageManager::alarmHistoryRows_data()
{
    // Raises as "<type>:<time text>"; the table's times, newest first.
    QTest::addColumn<QStringList>("raises");
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QStringList>("texts");
    // A row is identified by the type plus the start, the part after "&&". Here both stay the
    // same, so three raises leave one row with the last time.
    QTest::newRow("same type and start: the time is updated")
        << QStringList{"2:10:00&&09:00", "2:10:01&&09:00", "2:10:02&&09:00"} << QStringList{"10:02&&09:00"}
        << QStringList{"Tempo de comunicação alto"};
    QTest::newRow("same type, new start: a new row")
        << QStringList{"2:10:00&&09:00", "2:10:01&&10:00:30"}
        << QStringList{"10:01&&10:00:30", "10:00&&09:00"}
        << QStringList{"Tempo de comunicação alto", "Tempo de comunicação alto"};
    QTest::newRow("new type: a new row")
        << QStringList{"2:10:00&&09:00", "5:10:00&&09:00"} << QStringList{"10:00&&09:00", "10:00&&09:00"}
        << QStringList{"Sem conexão de rede", "Tempo de comunicação alto"};
    QTest::newRow("a repeat moves its row to the top")
        << QStringList{"2:10:00&&09:00", "5:10:00&&09:30", "2:10:01&&09:00"}
        << QStringList{"10:01&&09:00", "10:00&&09:30"}
        << QStringList{"Tempo de comunicação alto", "Sem conexão de rede"};
    // " - " compares like a start of its own, so each type folds into one row. Type 9 was raised
    // last and therefore comes first.
    QTest::newRow("no start: one row per type")
        << QStringList{"1:10:00&& - ", "9:10:00&& - ", "1:10:01&& - ", "9:10:01&& - "}
        << QStringList{"10:01&& - ", "10:01&& - "} << QStringList{"Erro de leitura serial", "Serial alterado"};
}

void TestMessageManager::alarmHistoryRows()
{
    QFETCH(QStringList, raises);
    QFETCH(QStringList, times);
    QFETCH(QStringList, texts);
    makeManager(1, false);
    for (const QString& raise : raises) {
        // Splits at the first colon, because the time text has colons too: "2:10:00&&09:00" gives
        // type 2 and "10:00&&09:00".
        const int colon = raise.indexOf(':');
        m_manager->requestMessage(alert(raise.left(colon).toInt(), raise.mid(colon + 1)));
    }
    QStringList shownTimes;
    QStringList shownTexts;
    // List 0 holds the rows' times and list 1 their texts, in the same order.
    for (const QVariant& v : m_root->tables.last().at(0))
        shownTimes << v.toString();
    for (const QVariant& v : m_root->tables.last().at(1))
        shownTexts << v.toString();
    QCOMPARE(shownTimes, times);
    QCOMPARE(shownTexts, texts);
    QCOMPARE(m_manager->alarmHistory().size(), times.size());
    // Every raise still waits for its balloon.
    QCOMPARE(m_manager->popupQueue().size(), raises.size());
}

void TestMessageManager::newAlarmNotPushedOutByRepeats()
{
    makeManager(1, false);
    m_manager->requestMessage(alert(1, "00:00&& - "));
    // Seven conditions that stay raised, read every minute for four hours.
    for (int minute = 0; minute < 240; ++minute) {
        // The minute changes but the start depends on the type alone, so 1680 raises fold into
        // seven rows. With the first alert that makes eight; if repeats took rows, the limit of
        // 100 would push that alert out.
        for (int type : {2, 3, 4, 5, 7, 8, 12})
            m_manager->requestMessage(alert(type, QString("m%1&&since%2").arg(minute).arg(type)));
    }
    QCOMPARE(m_manager->alarmHistory().size(), 8);
    QCOMPARE(m_manager->alarmHistory().first().type, 1);
    QCOMPARE(m_root->tables.last().at(0).size(), 8);
    // The table runs newest first and the history oldest first, so the oldest alarm is last here
    // and first there.
    QCOMPARE(m_root->tables.last().at(0).last().toString(), QStringLiteral("00:00&& - "));
    // The limit still holds when distinct alerts fill it.
    for (int i = 0; i < 120; ++i)
        m_manager->requestMessage(alert(2, QString("n&&start%1").arg(i)));
    // 120 new starts on top of 8 rows make 128, of which the oldest 28 are dropped.
    QCOMPARE(m_manager->alarmHistory().size(), 100);
    QCOMPARE(m_manager->alarmHistory().last().timeText, QStringLiteral("n&&start119"));
}

void TestMessageManager::balloonsOffStillRecord()
{
    makeManager(1, false);
    m_manager->requestMessage(alert(10, "a"));
    m_timer->advance(3600000);
    QVERIFY(m_balloons.isEmpty());
    QVERIFY(!m_manager->isPopupActive());
    QCOMPARE(m_manager->alarmHistory().size(), 1);
    // Recording an alert updates the table but must not show or hide the window.
    QCOMPARE(m_root->calls, QStringList{"updateTableData"});
    QCOMPARE(m_root->tables.last().at(0), QVariantList{"a"});
}

void TestMessageManager::alarmTable()
{
    makeManager(1, false);
    ErrMessage sefaz = alert(6, "t2");
    // Added to the copy from alert(), giving this alert two pieces of advice without changing the
    // catalogue.
    sefaz.adviceMap.insert("Mensagem", "Aviso");
    m_manager->requestMessage(alert(4, "t1"));
    m_manager->requestMessage(sefaz);
    QCOMPARE(m_root->tables.size(), 2);
    const QList<QVariantList> table = m_root->tables.last();
    // Newest first; the advice maps run on in lists 3 and 4, list 6 says how many per row.
    QCOMPARE(table.at(0), (QVariantList{"t2", "t1"}));
    QCOMPARE(table.at(1), (QVariantList{"Mensagem da SEFAZ", "Pouca bateria"}));
    // Row one takes the first two entries and row two the next two, following the counts 2 and 2
    // in list 6.
    QCOMPARE(table.at(2), (QVariantList{"1", "Mensagem", "1", "2"}));
    QCOMPARE(table.at(3),
             (QVariantList{QString::fromUtf8("Ligue para o suporte em caso de dúvida"), "Aviso",
                           QString::fromUtf8("Verifique a fonte de alimentação"), "Ligue para o suporte"}));
    QCOMPARE(table.at(4), (QVariantList{3, 1}));
    QCOMPARE(table.at(5), (QVariantList{2, 2}));
}

void TestMessageManager::alarmWindowOpeningRebuildsTable()
{
    makeManager(1, false);
    emit m_root->triggerAlarmWindowUpdate();
    QCOMPARE(m_root->tables.size(), 1);
    // With no history the scene still gets a call, with six empty lists.
    QCOMPARE(m_root->tables.first(), (QList<QVariantList>{{}, {}, {}, {}, {}, {}}));
    m_manager->requestMessage(alert(1, "x"));
    emit m_root->triggerAlarmWindowUpdate();
    // One table for each window opening and one for the alert between them.
    QCOMPARE(m_root->tables.size(), 3);
    QCOMPARE(m_root->tables.last().at(0), QVariantList{"x"});
}

void TestMessageManager::setFlagsWhileIdleEmptiesQueue()
{
    makeManager(1, false);
    m_manager->requestMessage(alert(4, "a"));
    m_manager->requestMessage(alert(5, "b"));
    // No period is running, so the waiting alerts are dropped while the history stays. The 10
    // minutes become an interval of 600000 ms.
    m_manager->setFlags(10, true);
    QVERIFY(m_manager->popupQueue().isEmpty());
    QCOMPARE(m_manager->alarmHistory().size(), 2);
    QCOMPARE(m_manager->popupInterval(), 600000);
    QVERIFY(m_manager->popupsAllowed());
    QCOMPARE(traykit::logMessages("[INF]"), QStringList{"Settings Popup flags to: <RUN: 1>, <TIMEOUT: 10>"});
    // Alerts raised before the call never pop up; the next one does.
    m_timer->advance(3600000);
    QVERIFY(m_balloons.isEmpty());
    m_manager->requestMessage(alert(1, "c"));
    QCOMPARE(m_balloons.size(), 1);
    // The new pause applies here: 600000 + 7000.
    QCOMPARE(m_timer->starts, QList<int>{607000});
}

void TestMessageManager::setFlagsDuringPeriod_data()
{
    QTest::addColumn<bool>("allowAfter");
    QTest::newRow("balloons stay on") << true;
    QTest::newRow("balloons switched off") << false;
}

void TestMessageManager::setFlagsDuringPeriod()
{
    QFETCH(bool, allowAfter);
    makeManager(1, true);
    m_manager->requestMessage(alert(4));
    m_manager->requestMessage(alert(5));
    m_manager->requestMessage(alert(1));
    m_timer->advance(1000);
    // Cuts short the period that would have ended at 66000, so the second alert shows at 1000.
    m_manager->setFlags(10, allowAfter);
    // The next alert shows at once, its period with the pause so far.
    QCOMPARE(m_balloons.size(), 2);
    QCOMPARE(m_balloons.at(1).at, qint64(1000));
    QCOMPARE(m_balloons.at(1).type, 5);
    // Both are 60000 + 6000: the balloon shown from within setFlags() still gets the old
    // one-minute pause.
    QCOMPARE(m_timer->starts, (QList<int>{66000, 66000}));
    QCOMPARE(m_manager->popupQueue().size(), 1);
    // Reaches 67000, exactly the end of the second period. The third alert then shows with the new
    // pause, 600000 + 7000, or not at all if balloons are off.
    m_timer->advance(66000);
    if (allowAfter) {
        QCOMPARE(m_balloons.size(), 3);
        QCOMPARE(m_timer->starts.last(), 607000);
    } else {
        QCOMPARE(m_balloons.size(), 2);
        QVERIFY(!m_manager->isPopupActive());
    }
}

void TestMessageManager::closeTrayThenQueuedAlert()
{
    // The manager's own balloon output, on the tray icon.
    m_manager = new MessageManager(0, true, m_root.get());
    auto timer = std::make_unique<ManualPopupTimer>(m_clock);
    m_timer = timer.get();
    m_manager->setPopupTimer(std::move(timer));
    m_manager->closeTray();
    // Queued, so the alert is still on its way when the tray has already closed. The argument is
    // copied into the event.
    QVERIFY(QMetaObject::invokeMethod(m_manager, "requestMessage", Qt::QueuedConnection,
                                      Q_ARG(ErrMessage, alert(4, "late"))));
    // The icon's deletion runs first, then the alert arrives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // trayIcon() must read null once the icon is deleted, so that later alerts do not touch a dead
    // object.
    QCOMPARE(m_manager->trayIcon(), nullptr);
    // Delivers just the manager's queued calls, without running an event loop.
    QCoreApplication::sendPostedEvents(m_manager, QEvent::MetaCall);
    // A closed tray stops balloons, not recording: the alert still reaches the history and the
    // table.
    QCOMPARE(m_manager->alarmHistory().size(), 1);
    QCOMPARE(m_root->tables.last().at(0), QVariantList{"late"});
    QVERIFY(!m_manager->isPopupActive());
    QVERIFY(m_timer->starts.isEmpty());
    // Allowing popups again does not reopen the tray, so the next alert starts no period.
    m_manager->setFlags(1, true);
    m_manager->requestMessage(alert(5));
    QVERIFY(m_timer->starts.isEmpty());
}

void TestMessageManager::closeTrayEndsPeriod()
{
    makeManager(1, true);
    m_manager->requestMessage(alert(4));
    m_manager->requestMessage(alert(5));
    QVERIFY(m_timer->isRunning());
    m_manager->closeTray();
    QVERIFY(!m_timer->isRunning());
    QVERIFY(!m_manager->isPopupActive());
    // An hour passes and the second alert, still waiting when the tray closed, never shows.
    m_timer->advance(3600000);
    QCOMPARE(m_balloons.size(), 1);
    // The icon can still be asked here, because its deferred deletion has not been processed yet.
    QVERIFY(!m_manager->trayIcon()->isVisible());
}

void TestMessageManager::alertSignalReachesManagerByName()
{
    // As the bridge wires it: by signature text, queued.
    makeManager(1, false);
    GuiConfig config;
    AlertRaising raising(config);
    // Text-based connections are matched at run time, so a changed signature would show up in this
    // return value and not when compiling.
    QVERIFY(connect(&raising, SIGNAL(request_popup_message(ErrMessage)), m_manager,
                    SLOT(requestMessage(ErrMessage)), Qt::QueuedConnection));
    // A reference to the shared definition, not a copy; hence the catalogue is set up again at the
    // end.
    ErrMessage& definition = *alertDefinition(3);
    definition.params.insert("INT", "2024/01/15-10:30:00");
    raising.raiseAlert(definition);
    // Cleared before delivery. The time checked below can therefore come only from what was copied
    // when the alert was raised.
    definition.params.clear();
    QVERIFY(m_manager->alarmHistory().isEmpty());
    // QTRY_COMPARE runs the event loop while it waits, which delivers the queued alert.
    QTRY_COMPARE(m_manager->alarmHistory().size(), 1);
    // The start moves behind "&&" and is rewritten day first: 2024/01/15-10:30:00 becomes
    // 15-01-2024 10:30:00.
    QVERIFY(m_manager->alarmHistory().first().timeText.endsWith("&&15-01-2024 10:30:00"));
    initAlertCatalogue();
}

void TestMessageManager::iconAndMenu()
{
    // The icon as the build draws it, where the program looks for it.
    QVERIFY(QDir().mkpath("qml/Orvane-generic"));
    // Must come before makeManager(), so the file is there when the icon is loaded. QFile::copy
    // does not overwrite, so the target must not exist yet.
    QVERIFY(QFile::copy(ORVANE_TRAY_ICON, MessageManager::iconPath()));
    makeManager(1, true);
    QSystemTrayIcon* icon = m_manager->trayIcon();
    QVERIFY(icon);
    QVERIFY(icon->isVisible());
    QVERIFY(!icon->icon().isNull());
    // A QIcon can be non-null for a file that cannot be read; getting a pixmap shows that the
    // image really loads.
    QVERIFY(!icon->icon().pixmap(32, 32).isNull());

    QMenu* menu = m_manager->trayIconMenu();
    QCOMPARE(icon->contextMenu(), menu);
    QStringList texts;
    // A separator would add an empty text, so the comparison also rules out extra entries.
    for (QAction* action : menu->actions())
        texts << action->text();
    QCOMPARE(texts, (QStringList{"&Minimize", "&Restore", "&Quit"}));
    menu->actions().at(0)->trigger();
    menu->actions().at(1)->trigger();
    emit icon->messageClicked();
    emit icon->activated(QSystemTrayIcon::Trigger);
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    // Minimize hides and Restore shows. Of the three icon signals emitted after them, exactly one
    // shows the window again.
    QCOMPARE(m_root->calls, (QStringList{"hideComponent", "showComponent", "showComponent"}));
}

void TestMessageManager::noSystemTrayLoggedOnce()
{
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable()); // the offscreen platform has none
    // No balloon sink is set, so the manager's own output to the tray icon runs, which is where
    // the warning comes from.
    m_manager = new MessageManager(0, true, m_root.get());
    auto timer = std::make_unique<ManualPopupTimer>(m_clock);
    m_timer = timer.get();
    m_manager->setPopupTimer(std::move(timer));
    m_manager->requestMessage(alert(4));
    m_manager->requestMessage(alert(5));
    // Covers both periods, which end at 6000 and 12000.
    m_timer->advance(20000);
    // The balloons' periods run as usual; nothing is shown, and that is said once.
    QCOMPARE(m_timer->starts, (QList<int>{6000, 6000}));
    QCOMPARE(traykit::logMessages("[WRN]"),
             QStringList{"No system tray on this desktop, alerts are not shown as balloons"});
    QCOMPARE(m_manager->alarmHistory().size(), 2);
}

// Supplies main() with the application object. The moc output is included below because the
// Q_OBJECT classes are defined in this source file.
QTEST_MAIN(TestMessageManager)
#include "tst_messagemanager.moc"
