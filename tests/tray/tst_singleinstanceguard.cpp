// The single-instance guard: one holder at a time within and across processes of one
// user, a holder killed with SIGKILL, even in the middle of its check, does not lock
// the program out, another account's copy or lock files never refuse a start, a lock
// that cannot be used is logged and not taken for a running copy, and a check that
// never ends holds a start only for a while, once.
#include "singleinstanceguard.h"

#include "testkit.h"

#include "monitorlog.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace quillmark;

namespace {

// A key of this test run alone, so parallel runs and the program's own key are
// never touched.
QString uniqueKey()
{
    static int counter = 0;
    return QStringLiteral("orvane-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

// Two throwaway accounts, neither of them the test's own.
constexpr uint kAccountA = 61001;
constexpr uint kAccountB = 61002;

// The guard holder program, run with a key, or with a key and "check" to hold only
// the guard's lock; with an account, run as that account (setpriv) in `folder`, its
// working folder, which it may write.
class Holder {
public:
    explicit Holder(const QString& key, const QStringList& mode = {}, uint account = 0,
                    const QString& folder = QString())
    {
        const QStringList arguments = QStringList{key} + mode;
        if (account == 0) {
            m_process.start(QStringLiteral(GUARD_HOLDER_PATH), arguments);
            return;
        }
        m_process.setWorkingDirectory(folder);
        m_process.start(QStringLiteral("setpriv"),
                        QStringList{QStringLiteral("--reuid=%1").arg(account),
                                    QStringLiteral("--regid=%1").arg(account),
                                    QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                    QStringLiteral(GUARD_HOLDER_PATH)} +
                            arguments);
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
    void heldCheckDelaysAStartOnce();
    void anotherAccountNeverRefusesAStart_data();
    void anotherAccountNeverRefusesAStart();
    void unusableLockIsLoggedNotARunningCopy_data();
    void unusableLockIsLoggedNotARunningCopy();
    void runtimeFolderHoldsTheLocks();

private:
    QString sharedFolder(const QString& name);

    QTemporaryDir m_temp;
};

// The guard's files go to a folder of this run (the holders inherit TMPDIR), outside
// any runtime folder; what the guard logs goes to the same folder.
void TestSingleInstanceGuard::initTestCase()
{
    QVERIFY(m_temp.isValid());
    qputenv("TMPDIR", m_temp.path().toLocal8Bit());
    qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY(QDir::setCurrent(m_temp.path()));
}

// A folder in this run's folder that every account may write, as the system's shared
// temporary folder (sticky, 1777).
QString TestSingleInstanceGuard::sharedFolder(const QString& name)
{
    const QString path = m_temp.filePath(name);
    if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 01777) != 0 ||
        ::chmod(QFile::encodeName(m_temp.path()).constData(), 0755) != 0)
        return QString();
    return path;
}

namespace {

// A file or folder made by `account`, with `mode`.
bool makeOwned(const QString& path, uint account, mode_t mode, bool folder)
{
    const QByteArray name = QFile::encodeName(path);
    if (folder) {
        if (::mkdir(name.constData(), mode) != 0)
            return false;
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
    }
    return ::chown(name.constData(), account, account) == 0 && ::chmod(name.constData(), mode) == 0;
}

// A folder name of the running row.
QString folderName(const char* prefix)
{
    return QString::fromLatin1(prefix) + QLatin1Char('-') +
           QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
}

QByteArray logText()
{
    QFile file(QStringLiteral("monitor_log.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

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
    QTest::addColumn<QString>("checkerEnds");
    QTest::newRow("a start waits for a check in progress") << true << "ends";
    QTest::newRow("a copy killed in its check does not lock out") << true << "killed";
    QTest::newRow("a check that never ends holds a start only for a while") << true << "never";
    QTest::newRow("another key's check never holds a start") << false << "ends";
}

// A copy that holds the guard's lock (between its check and taking the mark) holds
// every other start of the same key for a while, and no start of another key.
void TestSingleInstanceGuard::checkInProgress()
{
    QFETCH(bool, sameKey);
    QFETCH(QString, checkerEnds);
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
    if (checkerEnds == QLatin1String("killed")) {
        checker.process().kill();
        QVERIFY(checker.process().waitForFinished(testkit::scaledTimeout(10000)));
    } else if (checkerEnds == QLatin1String("ends")) {
        checker.process().closeWriteChannel();
        QCOMPARE(checker.waitForExit(), 0);
    }
    QVERIFY(QTest::qWaitFor([&] { return start.saysHeld(); }, kCheckWaitMs + testkit::scaledTimeout(10000)));
    QVERIFY(checker.isRunning() == (checkerEnds == QLatin1String("never")));
}

// A check that never ends: the start looks at the mark and takes it behind a single
// wait, with one warning, not one wait and warning for the look and another for the
// taking.
void TestSingleInstanceGuard::heldCheckDelaysAStartOnce()
{
    const QString key = uniqueKey();
    Holder checker(key, {QStringLiteral("check")});
    QVERIFY(checker.waitUntil("locked"));
    resetLog();
    QFile::remove(QStringLiteral("monitor_log.txt"));

    SingleInstanceGuard start(key);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(start.tryAcquireInstance());
    // Generous for a loaded machine; a second wait alone would take `kCheckWaitMs`.
    QVERIFY2(waited.elapsed() < 2 * kCheckWaitMs, qPrintable(QString::number(waited.elapsed())));
    const QByteArray log = logText();
    QCOMPARE(log.count("another start kept its check"), 1);
    QCOMPARE(log.count("Single instance guard"), 1);
    QVERIFY(checker.isRunning());
}

void TestSingleInstanceGuard::anotherAccountNeverRefusesAStart_data()
{
    QTest::addColumn<QString>("firstLeaves");
    QTest::addColumn<uint>("secondAccount");
    QTest::addColumn<bool>("secondRuns");
    QTest::newRow("another account's copy running") << "running" << kAccountB << true;
    QTest::newRow("another account's copy ended") << "ended" << kAccountB << true;
    QTest::newRow("another account's copy killed in its check") << "killed in check" << kAccountB << true;
    QTest::newRow("another account's lock files 0600 in the shared folder") << "files" << kAccountB << true;
    QTest::newRow("two starts of one account: one runs") << "running" << kAccountA << false;
}

// Account A's copy (or its files) in the shared temporary folder, then a start of
// account B, or of A again. Runs as root, to take the two accounts.
void TestSingleInstanceGuard::anotherAccountNeverRefusesAStart()
{
    QFETCH(QString, firstLeaves);
    QFETCH(uint, secondAccount);
    QFETCH(bool, secondRuns);
    if (::geteuid() != 0)
        QSKIP("needs root to run as two other accounts");
    const QString shared = sharedFolder(folderName("shared"));
    QVERIFY(!shared.isEmpty());
    qputenv("TMPDIR", shared.toLocal8Bit());
    const QString key = uniqueKey();

    std::unique_ptr<Holder> first;
    if (firstLeaves == QLatin1String("files")) {
        // Where the guard's files used to be: fixed names in the shared folder.
        for (const char* suffix : {"_memLockKey", "_sharedmemKey"})
            QVERIFY(makeOwned(QDir(shared).filePath(QStringLiteral("orvane-lock-") +
                                                    instanceKeyHash(key, QString::fromLatin1(suffix))),
                              kAccountA, 0600, false));
    } else if (firstLeaves == QLatin1String("killed in check")) {
        first = std::make_unique<Holder>(key, QStringList{QStringLiteral("check")}, kAccountA, shared);
        QVERIFY(first->waitUntil("locked"));
        first->process().kill();
        QVERIFY(first->process().waitForFinished(testkit::scaledTimeout(10000)));
    } else {
        first = std::make_unique<Holder>(key, QStringList{}, kAccountA, shared);
        QVERIFY(first->waitUntilHeld());
        if (firstLeaves == QLatin1String("ended")) {
            first->process().closeWriteChannel();
            QCOMPARE(first->waitForExit(), 0);
        }
    }

    Holder second(key, {}, secondAccount, shared);
    if (secondRuns) {
        QVERIFY2(second.waitUntilHeld(), second.output().constData());
    } else {
        QCOMPARE(second.waitForExit(), 0);
        QCOMPARE(second.output(), QByteArray());
    }
    qputenv("TMPDIR", m_temp.path().toLocal8Bit());
}

void TestSingleInstanceGuard::unusableLockIsLoggedNotARunningCopy_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the lock file cannot be opened") << "lock file is a folder"
                                                    << "Is a directory";
    QTest::newRow("the user's folder belongs to another account") << "folder of another"
                                                                  << "belongs to user";
    QTest::newRow("the user's folder is open to other users") << "folder open to all"
                                                              << "open to other users";
}

// The lock cannot be used: the start goes on, says why in the log, and a second
// start is not refused either, for no copy can be seen.
void TestSingleInstanceGuard::unusableLockIsLoggedNotARunningCopy()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const QString folder = m_temp.filePath(folderName("unusable"));
    QVERIFY(QDir().mkpath(folder));
    qputenv("TMPDIR", folder.toLocal8Bit());
    const QString own = QDir(folder).filePath(QStringLiteral("orvane-%1").arg(::geteuid()));
    const QString key = uniqueKey();
    if (fault == QLatin1String("lock file is a folder")) {
        QVERIFY(makeOwned(own, ::geteuid(), 0700, true));
        QVERIFY(QDir(own).mkdir(QStringLiteral("orvane-lock-") +
                                instanceKeyHash(key, QStringLiteral("_sharedmemKey"))));
    } else if (fault == QLatin1String("folder of another")) {
        if (::geteuid() != 0)
            QSKIP("needs root to make a folder of another account");
        QVERIFY(makeOwned(own, kAccountA, 0700, true));
    } else {
        QVERIFY(makeOwned(own, ::geteuid(), 0777, true));
    }
    resetLog();
    QFile::remove(QStringLiteral("monitor_log.txt"));

    SingleInstanceGuard first(key);
    QVERIFY(!first.otherInstanceRunning());
    QVERIFY(first.tryAcquireInstance());
    SingleInstanceGuard second(key);
    QVERIFY(second.tryAcquireInstance());

    const QByteArray log = logText();
    QVERIFY2(log.contains("[ERR]") && log.contains(reason.toUtf8()), log.constData());
    // One line per start.
    QCOMPARE(log.count("Single instance guard"), 2);
    qputenv("TMPDIR", m_temp.path().toLocal8Bit());
}

// A runtime folder of the user's own holds the guard's files; one that is not the
// user's own is passed over for the temporary folder.
void TestSingleInstanceGuard::runtimeFolderHoldsTheLocks()
{
    const QString runtime = m_temp.filePath(QStringLiteral("runtime"));
    QVERIFY(makeOwned(runtime, ::geteuid(), 0700, true));
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    const QString key = uniqueKey();
    const QString markName =
        QStringLiteral("orvane-lock-") + instanceKeyHash(key, QStringLiteral("_sharedmemKey"));
    {
        SingleInstanceGuard guard(key);
        QVERIFY(guard.tryAcquireInstance());
        QVERIFY(QFileInfo::exists(QDir(runtime).filePath(markName)));
    }
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0755) == 0);
    {
        SingleInstanceGuard guard(key);
        QVERIFY(guard.tryAcquireInstance());
        QVERIFY(QFileInfo::exists(m_temp.filePath(QStringLiteral("orvane-%1/").arg(::geteuid()) + markName)));
        SingleInstanceGuard second(key);
        QVERIFY(!second.tryAcquireInstance());
    }
    qunsetenv("XDG_RUNTIME_DIR");
}

QTEST_GUILESS_MAIN(TestSingleInstanceGuard)
#include "tst_singleinstanceguard.moc"
