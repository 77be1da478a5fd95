#pragma once
// A real mosquitto broker for tests: its own process, listening on 127.0.0.1,
// with its configuration, password file and log in a temporary folder. The log
// is printed when the test that owns the broker fails.

#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include "testpki.h"

namespace testkit {

class MosquittoBroker {
public:
    struct Options {
        // 0: a free port. A fixed port (8883, 1883) needs the test to run in a
        // private network namespace or under a CTest resource lock.
        quint16 port = 0;
        // TLS on the main listener when certFile is set: PEM files.
        QString caFile;
        QString certFile;
        QString keyFile;
        // With users, clients must log in as one of them; without, anyone may.
        QVector<QPair<QString, QString>> users;
        // Keeps the sessions of clients that ask for one (and their queued
        // messages) across stop() and start(), in the broker's folder.
        bool persistence = false;
    };

    // A TLS listener on `port` presenting `identity`, with one login.
    static Options tls(quint16 port, const QString& caFile, const ServerIdentity& identity,
                       const QString& user, const QString& password)
    {
        Options options;
        options.port = port;
        options.caFile = caFile;
        options.certFile = identity.certFile;
        options.keyFile = identity.keyFile;
        options.users = {{user, password}};
        return options;
    }

    // Prepares the configuration; start() runs the broker. A plain listener on a
    // free port (peerPort) is always added for test peers, with the same logins.
    explicit MosquittoBroker(const Options& options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker (again, on the same ports) and waits until both listeners
    // accept connections. False with error() set when it does not come up.
    bool start();
    // Ends the broker and waits for it.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    quint16 port() const { return m_port; }
    quint16 peerPort() const { return m_peerPort; }
    QString error() const { return m_error; }
    // Everything the broker has logged so far, across restarts.
    QString output() const;

private:
    bool writeConfiguration();

    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_peerPort = 0;
    QString m_error;
    bool m_configured = false;
};

// A free TCP port on 127.0.0.1 at the time of the call.
quint16 freeLoopbackPort();

} // namespace testkit
