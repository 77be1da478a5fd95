#pragma once
// Runs the tray program Quillmark as a whole process for tests: in a working folder
// of the test's choice, with its own temporary and runtime folder (so its
// single-instance guard meets no other copy), the error box closed by the program's test seam, and the
// scene seam's local socket for driving the scene (SeamClient).

#include "testkit.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <signal.h>
#include <unistd.h>

namespace trayprogram {

inline QString programPath()
{
    return QStringLiteral(QUILLMARK_PATH);
}

// The folder of the programs, where the scene and icon are installed.
inline QString programFolder()
{
    return QFileInfo(programPath()).absolutePath();
}

// One request and its answer over the program's scene seam.
class SeamClient {
public:
    bool connectTo(const QString& path)
    {
        return QTest::qWaitFor(
            [&] {
                m_socket.connectToServer(path);
                return m_socket.waitForConnected(200);
            },
            testkit::scaledTimeout(30000));
    }

    QJsonObject request(const QJsonObject& request)
    {
        m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
        const bool answered =
            QTest::qWaitFor([&] { return m_socket.canReadLine() || m_socket.waitForReadyRead(100); },
                            testkit::scaledTimeout(20000));
        if (!answered || !m_socket.canReadLine())
            return QJsonObject{{QStringLiteral("ok"), false},
                               {QStringLiteral("error"), QStringLiteral("no answer")}};
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }

    QJsonObject invoke(const QString& object, const QString& method, const QJsonArray& args = {})
    {
        return request({{"op", "invoke"}, {"object", object}, {"method", method}, {"args", args}});
    }
    QJsonValue get(const QString& object, const QString& property)
    {
        return request({{"op", "get"}, {"object", object}, {"property", property}}).value("result");
    }
    bool set(const QString& object, const QString& property, const QJsonValue& value)
    {
        return request({{"op", "set"}, {"object", object}, {"property", property}, {"value", value}})
            .value("ok")
            .toBool();
    }
    bool click(const QString& text)
    {
        return request({{"op", "click"}, {"text", text}}).value("ok").toBool();
    }
    bool clickNamed(const QString& object)
    {
        return request({{"op", "click"}, {"object", object}}).value("ok").toBool();
    }
    // True once `property` of `object` ("" the root) equals `value`.
    bool waitForProperty(const QString& object, const QString& property, const QJsonValue& value,
                         int timeoutMs = 30000)
    {
        return QTest::qWaitFor([&] { return get(object, property) == value; },
                               testkit::scaledTimeout(timeoutMs));
    }
    QStringList texts()
    {
        QStringList list;
        for (const QJsonValue& text : request({{"op", "texts"}}).value("result").toArray())
            list << text.toString();
        return list;
    }
    // True once some shown text contains `part`.
    bool waitForText(const QString& part, int timeoutMs = 30000)
    {
        return QTest::qWaitFor(
            [&] {
                const QStringList shown = texts();
                return std::any_of(shown.begin(), shown.end(),
                                   [&](const QString& text) { return text.contains(part); });
            },
            testkit::scaledTimeout(timeoutMs));
    }
    bool grab(const QString& file, const QString& windowTitle = QString())
    {
        return request({{"op", "grab"}, {"file", file}, {"window", windowTitle}}).value("ok").toBool();
    }

private:
    QLocalSocket m_socket;
};

// An X server of its own for a test (Xvfb), with one screen of the given size.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const QString& screen = QStringLiteral("1366x768x24"))
    {
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!m_process.waitForStarted(testkit::scaledTimeout(10000)))
            return;
        QByteArray number;
        (void)QTest::qWaitFor(
            [&] {
                m_process.waitForReadyRead(100);
                number += m_process.readAllStandardOutput();
                return number.contains('\n') || m_process.state() == QProcess::NotRunning;
            },
            testkit::scaledTimeout(20000));
        if (number.trimmed().isEmpty())
            return;
        m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    ~VirtualDisplay()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // ":<n>", empty when the server did not start.
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

class TrayProcess {
public:
    // Runs the program in `workingFolder`; its temporary folder and the seam's
    // socket are its own.
    explicit TrayProcess(const QString& workingFolder) : m_workingFolder(workingFolder)
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("TMPDIR"), m_temp.path());
        // The single-instance guard's folder too (the user's runtime folder when set).
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_temp.path());
        m_environment.insert(QStringLiteral("QUILLMARK_TEST_AUTOCLOSE"), QStringLiteral("1"));
        m_environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        m_environment.insert(QStringLiteral("QUILLMARK_TEST_SEAM"), seamPath());
        m_environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false"));
        m_process.setStandardErrorFile(m_temp.filePath(QStringLiteral("stderr.txt")));
        m_process.setStandardOutputFile(QProcess::nullDevice());
    }
    ~TrayProcess()
    {
        if (QTest::currentTestFailed())
            std::fprintf(stderr, "--- tray program output ---\n%s\n--- end ---\n",
                         errorOutput().toLocal8Bit().constData());
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;

    QProcessEnvironment& environment() { return m_environment; }
    // Runs on the X server `display` instead of the offscreen platform.
    void useDisplay(const QString& display)
    {
        m_environment.insert(QStringLiteral("DISPLAY"), display);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    QString seamPath() const { return m_temp.filePath(QStringLiteral("seam")); }
    QString tempPath() const { return m_temp.path(); }

    // Runs the program as `account` (setpriv; the test runs as root), in a working
    // folder of that account's own that shows the programs' scene, with its own
    // temporary folder and seam handed to it. False when that cannot be set up.
    bool runAs(uint account)
    {
        m_account = account;
        m_workingFolder = m_temp.filePath(QStringLiteral("work"));
        const QString scene = QDir(programFolder()).filePath(QStringLiteral("qml"));
        if (!QDir().mkpath(m_workingFolder) ||
            !QFile::link(scene, QDir(m_workingFolder).filePath(QStringLiteral("qml"))))
            return false;
        m_environment.insert(QStringLiteral("HOME"), m_workingFolder);
        for (const QString& path : {m_temp.path(), m_workingFolder}) {
            if (::chown(QFile::encodeName(path).constData(), account, account) != 0)
                return false;
        }
        return true;
    }
    QString workingFolder() const { return m_workingFolder; }

    bool start(const QStringList& arguments = {})
    {
        m_process.setWorkingDirectory(m_workingFolder);
        m_process.setProcessEnvironment(m_environment);
        if (m_account == 0)
            m_process.start(programPath(), arguments);
        else
            m_process.start(QStringLiteral("setpriv"),
                            QStringList{QStringLiteral("--reuid=%1").arg(m_account),
                                        QStringLiteral("--regid=%1").arg(m_account), QStringLiteral("--clear-groups"),
                                        QStringLiteral("--"), programPath()} +
                                arguments);
        return m_process.waitForStarted(testkit::scaledTimeout(10000));
    }

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    void kill() { ::kill(pid_t(m_process.processId()), SIGKILL); }

    // The exit code as the system gives it (-1 becomes 255), or -1 when the program
    // crashed or did not end in time.
    int waitForExit(int timeoutMs = 30000)
    {
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; },
                             testkit::scaledTimeout(timeoutMs)))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // Everything the program (and copies it started) wrote to standard error.
    QString errorOutput() const
    {
        return QString::fromUtf8(testkit::readFile(m_temp.filePath(QStringLiteral("stderr.txt"))));
    }

private:
    QString m_workingFolder;
    uint m_account = 0;
    QTemporaryDir m_temp{QDir::tempPath() + QStringLiteral("/qm-XXXXXX")};
    QProcessEnvironment m_environment;
    QProcess m_process;
};

} // namespace trayprogram
