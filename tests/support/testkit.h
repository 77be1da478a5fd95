#pragma once
// Test kit: a fresh data folder per test function, the service-log reader and
// deadlines scaled for slow machines.

#include <QString>
#include <QTemporaryDir>
#include <QVector>

namespace testkit {

// ORVANE_TEST_TIMEOUT_FACTOR (default 1) times `ms`, for QTRY_* and waits.
int scaledTimeout(int ms);

// Puts the service's process-wide state back to what a new process has: path
// texts, the log's open state, the session-number generator.
void resetProcessState();

// A temporary common application-data folder, published through
// ORVANE_COMMON_APPDATA, with the process state reset around it. Create one in
// each test function's init() and drop it in cleanup(). With `enterIt`, the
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

} // namespace testkit
