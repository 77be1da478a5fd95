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

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using e2e::ServiceProcess;
using testkit::LinkClient;

namespace {

QJsonObject jsonOf(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Another account working in a folder it can write: as fast as it can, it swaps every
// name that appears there, but "deployment.ini", for a link to `target` (a file at
// once, by renaming a link over it; a folder after moving it aside). A forked process
// that makes only system calls, so that it is quick and safe to fork from a test
// with threads.
class Swapper {
public:
    Swapper(const QString& folder, const QString& target, uid_t uid, gid_t gid)
    {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            return;
        m_swaps = new (shared) std::atomic<long>(0);
        const QByteArray folderPath = QFile::encodeName(folder);
        const QByteArray targetPath = QFile::encodeName(target);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            swapForever(folderPath.constData(), targetPath.constData(), m_swaps);
        }
    }
    ~Swapper()
    {
        stop();
        if (m_swaps)
            ::munmap(m_swaps, sizeof(std::atomic<long>));
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // Ends it; the number of names it swapped.
    long stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        return m_swaps ? m_swaps->load() : 0;
    }

private:
    struct Entry {
        ino64_t inode;
        off64_t offset;
        unsigned short length;
        unsigned char type;
        char name[];
    };

    [[noreturn]] static void swapForever(const char* folder, const char* target, std::atomic<long>* swaps)
    {
        const int dir = ::open(folder, O_RDONLY | O_DIRECTORY);
        if (dir < 0)
            ::_exit(3);
        alignas(8) char entries[16384];
        char aside[32] = ".moved.";
        for (unsigned long moved = 0;;) {
            ::lseek(dir, 0, SEEK_SET);
            long size;
            while ((size = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
                for (long at = 0; at < size;) {
                    const auto* entry = reinterpret_cast<const Entry*>(entries + at);
                    at += entry->length;
                    const char* name = entry->name;
                    struct stat info;
                    if (::strcmp(name, ".") == 0 || ::strcmp(name, "..") == 0 ||
                        ::strcmp(name, "deployment.ini") == 0 || ::strncmp(name, ".swap", 5) == 0 ||
                        ::strncmp(name, ".moved.", 7) == 0 ||
                        ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode))
                        continue;
                    if (S_ISDIR(info.st_mode)) {
                        // ".moved.<n>": n in decimal, by hand.
                        char digits[20];
                        int count = 0;
                        for (unsigned long n = moved++; count == 0 || n != 0; n /= 10)
                            digits[count++] = char('0' + n % 10);
                        for (int i = 0; i < count; ++i)
                            aside[7 + i] = digits[count - 1 - i];
                        aside[7 + count] = '\0';
                        if (::renameat(dir, name, dir, aside) == 0 && ::symlinkat(target, dir, name) == 0)
                            ++*swaps;
                    } else if (::symlinkat(target, dir, ".swap") == 0) {
                        if (::renameat(dir, ".swap", dir, name) == 0)
                            ++*swaps;
                        else
                            ::unlinkat(dir, ".swap", 0);
                    }
                }
            }
        }
    }

    pid_t m_pid = -1;
    std::atomic<long>* m_swaps = nullptr;
};

// The account the swapping test gives its folder to, made for the test when the
// system has none of that name (as root only).
const char kSecondAccount[] = "orvane-swapper";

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
    void cleanupTestCase()
    {
        if (m_madeAccount)
            QProcess::execute(QStringLiteral("userdel"), {QString::fromLatin1(kSecondAccount)});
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
    void anotherAccountSwappingNamesInTheFolderReachesNoOtherFile_data();
    void anotherAccountSwappingNamesInTheFolderReachesNoOtherFile();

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
    bool m_madeAccount = false;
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
// that notes the device and inode of what it is asked for, and what the file
// holds then).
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
    testkit::writeFile(tools.filePath("sync"),
                       QStringLiteral("#!/bin/sh\n"
                                      "printf '%s %s\\n' \"$(stat -L -c %d:%i \"$1\")\" \"$(sha256sum < '%1' "
                                      "| cut -d' ' -f1)\" >> '%2'\n"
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
    struct stat folder {};
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(target).path()).constData(), &folder), 0);
    const QString folderId = QStringLiteral("%1:%2").arg(folder.st_dev).arg(folder.st_ino);
    QVERIFY2(syncs.contains(folderId + ' ' + written), qPrintable(syncs.join('\n')));
}

// Root sets the credential of the service account's file, in a folder that account
// can write, while the account swaps every other name appearing there for a link to
// a file of root's. That file is never written, handed over or given a mode; the
// deployment file ends with the new credential, its owner and mode, or as it was
// when the script gives up.
void TestSetCredential::anotherAccountSwappingNamesInTheFolderReachesNoOtherFile_data()
{
    QTest::addColumn<bool>("throughALink"); // the script given a link of root's to the file
    QTest::newRow("the file itself") << false;
    QTest::newRow("through a link") << true;
}

void TestSetCredential::anotherAccountSwappingNamesInTheFolderReachesNoOtherFile()
{
    QFETCH(bool, throughALink);
    if (::geteuid() != 0)
        QSKIP("root running the script on another account's file needs root");
    if (!::getpwnam(kSecondAccount)) {
        QCOMPARE(
            QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--user-group"),
                               QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                               QStringLiteral("/usr/sbin/nologin"), QString::fromLatin1(kSecondAccount)}),
            0);
        m_madeAccount = true;
    }
    const passwd* account = ::getpwnam(kSecondAccount);
    QVERIFY(account);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;

    // <test folder>/rootfile (root's, 0600), <test folder>/service/deployment.ini
    // (the account's, 0640), the folder service/ the account's; the link, root's,
    // <test folder>/deployment.ini.
    const QString top = m_folder.path();
    QCOMPARE(::chmod(QFile::encodeName(top).constData(), 0755), 0);
    const QString rootFile = top + "/rootfile";
    const QByteArray rootBytes = "{\"AdminData\": {}, \"root\": \"only\"}\n";
    testkit::writeFile(rootFile, rootBytes);
    QCOMPARE(::chmod(QFile::encodeName(rootFile).constData(), 0600), 0);
    struct stat rootBefore {};
    QCOMPARE(::stat(QFile::encodeName(rootFile).constData(), &rootBefore), 0);
    const QString service = top + "/service";
    QVERIFY(QDir(top).mkdir("service"));
    QCOMPARE(::chown(QFile::encodeName(service).constData(), uid, gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(service).constData(), 0755), 0);
    const QString file = service + "/deployment.ini";
    QVERIFY(QFile::rename(m_file, file));
    if (throughALink)
        QCOMPARE(::symlink("service/deployment.ini", QFile::encodeName(m_file).constData()), 0);
    else
        m_file = file;
    const QByteArray path = QFile::encodeName(file);
    QCOMPARE(::chown(path.constData(), uid, gid), 0);
    QCOMPARE(::chmod(path.constData(), 0640), 0);

    Swapper swapper(service, rootFile, uid, gid);
    QVERIFY(swapper.running());
    int written = 0;
    const int attempts = 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QByteArray before = e2e::readFile(file);
        const int code = runScript(kPasswordTwice);
        QVERIFY2(code >= 0, qPrintable(m_output));

        struct stat now {};
        QCOMPARE(::stat(QFile::encodeName(rootFile).constData(), &now), 0);
        QCOMPARE(e2e::readFile(rootFile), rootBytes);
        QCOMPARE(now.st_uid, rootBefore.st_uid);
        QCOMPARE(now.st_gid, rootBefore.st_gid);
        QCOMPARE(now.st_mode, rootBefore.st_mode);
        QCOMPARE(now.st_mtim.tv_sec, rootBefore.st_mtim.tv_sec);
        QCOMPARE(now.st_mtim.tv_nsec, rootBefore.st_mtim.tv_nsec);
        QCOMPARE(now.st_ctim.tv_sec, rootBefore.st_ctim.tv_sec);
        QCOMPARE(now.st_ctim.tv_nsec, rootBefore.st_ctim.tv_nsec);

        QCOMPARE(::lstat(path.constData(), &now), 0);
        QVERIFY2(S_ISREG(now.st_mode), qPrintable(m_output));
        QCOMPARE(now.st_uid, uid);
        QCOMPARE(now.st_gid, gid);
        QCOMPARE(now.st_mode & 07777, mode_t(0640));
        const QByteArray after = e2e::readFile(file);
        if (code != 0) {
            QVERIFY2(after == before, qPrintable(m_output));
            continue;
        }
        ++written;
        QJsonObject rest = jsonOf(after);
        const QJsonObject admin = rest.take(QStringLiteral("AdminData")).toObject();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(admin.value("CryptoHash").toString())
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{10}$"))
                    .match(admin.value("CryptoSalt").toString())
                    .hasMatch());
        QJsonObject restBefore = jsonOf(before);
        restBefore.remove(QStringLiteral("AdminData"));
        QCOMPARE(rest, restBefore);
    }
    QVERIFY(swapper.running());
    const long swaps = swapper.stop();
    qInfo("%ld names swapped, the credential written %d times of %d", swaps, written, attempts);
    if (throughALink)
        QCOMPARE(QFile::symLinkTarget(m_file), file);
    QVERIFY(swaps > 0); // the account did swap what the script made in its folder
}

QTEST_GUILESS_MAIN(TestSetCredential)
#include "tst_setcredential.moc"
