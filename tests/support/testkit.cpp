/*
 * Gives tests a clean process state and a folder of their own, and helps them run threads, provoke
 * write errors and read the log back. DataFolderTest holds a TempDataFolder from init() to
 * cleanup(); that object resets the state at both ends and publishes its path through environment
 * variables. LogReader sorts a log file into parsed and malformed lines for its query methods.
 * Environment, working directory and file-size limit belong to the whole process, so two objects
 * changing the same one must not overlap carelessly.
 */
#include "testkit.h"

#include "adminpassword.h"
#include "alertcatalogue.h"
#include "apimqtt.h"
#include "cloudconfig.h"
#include "config.h"
#include "cuponstate.h"
#include "directorychanges.h"
#include "globals.h"
#include "networking.h"
#include "sefazquery.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "util.h"
#include "validator.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

#include <csignal>

#include <sys/stat.h>

namespace testkit {

int scaledTimeout(int ms)
{
    // An unset, unreadable, zero or negative factor leaves ms as it is; 2.5 turns 1000 into 2500.
    bool ok = false;
    const double factor = qEnvironmentVariable("ORVANE_TEST_TIMEOUT_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? int(ms * factor) : ms;
}

bool runInThreads(int count, const std::function<void(int)>& body, int timeoutMs)
{
    // Shared ownership keeps the counter alive for a thread that outlasts this call after a
    // time-out.
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<QThread*> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(QThread::create([body, ended, i] {
            body(i);
            // Orders everything the body wrote before the reads of the caller.
            ended->fetch_add(1, std::memory_order_release);
        }));
        threads.back()->start();
    }
    // One deadline covers all the waits together, so the limit is not multiplied by the number of
    // threads.
    const QDeadlineTimer deadline(timeoutMs);
    bool allEnded = true;
    for (QThread* thread : threads)
        allEnded = thread->wait(deadline) && allEnded;
    if (!allEnded)
        return false; // a thread still runs: leave them all be
    // wait() also returns true for a thread that never started, so the count decides. The acquire
    // load pairs with the release above.
    const bool complete = ended->load(std::memory_order_acquire) == count;
    for (QThread* thread : threads)
        delete thread;
    return complete;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A failed check returns from this function only; the test is marked as failed, but the caller
    // goes on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

void resetProcessState()
{
    resetMqttWrapper();
    resetLog();
    resetFilePaths();
    resetConfigRecords();
    resetCloudConfig();
    resetGlobals();
    {
        QMutexLocker locker(&adminMutex);
        saltCounter = 1;
    }
    setHttpTimeout(kDefaultHttpTimeoutMs);
    setHttpReplyCap(0);
    DirectoryChanges::setQuietPeriod(-1);
    setSefazQueryTimeout(kSefazQueryTimeoutMs);
    setTestClock(QDateTime());
    resetAlertCatalogue();
    resetValidatorStates();
    resetSessionNumberGenerator();
    resetCuponMap();
}

TempDataFolder::TempDataFolder(bool enterIt)
{
    resetProcessState();
    qputenv("ORVANE_COMMON_APPDATA", m_dir.path().toUtf8());
    qputenv("ORVANE_DEPLOYMENT_FILE", ORVANE_TEST_DATA_DIR "/deployment.ini");
    if (enterIt) {
        m_previousCwd = QDir::currentPath();
        m_entered = QDir::setCurrent(m_dir.path());
    }
}

TempDataFolder::~TempDataFolder()
{
    resetProcessState();
    qunsetenv("ORVANE_COMMON_APPDATA");
    qunsetenv("ORVANE_DEPLOYMENT_FILE");
    // m_dir removes the folder after this body has run, so the process has to leave it first.
    if (m_entered)
        QDir::setCurrent(m_previousCwd);
}

void DataFolderTest::init()
{
    // The new folder is built before an old one would be dropped, and the old one's destructor
    // would unset the variables just set. So cleanup() must run between two calls.
    m_data = std::make_unique<TempDataFolder>(m_options.testFlag(EnterFolder));
    if (m_options.testFlag(InitFilePaths))
        ::initFilePaths();
}

void DataFolderTest::cleanup()
{
    m_data.reset();
}

int fileMode(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type but keeps the setuid, setgid and sticky bits: 0100600 gives 0600.
    return int(info.st_mode & 07777);
}

QByteArray testData(const QString& name)
{
    QFile file(QStringLiteral(ORVANE_TEST_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

FailingWrites::FailingWrites(rlim_t limit)
{
    getrlimit(RLIMIT_FSIZE, &m_saved);
    // By default SIGXFSZ ends the process; once ignored, the write returns an error instead.
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = m_saved;
    // Only the soft limit moves, because an unprivileged process could not raise a lowered hard
    // limit again.
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
}

FailingWrites::~FailingWrites()
{
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_previousHandler);
}

LogReader::LogReader(const QString& path) : m_path(path)
{
    reload();
}

bool LogReader::parse(const QString& raw, LogLine& line)
{
    // "[INF][2024-01-15 10:30:00][Service::Starter][DEBUG]ready" gives level "[INF]" with its
    // brackets, source "Starter", debug true and message "ready". Without the fourth part, debug
    // is false.
    static const QRegularExpression pattern(QStringLiteral(
        "\\A(\\[[A-Z]+\\])\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\]\\[Service::([^\\]]*)\\]"
        "(\\[DEBUG\\])?(.*)\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(raw);
    if (!match.hasMatch())
        return false;
    line.level = match.captured(1);
    line.time = match.captured(2);
    line.source = match.captured(3);
    line.debug = !match.captured(4).isEmpty();
    line.message = match.captured(5);
    return true;
}

bool LogReader::reload()
{
    m_lines.clear();
    m_raw.clear();
    m_malformed.clear();
    m_banners = 0;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(file.readAll());
    m_raw = text.split(QLatin1Char('\n'));
    // Text ending in a newline and an empty file both split into a last empty entry that is no
    // line. Blank lines further up stay and count as malformed.
    if (!m_raw.isEmpty() && m_raw.last().isEmpty())
        m_raw.removeLast();
    for (const QString& raw : qAsConst(m_raw)) {
        LogLine line;
        if (raw == QLatin1String("---------Service inicializado: v.00.01.13---------"))
            ++m_banners;
        else if (raw == QLatin1String("---------Service Truncated---------"))
            continue;
        else if (parse(raw, line))
            m_lines.append(line);
        else
            m_malformed.append(raw);
    }
    return true;
}

QStringList LogReader::messages(const QString& level) const
{
    QStringList out;
    for (const LogLine& line : m_lines)
        if (level.isEmpty() || line.level == level)
            out.append(line.message);
    return out;
}

bool LogReader::contains(const QString& level, const QString& message) const
{
    return messages(level).contains(message);
}

bool inOrder(const QStringList& lines, const QStringList& expected)
{
    int at = 0;
    for (const QString& wanted : expected) {
        at = lines.indexOf(wanted, at);
        if (at < 0)
            return false;
        // Moving past the hit makes repeats count: lines a, b do not satisfy an expected a, a.
        ++at;
    }
    return true;
}

} // namespace testkit
