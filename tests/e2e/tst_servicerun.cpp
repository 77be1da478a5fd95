// The service program run in a console ("-e") on an empty data folder and
// against the simulated SAT device, seen from its files, its log and the link.
#include "linkclient.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

#include <signal.h>

using e2e::ServiceProcess;
using testkit::LinkClient;
using testkit::SatSimulator;

namespace {

// init gives this code to the simulated device and bind() sends the same one over the link, so the
// two match and the binding succeeds.
const QByteArray kActivationCode = "demo-0042";
const QString kSerial = QStringLiteral("900004019");

// The names of the threads of process `pid`.
QStringList threadNames(qint64 pid)
{
    // Linux lists each thread of a process as a folder under /proc/<pid>/task, whose "comm" file
    // holds the thread's name and a line end, which trimmed() removes. The kernel keeps at most 15
    // characters of a name, so a longer one would never match in full.
    QStringList names;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        names << QString::fromUtf8(e2e::readFile(tasks + "/" + task + "/comm")).trimmed();
    return names;
}

int messageId(const QString& message)
{
    // The number before the first '|': "12|{...}" gives 12. Text that is not a number gives 0.
    return message.section(QLatin1Char('|'), 0, 0).toInt();
}

QJsonObject payloadObject(const QString& message)
{
    // Takes everything after the first '|', so a '|' inside the JSON is kept. A payload that is no
    // JSON object, such as the blank in "15| ", gives an empty object, and looking up a key in it
    // gives the default value.
    return QJsonDocument::fromJson(message.section(QLatin1Char('|'), 1).toUtf8()).object();
}

} // namespace

// Each test gets its own data folder, simulated device and service object. init only prepares
// them: a test calls start() itself, which leaves it room to change the environment first, and
// most then go through bind() to reach a bound service.
class TestServiceRun : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void init()
    {
        DataFolderTest::init();
        m_device = std::make_unique<SatSimulator>();
        m_device->setActivationCode(kActivationCode);
        // Minutes of the status cycle last one second.
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        // Made after the base class's init, because it needs the data folder's path. No process
        // runs until start().
        m_service = std::make_unique<ServiceProcess>(m_data->dataFolder());
    }
    void cleanup()
    {
        // The reverse of the order in init: the service goes before the device it talks to and the
        // folder it writes in.
        m_service.reset();
        m_device.reset();
        DataFolderTest::cleanup();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
        // Only restartRequestEndsAConsoleRun sets this one. It is cleared here because cleanup
        // also runs when that test stops at a failed check; for the other tests it does nothing.
        qunsetenv("ORVANE_SCM_DIR");
    }

    void freshStartWritesDefaultsAndAsksForCredentials();
    void boundServiceRunsTheStatusCycle();
    void terminationSignalEndsInOrder_data();
    void terminationSignalEndsInOrder();
    void restartRequestEndsAConsoleRun();

private:
    bool start() { return m_service->start({QStringLiteral("-e")}, m_data->appData()); }
    // Binds the device through the link, as the tray program's activation-code popup does.
    void bind(LinkClient& client);

    std::unique_ptr<SatSimulator> m_device;
    std::unique_ptr<ServiceProcess> m_service;
};

void TestServiceRun::bind(LinkClient& client)
{
    QVERIFY(client.connectToService(m_service->port()));
    // An unbound service sends two messages unasked: 15, then 500 with the configuration. The
    // answer to the code is therefore the third, at index 2.
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(messageId(client.messages().at(0)), 15);
    client.send("10|" + QString::fromLatin1(kActivationCode));
    QVERIFY(client.waitForMessages(3, 20000));
    QCOMPARE(messageId(client.messages().at(2)), 500);
    // No password check on this connection: the code itself is not sent back.
    QCOMPARE(payloadObject(client.messages().at(2)).value("CodigoAtivacao").toString(), QString());
}

void TestServiceRun::freshStartWritesDefaultsAndAsksForCredentials()
{
    QVERIFY(start());
    const QString folder = m_data->dataFolder();
    QCOMPARE(e2e::readFile(folder + "settingsConfig.ini"), testkit::testData("settingsConfig-defaults.ini"));
    QCOMPARE(e2e::readFile(folder + "settingsMQTT.ini"), testkit::testData("settingsMQTT-defaults.ini"));
    QCOMPARE(e2e::readFile(folder + "mfe.ini"), testkit::testData("mfe-defaults.ini"));
    // \A and \z match only the very ends of the text, so a line end after the digits would fail
    // too, where $ would let it pass.
    QVERIFY(QRegularExpression("\\A[0-9]+\\z")
                .match(QString::fromLatin1(e2e::readFile(m_service->portFile())))
                .hasMatch());

    LinkClient client;
    QVERIFY(client.connectToService(m_service->port()));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messages().at(0), QStringLiteral("15| "));
    QCOMPARE(messageId(client.messages().at(1)), 500);
    const QJsonObject configuration = payloadObject(client.messages().at(1));
    // The -1 tells a missing key from a stored 0. The next check needs no such default, as a
    // missing key would give 0 and not 100.
    QCOMPARE(configuration.value("MFE").toInt(-1), 0);
    QCOMPARE(configuration.value("MaxIntern").toInt(), 100);

    // Read only after the client has its configuration, because the expected list ends with the
    // lines of that connection.
    const QStringList lines = m_service->log().messages("[INF]");
    QString missing;
    QVERIFY2(
        e2e::inOrder(lines,
                     {"Base directory doesn't exist, creating one.",
                      "Cupons directory doesn't exist, creating one.", "Service Initing",
                      "Loading " + folder + "settingsConfig.ini",
                      "Could not find configuration file " + folder + "settingsConfig.ini, creating one now.",
                      "Loading " + folder + "settingsMQTT.ini",
                      "Could not find configuration file " + folder + "settingsMQTT.ini, creating one now.",
                      "Loading " + folder + "mfe.ini",
                      "Could not find configuration file " + folder + "mfe.ini, creating one now.",
                      "If you are using MFE you might want to exit the service, configure and start again...",
                      "Waiting for User Access Code before enabling SATInterface", "Running Server Manager",
                      QStringLiteral("Server listening on port %1").arg(m_service->port()),
                      "Got client connection", "Sending configuration"},
                     &missing),
        qPrintable(missing));
    // Nothing failed, the start-up wiring included.
    QCOMPARE(m_service->log().messages("[ERR]"), QStringList());

    QCOMPARE(m_service->signalAndWait(SIGTERM), 0);
}

void TestServiceRun::boundServiceRunsTheStatusCycle()
{
    QVERIFY(start());
    LinkClient client;
    bind(client);

    // Every good read sends the status with the device's serial; the cycle goes on.
    QVERIFY(client.waitForMessages(5, 30000));
    // bind() has already taken three messages (15, 500, 500), so waiting for five leaves room for
    // two statuses. They are picked out by their number, 12.
    QStringList statuses;
    for (const QString& message : client.messages()) {
        if (messageId(message) == 12)
            statuses << message;
    }
    QVERIFY2(statuses.size() >= 2, qPrintable(client.messages().join('\n')));
    const QJsonObject status = payloadObject(statuses.last());
    // If any level of this path were missing, the lookup would end in an empty string and the
    // comparison would fail.
    QCOMPARE(status.value("STT").toObject().value("STA").toObject().value("SRE").toString(), kSerial);
    // Counted on the device's side, so that two statuses cannot come from a single read.
    int reads = 0;
    for (const SatSimulator::Call& call : m_device->journal())
        reads += call.operation == QLatin1String("ConsultarStatusOperacional") ? 1 : 0;
    QVERIFY(reads >= 2);
    const QByteArray config = e2e::readFile(m_data->dataFolder() + "settingsConfig.ini");
    QCOMPARE(QJsonDocument::fromJson(config).object().value("UserBound").toInt(), 1);
    QVERIFY(m_service->log().contains("[INF]", "Running SAT Manager"));
    // Searches the raw file, so the code must be absent from lines of every level.
    QVERIFY(!e2e::readFile(m_data->dataFolder() + "service_log.txt").contains(kActivationCode));

    // One tray program at a time: a second connection is closed unanswered.
    LinkClient second;
    // The second connection is first accepted and then closed, so connecting succeeds and the
    // refusal shows only as a disconnection with no bytes received. The first client has to stay
    // connected through it.
    QVERIFY(second.connectToService(m_service->port()));
    QVERIFY(second.waitForDisconnected());
    QCOMPARE(second.bytesReceived(), qint64(0));
    QVERIFY(client.isConnected());
    QVERIFY(m_service->log().contains("[WRN]", "Rejecting connection"));

    QCOMPARE(m_service->signalAndWait(SIGTERM), 0);
}

void TestServiceRun::terminationSignalEndsInOrder_data()
{
    QTest::addColumn<int>("signalNumber");
    // The row's number also appears in the expected log line: on Linux SIGTERM is 15, giving
    // "Stopping on signal 15", and SIGINT is 2.
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestServiceRun::terminationSignalEndsInOrder()
{
    QFETCH(int, signalNumber);
    QVERIFY(start());
    LinkClient client;
    bind(client);
    // Every worker thread runs, under its name.
    const QStringList threads = {"starterThread", "satThread", "serverThread", "mqttThread"};
    // Threads start at their own pace, so the names are read again until each appears or its time
    // runs out. The longest, "starterThread", has 13 characters and fits the kernel's limit.
    for (const QString& name : threads)
        QTRY_VERIFY2_WITH_TIMEOUT(threadNames(m_service->pid()).contains(name), qPrintable(name),
                                  testkit::scaledTimeout(10000));

    QCOMPARE(m_service->signalAndWait(signalNumber), 0);
    QVERIFY(!QFile::exists(m_service->portFile()));
    QVERIFY(client.waitForDisconnected());
    // Read once the process has ended, so the lines of the shutdown are all there.
    const QStringList lines = m_service->log().messages("[INF]");
    QString missing;
    QVERIFY2(e2e::inOrder(lines,
                          {QStringLiteral("Stopping on signal %1").arg(signalNumber), "Stopping components",
                           "Components stopped"},
                          &missing),
             qPrintable(missing));
    // Each worker ended within its bound: none reported that it did not.
    QCOMPARE(m_service->log().messages("[ERR]"), QStringList());
}

void TestServiceRun::restartRequestEndsAConsoleRun()
{
    // The restart's control program looks in a service manager of its own, empty.
    QTemporaryDir manager;
    // Set before start(), so that the variable is already in place when the service is launched.
    qputenv("ORVANE_SCM_DIR", QFile::encodeName(manager.path()));
    QVERIFY(start());
    LinkClient client;
    bind(client);
    client.send("5|" + testkit::kTestAdminPassword);
    // The change of gateway is sent only after the password is accepted with 200.
    QVERIFY(e2e::waitFor([&] { return client.messages().contains(QStringLiteral("200| ")); }, 10000));
    client.send(QStringLiteral("21|0&127.0.0.1"));

    // No service carries the console run's process: the run ends, nothing restarts it.
    QCOMPARE(m_service->waitForExit(), 0);
    // No signal is sent here: the service ends by itself, with code 0. "Restarting service " stops
    // at the blank because a console run has no service name to put there.
    QString missing;
    QVERIFY2(
        e2e::inOrder(m_service->log().messages("[INF]"),
                     {"A clean-up request was made by SATManager with code [2]", "Stopping components",
                      "Components stopped", "Change in connection type, exiting...", "Restarting service ",
                      // No service manager is asked: no control program started for a name it cannot know.
                      "No service runs this process (a console run): it ends for whoever started it to start "
                      "it again"},
                     &missing),
        qPrintable(missing));
    // The port file goes, as after a signal, while the settings stay for the next run.
    QVERIFY(!QFile::exists(m_service->portFile()));
    QVERIFY(QFile::exists(m_data->dataFolder() + "settingsConfig.ini"));
    QCOMPARE(m_service->log().messages("[ERR]"), QStringList());
}

QTEST_GUILESS_MAIN(TestServiceRun)
#include "tst_servicerun.moc"
