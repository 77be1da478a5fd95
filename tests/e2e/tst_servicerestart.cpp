// The service program installed and run under the stand-in service manager:
// its self-restart after a gateway change (settingsConfig.ini kept) and after
// the device rejects the activation code (only the code and the binding
// forgotten), each time running again under the manager; and its stop through
// the manager.
#include "hostkit.h"
#include "linkclient.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using e2e::ServiceProcess;
using testkit::LinkClient;
using testkit::SatSimulator;

namespace {

const QString kName = QStringLiteral("Orvane Service");
const QByteArray kActivationCode = "demo-0042";

int messageId(const QString& message)
{
    return message.section(QLatin1Char('|'), 0, 0).toInt();
}

} // namespace

class TestServiceRestart : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void init()
    {
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        m_sandbox = std::make_unique<hostkit::Sandbox>();
        DataFolderTest::init();
        m_device = std::make_unique<SatSimulator>();
        m_device->setActivationCode(kActivationCode);
    }
    void cleanup()
    {
        if (QTest::currentTestFailed()) {
            std::fprintf(stderr, "--- service output ---\n%s\n--- service log ---\n%s\n--- end ---\n",
                         e2e::readFile(m_sandbox->runDir(kName) + "/out").constData(),
                         e2e::readFile(dataFile("service_log.txt")).constData());
        }
        m_sandbox.reset(); // kills what still runs
        m_device.reset();
        DataFolderTest::cleanup();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void restartsUnderTheServiceManager();

private:
    QString dataFile(const QString& name) const { return m_data->dataFolder() + name; }
    testkit::LogReader log() const { return testkit::LogReader(dataFile("service_log.txt")); }
    // The service runs under the manager with a process other than `previous`,
    // and its link listens.
    bool runningAgain(quint32 previous, quint32* pid, int* port);
    QJsonObject settings() const
    {
        return QJsonDocument::fromJson(e2e::readFile(dataFile("settingsConfig.ini"))).object();
    }

    std::unique_ptr<hostkit::Sandbox> m_sandbox;
    std::unique_ptr<SatSimulator> m_device;
};

bool TestServiceRestart::runningAgain(quint32 previous, quint32* pid, int* port)
{
    const bool up = e2e::waitFor(
        [&] {
            *pid = m_sandbox->pid(kName);
            bool ok = false;
            *port = e2e::readFile(dataFile("settingsSocket.ini")).toInt(&ok);
            return *pid != 0 && *pid != previous && m_sandbox->state(kName) == SERVICE_RUNNING && ok;
        },
        60000);
    return up;
}

void TestServiceRestart::restartsUnderTheServiceManager()
{
    const hostkit::Run install = hostkit::runProgram(e2e::servicePath(), {"-i"});
    QCOMPARE(install.exitCode, 0);
    QCOMPARE(hostkit::ctl({"start", kName}).exitCode, 0);
    quint32 pid = 0;
    int port = 0;
    QVERIFY(runningAgain(0, &pid, &port));

    // Bound through the link, then the gateway changes: restart code 2.
    {
        LinkClient tray;
        QVERIFY(tray.connectToService(port));
        QVERIFY(tray.waitForMessages(2));
        QCOMPARE(messageId(tray.messages().at(0)), 15);
        tray.send("10|" + QString::fromLatin1(kActivationCode));
        QVERIFY(e2e::waitFor([&] { return tray.messages().filter(QRegularExpression("^12\\|")).size() > 0; },
                             30000));
        // Pausing and resuming change nothing in the running components: the status cycle goes on.
        QCOMPARE(hostkit::ctl({"pause", kName}).exitCode, 0);
        QCOMPARE(m_sandbox->state(kName), ScmDword(SERVICE_PAUSED));
        const int statuses = tray.messages().filter(QRegularExpression("^12\\|")).size();
        QVERIFY(e2e::waitFor(
            [&] { return tray.messages().filter(QRegularExpression("^12\\|")).size() > statuses; }, 30000));
        QCOMPARE(hostkit::ctl({"continue", kName}).exitCode, 0);
        QCOMPARE(m_sandbox->state(kName), ScmDword(SERVICE_RUNNING));

        tray.send("5|" + testkit::kTestAdminPassword);
        QVERIFY(e2e::waitFor([&] { return tray.messages().contains(QStringLiteral("200| ")); }, 10000));
        tray.send(QStringLiteral("21|1&127.0.0.1"));
        QVERIFY(tray.waitForDisconnected(30000));
    }
    const quint32 firstPid = pid;
    QVERIFY(runningAgain(firstPid, &pid, &port));
    QVERIFY(e2e::waitFor([&] { return hostkit::processGone(firstPid); }, 30000));
    QStringList lines = log().messages("[INF]");
    QString missing;
    QVERIFY2(e2e::inOrder(lines,
                          {"A clean-up request was made by SATManager with code [2]", "Stopping components",
                           "Components stopped", "Change in connection type, exiting...",
                           "Restarting service Orvane Service", "Service Initing"},
                          &missing),
             qPrintable(missing));
    QCOMPARE(settings().value("UserBound").toInt(), 1);
    const QString created =
        "Could not find configuration file " + dataFile("settingsConfig.ini") + ", creating one now.";
    QCOMPARE(lines.count(created), 1);

    // The device now rejects the activation code: restart code 3 forgets the code
    // and the binding, and the run after it waits for a new code.
    m_device->setActivationCode("another-code");
    const quint32 secondPid = pid;
    QVERIFY(runningAgain(secondPid, &pid, &port));
    QVERIFY(e2e::waitFor([&] { return hostkit::processGone(secondPid); }, 30000));
    lines = log().messages("[INF]");
    QVERIFY2(e2e::inOrder(lines,
                          {"A clean-up request was made by SATManager with code [3]", "Stopping components",
                           "Components stopped",
                           "Activation code refused by the device, keeping the other settings and exiting...",
                           "Restarting service Orvane Service", "Service Initing",
                           "Waiting for User Access Code before enabling SATInterface"},
                          &missing),
             qPrintable(missing));
    QCOMPARE(lines.count(created), 1);
    QCOMPARE(settings().value("UserBound").toInt(), 0);
    QCOMPARE(settings().value("CodigoAtivacao").toString(), QStringLiteral(" "));

    // A stop through the manager ends the run in order.
    QCOMPARE(hostkit::ctl({"stop", kName}).exitCode, 0);
    QCOMPARE(m_sandbox->state(kName), ScmDword(SERVICE_STOPPED));
    QVERIFY(e2e::waitFor([&] { return hostkit::processGone(pid); }, 10000));
    QVERIFY(!QFile::exists(dataFile("settingsSocket.ini")));
    QCOMPARE(m_sandbox->status(kName).win32ExitCode, ScmDword(0));
    QCOMPARE(log().messages("[ERR]"),
             QStringList{"The device refused the activation code: the code and the binding are forgotten, every "
                         "other setting stays"});
}

QTEST_GUILESS_MAIN(TestServiceRestart)
#include "tst_servicerestart.moc"
