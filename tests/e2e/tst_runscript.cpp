// scripts/run as a person runs it in a console without a display, on the
// programs of this build: its link client first gives an activation code the
// simulated device refuses; the service ends for the restart it asks for, the
// script starts it again on the same data folder, the client is asked again,
// saying why, and the demo code binds; Ctrl-C then ends the service and the run.
#include "servicekit.h"
#include "testkit.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

const QString kNotice =
    QStringLiteral("O equipamento recusou o código de ativação. Confira o código e informe-o de novo.");

} // namespace

class TestRunScript : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        if (m_script.state() != QProcess::NotRunning) {
            // The script leads a process group of its own: everything it started goes with it.
            ::kill(-pid_t(m_script.processId()), SIGKILL);
            m_script.waitForFinished();
        }
        if (QTest::currentTestFailed())
            std::fprintf(stderr, "--- script output ---\n%s\n--- end ---\n", qPrintable(output()));
    }

    void refusedCodeRestartsOnTheSameDataFolder();

private:
    QString output()
    {
        m_output += QString::fromUtf8(m_script.readAll());
        return m_output;
    }
    bool waitForOutput(const QString& text, int timeoutMs = 60000)
    {
        return e2e::waitFor(
                   [&] { return output().contains(text) || m_script.state() == QProcess::NotRunning; },
                   timeoutMs) &&
               output().contains(text);
    }

    QProcess m_script;
    QString m_output;
};

void TestRunScript::refusedCodeRestartsOnTheSameDataFolder()
{
    QTemporaryDir run;
    QTemporaryDir manager; // a service manager of its own, empty
    QVERIFY(run.isValid() && manager.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("ORVANE_RUN_DIR"), run.path());
    environment.insert(QStringLiteral("ORVANE_RUN_PROGRAMS"), QFileInfo(e2e::servicePath()).absolutePath());
    environment.insert(QStringLiteral("ORVANE_RUN_FIRST_CODE"), QStringLiteral("87654321"));
    environment.insert(QStringLiteral("ORVANE_SCM_DIR"), manager.path());
    environment.insert(QStringLiteral("ORVANE_TEST_MINUTE_MS"), QStringLiteral("1000"));
    m_script.setProcessEnvironment(environment);
    m_script.setProcessChannelMode(QProcess::MergedChannels);
    // In a session of its own, as in a terminal: Ctrl-C reaches the whole process group.
    m_script.start(QStringLiteral("setsid"), {QStringLiteral(RUN_SCRIPT_PATH)});
    QVERIFY(m_script.waitForStarted(testkit::scaledTimeout(10000)));

    QVERIFY(waitForOutput(QStringLiteral("run: sending the activation code of ORVANE_RUN_FIRST_CODE")));
    QVERIFY(waitForOutput(QStringLiteral("run: the service says: ") + kNotice));
    QVERIFY(waitForOutput(QStringLiteral(
        "run: the service ended for a restart it asked for; starting it again on the same data folder")));
    QVERIFY(waitForOutput(QStringLiteral("run: the service asks for the activation code again: ") + kNotice));
    QVERIFY(waitForOutput(QStringLiteral("run: binding the simulated device with the demo activation code")));
    QVERIFY(waitForOutput(QStringLiteral("run: status of device 900004019 read at")));

    const QString data = run.path() + QStringLiteral("/Quillmark/");
    const QJsonObject settings = QJsonDocument::fromJson(e2e::readFile(data + "settingsConfig.ini")).object();
    QCOMPARE(settings.value("UserBound").toInt(), 1);
    QCOMPARE(settings.value("CodigoAtivacaoRecusado").toInt(), 0);
    // One data folder for both runs: made once, and its log holds both.
    const testkit::LogReader log(data + "service_log.txt");
    const QStringList lines = log.messages("[INF]");
    QCOMPARE(lines.count("Base directory doesn't exist, creating one."), 1);
    QCOMPARE(lines.count("Service Initing"), 2);
    QString missing;
    QVERIFY2(e2e::inOrder(lines,
                          {"Service Initing", "A clean-up request was made by SATManager with code [3]",
                           "Restarting service ",
                           "No service runs this process (a console run): it ends for whoever started it to "
                           "start it again",
                           "Service Initing", "Running SAT Manager"},
                          &missing),
             qPrintable(missing));

    // Ctrl-C: the service stops in order, and the run ends with it.
    QCOMPARE(::kill(-pid_t(m_script.processId()), SIGINT), 0);
    QVERIFY(e2e::waitFor([&] { return m_script.state() == QProcess::NotRunning; }, 60000));
    QCOMPARE(m_script.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_script.exitCode(), 0);
    QVERIFY(output().contains(QStringLiteral("run: the service ended with exit code 0")));
    QVERIFY(testkit::LogReader(data + "service_log.txt").contains("[INF]", "Stopping on signal 2"));
    QVERIFY(!QFile::exists(data + "settingsSocket.ini"));
    QCOMPARE(output().count(QStringLiteral("starting it again")), 1);
    // The console run asked no service manager for its restart.
    QVERIFY(!output().contains(QStringLiteral("orvscmctl")));
}

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_runscript.moc"
