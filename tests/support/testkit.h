#pragma once
// Test kit: a fresh data folder per test function, the service-log reader and
// deadlines scaled for slow machines.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <functional>
#include <memory>

#include <sys/resource.h>

namespace testkit {

// ORVANE_TEST_TIMEOUT_FACTOR (default 1) times `ms`, for QTRY_* and waits.
int scaledTimeout(int ms);

// Runs body(0) .. body(count - 1), each in a thread of its own started at
// once, and waits up to `timeoutMs` for all of them. What the bodies wrote is
// then safe to read. False when one has not ended; its thread is left running.
bool runInThreads(int count, const std::function<void(int)>& body, int timeoutMs);

// The whole file, or empty when it cannot be read.
QByteArray readFile(const QString& path);

// Replaces the file with `bytes`; fails the calling test when it cannot.
void writeFile(const QString& path, const QByteArray& bytes);

// Puts the service's process-wide state back to what a new process has: path
// texts, the log's open state, the configuration records, the flags, the
// salt counter, the HTTP time-out, the clock, the alert catalogue, the status
// snapshot, the alert conditions' states and the session-number generator.
void resetProcessState();

// The administrator password whose digest the test deployment file
// (tests/data/deployment.ini) holds as the factory credential.
inline const QString kTestAdminPassword = QString::fromUtf8("Senha-padr\xc3\xa3o-\xc3\xa7");

// A temporary common application-data folder, published through
// ORVANE_COMMON_APPDATA, with the process state reset around it. The
// deployment file (ORVANE_DEPLOYMENT_FILE) is the test one for its lifetime. Test
// classes get one per test function through DataFolderTest. With `enterIt`, the
// working directory moves into it too (trace files and other working-directory
// files land there) and moves back afterwards.
class TempDataFolder {
public:
    explicit TempDataFolder(bool enterIt = false);
    ~TempDataFolder();
    TempDataFolder(const TempDataFolder&) = delete;
    TempDataFolder& operator=(const TempDataFolder&) = delete;

    // The common application-data folder.
    QString appData() const { return m_dir.path(); }
    // Its "Quillmark" subfolder, with a trailing "/": what initFilePaths makes dataFolder.
    QString dataFolder() const { return m_dir.path() + QStringLiteral("/Quillmark/"); }
    bool isValid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;
    QString m_previousCwd;
    bool m_entered = false;
};

// Base of the test classes that run each test function in a fresh TempDataFolder:
// init() creates it (entered with EnterFolder; with InitFilePaths the service's
// paths are then fixed to it), cleanup() drops it. A class that needs more around
// each test declares its own private-slot init()/cleanup() and calls these.
class DataFolderTest : public QObject {
    Q_OBJECT
public:
    enum Option { NoOptions = 0x0, EnterFolder = 0x1, InitFilePaths = 0x2 };
    Q_DECLARE_FLAGS(Options, Option)

    explicit DataFolderTest(Options options = NoOptions) : m_options(options) {}

protected slots:
    // Protected, so that Qt Test never runs them as test functions; it finds the
    // most derived init() and cleanup() by name.
    void init();
    void cleanup();

protected:
    // The current test function's folder; null outside init() .. cleanup().
    std::unique_ptr<TempDataFolder> m_data;

private:
    const Options m_options;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(DataFolderTest::Options)

// The file's permission bits (0600 ...), -1 when it does not exist.
int fileMode(const QString& path);

// The content of a file under tests/data.
QByteArray testData(const QString& name);

// While it lives, writing a file past `limit` bytes fails as on a full disk (a
// file-size limit, which binds root too, unlike a read-only folder).
class FailingWrites {
public:
    explicit FailingWrites(rlim_t limit);
    ~FailingWrites();
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

private:
    rlimit m_saved{};
    void (*m_previousHandler)(int) = nullptr;
};

// One parsed service-log line.
struct LogLine {
    QString level;   // "[INF]"
    QString time;    // "yyyy-MM-dd hh:mm:ss"
    QString source;  // "Starter"
    bool debug = false;
    QString message;
};

// Reads service_log.txt back. Banner and truncation lines are kept apart.
class LogReader {
public:
    explicit LogReader(const QString& path);
    // Re-reads the file; false when it cannot be opened.
    bool reload();

    const QVector<LogLine>& lines() const { return m_lines; }
    const QStringList& rawLines() const { return m_raw; }
    // Lines that are neither service-log lines, a banner nor a truncation mark.
    const QStringList& malformed() const { return m_malformed; }
    int bannerCount() const { return m_banners; }
    // The messages of the lines at `level` ("" for any).
    QStringList messages(const QString& level = QString()) const;
    bool contains(const QString& level, const QString& message) const;

    static bool parse(const QString& raw, LogLine& line);

private:
    QString m_path;
    QVector<LogLine> m_lines;
    QStringList m_raw;
    QStringList m_malformed;
    int m_banners = 0;
};

// `expected` appear among `lines` in this order (others may stand between them).
bool inOrder(const QStringList& lines, const QStringList& expected);

} // namespace testkit
