// The tray program's start as a whole process on the offscreen platform: the debug
// option, the scene that does not load (error box, exit code -1, no link), a scene
// that loads (link started, clean end when its window closes), the elevation
// outcomes and the second copy.
#include "traykit.h"
#include "trayprogramkit.h"

#include <QTcpServer>
#include <QtTest>

using trayprogram::TrayProcess;

namespace {

// Log checks look for this text as a whole list entry, while error output checks look for it as a
// substring, so the wording must match the program's message exactly.
const QString kLoading = QStringLiteral("Loading qml/Orvane-generic/main_window.qml");
const QString kNotLoaded = QStringLiteral("Critical: Could not load Monitor!");
const QString kBoxClosed = QString::fromUtf8("test seam: closed dialog \"Quillmark - 00.01.13\": Falha na "
                                             "Inicialização / O Monitor não conseguiu carregar arquivos de "
                                             "execução.");

// A window with nothing in it: enough for the program to find one root object.
const QByteArray kPlainScene = "import QtQuick 2.15\nimport QtQuick.Window 2.15\n"
                               "Window { visible: true; width: 320; height: 200; title: \"plain\" }\n";

} // namespace

// Each test prepares the current folder first and starts the process afterwards, because the scene
// and the port file have to exist before the program looks for them. Results are then read from
// three places: the exit code, the log and the process's error output.
class TestTrayProgram : public testkit::DataFolderTest {
    Q_OBJECT

public:
    TestTrayProgram() : DataFolderTest(EnterFolder) {}

private slots:
    void init()
    {
        // The base call comes first because the next line already uses m_data. QtTest runs init
        // before every test function and again for every data row, so no row sees the scene or log
        // of the one before.
        DataFolderTest::init();
        QVERIFY(QDir().mkpath(m_data->dataFolder()));
        quillmark::resetLog();
    }
    void cleanup() { DataFolderTest::cleanup(); }

    void debugEchoOnlyForTheFirstArgument_data();
    void debugEchoOnlyForTheFirstArgument();
    void missingSceneShowsTheBoxAndNeverStartsTheLink();
    void loadedSceneStartsTheLinkAndEndsWithItsWindow();
    void elevationOutcomes_data();
    void elevationOutcomes();
    void secondCopyEndsSilently();

private:
    // The path is relative to the current folder, which is also the folder given to each
    // TrayProcess. Tests that skip this call get the missing scene outcome.
    void writeScene(const QByteArray& scene)
    {
        QVERIFY(QDir().mkpath(QStringLiteral("qml/Orvane-generic")));
        testkit::writeFile(QStringLiteral("qml/Orvane-generic/main_window.qml"), scene);
    }
    // A listening link end with its port in the service's port file.
    void listenAsService(QTcpServer& server)
    {
        QVERIFY(server.listen(QHostAddress::LocalHost));
        testkit::writeFile(m_data->dataFolder() + QStringLiteral("settingsSocket.ini"),
                           QByteArray::number(server.serverPort()));
    }
};

void TestTrayProgram::debugEchoOnlyForTheFirstArgument_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("echoed");

    QTest::newRow("-d") << QStringList{"-d"} << true;
    QTest::newRow("--debug") << QStringList{"--debug"} << true;
    QTest::newRow("-d then more") << QStringList{"-d", "x"} << true;
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("-D") << QStringList{"-D"} << false;
    QTest::newRow("--DEBUG") << QStringList{"--DEBUG"} << false;
    QTest::newRow("-dd") << QStringList{"-dd"} << false;
    // The option counts only in first place: here "x" is first, so the "-d" after it has no
    // effect.
    QTest::newRow("-d second") << QStringList{"x", "-d"} << false;
}

void TestTrayProgram::debugEchoOnlyForTheFirstArgument()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, echoed);

    TrayProcess tray(QDir::currentPath());
    QVERIFY(tray.start(arguments));
    // Exit code -1 arrives as 255, since only the low eight bits survive. No row writes a scene,
    // so each process ends without a window to close.
    QCOMPARE(tray.waitForExit(), 255);
    // The log holds the message in every row, which ties the difference in the next two checks to
    // the echo and not to the loading.
    QVERIFY(traykit::logMessages("[INF]").contains(kLoading));
    QCOMPARE(tray.errorOutput().contains(kLoading), echoed);
    QCOMPARE(tray.errorOutput().contains(kNotLoaded), echoed);
}

void TestTrayProgram::missingSceneShowsTheBoxAndNeverStartsTheLink()
{
    QTcpServer service;
    listenAsService(service);

    TrayProcess tray(QDir::currentPath());
    QVERIFY(tray.start());
    QCOMPARE(tray.waitForExit(), 255);
    QVERIFY(tray.errorOutput().contains(kBoxClosed));
    QVERIFY(traykit::logMessages("[INF]").contains(kLoading));
    // Comparing with a one-entry list also proves that the message was logged exactly once.
    QCOMPARE(traykit::logMessages("[ERR]").filter(QStringLiteral("Critical:")), QStringList{kNotLoaded});

    const QStringList messages = traykit::logMessages();
    QVERIFY(messages.filter(QStringLiteral("Trying to connect")).isEmpty());
    QVERIFY(messages.filter(QStringLiteral("service port")).isEmpty());
    // A zero timeout is enough: the process has already ended, so a connection it made would be
    // waiting in the queue.
    QVERIFY(!service.waitForNewConnection(0));
}

void TestTrayProgram::loadedSceneStartsTheLinkAndEndsWithItsWindow()
{
    writeScene(kPlainScene);
    QTcpServer service;
    listenAsService(service);

    TrayProcess tray(QDir::currentPath());
    QVERIFY(tray.start());
    // qWaitFor keeps the event loop running, which the server needs to notice the incoming
    // connection.
    QVERIFY(QTest::qWaitFor([&] { return service.hasPendingConnections(); }, testkit::scaledTimeout(30000)));
    QVERIFY(traykit::logMessages("[INF]").contains(
        QStringLiteral("Trying to connect to port %1").arg(service.serverPort())));
    QVERIFY(!traykit::logMessages("[ERR]").contains(kNotLoaded));

    // The last window closed ends the program; the link thread ends first.
    trayprogram::SeamClient seam;
    QVERIFY(seam.connectTo(tray.seamPath()));
    // The empty object name reaches the root window, as its title "plain" from kPlainScene shows.
    // The same name is used to close it.
    QCOMPARE(seam.get(QString(), QStringLiteral("title")).toString(), QStringLiteral("plain"));
    QVERIFY(seam.invoke(QString(), QStringLiteral("close")).value("ok").toBool());
    QCOMPARE(tray.waitForExit(), 0);
    // Qt prints this warning when a QThread object is destroyed before its thread has finished, so
    // its absence checks the shutdown order.
    QVERIFY(!tray.errorOutput().contains(QStringLiteral("QThread: Destroyed while thread is still running")));
}

void TestTrayProgram::elevationOutcomes_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("declined") << "declined" << 0
                              << QStringList{"Critical error: Initialization without admin rights",
                                             "Critical error: User did not allowed elevation"};
    // Declined and failed share exit code 0 and differ only in the log: two errors for the first,
    // nothing for the second.
    QTest::newRow("failed") << "failed" << 0 << QStringList();
    QTest::newRow("started") << "started" << 1 << QStringList();
}

void TestTrayProgram::elevationOutcomes()
{
    QFETCH(QString, outcome);
    QFETCH(int, exitCode);
    QFETCH(QStringList, errors);

    TrayProcess tray(QDir::currentPath());
    tray.environment().insert(QStringLiteral("QUILLMARK_TEST_ELEVATION"), outcome);
    QVERIFY(tray.start({QStringLiteral("-d")}));
    QCOMPARE(tray.waitForExit(), exitCode);
    if (outcome != QStringLiteral("started")) {
        // Nothing past the elevation check.
        QCOMPARE(traykit::logMessages(), errors);
        // Together with the check above, this shows that the log holds these entries alone and
        // that all of them are errors.
        QCOMPARE(traykit::logMessages("[ERR]"), errors);
        return;
    }
    // The new copy starts in the same folder without options, finds the guard free
    // and goes on to the scene, which this folder does not have.
    QVERIFY(QTest::qWaitFor([&] { return tray.errorOutput().contains(kBoxClosed); },
                            testkit::scaledTimeout(30000)));
    // One entry means that only the new copy reached the scene. The first one stopped at the
    // elevation check.
    QCOMPARE(traykit::logMessages("[INF]").count(kLoading), 1);
    // The first process had "-d", so a missing echo shows that the option was not passed on.
    QVERIFY(!tray.errorOutput().contains(kLoading));
}

void TestTrayProgram::secondCopyEndsSilently()
{
    // With a scene that loads, the first copy stays open in its window instead of ending with 255
    // before the second one starts.
    writeScene(kPlainScene);
    TrayProcess first(QDir::currentPath());
    QVERIFY(first.start());
    trayprogram::SeamClient seam;
    QVERIFY(seam.connectTo(first.seamPath()));

    TrayProcess second(QDir::currentPath());
    // Both copies must share the temporary folders, otherwise the second would not meet the first
    // one's guard and would load the scene itself.
    second.environment().insert(QStringLiteral("TMPDIR"), first.tempPath());
    second.environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), first.tempPath());
    QVERIFY(second.start({QStringLiteral("-d")}));
    QCOMPARE(second.waitForExit(), 0);
    // With "-d" the loading message would be echoed, so empty output shows that the second copy
    // stopped before that point. The single log entry checked next belongs to the first copy.
    QCOMPARE(second.errorOutput(), QString());
    QCOMPARE(traykit::logMessages("[INF]").count(kLoading), 1);
    QVERIFY(first.isRunning());
}

QTEST_MAIN(TestTrayProgram)
#include "tst_trayprogram.moc"
