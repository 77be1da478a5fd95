// Every file the service replaces whole, on a real full file system (a small
// tmpfs, mounted when the test runs as root) and under a umask that would open
// them to everyone; the service program itself on a full disk; leftover
// temporary files of a killed process.
#include "adminpassword.h"
#include "cloudconfig.h"
#include "config.h"
#include "database.h"
#include "debugger.h"
#include "globals.h"
#include "httpstub.h"
#include "linkclient.h"
#include "mfesettings.h"
#include "receiptscan.h"
#include "satsimulator.h"
#include "servicekit.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "testkit.h"
#include "util.h"
#include "validator.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <functional>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using testkit::LinkClient;
using testkit::LogReader;

namespace {

const QByteArray kActivationCode = "disco-0042";
const QString kCnpj = QStringLiteral("12345678000195");

// The receipt key of sale `n`.
QString saleKey(int n)
{
    return QStringLiteral("CFe3524011122233300018159000900004000%1").arg(n, 10, 10, QLatin1Char('0'));
}

// The device's answer to sale `n`, as the point of sale leaves it in "New".
QByteArray saleAnswer(int n)
{
    const QByteArray document = "<CFe><infCFe Id=\"" + saleKey(n).toLatin1() + "\"><ide/></infCFe></CFe>";
    return "4711|06000|0000|Emitido com sucesso + conteudo notas.|||" + document.toBase64() + '|' +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1() + '|' +
           saleKey(n).toLatin1() + "|10.00||qr";
}

int messageId(const QString& message)
{
    return message.section(QLatin1Char('|'), 0, 0).toInt();
}

// Fills the file system of `folder` to its last byte.
bool fillUp(const QString& folder)
{
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    return true;
}

struct SavedFile {
    const char* name;
    std::function<QString()> path;
    std::function<void()> save;
    int mode; // what it gets whatever the umask
};

QVector<SavedFile> savedFiles()
{
    return {
        {"settingsConfig.ini", [] { return configFilePath; }, [] { saveConfig(); }, 0600},
        {"settingsMQTT.ini", [] { return mqttSettingsFilePath; }, [] { saveMqttSettings(); }, 0600},
        {"settingsSocket.ini", [] { return socketFilePath; }, [] { saveSocketPort(40123); }, 0644},
        {"mfe.ini", [] { return mfeSettingsFilePath; }, [] { saveMfeSettings(); }, 0644},
        {"validation.json", [] { return dataFolder + QStringLiteral("validation.json"); },
         [] { saveValidationStates(); }, 0644},
        {"messaging.pem", [] { return dataFolder + QStringLiteral("messaging.pem"); },
         [] {
             storeCredentials("8883", "user", "secret", "client", "broker", QByteArray(3000, 'c').toBase64(),
                              "s", "c", "k", "key", "SP");
         },
         0600},
        {"PRNG_STATE.txt", [] { return QDir::current().filePath(QStringLiteral("PRNG_STATE.txt")); },
         [] { nextSessionNumber(); }, 0644},
        {"handledAnswers.json", [] { return dataFolder + QStringLiteral("handledAnswers.json"); },
         [] {
             // An answer left in "New", changed at each save so that the list changes.
             static int saves = 0;
             const QString answer = newFolder + QStringLiteral("/v.sat");
             if (!QFile::exists(answer))
                 testkit::writeFile(answer, "1|06000");
             QFile file(answer);
             if (file.open(QIODevice::ReadWrite))
                 file.setFileTime(QDateTime::currentDateTime().addSecs(-60 - ++saves),
                                  QFileDevice::FileModificationTime);
             HandledAnswers answers;
             answers.load(dataFolder + QStringLiteral("handledAnswers.json"));
             answers.mark(answer, QStringLiteral("CFe35240111222333000181590009000040001231234565"));
             answers.save();
         },
         0644},
    };
}

const SavedFile* savedFile(const QString& name)
{
    static const QVector<SavedFile> files = savedFiles();
    for (const SavedFile& f : files) {
        if (name == QLatin1String(f.name))
            return &f;
    }
    return nullptr;
}

// Names in the folder that are a temporary file of the atomic writer.
QStringList tempFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.orvtmp-??????")}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestFileSafety : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestFileSafety() : DataFolderTest(NoOptions) {}

private slots:
    void init();
    void cleanup();

    void fullDiskKeepsEveryFile_data();
    void fullDiskKeepsEveryFile();
    void fullDiskThroughTheService_data();
    void fullDiskThroughTheService();
    void modesWhateverTheUmask();
    void leftoverTempFilesAreRemoved_data();
    void leftoverTempFilesAreRemoved();
    void receiptLeftoverTempFilesAreRemoved_data();
    void receiptLeftoverTempFilesAreRemoved();
    void writersTemporariesAreWhatTheCleanUpRemoves();
    void unreadableSettingsAreMovedAside_data();
    void unreadableSettingsAreMovedAside();
    void emptyStoredCredentialFallsBack();

private:
    void addFileRows();
    // Mounts a small tmpfs over the app-data folder and enters it; false (with
    // the reason) when this process may not mount.
    bool mountSmallFileSystem(QString& reason);

    QString m_previousCwd;
    QString m_mountPoint;
    QTemporaryDir m_logDir;
};

void TestFileSafety::init()
{
    DataFolderTest::init();
    m_previousCwd = QDir::currentPath();
}

void TestFileSafety::cleanup()
{
    QDir::setCurrent(m_previousCwd);
    resetLog();
    if (!m_mountPoint.isEmpty()) {
        ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
        m_mountPoint.clear();
    }
    DataFolderTest::cleanup();
}

bool TestFileSafety::mountSmallFileSystem(QString& reason)
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("needs root to mount a small tmpfs");
        return false;
    }
    const QByteArray target = QFile::encodeName(m_data->appData());
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        reason = QStringLiteral("could not mount a tmpfs: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_mountPoint = m_data->appData();
    return true;
}

void TestFileSafety::addFileRows()
{
    QTest::addColumn<QString>("file");
    for (const SavedFile& f : savedFiles())
        QTest::newRow(f.name) << QString::fromLatin1(f.name);
}

void TestFileSafety::fullDiskKeepsEveryFile_data()
{
    addFileRows();
}

void TestFileSafety::fullDiskKeepsEveryFile()
{
    QFETCH(QString, file);
    QString reason;
    if (!mountSmallFileSystem(reason))
        QSKIP(qPrintable(QStringLiteral("full-disk test skipped: ") + reason));
    QVERIFY(QDir::setCurrent(m_data->appData()));
    ::initFilePaths();
    // The log lives elsewhere, so the full disk cannot hide its lines.
    logFilePath = m_logDir.filePath(QStringLiteral("service_log.txt"));
    resetLog();
    QFile::remove(logFilePath);

    const SavedFile* saved = savedFile(file);
    QVERIFY(saved);
    initValidatorStates();
    saved->save();
    const QString path = saved->path();
    const QByteArray before = testkit::readFile(path);
    QVERIFY(!before.isEmpty());

    // Fill the file system to its last byte.
    {
        QFile filler(m_data->appData() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    saved->save();
    QCOMPARE(testkit::readFile(path), before);
    QVERIFY(tempFiles(QFileInfo(path).absolutePath()).isEmpty());
    const LogReader log(logFilePath);
    QVERIFY2(!log.messages("[ERR]").filter(file).isEmpty(), qPrintable(log.rawLines().join('\n')));

    // With room again the next save goes through.
    QVERIFY(QFile::remove(m_data->appData() + QStringLiteral("/filler")));
    saved->save();
    QVERIFY(!testkit::readFile(path).isEmpty());
}

void TestFileSafety::fullDiskThroughTheService_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("port file at the start") << "port";
    QTest::newRow("password change and settings change over the link") << "link";
    QTest::newRow("sale answers in New") << "receipts";
}

void TestFileSafety::fullDiskThroughTheService()
{
    QFETCH(QString, what);
    QString reason;
    if (!mountSmallFileSystem(reason))
        QSKIP(qPrintable(QStringLiteral("full-disk test skipped: ") + reason));
    const QString data = m_data->dataFolder();
    QVERIFY(QDir().mkpath(data));
    // The log lives elsewhere, so the full disk cannot hide its lines.
    const QString logPath = m_logDir.filePath(QStringLiteral("service_log.txt"));
    QFile::remove(logPath);
    QVERIFY(QFile::link(logPath, data + QStringLiteral("service_log.txt")));

    testkit::SatSimulator device;
    device.setActivationCode(kActivationCode);
    testkit::HttpStub stub;
    QVERIFY(stub.isListening());
    stub.setRoute("/pcupom", testkit::HttpRoute{200, "{}", 0, false});
    // Bound, with a CNPJ: the greeting is 99 and the status cycle runs (one-second minutes).
    const auto writeJson = [](const QString& path, const QJsonObject& object) {
        testkit::writeFile(path, QJsonDocument(object).toJson());
    };
    writeJson(data + "settingsConfig.ini",
              QJsonObject{{"UserBound", 1}, {"CodigoAtivacao", QString::fromLatin1(kActivationCode)}, {"CNPJ", kCnpj}});
    writeJson(data + "settingsMQTT.ini",
              QJsonObject{{"EndPoint", "http://127.0.0.1:1/"}, {"EndpointRed", stub.url("/pcupom")}});
    qputenv("ORVANE_TEST_MINUTE_MS", "1000");
    const auto restoreMinute = qScopeGuard([] { qunsetenv("ORVANE_TEST_MINUTE_MS"); });
    const int sales = 4;
    if (what == "receipts") {
        QVERIFY(QDir().mkpath(data + "Cupons/New"));
        for (int n = 1; n <= sales; ++n)
            testkit::writeFile(data + QStringLiteral("Cupons/New/venda-%1.sat").arg(n), saleAnswer(n));
    }
    const auto log = [&] { return LogReader(logPath); };
    e2e::ServiceProcess service(data);

    if (what == "port") {
        QVERIFY(fillUp(m_data->appData()));
        QVERIFY(service.launch({QStringLiteral("-e")}, m_data->appData()));
        QVERIFY(e2e::waitFor([&] { return !log().messages("[ERR]").filter(service.portFile()).isEmpty(); },
                             30000));
        QCOMPARE(service.port(), -1);
        // Room again: the file is written without a restart, and the tray program finds the link.
        QVERIFY(QFile::remove(m_data->appData() + "/filler"));
        QVERIFY(e2e::waitFor([&] { return service.port() > 0; }, 30000));
        LinkClient client;
        QVERIFY(client.connectToService(service.port()));
        QVERIFY(client.waitForMessages(2));
        QCOMPARE(client.messages().first(), QStringLiteral("99| "));
        return;
    }

    QVERIFY(service.start({QStringLiteral("-e")}, m_data->appData()));
    QVERIFY(e2e::waitFor([&] { return !log().messages("[INF]").filter("First read of SAT/MFE").isEmpty(); },
                         30000));
    LinkClient client;
    QVERIFY(client.connectToService(service.port()));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messages().first(), QStringLiteral("99| "));

    if (what == "link") {
        client.send("5|" + testkit::kTestAdminPassword);
        QVERIFY(e2e::waitFor([&] { return client.messages().filter(QRegularExpression("^200\\|")).size() == 1; },
                             10000));
        QVERIFY(fillUp(m_data->appData()));
        const int before = client.messages().size();
        client.send(QStringLiteral("6|nova"));
        client.send(QStringLiteral("2|{\"MaxIntern\": 7}"));
        // The refusal of the change, then the settings in force, unchanged.
        QVERIFY(e2e::waitFor(
            [&] {
                const QStringList after = client.messages().mid(before);
                return after.filter(QRegularExpression("^201\\|")).size() == 1 &&
                       after.filter(QRegularExpression("^500\\|")).size() == 1;
            },
            10000));
        const QStringList after = client.messages().mid(before);
        QVERIFY(after.filter(QRegularExpression("^300\\|")).isEmpty());
        const QString settings = after.filter(QRegularExpression("^500\\|")).first();
        QCOMPARE(QJsonDocument::fromJson(settings.section('|', 1).toUtf8()).object().value("MaxIntern").toInt(), 100);
        const QStringList errors = log().messages("[ERR]");
        QVERIFY2(!errors.filter("Password not changed: " + data + "settingsConfig.ini could not be saved").isEmpty(),
                 qPrintable(errors.join('\n')));
        QVERIFY(!errors.filter("Configuration not changed: " + data + "settingsConfig.ini could not be saved").isEmpty());
        // What runs is what a restart would load: the old password.
        QVERIFY(QFile::remove(m_data->appData() + "/filler"));
        const int checked = client.messages().size();
        client.send(QStringLiteral("5|nova"));
        client.send("5|" + testkit::kTestAdminPassword);
        QVERIFY(client.waitForMessages(checked + 2, 20000));
        QCOMPARE(messageId(client.messages().at(checked)), 201);
        QCOMPARE(messageId(client.messages().at(checked + 1)), 200);
        return;
    }

    // Sale answers wait in "New" with the disk full: the scans (one a second here)
    // neither post nor announce them, and say so once a minute per receipt.
    const auto newFiles = [&] { return QDir(data + "Cupons/New").entryList({"*.sat"}, QDir::Files); };
    QVERIFY(fillUp(m_data->appData()));
    QVERIFY(e2e::waitFor([&] { return log().messages("[ERR]").filter("Could not save the state of").size() >= sales; },
                         60000));
    const int scansBefore = log().messages("[INF]").filter("Found sell").size();
    QVERIFY(e2e::waitFor([&] { return log().messages("[INF]").filter("Found sell").size() >= scansBefore + 3 * sales; },
                         60000));
    QCOMPARE(newFiles().size(), sales);
    QCOMPARE(stub.requestCount(), 0);
    QVERIFY(client.messages().filter(QRegularExpression("^89\\|")).isEmpty());
    const QStringList unsaved = log().messages("[ERR]").filter("Could not save the state of");
    for (int n = 1; n <= sales; ++n)
        QCOMPARE(unsaved.filter(saleKey(n) + " (").filter(", its answer stays in New").size(), 1);
    // Room again: the next scan takes them, posts and announces each once.
    QVERIFY(QFile::remove(m_data->appData() + "/filler"));
    QVERIFY(e2e::waitFor([&] { return newFiles().isEmpty() && stub.requestCount() >= sales; }, 60000));
    QVERIFY(e2e::waitFor([&] { return client.messages().filter(QRegularExpression("^89\\|")).size() >= sales; },
                         30000));
    QCOMPARE(stub.requestCount(), sales);
}

void TestFileSafety::modesWhateverTheUmask()
{
    const mode_t previous = ::umask(0);
    QVERIFY(QDir::setCurrent(m_data->appData()));
    ::initFilePaths();
    initValidatorStates();
    for (const SavedFile& f : savedFiles())
        f.save();
    {
        Database store(1, true);
    }
    Debugger::print(__LINE__, "trace %d", 1);
    ::umask(previous);

    QCOMPARE(testkit::fileMode(m_data->dataFolder()), 0755);
    for (const QString& folder :
         {newFolder, pendingFolder, resultsSentFolder, resultsToSendFolder, dataToSendFolder})
        QCOMPARE(testkit::fileMode(folder), 0755);
    for (const SavedFile& f : savedFiles()) {
        QVERIFY2(testkit::fileMode(f.path()) == f.mode, f.name);
    }
    QCOMPARE(testkit::fileMode(logFilePath), 0644);
    QCOMPARE(testkit::fileMode(dataFolder + Database::fileName()), 0644);
    QCOMPARE(testkit::fileMode(QStringLiteral("debug-%1.tmp").arg(Debugger::threadNumber())), 0644);
}

void TestFileSafety::leftoverTempFilesAreRemoved_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    // The writer's temporaries beside the files it replaces whole.
    QTest::newRow("settingsConfig.ini's") << "settingsConfig.ini.orvtmp-Ab12Cd" << true;
    QTest::newRow("settingsMQTT.ini's") << "settingsMQTT.ini.orvtmp-x1Y2z3" << true;
    QTest::newRow("mfe.ini's") << "mfe.ini.orvtmp-QWERTY" << true;
    QTest::newRow("messaging.pem's") << "messaging.pem.orvtmp-000000" << true;
    QTest::newRow("handledAnswers.json's") << "handledAnswers.json.orvtmp-Zz9Yy8" << true;
    // A person's copies, whatever they are called, files of others, and names that only look alike.
    QTest::newRow("the file") << "settingsConfig.ini" << false;
    QTest::newRow("a backup") << "settingsConfig.ini.backup" << false;
    QTest::newRow("a BACKUP") << "settingsConfig.ini.BACKUP" << false;
    QTest::newRow("a copy of six letters and digits") << "settingsMQTT.ini.copia1" << false;
    QTest::newRow("a copy of six letters") << "mfe.ini.QWERTY" << false;
    QTest::newRow("moved aside") << "settingsConfig.ini.bad-20260101000000" << false;
    QTest::newRow("another program's file") << "notes.txt.orvtmp-Ab12Cd" << false;
    QTest::newRow("a mark of another case") << "settingsConfig.ini.ORVTMP-Ab12Cd" << false;
    QTest::newRow("five after the mark") << "mfe.ini.orvtmp-ABCDE" << false;
    QTest::newRow("seven after the mark") << "mfe.ini.orvtmp-ABCDEFG" << false;
    QTest::newRow("a copy of a temporary") << "mfe.ini.orvtmp-ABCDEF.backup" << false;
}

void TestFileSafety::leftoverTempFilesAreRemoved()
{
    QFETCH(QString, name);
    QFETCH(bool, removed);
    ::initFilePaths();
    const QString path = m_data->dataFolder() + name;
    testkit::writeFile(path, "x");
    removeLeftoverTempFiles(m_data->dataFolder());
    QCOMPARE(QFile::exists(path), !removed);
    const LogReader log(logFilePath);
    QCOMPARE(log.messages("[WRN]"),
             removed ? QStringList{"Removed a leftover temporary file " + path} : QStringList());
    QVERIFY(log.messages("[ERR]").isEmpty());
}

void TestFileSafety::receiptLeftoverTempFilesAreRemoved_data()
{
    QTest::addColumn<QString>("folder"); // under Cupons
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");

    const QString key = saleKey(1);
    const QString answer = QStringLiteral("venda-cprx-20240105100000123-500001.sat");
    const QString tmp = QStringLiteral(".orvtmp-");
    // Each name on SAT and on MF-e: removed on either, on both or on none.
    const auto row = [](const char* folder, const QString& name, bool removedOnSat, bool removedOnMfe) {
        QTest::addRow("SAT, %s: %s", folder, qPrintable(name))
            << QString::fromLatin1(folder) << false << name << removedOnSat;
        QTest::addRow("MF-e, %s: %s", folder, qPrintable(name))
            << QString::fromLatin1(folder) << true << name << removedOnMfe;
    };
    const auto removed = [&](const char* folder, const QString& name) { row(folder, name, true, true); };
    const auto kept = [&](const char* folder, const QString& name) { row(folder, name, false, false); };

    // Each folder: the writer's temporary beside a file of that folder's own form.
    removed("Pending", key + ".sat" + tmp + "Ab12Cd");
    removed("ResultsToSend", key + "&6000&0.json" + tmp + "x1Y2z3");
    removed("ResultsToSend", key + "&-1&2.json" + tmp + "QWERTY");
    removed("ResultsSent", key + "&1412&1.json" + tmp + "000000");
    removed("DataToSend", key + ".json" + tmp + "zZ9yY8");
    // "New" is the service's own on MF-e only: on SAT the point of sale's files stay, whatever their names.
    row("New", answer + tmp + "Ab12Cd", false, true);
    row("New", "canc-cprx-20240105100000123-7-2.sat" + tmp + "Ab12Cd", false, true);
    row("New", "venda-cprx-20240105100000123--5.sat" + tmp + "Ab12Cd", false, true);
    row("New", ".mfe-AbCdEf.part", false,
        true); // what the save left before it wrote through the atomic writer
    // The files themselves, a person's copies of them, and others' files of any form, stay.
    kept("Pending", key + ".sat");
    kept("ResultsToSend", key + "&6000&0.json");
    kept("ResultsSent", key + "&6000&0.json");
    kept("DataToSend", key + ".json");
    kept("New", answer);
    kept("Pending", key + ".sat.backup");
    kept("Pending", key + ".sat.BACKUP");
    kept("Pending", key + ".sat.copia1");
    kept("Pending", key + ".sat.Ab12Cd"); // any six letters or digits
    kept("ResultsToSend", key + "&6000&0.json.backup");
    kept("ResultsSent", key + "&6000&0.json.backup");
    kept("ResultsSent", key + "&6000&0.json.BACKUP");
    kept("DataToSend", key + ".json.backup");
    kept("New", answer + ".backup");
    kept("New", answer + ".Ab12Cd");
    kept("New", "x.sat");
    kept("Pending", "foo.sat");
    kept("Pending", "foo.sat" + tmp + "Ab12Cd");
    kept("Pending", key + ".sat.bad-20240101000000");
    kept("Pending", key + ".sat.tmp");
    kept("Pending", key + ".sat" + tmp + "Ab12C");
    kept("Pending", key + ".sat" + tmp + "Ab12Cd7");
    kept("Pending", key + ".sat" + tmp + "Ab-2Cd");
    kept("Pending", key + ".sat.ORVTMP-Ab12Cd");
    kept("Pending", key + ".sat" + tmp + "Ab12Cd.backup");
    kept("Pending", key.left(46) + ".sat" + tmp + "Ab12Cd");
    kept("Pending", key + ".json" + tmp + "Ab12Cd");
    kept("ResultsToSend", key + "&6000.json" + tmp + "x1Y2z3");
    kept("ResultsToSend", key + "&6000&0&1.json" + tmp + "x1Y2z3");
    kept("ResultsToSend", key + "&a&0.json" + tmp + "x1Y2z3");
    kept("ResultsToSend", key + "&6000&.json" + tmp + "x1Y2z3");
    kept("ResultsToSend", key + ".json" + tmp + "x1Y2z3");
    kept("ResultsSent", key + ".sat" + tmp + "x1Y2z3");
    kept("DataToSend", key + "&6000&0.json" + tmp + "Ab12Cd");
    kept("DataToSend", "CFeX" + key.mid(4) + ".json" + tmp + "Ab12Cd");
    kept("New", "x.sat" + tmp + "Ab12Cd");
    kept("New", "venda-1.sat" + tmp + "Ab12Cd");
    kept("New", "troca-cprx-20240105100000123-500001.sat" + tmp + "Ab12Cd");
    kept("New", key + ".sat" + tmp + "Ab12Cd");
    kept("New", ".mfe-AbCdEf.part.old");
    kept("New", ".mfe-AbCd.part");
}

void TestFileSafety::receiptLeftoverTempFilesAreRemoved()
{
    QFETCH(QString, folder);
    QFETCH(bool, mfe);
    QFETCH(QString, name);
    QFETCH(bool, removed);
    ::initFilePaths();
    const QString path = m_data->dataFolder() + "Cupons/" + folder + '/' + name;
    testkit::writeFile(path, "x");
    removeLeftoverReceiptTempFiles(mfe);
    QCOMPARE(QFile::exists(path), !removed);
    const LogReader log(logFilePath);
    QCOMPARE(log.messages("[WRN]"),
             removed ? QStringList{"Removed a leftover temporary file " + path} : QStringList());
    QVERIFY(log.messages("[ERR]").isEmpty());
}

// The names the writers really give their temporaries (seen as they are made)
// are of the form the clean-up removes, and nothing else they make is.
void TestFileSafety::writersTemporariesAreWhatTheCleanUpRemoves()
{
    ::initFilePaths();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    const QStringList folders{dataFolder, pendingFolder, resultsSentFolder};
    QMap<int, QString> folderOf;
    for (const QString& folder : folders) {
        const int descriptor = ::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CREATE);
        QVERIFY(descriptor >= 0);
        folderOf.insert(descriptor, folder);
    }

    const QString key = saleKey(1);
    const QStringList written{dataFolder + "settingsConfig.ini", pendingFolder + '/' + key + ".sat",
                              resultsSentFolder + '/' + key + "&6000&0.json"};
    QVERIFY(writeFileAtomic(written.at(0), "{}", kOwnerOnly));
    AtomicFileBatch batch;
    QString error;
    QVERIFY2(batch.add(written.at(1), "{}", kReadableByAll, &error), qPrintable(error));
    QVERIFY2(batch.add(written.at(2), "{}", kReadableByAll, &error), qPrintable(error));
    QVERIFY(batch.commit().isEmpty());

    // Every name made in the watched folders.
    QStringList made;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0)
                made << QDir::cleanPath(folderOf.value(event->wd) + '/' + QFile::decodeName(event->name));
            at += sizeof(inotify_event) + event->len;
        }
    }
    QStringList temporaries;
    for (const QString& path : made) {
        if (!written.contains(path))
            temporaries << path;
    }
    QVERIFY2(temporaries.size() >= written.size(), qPrintable(made.join('\n')));
    for (const QString& path : temporaries) {
        QVERIFY2(std::any_of(written.cbegin(), written.cend(),
                             [&](const QString& file) {
                                 return QRegularExpression("\\A" + QRegularExpression::escape(file) +
                                                           "\\.orvtmp-[A-Za-z0-9]{6}\\z")
                                     .match(path)
                                     .hasMatch();
                             }),
                 qPrintable(path));
        QVERIFY(!QFile::exists(path));
        testkit::writeFile(path, "x"); // as a killed writer leaves it
    }
    removeLeftoverTempFiles(dataFolder);
    removeLeftoverReceiptTempFiles(false);
    for (const QString& path : temporaries)
        QVERIFY2(!QFile::exists(path), qPrintable(path));
    for (const QString& path : written)
        QVERIFY2(QFile::exists(path), qPrintable(path));
}

void TestFileSafety::unreadableSettingsAreMovedAside_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("folder"); // a folder in the file's place
    QTest::addColumn<bool>("movedAside");

    QByteArray binary(3000, 0);
    quint32 x = 15;
    for (char& c : binary) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    const QByteArray good = "{\n    \"MFE\": 1\n}\n";
    for (const char* file : {"settingsConfig.ini", "settingsMQTT.ini", "mfe.ini", "validation.json"}) {
        const QByteArray name(file);
        QTest::newRow(name + ", empty") << QString(file) << QByteArray() << false << true;
        QTest::newRow(name + ", truncated")
            << QString(file) << QByteArray("{\n    \"CNPJ\": \"1234") << false << true;
        QTest::newRow(name + ", binary") << QString(file) << binary << false << true;
        QTest::newRow(name + ", NUL bytes") << QString(file) << QByteArray(512, '\0') << false << true;
        QTest::newRow(name + ", 2 MiB")
            << QString(file) << good + QByteArray(2 * 1024 * 1024, ' ') << false << true;
        QTest::newRow(name + ", a folder") << QString(file) << QByteArray() << true << true;
        QTest::newRow(name + ", an array") << QString(file) << QByteArray("[1, 2]") << false << true;
        // The text ends at the first NUL: what comes before it is a whole document.
        QTest::newRow(name + ", NUL after the document")
            << QString(file) << good + QByteArray(64, '\0') << false << false;
    }
}

void TestFileSafety::unreadableSettingsAreMovedAside()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, folder);
    QFETCH(bool, movedAside);
    ::initFilePaths();
    const QString path = dataFolder + file;
    if (folder)
        QVERIFY(QDir().mkpath(path + "/inside"));
    else
        testkit::writeFile(path, content);

    // As the start-up does: load, and write the defaults when nothing was read.
    bool read = false;
    if (file == "settingsConfig.ini") {
        read = loadConfig();
        if (!read)
            saveConfig();
    } else if (file == "settingsMQTT.ini") {
        read = loadMqttSettings();
        if (!read)
            saveMqttSettings();
    } else if (file == "mfe.ini") {
        read = loadMfeSettings();
        if (!read)
            saveMfeSettings();
    } else {
        initValidatorStates();
        saveValidationStates();
        read = !movedAside;
    }
    QCOMPARE(read, !movedAside);

    const QStringList aside =
        QDir(dataFolder).entryList({file + ".bad-*"}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    const LogReader log(logFilePath);
    if (!movedAside) {
        QVERIFY(aside.isEmpty());
        QVERIFY(log.messages("[ERR]").isEmpty());
        return;
    }
    QCOMPARE(aside.size(), 1);
    QVERIFY(QRegularExpression("\\.bad-\\d{14}\\z").match(aside.first()).hasMatch());
    // Nothing is lost, and the reason is in the log.
    if (folder)
        QVERIFY(QFileInfo(dataFolder + aside.first() + "/inside").isDir());
    else
        QCOMPARE(testkit::readFile(dataFolder + aside.first()), content);
    const QStringList errors = log.messages("[ERR]");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(path + " cannot be read (") &&
                 errors.first().endsWith("; moved aside to " + dataFolder + aside.first() +
                                         ", defaults in its place"),
             qPrintable(errors.first()));
    // The defaults are in place, as a readable file.
    QVERIFY(QFileInfo(path).isFile());
    QVERIFY(QJsonDocument::fromJson(testkit::readFile(path)).isObject());
}

void TestFileSafety::emptyStoredCredentialFallsBack()
{
    ::initFilePaths();
    // A first run whose installation had no factory credential stored an empty one.
    {
        QMutexLocker locker(&configSaveMutex);
        AdminData.hash.clear();
        AdminData.salt.clear();
    }
    saveConfig();
    QVERIFY(loadConfig());
    QVERIFY(checkAdminPassword(AdminData, testkit::kTestAdminPassword));
    QVERIFY(!checkAdminPassword(AdminData, QString()));
    QVERIFY(LogReader(logFilePath)
                .contains("[WRN]", "No administrator credential stored in " + configFilePath +
                                       ": the factory credential applies"));
    // A credential of its own still wins.
    changeAdminPassword("nova");
    QVERIFY(loadConfig());
    QVERIFY(checkAdminPassword(AdminData, "nova"));
    QVERIFY(!checkAdminPassword(AdminData, testkit::kTestAdminPassword));
}

QTEST_GUILESS_MAIN(TestFileSafety)
#include "tst_filesafety.moc"
