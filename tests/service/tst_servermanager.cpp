// The link manager's rules on its write path, driven through its slots with no
// server thread: status hold-back while credentials are awaited, the halt after
// a greeting that asked for them, and the status replay on a new connection.
#include "globals.h"
#include "servermanager.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

using testkit::LogReader;

// Every test calls the manager directly and reads back what writeToClient emitted. Nothing waits
// for real time: the tests call blockTimeout() themselves instead of letting the timer expire.
class TestServerManager : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestServerManager() : DataFolderTest(InitFilePaths) {}

private slots:
    // Qt Test runs init() and cleanup() around each test function and each data row, so no held
    // status or halt carries over in the manager.
    void init();
    void cleanup();

    void holdsStatusesWhileAwaitingCredentials();
    void sendsOnlyTheNewestHeldStatus();
    void typesSetAndClearTheAwaitingFlag_data();
    void typesSetAndClearTheAwaitingFlag();
    void haltDropsEverythingUntilUnhalted();
    void newConnectionReplaysTheNewestStatus();
    void trayReadyOnceItTakesMessages();

private:
    // Looks the timer up by object name, so renaming it in the manager makes this return null.
    QTimer* blockTimer() const { return m_manager->findChild<QTimer*>(QStringLiteral("blockTimer")); }
    QStringList sent() const;

    std::unique_ptr<ServerManager> m_manager;
    // Declared after m_manager so that it is also destroyed first.
    std::unique_ptr<QSignalSpy> m_writes;
};

void TestServerManager::init()
{
    // The base fixture is set up before the manager exists and, in cleanup(), torn down after it
    // is gone.
    DataFolderTest::init();
    m_manager = std::make_unique<ServerManager>();
    m_writes = std::make_unique<QSignalSpy>(m_manager.get(), &ServerManager::writeToClient);
}

void TestServerManager::cleanup()
{
    m_writes.reset();
    m_manager.reset();
    DataFolderTest::cleanup();
}

// Lists the first argument of each emission in order, as "type|payload". The spy is never cleared,
// so expectations accumulate through a test.
QStringList TestServerManager::sent() const
{
    QStringList texts;
    for (const QList<QVariant>& call : qAsConst(*m_writes))
        texts << call.at(0).toString();
    return texts;
}

void TestServerManager::holdsStatusesWhileAwaitingCredentials()
{
    // Guards the unchecked dereferences below.
    QVERIFY(blockTimer());
    QCOMPARE(m_manager->objectName(), QStringLiteral("ServerManager"));
    setAwaitingCredentials();
    m_manager->write(QStringLiteral("{\"n\":1}"), 12);
    QVERIFY(blockTimer()->isActive());
    QCOMPARE(blockTimer()->interval(), 2000);
    QVERIFY(blockTimer()->isSingleShot());
    m_manager->write(QStringLiteral("{\"n\":2}"), 12);
    m_manager->write(QStringLiteral("{\"n\":3}"), 12);
    QVERIFY(sent().isEmpty());

    // Runs out while still awaiting: nothing sent, armed again.
    blockTimer()->stop();
    // The timer was stopped first, so finding it active afterwards proves that this call armed it
    // again.
    m_manager->blockTimeout();
    QVERIFY(sent().isEmpty());
    QVERIFY(blockTimer()->isActive());

    clearAwaitingCredentials();
    blockTimer()->stop();
    m_manager->blockTimeout();
    // Statuses 1 and 2 were overwritten while held; only 3 goes out.
    QCOMPARE(sent(), QStringList{"12|{\"n\":3}"});

    // Later statuses flow directly again.
    m_manager->write(QStringLiteral("{\"n\":4}"), 12);
    QCOMPARE(sent(), (QStringList{"12|{\"n\":3}", "12|{\"n\":4}"}));
    QVERIFY(!blockTimer()->isActive());
}

void TestServerManager::sendsOnlyTheNewestHeldStatus()
{
    // The flag clears while a retry is pending: further statuses wait for the timer.
    setAwaitingCredentials();
    m_manager->write(QStringLiteral("a"), 12);
    // Type 102 clears the flag and is sent at once, overtaking the held "a".
    m_manager->write(QStringLiteral("x"), 102);
    QVERIFY(!isAwaitingCredentials());
    // The flag is already clear, but the timer from "a" is still pending, so "b" replaces "a"
    // instead of being sent.
    m_manager->write(QStringLiteral("b"), 12);
    QCOMPARE(sent(), QStringList{"102|x"});
    m_manager->blockTimeout();
    QCOMPARE(sent(), (QStringList{"102|x", "12|b"}));
}

void TestServerManager::typesSetAndClearTheAwaitingFlag_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("halted");
    QTest::addColumn<bool>("awaitingBefore");
    QTest::addColumn<bool>("awaitingAfter");

    QTest::newRow("11 sets") << 11 << false << false << true;
    QTest::newRow("11 dropped while halted still sets") << 11 << true << false << true;
    QTest::newRow("101 sets") << 101 << false << false << true;
    QTest::newRow("101 dropped while halted still sets") << 101 << true << false << true;
    QTest::newRow("102 clears") << 102 << false << true << false;
    QTest::newRow("103 dropped while halted still clears") << 103 << true << true << false;
    QTest::newRow("500 clears") << 500 << false << true << false;
    QTest::newRow("800 clears") << 800 << false << true << false;
    // Still expected in sent() although the flag is set: the hold-back does not apply to this
    // type.
    QTest::newRow("89 leaves it set") << 89 << false << true << true;
    QTest::newRow("13 leaves it clear") << 13 << false << false << false;
}

void TestServerManager::typesSetAndClearTheAwaitingFlag()
{
    QFETCH(int, type);
    QFETCH(bool, halted);
    QFETCH(bool, awaitingBefore);
    QFETCH(bool, awaitingAfter);
    // A fresh manager has no status to replay, so sent() can only show the write below. The flag
    // is set afterwards, giving each row a known starting state.
    m_manager->onNewConnection(halted);
    if (awaitingBefore)
        setAwaitingCredentials();
    else
        clearAwaitingCredentials();
    m_manager->write(QStringLiteral(" "), type);
    QCOMPARE(isAwaitingCredentials(), awaitingAfter);
    QCOMPARE(sent(), halted ? QStringList() : QStringList{QString::number(type) + "| "});
}

void TestServerManager::haltDropsEverythingUntilUnhalted()
{
    // The flag is reached through free functions, not the manager, so it is set explicitly; if it
    // were set, the status below could be held rather than dropped by the halt.
    clearAwaitingCredentials();
    m_manager->onNewConnection(true);
    m_manager->write(QStringLiteral("{}"), 500);
    // Dropped, yet remembered as the newest status for later replays.
    m_manager->write(QStringLiteral("s"), 12);
    m_manager->write(QStringLiteral("1"), 700);
    QVERIFY(sent().isEmpty());
    m_manager->unhalt();
    m_manager->write(QStringLiteral("{}"), 500);
    // Unhalting by itself replays nothing.
    QCOMPARE(sent(), QStringList{"500|{}"});
    // A later greeting 99 leaves the link unhalted; another greeting halts it again.
    m_manager->onNewConnection(false);
    m_manager->write(QStringLiteral("0"), 700);
    m_manager->onNewConnection(true);
    m_manager->write(QStringLiteral("1"), 700);
    // Each "12|s" is a replay made by onNewConnection(), the second one even though that greeting
    // halts the link. The final 700 is dropped.
    QCOMPARE(sent(), (QStringList{"500|{}", "12|s", "700|0", "12|s"}));
}

// Told when a connection takes messages: greeted unhalted, or unhalted later.
void TestServerManager::trayReadyOnceItTakesMessages()
{
    QSignalSpy ready(m_manager.get(), &ServerManager::trayReady);
    m_manager->onNewConnection(true);
    QCOMPARE(ready.count(), 0);
    m_manager->unhalt();
    // A repeated unhalt() must not signal again.
    m_manager->unhalt();
    QCOMPARE(ready.count(), 1);
    m_manager->onNewConnection(false);
    // An unhalted greeting signals even when the link was already unhalted.
    QCOMPARE(ready.count(), 2);
}

void TestServerManager::newConnectionReplaysTheNewestStatus()
{
    m_manager->onNewConnection(false);
    // With no status written yet there is nothing to replay.
    QVERIFY(sent().isEmpty());

    // Held (awaiting) and halted: the replay goes out all the same.
    setAwaitingCredentials();
    m_manager->write(QStringLiteral("old"), 12);
    m_manager->write(QStringLiteral("new"), 12);
    m_manager->onNewConnection(true);
    QCOMPARE(sent(), QStringList{"12|new"});
    QVERIFY(LogReader(logFilePath).contains(QStringLiteral("[INF]"), QStringLiteral("Syncing data")));
    m_manager->onNewConnection(true);
    // Replaying does not use the status up; every new connection gets it again.
    QCOMPARE(sent(), (QStringList{"12|new", "12|new"}));
}

// Provides a QCoreApplication, which the timer needs, without a GUI. The moc include follows
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestServerManager)
#include "tst_servermanager.moc"
