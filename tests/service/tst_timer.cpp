/*
 * Checks the trace helper and the Timer class, using the trace file as evidence of what a timer
 * did when it was deleted. Each thread has its own file in the working folder, and the main
 * thread's file grows from test to test, so the deletion tests look only at the lines added last.
 * The first test must run before anything else writes a trace, as it expects the banner.
 */
#include "debugger.h"
#include "testkit.h"
#include "timer.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <thread>

namespace {

// The default argument is evaluated at every call, so it names the calling thread. The text ends
// with a line feed, which split turns into an empty last entry; dropping it keeps counts and
// positions exact.
QStringList traceLines(quint64 thread = Debugger::threadNumber())
{
    QFile file(QStringLiteral("debug-%1.tmp").arg(thread));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestTimer : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestTimer() : DataFolderTest(EnterFolder) {}

private slots:
    // Runs first: the trace banner is written once per process.
    void traceScopeWritesEntryAndExit();
    void traceOfNestedScopesOnAnotherThread();
    void numbersFollowLiveCount();
    void activeStates();
    void singleShotRestartsAfterFiring();
    void deleteLaterStopsAndDeletesAtOnce();
    void deleteLaterFromOwnTimeout();
    void destructionWithoutDeleteLaterIsNoted();
};

void TestTimer::traceScopeWritesEntryAndExit()
{
    {
        TraceScope scope("void Owner::work()");
    }
    QCOMPARE(traceLines(), (QStringList{"--------Debugger--------", "[DBG_OUT][Entering => 1] void Owner::work()",
                                        "[DBG_OUT][Exiting <= 1] void Owner::work()"}));
}

void TestTimer::traceOfNestedScopesOnAnotherThread()
{
    quint64 thread = 0;
    std::thread worker([&thread] {
        thread = Debugger::threadNumber();
        // Locals are destroyed in reverse order, so inner exits at depth 2 before outer exits at
        // depth 1.
        TraceScope outer("outer");
        TraceScope inner("inner");
        Debugger::print(__LINE__, "value %d", 5);
    });
    worker.join();
    QVERIFY(thread != Debugger::threadNumber());
    QCOMPARE(traceLines(thread),
             (QStringList{"[DBG_OUT][Entering => 1] outer", "[DBG_OUT][Entering => 2] inner", "[DBG_OUT]value 5",
                          "[DBG_OUT][Exiting <= 2] inner", "[DBG_OUT][Exiting <= 1] outer"}));
    QCOMPARE(Debugger::depth(), 0);
}

void TestTimer::numbersFollowLiveCount()
{
    const int base = Timer::liveCount();
    auto* a = new Timer;
    auto* b = new Timer;
    auto* c = new Timer;
    QCOMPARE(a->id(), base + 1);
    QCOMPARE(b->id(), base + 2);
    QCOMPARE(c->id(), base + 3);
    b->deleteLater();
    // A number is the live count plus one at creation: after b goes, base + 2 timers remain, so d
    // becomes base + 3.
    auto* d = new Timer;
    QCOMPARE(d->id(), base + 3); // repeats c's number
    for (Timer* t : {a, c, d})
        t->deleteLater();
    QCOMPARE(Timer::liveCount(), base);
}

void TestTimer::activeStates()
{
    Timer timer;
    timer.setSingleShot(true);
    timer.setInterval(10);
    QVERIFY(!timer.isActive());
    timer.start();
    QVERIFY(timer.isActive());
    // The spy may be attached after start() because the timer can fire only once wait() runs the
    // event loop.
    QSignalSpy fired(&timer, &Timer::timeout);
    QVERIFY(fired.wait(testkit::scaledTimeout(5000)));
    QVERIFY(!timer.isActive());
    timer.setInterval(60000);
    timer.start();
    QCOMPARE(timer.interval(), 60000);
    QVERIFY(timer.isActive());
    timer.stop();
    QVERIFY(!timer.isActive());
}

void TestTimer::singleShotRestartsAfterFiring()
{
    Timer timer;
    timer.setSingleShot(true);
    timer.setInterval(5);
    int count = 0;
    connect(&timer, &Timer::timeout, this, [&] {
        // A single-shot timer may be started again from its own slot; that happens after shots 1
        // and 2, and the later wait of 30 ms would reveal a fourth.
        if (++count < 3)
            timer.start();
    });
    timer.start();
    QTRY_COMPARE_WITH_TIMEOUT(count, 3, testkit::scaledTimeout(5000));
    QTest::qWait(30);
    QCOMPARE(count, 3);
}

void TestTimer::deleteLaterStopsAndDeletesAtOnce()
{
    auto* timer = new Timer;
    const int id = timer->id();
    timer->setInterval(0);
    timer->start();
    QSignalSpy fired(timer, &Timer::timeout);
    QPointer<Timer> guard(timer);
    const QStringList before = traceLines();
    timer->deleteLater();
    QVERIFY(guard.isNull());
    // Interval 0 would fire at the next event pass, so this gives a leftover timer event its
    // chance.
    QCoreApplication::processEvents();
    QCOMPARE(fired.count(), 0);
    QCOMPARE(traceLines().mid(before.size()),
             (QStringList{"[DBG_OUT][Entering => 1] void Timer::deleteLater()",
                          QStringLiteral("[DBG_OUT]Deleting Timer: %1").arg(id),
                          "[DBG_OUT][Entering => 2] Timer::~Timer()", "[DBG_OUT][Exiting <= 2] Timer::~Timer()",
                          "[DBG_OUT][Exiting <= 1] void Timer::deleteLater()"}));
}

void TestTimer::deleteLaterFromOwnTimeout()
{
    // The owners' usual pattern: the timer's own slot drops it.
    auto* timer = new Timer;
    QPointer<Timer> guard(timer);
    int fired = 0;
    timer->setInterval(1);
    connect(timer, &Timer::timeout, this, [&] {
        ++fired;
        // This destroys the sender while its signal is still being delivered, so the lambda must
        // not touch the timer afterwards.
        timer->deleteLater();
    });
    timer->start();
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), testkit::scaledTimeout(5000));
    QTest::qWait(20);
    QCOMPARE(fired, 1);
}

void TestTimer::destructionWithoutDeleteLaterIsNoted()
{
    int id = 0;
    {
        Timer timer;
        id = timer.id();
        timer.start();
    }
    // Destruction alone writes three lines, taken from the end since earlier tests filled the same
    // file.
    QCOMPARE(traceLines().mid(traceLines().size() - 3),
             (QStringList{"[DBG_OUT][Entering => 1] Timer::~Timer()",
                          QStringLiteral("[DBG_OUT]Note: Timer is being deleted without deleteLater call [id: %1]")
                              .arg(id),
                          "[DBG_OUT][Exiting <= 1] Timer::~Timer()"}));
}

QTEST_GUILESS_MAIN(TestTimer)
#include "tst_timer.moc"
