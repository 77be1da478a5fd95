// Every file the service replaces whole, on a real full file system (a small
// tmpfs, mounted when the test runs as root) and under a umask that would open
// them to everyone; leftover temporary files of a killed process.
#include "adminpassword.h"
#include "cloudconfig.h"
#include "config.h"
#include "database.h"
#include "debugger.h"
#include "globals.h"
#include "mfesettings.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "testkit.h"
#include "util.h"
#include "validator.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using testkit::LogReader;

namespace {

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
    return QDir(folder).entryList({QStringLiteral("*.??????")}, QDir::Files | QDir::Hidden);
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
    void modesWhateverTheUmask();
    void leftoverTempFilesAreRemoved();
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

void TestFileSafety::leftoverTempFilesAreRemoved()
{
    ::initFilePaths();
    const QString folder = m_data->dataFolder();
    const QStringList leftovers{"settingsConfig.ini.Ab12Cd", "settingsMQTT.ini.x1Y2z3", "mfe.ini.QWERTY"};
    // Files of others, and names that only look alike, stay.
    const QStringList kept{"settingsConfig.ini", "notes.txt.Ab12Cd", "settingsConfig.ini.bad-20260101000000",
                           "mfe.ini.ABC"};
    for (const QString& name : leftovers + kept)
        testkit::writeFile(folder + name, "x");
    removeLeftoverTempFiles(folder);
    QStringList expected = kept;
    expected.sort();
    QStringList present = QDir(folder).entryList(QDir::Files);
    present.removeAll(QStringLiteral("service_log.txt"));
    QCOMPARE(present, expected);
    const LogReader log(logFilePath);
    QCOMPARE(log.messages("[WRN]").filter("Removed a leftover temporary file").size(), leftovers.size());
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
