#pragma once
// Runs the service program as a whole process for end-to-end tests: its data
// folder, device simulator and settings come from the test's environment
// (TempDataFolder, SatSimulator); readers for its port file and log, and its
// output printed when the owning test fails.

#include "testkit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QtTest>

#include <cstdio>

#include <signal.h>

namespace e2e {

inline QString servicePath()
{
    return QStringLiteral(ORVANE_SERVICE_PATH);
}

// The file's content, empty when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True once `done` holds, checked every 50 ms up to `timeoutMs` (scaled).
template <typename Condition> bool waitFor(Condition done, int timeoutMs)
{
    QDeadlineTimer deadline(testkit::scaledTimeout(timeoutMs));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

// `expected` appear among `lines` in this order (other lines may come between).
inline bool inOrder(const QStringList& lines, const QStringList& expected, QString* missing = nullptr)
{
    int at = 0;
    for (const QString& wanted : expected) {
        const int found = lines.indexOf(wanted, at);
        if (found < 0) {
            if (missing)
                *missing = wanted;
            return false;
        }
        at = found + 1;
    }
    return true;
}

class ServiceProcess {
public:
    // `dataFolder` ends with "/" (TempDataFolder::dataFolder()).
    explicit ServiceProcess(const QString& dataFolder) : m_dataFolder(dataFolder)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~ServiceProcess()
    {
        if (QTest::currentTestFailed())
            std::fprintf(stderr, "--- service output ---\n%s\n--- end ---\n",
                         output().toLocal8Bit().constData());
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    QString dataFile(const QString& name) const { return m_dataFolder + name; }
    QString portFile() const { return dataFile(QStringLiteral("settingsSocket.ini")); }
    testkit::LogReader log() const { return testkit::LogReader(dataFile(QStringLiteral("service_log.txt"))); }

    // Starts the program with `arguments` in `workingFolder` and the test's
    // environment; true once its link port file is there.
    bool start(const QStringList& arguments, const QString& workingFolder)
    {
        if (!launch(arguments, workingFolder))
            return false;
        return waitFor([this] { return port() > 0 || m_process.state() == QProcess::NotRunning; }, 30000) &&
               port() > 0;
    }

    // Starts the program as start() does, without waiting for its port file.
    bool launch(const QStringList& arguments, const QString& workingFolder)
    {
        m_process.setWorkingDirectory(workingFolder);
        m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        m_process.start(servicePath(), arguments);
        return m_process.waitForStarted(testkit::scaledTimeout(10000));
    }

    // The port in settingsSocket.ini, -1 without one.
    int port() const
    {
        bool ok = false;
        const int value = readFile(portFile()).toInt(&ok);
        return ok ? value : -1;
    }

    qint64 pid() const { return m_process.processId(); }

    // Sends `signalNumber` and waits for the end; the exit code, or -1 when the
    // process crashed or did not end in time.
    int signalAndWait(int signalNumber, int timeoutMs = 30000)
    {
        ::kill(pid_t(m_process.processId()), signalNumber);
        return waitForExit(timeoutMs);
    }

    int waitForExit(int timeoutMs = 30000)
    {
        if (!waitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    QString output()
    {
        m_output += QString::fromLocal8Bit(m_process.readAll());
        return m_output;
    }

private:
    QString m_dataFolder;
    QProcess m_process;
    QString m_output;
};

} // namespace e2e
