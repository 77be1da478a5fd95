// The single-instance guard: one holder at a time within and across processes, and
// a holder killed with SIGKILL, even in the middle of its check, does not lock the
// program out.
#include "singleinstanceguard.h"

#include "testkit.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace quillmark;

namespace {

// A key of this test run alone, so parallel runs and the program's own key are
// never touched.
QString uniqueKey()
{
    static int counter = 0;
    return QStringLiteral("orvane-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

// The guard holder program, run with a key, or with a key and "check" to hold only
// the guard's lock.
class Holder {
public:
    explicit Holder(const QString& key, const QStringList& mode = {})
    {
        m_process.start(QStringLiteral(GUARD_HOLDER_PATH), QStringList{key} + mode);
    }
    ~Holder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // True once it has said that it holds the guard ("held") or its lock ("locked").
    bool says(const QByteArray& word)
    {
        m_output += m_process.readAllStandardOutput();
        return m_output.contains(word);
    }
    bool saysHeld() { return says("held"); }
    bool waitUntil(const QByteArray& word)
    {
        return QTest::qWaitFor([&] { return says(word); }, testkit::scaledTimeout(10000));
    }
    bool waitUntilHeld() { return waitUntil("held"); }
    // The exit code once ended, -1 when it crashed or did not end in time.
    int waitForExit()
    {
        if (m_process.state() != QProcess::NotRunning &&
            !m_process.waitForFinished(testkit::scaledTimeout(10000)))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    QByteArray output()
    {
        m_output += m_process.readAll();
        return m_output;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace

class TestSingleInstanceGuard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keyHashesNameTwoObjects();
    void oneHolderWithinAProcess();
    void releasedGuardCanBeTakenAgain();
    void secondCopyEndsQuietly();
    void holderKilledWithSigkillDoesNotLockOut();
    void simultaneousStartsLeaveOneHolder();
    void checkInProgress_data();
    void checkInProgress();

private:
    QTemporaryDir m_temp;
};

// The guard's files go to a folder of this run (the holders inherit TMPDIR).
void TestSingleInstanceGuard::initTestCase()
{
    QVERIFY(m_temp.isValid());
    qputenv("TMPDIR", m_temp.path().toLocal8Bit());
}

void TestSingleInstanceGuard::keyHashesNameTwoObjects()
{
    const QString lock = instanceKeyHash(kInstanceKey, QStringLiteral("_memLockKey"));
    const QString memory = instanceKeyHash(kInstanceKey, QStringLiteral("_sharedmemKey"));
    const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{40}\\z"));
    QVERIFY(hex.match(lock).hasMatch());
    QVERIFY(hex.match(memory).hasMatch());
    QVERIFY(lock != memory);
    QCOMPARE(instanceKeyHash(kInstanceKey, QStringLiteral("_memLockKey")), lock);
    QCOMPARE(
        memory,
        QString::fromLatin1(
            QCryptographicHash::hash("Qp4rTz8KmB3vXn6cHs2L_sharedmemKey", QCryptographicHash::Sha1).toHex()));
}

void TestSingleInstanceGuard::oneHolderWithinAProcess()
{
    const QString key = uniqueKey();
    SingleInstanceGuard first(key);
    QVERIFY(!first.otherInstanceRunning());
    QVERIFY(first.tryAcquireInstance());
    QVERIFY(!first.otherInstanceRunning());

    SingleInstanceGuard second(key);
    QVERIFY(second.otherInstanceRunning());
    QVERIFY(!second.tryAcquireInstance());
    // The refused guard left the holder's segment alone.
    QVERIFY(second.otherInstanceRunning());
}

void TestSingleInstanceGuard::releasedGuardCanBeTakenAgain()
{
    const QString key = uniqueKey();
    auto first = std::make_unique<SingleInstanceGuard>(key);
    QVERIFY(first->tryAcquireInstance());
    first->releaseInstance();
    SingleInstanceGuard second(key);
    QVERIFY(second.tryAcquireInstance());
    first.reset();
    SingleInstanceGuard third(key);
    QVERIFY(third.otherInstanceRunning());
}

void TestSingleInstanceGuard::secondCopyEndsQuietly()
{
    const QString key = uniqueKey();
    Holder first(key);
    QVERIFY(first.waitUntilHeld());

    Holder second(key);
    QCOMPARE(second.waitForExit(), 0);
    QCOMPARE(second.output(), QByteArray());

    SingleInstanceGuard inProcess(key);
    QVERIFY(!inProcess.tryAcquireInstance());

    // Ended normally, the holder hands the guard on.
    first.process().closeWriteChannel();
    QCOMPARE(first.waitForExit(), 0);
    QVERIFY(inProcess.tryAcquireInstance());
}

void TestSingleInstanceGuard::holderKilledWithSigkillDoesNotLockOut()
{
    const QString key = uniqueKey();
    {
        Holder holder(key);
        QVERIFY(holder.waitUntilHeld());
        holder.process().kill();
        QVERIFY(holder.process().waitForFinished(testkit::scaledTimeout(10000)));
        QCOMPARE(holder.process().exitStatus(), QProcess::CrashExit);
    }
    SingleInstanceGuard next(key);
    QVERIFY(!next.otherInstanceRunning());
    QVERIFY(next.tryAcquireInstance());

    // And the new holder is seen by the next copy.
    Holder late(key);
    QCOMPARE(late.waitForExit(), 0);
    QCOMPARE(late.output(), QByteArray());
}

void TestSingleInstanceGuard::simultaneousStartsLeaveOneHolder()
{
    for (int round = 0; round < 5; ++round) {
        const QString key = uniqueKey();
        std::vector<std::unique_ptr<Holder>> copies;
        for (int i = 0; i < 4; ++i)
            copies.push_back(std::make_unique<Holder>(key));
        // The refused copies end; the one that holds the guard says so and stays.
        int held = 0;
        int ended = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                held = 0;
                ended = 0;
                for (const auto& copy : copies) {
                    if (copy->saysHeld())
                        ++held;
                    if (!copy->isRunning())
                        ++ended;
                }
                return ended == 3 && held == 1;
            },
            testkit::scaledTimeout(20000)));
        for (const auto& copy : copies) {
            if (!copy->isRunning())
                QCOMPARE(copy->waitForExit(), 0);
        }
        copies.clear();
        QCOMPARE(held, 1);
    }
}

void TestSingleInstanceGuard::checkInProgress_data()
{
    QTest::addColumn<bool>("sameKey");
    QTest::addColumn<bool>("killChecker");
    QTest::newRow("a start waits for a check in progress") << true << false;
    QTest::newRow("a copy killed in its check does not lock out") << true << true;
    QTest::newRow("another key's check never holds a start") << false << false;
}

// A copy that holds the guard's lock (between its check and taking the mark) holds
// every other start of the same key, and no start of another key.
void TestSingleInstanceGuard::checkInProgress()
{
    QFETCH(bool, sameKey);
    QFETCH(bool, killChecker);
    const QString key = uniqueKey();
    Holder checker(key, {QStringLiteral("check")});
    QVERIFY(checker.waitUntil("locked"));

    Holder start(sameKey ? key : uniqueKey());
    if (!sameKey) {
        QVERIFY(start.waitUntilHeld());
        return;
    }
    QTest::qWait(300);
    QVERIFY(start.isRunning());
    QVERIFY(!start.saysHeld());
    if (killChecker) {
        checker.process().kill();
        QVERIFY(checker.process().waitForFinished(testkit::scaledTimeout(10000)));
    } else {
        checker.process().closeWriteChannel();
        QCOMPARE(checker.waitForExit(), 0);
    }
    QVERIFY(start.waitUntilHeld());
}

QTEST_GUILESS_MAIN(TestSingleInstanceGuard)
#include "tst_singleinstanceguard.moc"
