/*
 * Runs a mosquitto process with two loopback listeners, one as the options ask and one plain. The
 * constructor chooses the ports and writes the configuration once, so start() and stop() can
 * alternate on the same ports and files. If that preparation fails, m_configured stays false and
 * start() refuses to run, with the reason in m_error. start() returns true only after both ports
 * have accepted a probe connection.
 */
#include "mosquittobroker.h"

#include "testkit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

namespace testkit {

namespace {

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Probes by connecting and dropping the connection at once; the 200 ms limit keeps one attempt
// from using up the caller's deadline.
bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(200);
    socket.abort();
    return connected;
}

} // namespace

// The port is released on return, so another process may take it before the caller binds it.
// Returns 0 when listening fails.
quint16 freeLoopbackPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

MosquittoBroker::MosquittoBroker(const Options& options) : m_options(options)
{
    // Both free ports taken while both are held, so that they differ: one asked
    // for after the other was let go may be the same number again.
    QTcpServer brokerPort;
    QTcpServer peerPort;
    const bool free = (options.port != 0 || brokerPort.listen(QHostAddress::LocalHost, 0)) &&
                      peerPort.listen(QHostAddress::LocalHost, 0);
    // With a fixed port such as 8883 only the peer port is picked here. If either listen fails,
    // both ports become 0, which marks the configuration as unusable.
    m_port = !free ? 0 : options.port != 0 ? options.port : brokerPort.serverPort();
    m_peerPort = free ? peerPort.serverPort() : 0;
    // writeConfiguration() comes last because it needs the folder and both port numbers. It sets
    // its own error text, which the check below leaves in place.
    m_configured = m_dir.isValid() && m_port != 0 && m_peerPort != 0 && writeConfiguration();
    if (!m_configured && m_error.isEmpty())
        m_error = QStringLiteral("no temporary folder or no free port");
}

MosquittoBroker::~MosquittoBroker()
{
    // Stopping first lets the broker write its last lines before its output is printed.
    stop();
    if (QTest::currentTestFailed())
        qWarning("mosquitto on port %u wrote:\n%s", unsigned(m_port), qPrintable(output()));
}

bool MosquittoBroker::writeConfiguration()
{
    // Without per-listener settings, the login rules written below hold for both listeners.
    QString text = QStringLiteral("per_listener_settings false\n"
                                  "log_dest file %1\n"
                                  "log_type all\n"
                                  "connection_messages true\n"
                                  "log_timestamp_format %H:%M:%S\n")
                       .arg(m_dir.filePath(QStringLiteral("broker.log")));
    if (m_options.persistence)
        text += QStringLiteral("persistence true\npersistence_location %1/\n").arg(m_dir.path());
    else
        text += QStringLiteral("persistence false\n");
    // Started as root, the broker would otherwise become the "mosquitto" user and
    // lose access to this folder.
    if (geteuid() == 0)
        text += QStringLiteral("user root\n");
    if (m_options.users.isEmpty()) {
        text += QStringLiteral("allow_anonymous true\n");
    } else {
        const QString passwords = m_dir.filePath(QStringLiteral("passwords"));
        bool first = true;
        for (const auto& user : m_options.users) {
            QStringList arguments{QStringLiteral("-b"), passwords, user.first, user.second};
            // The -c option creates the password file afresh, so using it for a later user would
            // drop the logins already added.
            if (first)
                arguments.prepend(QStringLiteral("-c"));
            first = false;
            QProcess tool;
            tool.setProcessChannelMode(QProcess::MergedChannels);
            tool.start(QStringLiteral("mosquitto_passwd"), arguments);
            // waitForFinished() also returns false when the tool could not be started, so a
            // missing mosquitto_passwd ends here too.
            if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit ||
                tool.exitCode() != 0) {
                m_error = QStringLiteral("mosquitto_passwd: %1").arg(QString::fromLocal8Bit(tool.readAll()));
                return false;
            }
        }
        text += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords);
    }
    text += QStringLiteral("listener %1 127.0.0.1\n").arg(m_port);
    // Certificate options belong to the listener named before them. They have to stay between the
    // two listener lines, or TLS would land on the peer port.
    if (!m_options.certFile.isEmpty())
        text += QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                    .arg(m_options.caFile, m_options.certFile, m_options.keyFile);
    text += QStringLiteral("listener %1 127.0.0.1\n").arg(m_peerPort);

    QFile file(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    return true;
}

bool MosquittoBroker::start()
{
    if (!m_configured)
        return false;
    if (isRunning())
        return true;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("console.log")), QIODevice::Append);
    m_process.start(QStringLiteral("mosquitto"),
                    {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("mosquitto did not start: %1").arg(m_process.errorString());
        return false;
    }
    const QDeadlineTimer deadline(scaledTimeout(10000));
    while (!(accepts(m_port) && accepts(m_peerPort))) {
        // Waiting on the process both paces the retries and notices an early exit.
        if (m_process.waitForFinished(50) || m_process.state() == QProcess::NotRunning) {
            m_error = QStringLiteral("mosquitto ended at start:\n%1").arg(output());
            return false;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("mosquitto does not accept connections:\n%1").arg(output());
            // start() is about to report failure, so the broker must not stay behind holding the
            // ports. The error text has been taken already.
            stop();
            return false;
        }
    }
    return true;
}

void MosquittoBroker::stop()
{
    if (!isRunning())
        return;
    // A polite end gives a broker with persistence the chance to save its sessions; kill() does
    // not, so it is only the fallback.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

// A file that does not exist yet reads as empty, so this also works before the first start.
// Console text comes first, then the log file, not merged by time.
QString MosquittoBroker::output() const
{
    return readText(m_dir.filePath(QStringLiteral("console.log"))) +
           readText(m_dir.filePath(QStringLiteral("broker.log")));
}

} // namespace testkit
