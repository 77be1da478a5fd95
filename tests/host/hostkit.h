#pragma once
// Shared by the host tests: a fresh stand-in service manager per test function, the probe service run as a
// program, and readers for the service's status, status history and the probe's record.

#include "scmapi.h"
#include "testkit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <vector>

namespace hostkit {

inline const QString kProbeName = QStringLiteral("Orvane Probe");

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

inline QString wideText(const char16_t* text)
{
    return QString::fromUtf16(text);
}

inline const char16_t* wide(const QString& text)
{
    return reinterpret_cast<const char16_t*>(text.utf16());
}

// A manager root of its own ($ORVANE_SCM_DIR) and a probe record file. On destruction every service still
// running under it is killed by its process id.
class Sandbox {
public:
    Sandbox()
    {
        m_root = m_dir.path() + QStringLiteral("/scm");
        qputenv("ORVANE_SCM_DIR", m_root.toUtf8());
        qputenv("PROBE_RECORD", record().toUtf8());
    }
    ~Sandbox()
    {
        for (const auto& entry : services()) {
            if (entry.second > 0)
                ::kill(pid_t(entry.second), SIGKILL);
        }
        qunsetenv("ORVANE_SCM_DIR");
        qunsetenv("PROBE_RECORD");
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    QString root() const { return m_root; }
    QString path() const { return m_dir.path(); }
    QString record() const { return m_dir.path() + QStringLiteral("/record.txt"); }

    // Every registered service's name and process id (0 when it does not run).
    QList<QPair<QString, quint32>> services() const
    {
        QList<QPair<QString, quint32>> result;
        ScmHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
        if (!manager)
            return result;
        ScmDword needed = 0;
        ScmDword count = 0;
        EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0,
                              &needed, &count, nullptr, nullptr);
        std::vector<unsigned char> buffer(needed + 1);
        if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                  buffer.data(), ScmDword(buffer.size()), &needed, &count, nullptr,
                                  nullptr)) {
            const auto* records = reinterpret_cast<const ScmEnumServiceStatusProcess*>(buffer.data());
            for (ScmDword i = 0; i < count; ++i)
                result.append({wideText(records[i].serviceName), records[i].serviceStatusProcess.processId});
        }
        CloseServiceHandle(manager);
        return result;
    }

    quint32 pid(const QString& name = kProbeName) const
    {
        for (const auto& entry : services()) {
            if (entry.first == name)
                return entry.second;
        }
        return 0;
    }

    // The status as the manager reports it; currentState 0 when the service is not registered.
    ScmServiceStatus status(const QString& name = kProbeName) const
    {
        ScmServiceStatus status;
        ScmHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ScmHandle service = manager ? OpenServiceW(manager, wide(name), SERVICE_QUERY_STATUS) : nullptr;
        if (service) {
            QueryServiceStatus(service, &status);
            CloseServiceHandle(service);
        }
        if (manager)
            CloseServiceHandle(manager);
        return status;
    }
    ScmDword state(const QString& name = kProbeName) const { return status(name).currentState; }

    // The states of the service's status reports, each run of repeats taken once.
    QList<ScmDword> stateHistory(const QString& name = kProbeName) const
    {
        QList<ScmDword> states;
        const QStringList lines = readLines(runDir(name) + QStringLiteral("/history"));
        for (const QString& line : lines) {
            const ScmDword state = line.section(QLatin1Char(' '), 1, 1).toUInt();
            if (states.isEmpty() || states.last() != state)
                states.append(state);
        }
        return states;
    }

    // The run folder of a service: the manager keys it by a digest of the name.
    QString runDir(const QString& name = kProbeName) const
    {
        return m_root + QStringLiteral("/run/") +
               QString::fromLatin1(
                   QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    }

    QStringList recordLines() const { return readLines(record()); }
    QStringList eventLog() const { return readLines(m_root + QStringLiteral("/eventlog.txt")); }

    static QStringList readLines(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    QString m_root;
};

// True once process `pid` has ended (it may linger as a zombie of a parent that does not reap it).
inline bool processGone(quint32 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// Runs `program` with `args` and the extra environment entries ("NAME=value"), and waits for its end.
inline Run runProgram(const QString& program, const QStringList& args, const QStringList& env = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : env)
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start(program, args);
    Run run;
    if (!process.waitForFinished(testkit::scaledTimeout(30000))) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

inline Run probe(const QStringList& args, const QStringList& env = {})
{
    return runProgram(QStringLiteral(PROBE_PATH), args, env);
}

inline Run ctl(const QStringList& args)
{
    return runProgram(QStringLiteral(ORVSCMCTL_PATH), args);
}

} // namespace hostkit
