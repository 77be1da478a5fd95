// The installer's credential script with the real service: the password typed
// into scripts/set-credential opens the technician's area of a service started
// on that deployment file, sent over the link as the tray program sends it, and
// a wrong one does not; what the script refuses leaves the file as it was, and
// what it writes changes nothing but the credential.
#include "linkclient.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "testkit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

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
        m_file = m_folder.filePath(QStringLiteral("deployment.ini"));
        QFile::remove(m_file);
        QVERIFY(QFile::copy(QStringLiteral(DEPLOYMENT_TEMPLATE), m_file));
        QVERIFY(QFile::setPermissions(m_file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        // The service of this test reads the file the script wrote.
        qputenv("ORVANE_DEPLOYMENT_FILE", QFile::encodeName(m_file));
    }
    void cleanup()
    {
        DataFolderTest::cleanup();
    }

    void writtenPasswordOpensTheTechniciansArea_data();
    void writtenPasswordOpensTheTechniciansArea();
    void refusedInputLeavesTheFileAsItWas_data();
    void refusedInputLeavesTheFileAsItWas();

private:
    // Runs the script on the test's file, `input` on its standard input (through
    // a terminal of its own with `atTerminal`); its exit code, -1 when it did not end.
    int runScript(const QByteArray& input, bool atTerminal = false, const QStringList& extra = {})
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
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

    QTemporaryDir m_folder;
    QString m_file;
    QString m_output;
};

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

QTEST_GUILESS_MAIN(TestSetCredential)
#include "tst_setcredential.moc"
