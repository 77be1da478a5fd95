// The start-up object in its own thread with the real components: its wiring,
// the restart requests and the end step.
#include "config.h"
#include "globals.h"
#include "satsimulator.h"
#include "selfrestart.h"
#include "starter.h"
#include "testkit.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using testkit::LogReader;
using testkit::SatSimulator;

namespace {

const QByteArray kActivationCode = "activation-4711";

// The names of this process's threads, as the system lists them.
QStringList threadNames()
{
    QStringList names;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // A thread may end between the listing and this open; it is then left out.
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

// Writes settingsConfig.ini for a device already bound with kActivationCode.
void writeBoundConfig()
{
    // The paths have to be set before the configuration is loaded and written.
    initFilePaths();
    loadConfig();
    {
        // Held over both changes and the write, so that no other holder of the lock sees or saves
        // half of the binding.
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.UserBound = 1;
        ServiceConfig.CodigoAtivacao = QString::fromLatin1(kActivationCode);
        QVERIFY(writeConfigFile());
    }
    resetConfigRecords();
}

} // namespace

class TestStarter : public testkit::DataFolderTest {
    Q_OBJECT
public:
    // Does not ask for InitFilePaths: tests that place files before the start-up call
    // initFilePaths() themselves.
    TestStarter() : DataFolderTest(EnterFolder) {}

private slots:
    void init()
    {
        DataFolderTest::init();
        m_device = std::make_unique<SatSimulator>();
        // The same code as in writeBoundConfig(), so a bound configuration matches this device.
        m_device->setActivationCode(kActivationCode);
        // The restart's control program finds no service in an empty manager of its own.
        qputenv("ORVANE_SCM_DIR", QFile::encodeName(m_scm.path()));
        m_ends = 0;
        // Counts the requested process ends in place of leaving the process, which would stop the
        // test run. The code is stored before the count goes up, so a test that sees the new count
        // also finds its code.
        setProcessEndHandler([this](int code) {
            m_endCode = code;
            ++m_ends;
        });
    }
    // Takes things down in the reverse order of their use: the components end while their thread
    // still handles events, then the thread stops, and only then are both objects deleted. The
    // handler refers to this object and the device serves the components, so both go after that.
    // Tests that have already ended the components pass here too, since a repeated request changes
    // nothing.
    void cleanup()
    {
        if (m_starter) {
            QMetaObject::invokeMethod(m_starter, "endComponents", Qt::QueuedConnection);
            QVERIFY(m_starter->waitUntilEnded(testkit::scaledTimeout(60000)));
            m_thread->quit();
            QVERIFY(m_thread->wait(testkit::scaledTimeout(10000)));
            delete m_starter;
            delete m_thread;
            m_starter = nullptr;
            m_thread = nullptr;
        }
        setProcessEndHandler(nullptr);
        qunsetenv("ORVANE_SCM_DIR");
        m_device.reset();
        DataFolderTest::cleanup();
    }

    // Has to stay the first test: Qt Test runs the slots in the order of their declaration, and a
    // type once registered stays known for the life of the process.
    void receiptRecordTypeRegisteredAtStart();
    void receiptLeftoversRemovedAtStart();
    void wiringConnectsEveryRow_data();
    void wiringConnectsEveryRow();
    void restartRequest_data();
    void restartRequest();
    void endStepEndsEveryThread();

private:
    bool startStarter();
    // Returns once the start-up thread has handled everything queued before.
    bool drainStarterThread();
    LogReader serviceLog() const { return LogReader(m_data->dataFolder() + "service_log.txt"); }

    std::unique_ptr<SatSimulator> m_device;
    QTemporaryDir m_scm;
    QThread* m_thread = nullptr;
    Starter* m_starter = nullptr;
    // Atomic because the end handler may run in another thread than the test that polls them.
    std::atomic<int> m_ends{0};
    std::atomic<int> m_endCode{-1};
};

// On a timeout the two pointers stay set, so cleanup() still ends and deletes what was started.
bool TestStarter::startStarter()
{
    m_thread = new QThread;
    // Set before start(), which is when Qt hands the name to the system.
    m_thread->setObjectName(QStringLiteral("starterThread"));
    m_starter = new Starter;
    m_starter->moveToThread(m_thread);
    m_thread->start();
    // Queued, so that it runs in m_thread, where the object now lives, and not in the calling
    // thread.
    QMetaObject::invokeMethod(m_starter, "initComponents", Qt::QueuedConnection);
    return m_starter->waitUntilInitialised(testkit::scaledTimeout(30000));
}

bool TestStarter::drainStarterThread()
{
    // Shared with the queued function: after a timeout here it may still run later, and the
    // semaphore must then still exist.
    auto passed = std::make_shared<QSemaphore>();
    QTimer::singleShot(0, m_starter, [passed] { passed->release(); });
    return passed->tryAcquire(1, testkit::scaledTimeout(30000));
}

void TestStarter::receiptRecordTypeRegisteredAtStart()
{
    // Runs first: nothing in this process has named the type before.
    QCOMPARE(QMetaType::type("CuponState"), int(QMetaType::UnknownType));
    QVERIFY(startStarter());
    QVERIFY(QMetaType::type("CuponState") != int(QMetaType::UnknownType));
}

void TestStarter::receiptLeftoversRemovedAtStart()
{
    // What a process killed while writing into each receipt folder leaves.
    const QString key = QStringLiteral("CFe35240112345678000190590009000040001235123450");
    const QString cupons = m_data->dataFolder() + "Cupons/";
    // One file for each of the four receipt folders and one for the settings, each with a finished
    // file's name followed by the temporary suffix.
    const QStringList leftovers{cupons + "Pending/" + key + ".sat.orvtmp-Ab12Cd",
                                cupons + "ResultsToSend/" + key + "&6000&0.json.orvtmp-Ab12Cd",
                                cupons + "ResultsSent/" + key + "&6000&0.json.orvtmp-Ab12Cd",
                                cupons + "DataToSend/" + key + ".json.orvtmp-Ab12Cd",
                                m_data->dataFolder() + "settingsConfig.ini.orvtmp-Ab12Cd"};
    // A technician's copies stay, and on SAT so does everything in "New" (the point of sale's).
    const QStringList kept{cupons + "New/venda-cprx-20240105100000123-500001.sat.orvtmp-Ab12Cd",
                           cupons + "Pending/" + key + ".sat.backup",
                           cupons + "ResultsSent/" + key + "&6000&0.json.backup",
                           m_data->dataFolder() + "settingsConfig.ini.backup"};
    initFilePaths();
    for (const QString& path : leftovers + kept)
        testkit::writeFile(path, "x");
    QVERIFY(startStarter());
    for (const QString& path : leftovers)
        QVERIFY2(!QFile::exists(path), qPrintable(path));
    for (const QString& path : kept)
        QVERIFY2(QFile::exists(path), qPrintable(path));
    const QStringList removed = serviceLog().messages("[WRN]").filter("Removed a leftover temporary file ");
    // One warning for each file removed, five in all. A file of the kept list that was touched
    // would raise the count.
    QCOMPARE(removed.size(), leftovers.size());
}

void TestStarter::wiringConnectsEveryRow_data()
{
    QTest::addColumn<int>("row");
    const auto& table = Starter::connectionTable();
    // With the delivery reports' hand-back, the stored CNPJ and the ready tray.
    QCOMPARE(int(table.size()), 21);
    for (int i = 0; i < int(table.size()); ++i)
        QTest::addRow("%d %s", i + 1, table[size_t(i)].signal) << i;
}

void TestStarter::wiringConnectsEveryRow()
{
    QFETCH(int, row);
    QVERIFY(startStarter());
    const Starter::Connection& c = Starter::connectionTable()[size_t(row)];
    const QString signal = QString::fromLatin1(c.signal);
    bool failed = false;
    // A failed connection is recognised by its error line alone, so this text has to stay in step
    // with what the start-up logs. The blank after the signal keeps one signal from matching
    // another whose name merely begins the same way.
    for (const QString& line : serviceLog().messages("[ERR]")) {
        if (line.startsWith("Could not connect " + signal + " ") && line.contains(QLatin1String(c.slot)))
            failed = true;
    }
    QVERIFY2(!failed, c.signal);
}

// "kept" tells whether settingsConfig.ini outlives the restart. Codes 2 and 3 leave it; code 1
// erases it, and so does 7, which stands for a code without a case of its own.
void TestStarter::restartRequest_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("codeLine");
    QTest::newRow("1 misconfiguration")
        << 1 << false << "Missconfiguration, erasing configuriton and exiting...";
    QTest::newRow("2 connection type") << 2 << true << "Change in connection type, exiting...";
    QTest::newRow("3 activation refused")
        << 3 << true << "Activation code refused by the device, keeping the other settings and exiting...";
    QTest::newRow("7 unknown") << 7 << false << "Unknown reason, erasing configuration and exiting...";
}

void TestStarter::restartRequest()
{
    QFETCH(int, code);
    QFETCH(bool, kept);
    QFETCH(QString, codeLine);
    QVERIFY(startStarter());
    const QString config = m_data->dataFolder() + "settingsConfig.ini";
    QVERIFY(QFile::exists(config));

    // Two requests queued one right behind the other.
    QObject* monitor = m_starter->component(Starter::Role::Monitor);
    QVERIFY(monitor);
    // Queued by name, so both calls return at once and the second request is already waiting while
    // the first is handled.
    QMetaObject::invokeMethod(monitor, "requestServiceRestart", Qt::QueuedConnection, Q_ARG(int, code));
    QMetaObject::invokeMethod(monitor, "requestServiceRestart", Qt::QueuedConnection, Q_ARG(int, code));
    QTRY_COMPARE_WITH_TIMEOUT(m_ends.load(), 1, testkit::scaledTimeout(60000));
    // Drained twice before counting again: the first pass may itself queue further work, which the
    // second lets finish. A late second end would show in the count.
    QVERIFY(drainStarterThread());
    QVERIFY(drainStarterThread());
    QCOMPARE(m_ends.load(), 1);
    QCOMPARE(m_endCode.load(), 0);

    QCOMPARE(QFile::exists(config), kept);
    QVERIFY(!QFile::exists(m_data->dataFolder() + "settingsSocket.ini"));
    const QString request =
        QStringLiteral("A clean-up request was made by SATManager with code [%1]").arg(code);
    const QStringList lines = serviceLog().messages("[INF]");
    QCOMPARE(lines.count(request), 1);
    // The components have to be down before the settings are dealt with and the restart begins;
    // the order of the log lines shows it.
    QVERIFY2(testkit::inOrder(lines, {request, "Stopping components", "Components stopped", codeLine,
                                      "Restarting service "}),
             qPrintable(lines.join('\n')));
    // The role is empty once the components have ended, so the pointer fetched above must not be
    // used from here on.
    QCOMPARE(m_starter->component(Starter::Role::Monitor), nullptr);
}

void TestStarter::endStepEndsEveryThread()
{
    // Has to be on disk before the start-up, which is to find a bound device.
    writeBoundConfig();
    QVERIFY(startStarter());
    const QStringList workers = {"satThread", "serverThread", "mqttThread"};
    // Waits for each thread to appear first. Without this, the later check that they are gone
    // would also pass if they had never started.
    for (const QString& name : workers)
        QTRY_VERIFY2_WITH_TIMEOUT(threadNames().contains(name), qPrintable(name),
                                  testkit::scaledTimeout(10000));
    // Seen here while the service runs, so that its absence after the end step shows a removal.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_data->dataFolder() + "settingsSocket.ini"),
                             testkit::scaledTimeout(10000));

    QMetaObject::invokeMethod(m_starter, "endComponents", Qt::QueuedConnection);
    QVERIFY(m_starter->waitUntilEnded(testkit::scaledTimeout(60000)));
    // A joined thread leaves the system's list a moment after its join returns.
    for (const QString& name : workers)
        QTRY_VERIFY2_WITH_TIMEOUT(!threadNames().contains(name), qPrintable(name),
                                  testkit::scaledTimeout(5000));
    QVERIFY(!QFile::exists(m_data->dataFolder() + "settingsSocket.ini"));
    // Nothing was left running: no thread reported that it did not end.
    QCOMPARE(serviceLog().messages("[ERR]"), QStringList());
    // A second request changes nothing.
    QMetaObject::invokeMethod(m_starter, "endComponents", Qt::QueuedConnection);
    // The log may be read only after the second request has been handled, or the count of 1 would
    // prove nothing.
    QVERIFY(drainStarterThread());
    QCOMPARE(serviceLog().messages("[INF]").count("Components stopped"), 1);
}

QTEST_GUILESS_MAIN(TestStarter)
#include "tst_starter.moc"
