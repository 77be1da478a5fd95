#pragma once
// A throw-away certificate authority made with openssl when a test starts:
// a trusted test CA, a server certificate it signs for localhost and 127.0.0.1,
// one it signs for another host name, and one signed by an unknown CA.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

namespace testkit {

// A server's certificate and private key, as PEM files.
struct ServerIdentity {
    QString certFile;
    QString keyFile;
    QSslCertificate certificate() const;
    QSslKey key() const;
};

class TestPki {
public:
    // Makes everything in a temporary folder; check isValid() and error().
    TestPki();

    bool isValid() const { return m_valid; }
    QString error() const { return m_error; }

    QString caFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    QSslCertificate caCertificate() const;
    // Signed by the test CA for DNS localhost and IP 127.0.0.1.
    const ServerIdentity& server() const { return m_server; }
    // Signed by the test CA, but for the name "elsewhere.invalid" only.
    const ServerIdentity& wrongHost() const { return m_wrongHost; }
    // For localhost and 127.0.0.1, signed by a CA nobody trusts.
    const ServerIdentity& unknownCa() const { return m_unknownCa; }

    // Adds the test CA to Qt's default TLS configuration of this process, so
    // requests made with the default configuration trust it (and only the
    // CAs that configuration already had).
    void trustTestCa() const;

private:
    bool openssl(const QStringList& arguments);
    bool makeCa(const QString& name, const QString& subject);
    bool makeServer(ServerIdentity& identity, const QString& name, const QString& ca, const QString& subject,
                    const QString& altNames);

    QTemporaryDir m_dir;
    ServerIdentity m_server;
    ServerIdentity m_wrongHost;
    ServerIdentity m_unknownCa;
    bool m_valid = false;
    QString m_error;
};

} // namespace testkit
