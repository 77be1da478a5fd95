// The service host framework: command line, the whole life of a service under the stand-in manager, the
// console fallback and the failures that reach the event log. Drives the probe service as a program.
#include "hostkit.h"

using hostkit::kProbeName;

// Checks a service built on the host framework from outside: it runs the probe program with
// options and compares exit code, output, the manager's view of the service and the probe's own
// record file. A sandbox gives each test function and data row an empty manager and record, passed
// to child processes through environment variables. Most tests therefore install first, then
// start, then send controls. A control may return or a state may be reported before its last
// effects are visible, so results produced by another process are polled before they are compared.
class TestQtService : public QObject {
    Q_OBJECT
private:
    // Held by pointer so that it can be built and destroyed around each test function. Its
    // lifetime bounds the services too: destroying it kills those still running and unsets the
    // environment variables that point to its folders.
    std::unique_ptr<hostkit::Sandbox> m_box;

    // The probe prints its own path in the help, install and version texts, so PROBE_PATH must
    // have the same form as the path the program reports.
    static QString probePath() { return QStringLiteral(PROBE_PATH); }

    // Registers the probe in the current sandbox. A failed QCOMPARE returns from this helper
    // alone: the failure is recorded, but the calling test goes on.
    void install()
    {
        const hostkit::Run run = hostkit::probe({QStringLiteral("-i")});
        QCOMPARE(run.exitCode, 0);
    }

    // Starts the installed probe the way a person does, by running the program with no option.
    void startByHand(const QStringList& env = {})
    {
        // `env` is given to the starting program; the service it starts sees these values too,
        // which is how a test sets PROBE_FLAGS for it.
        const hostkit::Run run = hostkit::probe({}, env);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        // The end of the starting program does not prove that the service, a process of its own,
        // has reported itself running, so the state is polled.
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_RUNNING, testkit::scaledTimeout(10000));
    }

private slots:
    // Runs before every test function and every data row, so a service installed by one row is
    // unknown to the next.
    void init() { m_box.reset(new hostkit::Sandbox); }
    // Must leave the pointer empty. If a sandbox were still held in init(), the new one would set
    // the environment variables first and the destructor of the old one would then unset them.
    void cleanup() { m_box.reset(); }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        // True when the row needs the probe registered before its command runs.
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        const QString help = QStringLiteral("\n%1 -[i|u|e|t|p|r|c|v|h]\n\t-i(nstall) [account] [password]\t: "
                                            "Install the service, optionally "
                                            "using given account and password\n\t-u(ninstall)\t: Uninstall "
                                            "the service.\n\t-e(xec)\t\t: Run as a "
                                            "regular application. Useful for debugging.\n\t-t(erminate)\t: "
                                            "Stop the service.\n\t-p(ause)\t: Pause "
                                            "the service.\n\t-r(esume)\t: Resume a paused "
                                            "service.\n\t-c(ommand) num\t: Send command code num to "
                                            "the service.\n\t-v(ersion)\t: Print version and status "
                                            "information.\n\t-h(elp)   \t: Show this "
                                            "help\n\tNo arguments\t: Start the service.\n")
                                 .arg(probePath());
        const QStringList none;
        // A library path that does not exist leaves the probe without any service manager.
        const QStringList noLibrary{QStringLiteral("ORVANE_SCM_LIBRARY=/nonexistent/liborvscm.so")};
        // -1 and -4 reach the parent as 255 and 252.
        QTest::newRow("-h") << QStringList{"-h"} << false << none << 0 << help << "";
        QTest::newRow("-help") << QStringList{"-help"} << false << none << 0 << help << "";
        QTest::newRow("-i")
            << QStringList{"-i"} << false << none << 0
            << QStringLiteral("The service Orvane Probe has been installed under: %1\n").arg(probePath())
            << "";
        // Nothing to do counts as success: the message goes to the error output, yet the exit code
        // is 0. The row for -u on an unregistered service expects the same.
        QTest::newRow("-install when installed") << QStringList{"-install"} << true << none << 0 << ""
                                                 << "The service Orvane Probe is already installed\n";
        QTest::newRow("-i without manager") << QStringList{"-i"} << false << noLibrary << 255 << ""
                                            << "The service Orvane Probe could not be installed\n";
        QTest::newRow("-u when not installed") << QStringList{"-u"} << false << none << 0 << ""
                                               << "The service Orvane Probe is not installed\n";
        QTest::newRow("-uninstall") << QStringList{"-uninstall"} << true << none << 0
                                    << "The service Orvane Probe has been uninstalled.\n"
                                    << "";
        QTest::newRow("-v not installed")
            << QStringList{"-v"} << false << none << 0
            << QStringLiteral("The service\n\tOrvane Probe\n\t%1\n\nis not installed and not running\n\n")
                   .arg(probePath())
            << "";
        QTest::newRow("-version installed")
            << QStringList{"-version"} << true << none << 0
            << QStringLiteral("The service\n\tOrvane Probe\n\t%1\n\nis installed and not running\n\n")
                   .arg(probePath())
            << "";
        QTest::newRow("-p not running") << QStringList{"-p"} << true << none << 0 << ""
                                        << "The service Orvane Probe could not be paused\n";
        QTest::newRow("-resume not running") << QStringList{"-resume"} << true << none << 0 << ""
                                             << "The service Orvane Probe could not be resumed\n";
        // A missing number is reported as command 0, and so is the text "abc" in the next row.
        // Refused commands still exit with 0.
        QTest::newRow("-c without number") << QStringList{"-c"} << true << none << 0 << ""
                                           << "The service Orvane Probe could not be sent command 0\n";
        QTest::newRow("-command not a number") << QStringList{"-command", "abc"} << true << none << 0 << ""
                                               << "The service Orvane Probe could not be sent command 0\n";
        QTest::newRow("-c out of range") << QStringList{"-c", "128"} << true << none << 0 << ""
                                         << "The service Orvane Probe could not be sent command 128\n";
        QTest::newRow("no option, not installed") << QStringList{} << false << none << 252 << ""
                                                  << "The service Orvane Probe could not start\n";
        // An unknown option falls through to the start of the service, hence the same result as
        // with no option at all.
        QTest::newRow("unknown option, not installed") << QStringList{"-x"} << false << none << 252 << ""
                                                       << "The service Orvane Probe could not start\n";
        QTest::newRow("no option without manager") << QStringList{} << true << noLibrary << 252 << ""
                                                   << "The service Orvane Probe could not start\n";
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, installed);
        QFETCH(QStringList, env);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        if (installed)
            install();
        const hostkit::Run run = hostkit::probe(args, env);
        QCOMPARE(run.out, out);
        QCOMPARE(run.err, err);
        QCOMPARE(run.exitCode, exitCode);
        // None of these commands may reach start(), stop() or another operation of the probe; a
        // record file that does not exist reads as no lines.
        QVERIFY(m_box->recordLines().isEmpty());
    }

    // A stop request that fails is reported on the error output but does not change the exit code.
    void terminateWhenNotRunningWarnsAndExitsZero()
    {
        install();
        const hostkit::Run run = hostkit::probe({QStringLiteral("-t")});
        // The failed stop request, then the command's own warning, each with the system's error text.
        const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // Just the beginning is compared, because the system's error text follows the parenthesis.
        QVERIFY2(lines.at(0).startsWith(QLatin1String("stopping (")), qPrintable(run.err));
        QVERIFY2(lines.at(1).startsWith(QLatin1String("The service could not be stopped. (")),
                 qPrintable(run.err));
        QCOMPARE(run.exitCode, 0);
    }

    // The name is shortened, not rejected: 300 characters become the first 255, and a name with a
    // backslash is cut before it, so "Orvane\Probe" becomes "Orvane".
    void nameChecks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("shown");
        QTest::newRow("300 characters")
            << QString(300, QLatin1Char('n')) << "QtService: 'name' is longer than 255 characters.\n"
            << QString(255, QLatin1Char('n'));
        QTest::newRow("backslash") << QStringLiteral("Orvane\\Probe")
                                   << "QtService: 'name' contains backslashes '\\'.\n"
                                   << QStringLiteral("Orvane");
    }

    void nameChecks()
    {
        QFETCH(QString, name);
        QFETCH(QString, warning);
        QFETCH(QString, shown);
        // The version option prints the name in use without needing a registered service.
        const hostkit::Run run =
            hostkit::probe({QStringLiteral("-v")}, {QStringLiteral("PROBE_SERVICE_NAME=") + name});
        QCOMPARE(run.err, warning);
        // The line break after the name is part of the comparison, so a name left at 300
        // characters would not match the expected 255.
        QVERIFY2(run.out.startsWith(QStringLiteral("The service\n\t%1\n\t").arg(shown)), qPrintable(run.out));
        QCOMPARE(run.exitCode, 0);
    }

    void execRunsStartOnceInsideTheEventLoop()
    {
        // Without PROBE_QUIT_ON_START the program would stay in its event loop until runProgram
        // kills it at the timeout and returns exit code -1.
        const hostkit::Run run =
            hostkit::probe({QStringLiteral("-e")}, {QStringLiteral("PROBE_QUIT_ON_START=1")});
        QCOMPARE(run.exitCode, 0);
        // The trailing 1 is the event-loop depth: start() ran on the main thread from inside the
        // loop, and the single line shows that it ran once.
        QCOMPARE(m_box->recordLines(), QStringList{QStringLiteral("start main 1")});
        // Run as a regular application, the probe reports no state to the manager.
        QVERIFY(m_box->stateHistory().isEmpty());
    }

    void wholeLife()
    {
        install();
        startByHand();
        // Taken while the service runs, since the manager gives 0 for a stopped one; the number is
        // needed later to see the process end.
        const quint32 pid = m_box->pid();
        QVERIFY(pid > 0);
        // Splitting at line breaks, parts 0 to 3 are the heading, the name, the path and an empty
        // line, so the status text starts at part 4.
        QCOMPARE(hostkit::probe({QStringLiteral("-v")}).out.section(QLatin1Char('\n'), 4),
                 QStringLiteral("is installed and running\n\n"));

        // Each control returns once the main thread has handled it.
        QCOMPARE(hostkit::probe({QStringLiteral("-p")}).err, QString());
        QCOMPARE(m_box->state(), SERVICE_PAUSED);
        QCOMPARE(m_box->recordLines().last(), QStringLiteral("pause main 1"));
        QCOMPARE(hostkit::probe({QStringLiteral("-r")}).err, QString());
        QCOMPARE(m_box->state(), SERVICE_RUNNING);
        QCOMPARE(hostkit::probe({QStringLiteral("-c"), QStringLiteral("72")}).err, QString());
        QCOMPARE(m_box->recordLines().last(), QStringLiteral("command 72 main 1"));

        const hostkit::Run stop = hostkit::probe({QStringLiteral("-t")});
        QCOMPARE(stop.err, QString());
        QCOMPARE(stop.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_STOPPED, testkit::scaledTimeout(10000));
        // The stopped state is reported before the process ends. Waiting for the end makes sure
        // that whatever it writes while exiting is in its output file before that file is read
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(hostkit::processGone(pid), testkit::scaledTimeout(10000));
        QCOMPARE(m_box->status().win32ExitCode, ScmDword(0));

        QCOMPARE(m_box->recordLines(), (QStringList{"start main 1", "pause main 1", "resume main 1",
                                                    "command 72 main 1", "stop main 1"}));
        // stateHistory() merges repeats, so a pending state reported several times in a row still
        // counts once here.
        QCOMPARE(m_box->stateHistory(),
                 (QList<ScmDword>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING,
                                  SERVICE_PAUSED, SERVICE_CONTINUE_PENDING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));

        // Nothing on the service's own output, sanitizer reports at its exit included.
        QCOMPARE(hostkit::Sandbox::readLines(m_box->runDir() + QStringLiteral("/out")), QStringList());

        QCOMPARE(hostkit::probe({QStringLiteral("-u")}).exitCode, 0);
        // 0 means that the service is no longer registered, unlike SERVICE_STOPPED before the
        // uninstall.
        QCOMPARE(m_box->state(), ScmDword(0));
    }

    void interrogateAndShutdown()
    {
        install();
        // May be paused, may be stopped, wants the shutdown notice.
        startByHand({QStringLiteral("PROBE_FLAGS=5")});
        // The command line has no option for these two controls, so the test calls the manager
        // directly.
        ScmHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ScmHandle service = OpenServiceW(manager, hostkit::wide(kProbeName), SERVICE_ALL_ACCESS);
        QVERIFY(service);
        ScmServiceStatus status;
        // Interrogation just returns the current status; it leaves neither a record line nor a new
        // state, as the comparisons at the end show.
        QVERIFY(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
        QCOMPARE(status.currentState, SERVICE_RUNNING);
        QCOMPARE(status.controlsAccepted,
                 SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN);
        QVERIFY(ControlService(service, SERVICE_CONTROL_SHUTDOWN, &status));
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_STOPPED, testkit::scaledTimeout(10000));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        QCOMPARE(m_box->recordLines(), (QStringList{"start main 1", "stop main 1"}));
        // Unlike the stop in wholeLife(), a shutdown goes from running to stopped without a
        // stop-pending report, although stop() runs in both.
        QCOMPARE(m_box->stateHistory(),
                 (QList<ScmDword>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
    }

    // Command 3 makes the probe quit its loop while its second thread sends command 4. The manager
    // must still get an answer to that one, or the sending thread would hold up the end of the
    // process.
    void controlAfterTheLoopEndedIsAnswered()
    {
        install();
        startByHand();
        const quint32 pid = m_box->pid();
        QCOMPARE(hostkit::probe({QStringLiteral("-c"), QStringLiteral("3")}).err, QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_STOPPED, testkit::scaledTimeout(10000));
        // The last line comes from the second thread and may be written after the stopped state is
        // visible, so the line count is awaited separately.
        QTRY_COMPARE_WITH_TIMEOUT(m_box->recordLines().size(), 3, testkit::scaledTimeout(10000));
        // There is no line for command 4, as it is answered without reaching processCommand(), and
        // none for stop(), as quitting the application does not call it. "other 0" marks a thread
        // outside the main one with no event loop.
        QCOMPARE(m_box->recordLines(),
                 (QStringList{"start main 1", "command 3 main 1", "late command answered other 0"}));
        QCOMPARE(m_box->status().win32ExitCode, ScmDword(0));
        QCOMPARE(m_box->stateHistory().last(), SERVICE_STOPPED);
        QTRY_VERIFY_WITH_TIMEOUT(hostkit::processGone(pid), testkit::scaledTimeout(10000));
        QCOMPARE(hostkit::Sandbox::readLines(m_box->runDir() + QStringLiteral("/out")), QStringList());
    }

    void dispatcherFailureGoesToTheEventLog()
    {
        // A program started for another service than the one it implements.
        const hostkit::Run run = hostkit::probe(
            {}, {QStringLiteral("ORVANE_SCM_SERVICE=Other"), QStringLiteral("ORVANE_SCM_TOKEN=0123")});
        QCOMPARE(run.exitCode, 252);
        QCOMPARE(run.err, QStringLiteral("The service Orvane Probe could not start\n"));
        const QStringList log = m_box->eventLog();
        QCOMPARE(log.size(), 1);
        // The part before the first "|" is left out of the comparison; the rest holds the service
        // name, the entry's kind and the message with the system's reason.
        QCOMPARE(
            log.first().section(QLatin1Char('|'), 1),
            QStringLiteral("Orvane Probe|error|0|0|The Service failed to start [The executable program that "
                           "this service is configured to run in does not implement the service.]"));
    }

    // The fake manager's dispatcher never returns, so the program has to end by itself once the
    // registration fails. Otherwise runProgram would kill it at the timeout and the exit code
    // would be -1 instead of 252.
    void failedHandlerRegistrationEndsTheRun()
    {
        const QString eventLog = m_box->path() + QStringLiteral("/fake-eventlog.txt");
        const hostkit::Run run = hostkit::probe({}, {QStringLiteral("ORVANE_SCM_LIBRARY=" FAKE_SCM_PATH),
                                                     QStringLiteral("FAKE_SCM_EVENTLOG=") + eventLog});
        QCOMPARE(run.exitCode, 252);
        QCOMPARE(run.err, QStringLiteral("The service Orvane Probe could not start\n"));
        // 1060 is ERROR_SERVICE_DOES_NOT_EXIST, the error the fake library sets when it refuses
        // the handler; its error text is "fake error " plus the number.
        QCOMPARE(hostkit::Sandbox::readLines(eventLog),
                 QStringList{QStringLiteral("The Service failed to start [fake error 1060]")});
        // The run ends before start(), so a service that cannot receive controls does no work.
        QVERIFY(m_box->recordLines().isEmpty());
    }
};

// No GUI is needed: the tests run programs, poll and read files, for which a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TestQtService)
#include "tst_qtservice.moc"
