/*
 * Makes a small set of certificates by running the openssl program in a temporary folder. The
 * constructor creates two authorities and then three server identities, and stops at the first
 * step that fails, leaving its message in m_error. Only file paths are stored; certificates and
 * keys are read from disk on each request. The files go with the TestPki object, so it must
 * outlive their use.
 */
#include "testpki.h"

#include "testkit.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace testkit {

QSslCertificate ServerIdentity::certificate() const
{
    return QSslCertificate(testkit::readFile(certFile), QSsl::Pem);
}

QSslKey ServerIdentity::key() const
{
    // The algorithm has to match the EC key that makeServer() asks for; another one would give a
    // null key.
    return QSslKey(testkit::readFile(keyFile), QSsl::Ec, QSsl::Pem);
}

TestPki::TestPki()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    // The order matters: makeServer() signs with the .pem and .key files of its CA. Each base name
    // is used once, as all the files share one folder.
    m_valid = makeCa(QStringLiteral("ca"), QStringLiteral("/CN=Orvane Test CA")) &&
              makeCa(QStringLiteral("rogue"), QStringLiteral("/CN=Unknown Test CA")) &&
              makeServer(m_server, QStringLiteral("server"), QStringLiteral("ca"),
                         QStringLiteral("/CN=localhost"), QStringLiteral("DNS:localhost,IP:127.0.0.1")) &&
              makeServer(m_wrongHost, QStringLiteral("wronghost"), QStringLiteral("ca"),
                         QStringLiteral("/CN=elsewhere.invalid"), QStringLiteral("DNS:elsewhere.invalid")) &&
              makeServer(m_unknownCa, QStringLiteral("unknownca"), QStringLiteral("rogue"),
                         QStringLiteral("/CN=localhost"), QStringLiteral("DNS:localhost,IP:127.0.0.1"));
}

QSslCertificate TestPki::caCertificate() const
{
    return QSslCertificate(testkit::readFile(caFile()), QSsl::Pem);
}

void TestPki::trustTestCa() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The rogue CA is left out, so that certificates it signed do not become trusted. The change
    // outlasts this object.
    configuration.addCaCertificate(caCertificate());
    QSslConfiguration::setDefaultConfiguration(configuration);
}

bool TestPki::openssl(const QStringList& arguments)
{
    QProcess process;
    // The commands name their files without a path, so they resolve inside the temporary folder.
    process.setWorkingDirectory(m_dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is false both when openssl cannot be started and after 60 seconds. The
    // exit code has a meaning only after a normal exit, so it is tested last.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2")
                      .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TestPki::makeCa(const QString& name, const QString& subject)
{
    // -x509 makes the certificate self-signed, and -nodes leaves the key unencrypted, so that
    // signing with it later asks for no passphrase.
    return openssl(
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
         name + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         subject, QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
         QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

bool TestPki::makeServer(ServerIdentity& identity, const QString& name, const QString& ca,
                         const QString& subject, const QString& altNames)
{
    const QString extensions = name + QStringLiteral(".ext");
    QFile file(m_dir.filePath(extensions));
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    file.write(QStringLiteral("basicConstraints=CA:FALSE\n"
                              "keyUsage=critical,digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectAltName=%1\n")
                   .arg(altNames)
                   .toUtf8());
    // Closing flushes the buffer, so that openssl finds the whole text.
    file.close();

    // The paths are set before the files exist; they are usable only when this method returns
    // true.
    identity.certFile = m_dir.filePath(name + QStringLiteral(".pem"));
    identity.keyFile = m_dir.filePath(name + QStringLiteral(".key"));
    // The first command makes a key and a request that carries only the subject; the second has
    // the CA sign it and adds the extensions from the file.
    return openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                    QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                    subject}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".pem"),
                    QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-extfile"), extensions});
}

} // namespace testkit
