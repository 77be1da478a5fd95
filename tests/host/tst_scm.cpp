// The stand-in service manager: name checks, what the registry stores, the start by argument list and
// token, control checks, a crashed service, the event log and the control program.
#include "hostkit.h"

#include <QDirIterator>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using hostkit::kProbeName;
using hostkit::wide;

// Drives the service API, the probe program and the control program against a registry of its own
// for each test function. init() makes a fresh sandbox, the test registers the probe through
// createProbe(), CreateServiceW or the probe's own -i, and then compares return values and last
// errors with what the sandbox reads back: state, process id, record lines and event log. Handles
// kept in the two members are closed by cleanup() before the sandbox goes.
class TestScm : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<hostkit::Sandbox> m_box;

    // Handles opened by a test function, closed in cleanup().
    ScmHandle m_manager = nullptr;
    // One slot only: a test that needs a second service handle has to close one of them itself.
    ScmHandle m_service = nullptr;

    // Opens the manager on first use and hands out the same handle afterwards. A failed open
    // leaves null, so the next call tries again.
    ScmHandle manager()
    {
        if (!m_manager)
            m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        return m_manager;
    }

    // Registers the probe under its name with `binaryPath` (default: the probe, quoted).
    ScmHandle createProbe(const QString& binaryPath = QStringLiteral("\"" PROBE_PATH "\""))
    {
        // Stored even when creation fails, so callers check the returned handle.
        m_service = CreateServiceW(manager(), wide(kProbeName), wide(kProbeName), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   wide(binaryPath), nullptr, nullptr, nullptr, nullptr, nullptr);
        return m_service;
    }

    // An accepted start is not yet a running service, so the state is polled until it reads
    // running. False means either a refused start or a state that never got there in time.
    bool startProbe()
    {
        if (!StartServiceW(m_service, 0, nullptr))
            return false;
        return QTest::qWaitFor([this] { return m_box->state() == SERVICE_RUNNING; },
                               testkit::scaledTimeout(10000));
    }

    // Looked up by effective user id, so USER or LOGNAME in the environment have no say.
    static QString currentUser() { return QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name); }

private slots:
    void init() { m_box.reset(new hostkit::Sandbox); }
    // Qt Test calls this after each test function, also when a failed check made it return early,
    // so tests need no closing code of their own.
    void cleanup()
    {
        if (m_service)
            CloseServiceHandle(m_service);
        if (m_manager)
            CloseServiceHandle(m_manager);
        // Without this the next test's manager() would return a closed handle that belonged to the
        // previous sandbox.
        m_service = m_manager = nullptr;
        m_box.reset();
    }

    void unsafeNamesNameNoFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("parent folder") << QStringLiteral("../../etc/x");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        QTest::newRow("line break") << QStringLiteral("a\nb");
        // One more than the 256 characters Windows allows in a service name.
        QTest::newRow("257 characters") << QString(257, QLatin1Char('n'));
    }

    void unsafeNamesNameNoFile()
    {
        QFETCH(QString, name);
        const QString path = QStringLiteral("\"" PROBE_PATH "\"");
        QVERIFY(!CreateServiceW(manager(), wide(name), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wide(path), nullptr, nullptr,
                                nullptr, nullptr, nullptr));
        QCOMPARE(ScmGetLastError(), ERROR_INVALID_NAME);
        // Opening must give the same error as creating, not report a service that does not exist:
        // the name is judged before anything is looked up.
        QVERIFY(!OpenServiceW(manager(), wide(name), SERVICE_QUERY_STATUS));
        QCOMPARE(ScmGetLastError(), ERROR_INVALID_NAME);
        // A refused name must leave no service file behind. A folder that was never created also
        // lists as 0 entries.
        QCOMPARE(QDir(m_box->root() + QStringLiteral("/services")).entryList(QDir::Files).size(), 0);
    }

    void installAccount_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<ScmDword>("type");
        // The interactive flag is expected just in the two rows stored as LocalSystem. Windows
        // allows that flag for no other account.
        QTest::newRow("none") << QString() << "LocalSystem"
                              << (SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
        // A bare user name is expected back with the local machine prefix, so "joe" would read as
        // ".\joe".
        QTest::newRow("local user") << currentUser() << ".\\" + currentUser() << SERVICE_WIN32_OWN_PROCESS;
        QTest::newRow("domain LocalSystem")
            << "NT AUTHORITY\\LocalSystem"
            << "LocalSystem" << (SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
    }

    // The probe installs itself in a process of its own, then this process reads the entry back,
    // so the values have to pass through the stored registry.
    void installAccount()
    {
        QFETCH(QString, account);
        QFETCH(QString, stored);
        QFETCH(ScmDword, type);
        const QString password = QStringLiteral("Pw-7c41e9");
        QStringList args{QStringLiteral("-i")};
        if (!account.isEmpty())
            args << account << password;
        QCOMPARE(hostkit::probe(args).exitCode, 0);

        m_service = OpenServiceW(manager(), wide(kProbeName), SERVICE_QUERY_CONFIG);
        QVERIFY(m_service);
        ScmDword needed = 0;
        // First half of the usual two-call pattern: a size of 0 must fail, yet still fill in the
        // number of bytes needed.
        QVERIFY(!QueryServiceConfigW(m_service, nullptr, 0, &needed));
        QCOMPARE(ScmGetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // Holds the structure together with the strings its pointers lead to, so it must outlive
        // config.
        std::vector<unsigned char> buffer(needed);
        auto* config = reinterpret_cast<ScmServiceConfig*>(buffer.data());
        QVERIFY(QueryServiceConfigW(m_service, config, needed, &needed));
        QCOMPARE(hostkit::wideText(config->serviceStartName), stored);
        QCOMPARE(config->serviceType, type);
        QCOMPARE(config->startType, SERVICE_DEMAND_START);
        QCOMPARE(hostkit::wideText(config->binaryPathName), QStringLiteral("\"" PROBE_PATH "\""));

        // The password is nowhere in the manager's files, in any encoding.
        QDirIterator it(m_box->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY(!bytes.contains(password.toUtf8()));
            // UTF-16 in the host's byte order takes two bytes a character, so the nine characters
            // are searched for as 18 bytes.
            QVERIFY(!bytes.contains(
                QByteArray(reinterpret_cast<const char*>(password.utf16()), password.size() * 2)));
        }
    }

    void startsByArgumentListInASessionOfItsOwn()
    {
        const QString marker = m_box->path() + QStringLiteral("/marker");
        // Shell syntax in the arguments: a shell would run the substitution and create the marker,
        // while a plain argument list passes it on as text.
        QVERIFY(createProbe(QStringLiteral("\"" PROBE_PATH "\" $(touch %1) ; touch %1").arg(marker)));
        QVERIFY(startProbe());
        // A shell expands the substitution before it launches the program, so with the probe
        // already running there is nothing left to wait for.
        QVERIFY(!QFile::exists(marker));
        const quint32 pid = m_box->pid();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        // The command name stands in parentheses and may itself hold spaces or brackets, so the
        // split starts after the last ')'. From there index 0 is the state, 1 the parent, 2 the
        // process group, 3 the session and 4 the controlling terminal.
        const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
        // A session of its own, no controlling terminal and not the starter's child.
        QVERIFY(fields.at(3).toInt() != int(::getsid(0)));
        QCOMPARE(fields.at(4).toInt(), 0);
        QVERIFY(fields.at(1).toInt() != int(::getpid()));
        // A second start must be refused while the first instance runs.
        QVERIFY(!StartServiceW(m_service, 0, nullptr));
        QCOMPARE(ScmGetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    }

    void startsUnderTheServiceAccount()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to switch accounts");
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QVERIFY(manager()); // creates the registry
        // The service account has to pass through these folders. They must exist by now, or chmod
        // fails, hence the manager() call first.
        for (const QString& dir : {m_box->path(), m_box->root(), m_box->root() + QStringLiteral("/run")})
            QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        // Written out because createProbe() has no parameter for the account.
        m_service = CreateServiceW(manager(), wide(kProbeName), wide(kProbeName), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   wide(QStringLiteral("\"" PROBE_PATH "\"")), nullptr, nullptr, nullptr,
                                   wide(QStringLiteral(".\\nobody")), wide(QStringLiteral("ignored")));
        QVERIFY(m_service);
        QVERIFY(startProbe());
        QFile status(QStringLiteral("/proc/%1/status").arg(m_box->pid()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray text = status.readAll();
        // The first number on the Uid line is the real user id. The closing tab makes it match
        // whole: without it, 655 would also be found in 65534.
        QVERIFY2(text.contains("\nUid:\t" + QByteArray::number(nobody->pw_uid) + '\t'), text.constData());
        // Root may still control it.
        ScmServiceStatus current;
        QVERIFY(ControlService(m_service, SERVICE_CONTROL_STOP, &current));
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_STOPPED, testkit::scaledTimeout(10000));
    }

    void unknownAccountCannotStart()
    {
        m_service = CreateServiceW(manager(), wide(kProbeName), wide(kProbeName), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   wide(QStringLiteral("\"" PROBE_PATH "\"")), nullptr, nullptr, nullptr,
                                   wide(QStringLiteral(".\\no-such-account-x")), nullptr);
        // Registration accepts an account that does not exist; the error is expected at the start.
        QVERIFY(m_service);
        QVERIFY(!StartServiceW(m_service, 0, nullptr));
        QCOMPARE(ScmGetLastError(), ERROR_SERVICE_LOGON_FAILED);
    }

    void startOfAMissingProgramFails()
    {
        // Registration does not ask whether the program exists either, so the start has to report
        // it.
        QVERIFY(createProbe(QStringLiteral("\"/nonexistent/program\" -x")));
        QVERIFY(!StartServiceW(m_service, 0, nullptr));
        QCOMPARE(ScmGetLastError(), ERROR_FILE_NOT_FOUND);
        // The failed start must not leave the service in a pending state.
        QCOMPARE(m_box->state(), SERVICE_STOPPED);
    }

    void aForgedTokenIsNoStartByTheManager()
    {
        QVERIFY(createProbe());
        // The dispatcher refuses with 1063, so the program takes the console road and asks for a real start.
        const hostkit::Run run = hostkit::probe(
            {}, {"ORVANE_SCM_SERVICE=" + kProbeName, QStringLiteral("ORVANE_SCM_TOKEN=forged")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        // Falling back to the console road must not be logged as a failure.
        QVERIFY(m_box->eventLog().isEmpty());
        // The start was requested by a program that has already exited, so the state is polled
        // here instead of through startProbe().
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_RUNNING, testkit::scaledTimeout(10000));
        // Exactly one line: the directly run program must not have recorded a service start of its
        // own.
        QCOMPARE(m_box->recordLines(), QStringList{QStringLiteral("start main 1")});
    }

    void controlsAreChecked()
    {
        // The probe is launched by the manager, not by this test, so its flags travel through the
        // environment of the process that calls for the start.
        qputenv("PROBE_FLAGS", "0"); // stoppable only
        QVERIFY(createProbe());
        // Kept in a variable because a failing QVERIFY returns at once, which would leave
        // PROBE_FLAGS set for later tests.
        const bool started = startProbe();
        qunsetenv("PROBE_FLAGS");
        QVERIFY(started);
        ScmServiceStatus status;
        // Pause is a valid control, but this service does not accept it.
        QVERIFY(!ControlService(m_service, SERVICE_CONTROL_PAUSE, &status));
        QCOMPARE(ScmGetLastError(), ERROR_INVALID_SERVICE_CONTROL);
        QVERIFY(!ControlService(m_service, SERVICE_CONTROL_SHUTDOWN, &status));
        QCOMPARE(ScmGetLastError(), ERROR_INVALID_SERVICE_CONTROL);
        // Windows control codes end at 255, so 300 is a bad parameter and not merely a control the
        // service declines.
        QVERIFY(!ControlService(m_service, 300, &status));
        QCOMPARE(ScmGetLastError(), ERROR_INVALID_PARAMETER);
        // Still just the start line, so none of the refused controls reached the service.
        QCOMPARE(m_box->recordLines(), QStringList{QStringLiteral("start main 1")});
        QVERIFY(ControlService(m_service, SERVICE_CONTROL_STOP, &status));
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_STOPPED, testkit::scaledTimeout(10000));
        // The same control that worked a moment ago now fails, because the service is no longer
        // running.
        QVERIFY(!ControlService(m_service, SERVICE_CONTROL_STOP, &status));
        QCOMPARE(ScmGetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    }

    void aPeerOfAnotherAccountIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run the control program as another account");
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QVERIFY(createProbe());
        QVERIFY(startProbe());
        // Let the other account read the registry and reach the socket, so that only the peer check stands
        // in its way.
        for (const QString& dir :
             {m_box->path(), m_box->root(), m_box->root() + QStringLiteral("/run"), m_box->runDir()})
            QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        // Connecting to a Unix socket takes write permission on its file.
        QCOMPARE(
            ::chmod(QFile::encodeName(m_box->runDir() + QStringLiteral("/control.sock")).constData(), 0666),
            0);

        // Groups are cleared too, otherwise the program would keep root's supplementary groups.
        const hostkit::Run run = hostkit::runProgram(
            QStringLiteral("setpriv"),
            {QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
             QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups"),
             QStringLiteral(ORVSCMCTL_PATH), QStringLiteral("pause"), kProbeName});
        QCOMPARE(run.err, QStringLiteral("orvscmctl: pause Orvane Probe: Access is denied. (error 5)\n"));
        QCOMPARE(run.exitCode, 1);
        // The refusal must also have no effect: the service neither paused nor recorded a control.
        QCOMPARE(m_box->state(), SERVICE_RUNNING);
        QCOMPARE(m_box->recordLines(), QStringList{QStringLiteral("start main 1")});
    }

    void aCrashedServiceReadsStopped()
    {
        QVERIFY(createProbe());
        QVERIFY(startProbe());
        const quint32 pid = m_box->pid();
        QVERIFY(pid > 0);
        // SIGKILL cannot be caught, so the service gets no chance to report that it stopped.
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_STOPPED, testkit::scaledTimeout(10000));
        // The dead process could not set this code, so it has to come from the manager's side.
        QCOMPARE(m_box->status().win32ExitCode, ERROR_PROCESS_ABORTED);
        ScmServiceStatus status;
        QVERIFY(!ControlService(m_service, SERVICE_CONTROL_INTERROGATE, &status));
        QCOMPARE(ScmGetLastError(), ERROR_SERVICE_NOT_ACTIVE);
        // The same handle must still start the service, and the new process id tells the new
        // instance from the dead one.
        QVERIFY(startProbe());
        QVERIFY(m_box->pid() != pid);
    }

    void eventLogEntriesAreOneLineEach()
    {
        ScmEventSource source = RegisterEventSourceW(nullptr, wide(QStringLiteral("Src")));
        QVERIFY(source);
        // Holds the field separator, a line break and the escape character itself, each of which
        // could break the one-line format.
        const QString text = QStringLiteral("a|b\nc\\d");
        const char16_t* strings[] = {wide(text)};
        char data[] = {1, char(0xff)};
        // Category 3, event id 7, one string and two data bytes.
        QVERIFY(ReportEventW(source, EVENTLOG_WARNING_TYPE, 3, 7, nullptr, 1, 2, strings, data));
        QVERIFY(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
        QVERIFY(DeregisterEventSource(source));
        // A deregistered source is refused, and the count of 2 below shows that nothing was
        // written for it.
        QVERIFY(!ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
        QCOMPARE(ScmGetLastError(), ERROR_INVALID_HANDLE);

        const QStringList log = m_box->eventLog();
        QCOMPARE(log.size(), 2);
        // section() drops the first field, which is not compared. The separator and the backslash
        // gain a backslash, the line break becomes \n, and the bytes 1 and 0xff end the line as
        // 01ff.
        QCOMPARE(log.at(0).section(QLatin1Char('|'), 1),
                 QStringLiteral("Src|warning|3|7|a\\|b\\nc\\\\d|01ff"));
        // With no strings the text field stays empty, and with no data there is no field after it.
        QCOMPARE(log.at(1).section(QLatin1Char('|'), 1), QStringLiteral("Src|information|0|1|"));
        QCOMPARE(
            hostkit::ctl({QStringLiteral("eventlog"), QStringLiteral("Src")}).out.count(QLatin1Char('\n')),
            2);
        QCOMPARE(hostkit::ctl({QStringLiteral("eventlog"), QStringLiteral("Other")}).out, QString());
    }

    void controlProgram()
    {
        QCOMPARE(hostkit::probe({QStringLiteral("-i")}).exitCode, 0);
        QCOMPARE(hostkit::ctl({QStringLiteral("start"), kProbeName}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_RUNNING, testkit::scaledTimeout(10000));
        const quint32 pid = m_box->pid();
        QCOMPARE(hostkit::ctl({QStringLiteral("list")}).out,
                 QStringLiteral("Orvane Probe\tRUNNING\t%1\n").arg(pid));

        QCOMPARE(hostkit::ctl({QStringLiteral("pause"), kProbeName}).exitCode, 0);
        const hostkit::Run query = hostkit::ctl({QStringLiteral("query"), kProbeName});
        QVERIFY2(query.out.contains(QLatin1String("\nSTATE: 7 PAUSED\n")), qPrintable(query.out));
        QVERIFY(query.out.contains(QStringLiteral("\nPID: %1\n").arg(pid)));
        QVERIFY(query.out.contains(QLatin1String("\nDESCRIPTION: Probe service\n")));
        QCOMPARE(hostkit::ctl({QStringLiteral("continue"), kProbeName}).exitCode, 0);
        // Compared without waiting: pause, continue and stop must have taken effect when the
        // control program returns, while start and restart are polled.
        QCOMPARE(m_box->state(), SERVICE_RUNNING);

        QCOMPARE(hostkit::ctl({QStringLiteral("restart"), kProbeName}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_box->state(), SERVICE_RUNNING, testkit::scaledTimeout(10000));
        // A new process id proves that the service was really restarted.
        QVERIFY(m_box->pid() != pid);

        QCOMPARE(hostkit::ctl({QStringLiteral("stop"), kProbeName}).exitCode, 0);
        QCOMPARE(m_box->state(), SERVICE_STOPPED);
        // The restart shows as the first stop followed by the second start.
        QCOMPARE(m_box->recordLines(), (QStringList{"start main 1", "pause main 1", "resume main 1",
                                                    "stop main 1", "start main 1", "stop main 1"}));

        const hostkit::Run again = hostkit::ctl({QStringLiteral("stop"), kProbeName});
        QCOMPARE(again.exitCode, 1);
        QCOMPARE(
            again.err,
            QStringLiteral("orvscmctl: stop Orvane Probe: The service has not been started. (error 1062)\n"));
        // Exit code 2 marks a missing service name, as against 1 for a request that failed.
        QCOMPARE(hostkit::ctl({QStringLiteral("stop")}).exitCode, 2);
    }
};

QTEST_GUILESS_MAIN(TestScm)
#include "tst_scm.moc"
