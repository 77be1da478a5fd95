// The installer's credential script with the real service: the password typed
// into scripts/set-credential opens the technician's area of a service started
// on that deployment file, sent over the link as the tray program sends it, and
// a wrong one does not; what the script refuses leaves the file as it was, and
// what it writes changes nothing but the credential.
#include "linkclient.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using e2e::ServiceProcess;
using testkit::LinkClient;

namespace {

QJsonObject jsonOf(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace

class TestSetCredential : public testkit::DataFolderTest {
    Q_OBJECT
private slots:
    void init()
    {
        DataFolderTest::init();
        QVERIFY(m_folder.isValid());
        // Each test on a folder of its own making: the deployment file alone.
        QVERIFY(QDir(m_folder.path()).removeRecursively() && QDir().mkpath(m_folder.path()));
        m_file = m_folder.filePath(QStringLiteral("deployment.ini"));
        QVERIFY(QFile::copy(QStringLiteral(DEPLOYMENT_TEMPLATE), m_file));
        QVERIFY(QFile::setPermissions(m_file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        // The service of this test reads the file the script wrote.
        qputenv("ORVANE_DEPLOYMENT_FILE", QFile::encodeName(m_file));
        m_environment = QProcessEnvironment::systemEnvironment();
    }
    void cleanup()
    {
        DataFolderTest::cleanup();
    }

    void writtenPasswordOpensTheTechniciansArea_data();
    void writtenPasswordOpensTheTechniciansArea();
    void refusedInputLeavesTheFileAsItWas_data();
    void refusedInputLeavesTheFileAsItWas();
    void keepsOwnerGroupAndMode_data();
    void keepsOwnerGroupAndMode();
    void writesThroughALink_data();
    void writesThroughALink();
    void syncsTheFolderAfterTheRename();

private:
    // Runs the script on the test's file, `input` on its standard input (through
    // a terminal of its own with `atTerminal`); its exit code, -1 when it did not end.
    int runScript(const QByteArray& input, bool atTerminal = false, const QStringList& extra = {})
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setProcessEnvironment(m_environment);
        if (atTerminal) {
            // script(1) gives the command a pseudo-terminal and passes our input on to it.
            process.start(QStringLiteral("script"),
                          {QStringLiteral("-qec"),
                           QStringLiteral("'%1' '%2'").arg(QStringLiteral(SET_CREDENTIAL_PATH), m_file),
                           QStringLiteral("/dev/null")});
        } else {
            process.start(QStringLiteral(SET_CREDENTIAL_PATH), QStringList{m_file} + extra);
        }
        if (!process.waitForStarted(testkit::scaledTimeout(10000)))
            return -1;
        if (atTerminal) {
            // Each line once the script asks for it, as a user types.
            for (const QByteArray& line : input.split('\n')) {
                if (line.isEmpty())
                    continue;
                e2e::waitFor([&] { return process.readAll().contains(':') || !process.isOpen(); }, 10000);
                process.write(line + '\r');
                process.waitForBytesWritten();
            }
        } else {
            process.write(input);
            process.closeWriteChannel();
        }
        if (!process.waitForFinished(testkit::scaledTimeout(30000)))
            return -1;
        m_output = QString::fromLocal8Bit(process.readAll());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // The credential written into `path`: its digest, empty without one.
    static QString digestIn(const QString& path)
    {
        return jsonOf(e2e::readFile(path)).value("AdminData").toObject().value("CryptoHash").toString();
    }
    static const QByteArray kPasswordTwice;

    QTemporaryDir m_folder;
    QString m_file;
    QString m_output;
    QProcessEnvironment m_environment;
};

const QByteArray TestSetCredential::kPasswordTwice = "Tecnico-2026\nTecnico-2026\n";

void TestSetCredential::writtenPasswordOpensTheTechniciansArea_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("atTerminal");
    QTest::newRow("from standard input") << QStringLiteral("Tecnico-2026") << false;
    QTest::newRow("accented, windows-1252") << QString::fromUtf8("T\xc3\xa9" "cnico-a\xc3\xa7\xc3\xa3o") << false;
    QTest::newRow("typed at a terminal") << QStringLiteral("Senha do tecnico 7") << true;
}

void TestSetCredential::writtenPasswordOpensTheTechniciansArea()
{
    QFETCH(QString, password);
    QFETCH(bool, atTerminal);
    const QByteArray before = e2e::readFile(m_file);
    const QFile::Permissions mode = QFile::permissions(m_file);
    const QByteArray line = password.toUtf8() + '\n';
    QCOMPARE(runScript(line + line, atTerminal), 0);
    QVERIFY2(!m_output.contains(password), qPrintable(m_output)); // never echoed

    // Only the credential changed: a digest and a salt of the service's forms.
    const QByteArray after = e2e::readFile(m_file);
    QJsonObject rest = jsonOf(after);
    const QJsonObject admin = rest.take(QStringLiteral("AdminData")).toObject();
    QCOMPARE(admin.keys(), (QStringList{"CryptoHash", "CryptoSalt"}));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(admin.value("CryptoHash").toString()).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{10}$")).match(admin.value("CryptoSalt").toString()).hasMatch());
    QJsonObject restBefore = jsonOf(before);
    restBefore.remove(QStringLiteral("AdminData"));
    QCOMPARE(rest, restBefore);
    QCOMPARE(QFile::permissions(m_file), mode);

    // The real service on that file, on a fresh data folder: a wrong password is
    // refused, the written one opens the technician's area.
    testkit::SatSimulator device;
    ServiceProcess service(m_data->dataFolder());
    QVERIFY(service.start({QStringLiteral("-e")}, m_data->appData()));
    LinkClient client;
    QVERIFY(client.connectToService(service.port()));
    QVERIFY(client.waitForMessages(2, 20000)); // the greeting and the configuration
    client.send(QStringLiteral("5|") + password + QStringLiteral("x"));
    QVERIFY(e2e::waitFor([&] { return client.messages().contains(QStringLiteral("201| ")); }, 10000));
    client.send(QStringLiteral("5|") + password);
    QVERIFY(e2e::waitFor([&] { return client.messages().contains(QStringLiteral("200| ")); }, 10000));
    QVERIFY(service.log().messages(QStringLiteral("[ERR]")).filter(QStringLiteral("credential")).isEmpty());
    QCOMPARE(service.signalAndWait(SIGTERM), 0);
}

void TestSetCredential::refusedInputLeavesTheFileAsItWas_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("arguments"); // after the file's
    QTest::addColumn<QString>("said");
    QTest::newRow("two different texts") << QByteArray("Tecnico-2026\nTecnico-2027\n") << QStringList()
                                         << "the two passwords differ";
    QTest::newRow("too short") << QByteArray("curta\ncurta\n") << QStringList() << "at least 8 characters";
    QTest::newRow("blank") << QByteArray("          \n          \n") << QStringList() << "empty or blank";
    QTest::newRow("outside windows-1252") << QByteArray("senha-\xf0\x9f\x98\x80-2026\nsenha-\xf0\x9f\x98\x80-2026\n")
                                          << QStringList() << "outside windows-1252";
    QTest::newRow("asked only once") << QByteArray("Tecnico-2026\n") << QStringList() << "not repeated";
    QTest::newRow("on the command line") << QByteArray("Tecnico-2026\nTecnico-2026\n")
                                         << QStringList{"Tecnico-2026"} << "usage";
}

void TestSetCredential::refusedInputLeavesTheFileAsItWas()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const QByteArray before = e2e::readFile(m_file);
    QVERIFY(runScript(input, false, arguments) > 0);
    QVERIFY2(m_output.contains(said), qPrintable(m_output));
    QCOMPARE(e2e::readFile(m_file), before);
    QCOMPARE(QDir(m_folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"deployment.ini"});
}

void TestSetCredential::keepsOwnerGroupAndMode_data()
{
    QTest::addColumn<uint>("owner"); // 0: the test's own user and group
    QTest::addColumn<uint>("mode");
    // Root sets the credential of a file that belongs to the service's account.
    QTest::newRow("another account's, 0640") << 65534u << 0640u;
    QTest::newRow("another account's, read-only 0440") << 65534u << 0440u;
    QTest::newRow("one's own, 0600") << 0u << 0600u;
    QTest::newRow("one's own, 0644") << 0u << 0644u;
}

void TestSetCredential::keepsOwnerGroupAndMode()
{
    QFETCH(uint, owner);
    QFETCH(uint, mode);
    if (owner != 0 && ::geteuid() != 0)
        QSKIP("giving a file to another account needs root");
    const QByteArray path = QFile::encodeName(m_file);
    const uid_t uid = owner != 0 ? uid_t(owner) : ::geteuid();
    const gid_t gid = owner != 0 ? gid_t(owner) : ::getegid();
    QCOMPARE(::chown(path.constData(), uid, gid), 0);
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    const QString before = digestIn(m_file);

    QCOMPARE(runScript(kPasswordTwice), 0);
    struct stat info {};
    QCOMPARE(::stat(path.constData(), &info), 0);
    QCOMPARE(info.st_uid, uid);
    QCOMPARE(info.st_gid, gid);
    QCOMPARE(uint(info.st_mode & 07777), mode);
    QVERIFY(digestIn(m_file) != before);
    QCOMPARE(QDir(m_folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"deployment.ini"});
}

void TestSetCredential::writesThroughALink_data()
{
    QTest::addColumn<QString>("link");   // what deployment.ini names, under the test's folder
    QTest::addColumn<QString>("second"); // a second link in between, or none
    QTest::newRow("relative") << "installed/deployment.ini" << QString();
    QTest::newRow("absolute") << "<folder>/installed/deployment.ini" << QString();
    QTest::newRow("a link to a link") << "middle.ini"
                                      << "installed/deployment.ini";
}

void TestSetCredential::writesThroughALink()
{
    QFETCH(QString, link);
    QFETCH(QString, second);
    const QString folder = m_folder.path();
    link.replace("<folder>", folder);
    const QString target = folder + "/installed/deployment.ini";
    QVERIFY(QDir(folder).mkpath("installed"));
    QVERIFY(QFile::rename(m_file, target));
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QCOMPARE(::symlink(QFile::encodeName(link).constData(), QFile::encodeName(m_file).constData()), 0);
    if (!second.isEmpty())
        QCOMPARE(::symlink(QFile::encodeName(second).constData(),
                           QFile::encodeName(folder + '/' + link).constData()),
                 0);
    const QString before = digestIn(target);

    QCOMPARE(runScript(kPasswordTwice), 0);
    // The links are still links, naming what they named; the file they lead to has the credential.
    QCOMPARE(QFile::symLinkTarget(m_file),
             QFileInfo(link.startsWith('/') ? link : folder + '/' + link).absoluteFilePath());
    if (!second.isEmpty())
        QCOMPARE(QFile::symLinkTarget(folder + '/' + link), target);
    QVERIFY(QFileInfo(target).isFile() && !QFileInfo(target).isSymLink());
    QVERIFY(!digestIn(target).isEmpty());
    QVERIFY(digestIn(target) != before);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
    QCOMPARE(QDir(folder + "/installed").entryList(QDir::Files | QDir::Hidden),
             QStringList{"deployment.ini"});
    QVERIFY(!QDir(folder).entryList(QDir::Files | QDir::Hidden).join(' ').contains(".deployment."));
}

// The rename reaches the disk with its folder: the script syncs the file's
// folder once the file in it is the new one (seen through a "sync" on the PATH
// that notes what it is asked for, and what the file holds then).
void TestSetCredential::syncsTheFolderAfterTheRename()
{
    const QString realSync = QStandardPaths::findExecutable(QStringLiteral("sync"));
    QVERIFY(!realSync.isEmpty());
    QTemporaryDir tools;
    QVERIFY(tools.isValid());
    const QString journal = tools.filePath("syncs");
    const QString target = m_folder.path() + "/installed/deployment.ini";
    QVERIFY(QDir(m_folder.path()).mkpath("installed"));
    QVERIFY(QFile::rename(m_file, target));
    QCOMPARE(::symlink("installed/deployment.ini", QFile::encodeName(m_file).constData()), 0);
    testkit::writeFile(
        tools.filePath("sync"),
        QStringLiteral("#!/bin/sh\n"
                       "printf '%s %s\\n' \"$*\" \"$(sha256sum < '%1' | cut -d' ' -f1)\" >> '%2'\n"
                       "exec '%3' \"$@\"\n")
            .arg(target, journal, realSync)
            .toUtf8());
    QVERIFY(QFile::setPermissions(tools.filePath("sync"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_environment.insert("PATH", tools.path() + ':' + m_environment.value("PATH"));

    QCOMPARE(runScript(kPasswordTwice), 0);
    const QString written = QString::fromLatin1(
        QCryptographicHash::hash(e2e::readFile(target), QCryptographicHash::Sha256).toHex());
    const QStringList syncs = QString::fromUtf8(e2e::readFile(journal)).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(syncs.contains(QFileInfo(target).canonicalPath() + ' ' + written), qPrintable(syncs.join('\n')));
}

QTEST_GUILESS_MAIN(TestSetCredential)
#include "tst_setcredential.moc"
