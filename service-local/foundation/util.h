#pragma once
// Data-folder paths and the text, pattern and file helpers every component uses.
// The path texts are fixed once by initFilePaths at start-up, before any other
// component exists, and read without a lock afterwards.

#include <QByteArray>
#include <QFileDevice>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <string>
#include <vector>

// Process-wide path texts. Only dataFolder ends with a separator; users of the
// five receipt folders append "/" and the file name.
extern QString dataFolder;
extern QString configFilePath;
extern QString mqttSettingsFilePath;
extern QString socketFilePath;
extern QString mfeSettingsFilePath;
extern QString newFolder;
extern QString pendingFolder;
extern QString resultsSentFolder;
extern QString resultsToSendFolder;
extern QString dataToSendFolder;

// Fixes the path texts under the common application-data folder's "Quillmark"
// and creates the data folder with its receipt folders.
void initFilePaths();

// Puts the path texts back to their start values (bare names). Tests only.
void resetFilePaths();

// Creates one folder (not its parents) with kFolderPermissions whatever the
// umask. True only when it was created now.
bool makeFolder(const QString& path);

// The text as UTF-8 with a terminating NUL, in a buffer of the caller's own.
QByteArray toCString(const QString& text);

// Outside text quoted in a log line: whole when short, otherwise its first
// kLogQuoteChars characters and its length, so that a peer's long texts cost
// the log a bounded line each; control characters become blanks.
constexpr int kLogQuoteChars = 100;
QByteArray logQuote(const QString& text);

// Conversions between narrow texts in a code page and UTF-16. Code page 0 is
// the system's own (the locale's codec here), 65001 UTF-8, others windows-NNNN.
std::u16string toWideString(const std::string& text);
bool toNarrowString(std::string& out, const char16_t* wide, unsigned int codePage);

// Text that a device library answered: UTF-8 when the bytes are valid UTF-8,
// otherwise windows-1252, the ANSI code page the maker libraries answer in.
QString fromDeviceBytes(const QByteArray& bytes);

bool isCnpjOrCpf(const QString& text);
// A CNPJ or CPF as its digits only, the form in which it travels and is stored;
// a text that is no CNPJ or CPF comes back unchanged.
QString cnpjDigits(const QString& text);
bool isIpAddress(const QString& text);

// A receipt key: "CFe" and the 44 digits of the access key. Keys arrive in files
// other programs write, and they name files: nothing else may.
bool isReceiptKey(const QString& key);

// Drops line feeds, carriage returns and tabs everywhere, and white space outside
// strings. Escaped characters inside strings are copied unchanged.
QString compactJson(const QString& json);

// The value of attribute `name` in XML text found by plain search, without
// quotes; empty when the attribute is absent.
QString xmlAttributeValue(const QString& name, const QString& text);

// Replaces the file `name` in the data folder with `text`.
void writeDataFile(const QString& name, const QString& text);

inline constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Files the tray program reads: written by the service, readable by everyone.
inline constexpr QFileDevice::Permissions kReadableByAll =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// The data folder and the receipt folders.
inline constexpr QFileDevice::Permissions kFolderPermissions =
    kReadableByAll | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// When the folder of a file written whole is synced: at once, or by the caller
// once a batch of files is in it (syncFolder in filesync.h), so that a batch
// costs one folder sync and not one per file.
enum class FolderSync { Now, Later };

// What a replacement of a file left on disk.
enum class WriteOutcome {
    Written,                // in place, its folder synced (or left to the caller)
    NotWritten,             // the previous file, or none, stays
    WrittenFolderNotSynced, // in place and in force, but its folder could not be synced
};

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::NotWritten;
    // The new content has taken the file's place: it is what is in force.
    explicit operator bool() const { return outcome != WriteOutcome::NotWritten; }
};

// Replaces a file whole through a temporary file beside it ("<name>.orvtmp-XXXXXX", or
// one without a name until it is complete) and a rename. Every write is checked
// and the data synced before the rename, the folder after it (or by the caller,
// with FolderSync::Later), so a crash or a full disk leaves the previous file
// intact. NotWritten on failure, with "[ERR]" and the reason logged, or, when
// `error` is given, the reason left there for the caller to log. A file renamed
// into place whose folder then cannot be synced is in force all the same:
// WrittenFolderNotSynced, always logged "[ERR]" here. The new file gets
// `permissions` whatever the umask.
WriteResult writeFileAtomic(const QString& path, const QByteArray& data,
                            QFileDevice::Permissions permissions = kReadableByAll, QString* error = nullptr,
                            FolderSync folderSync = FolderSync::Now);

// Syncs `folder` once a batch of files was written into it with
// FolderSync::Later; a failure is logged "[ERR]".
void syncWrittenFolder(const QString& folder);

// Files replaced whole together, each as writeFileAtomic would (a crash or a
// full disk leaves its previous content), in steps that let a caller keep its
// lock off the flushes: add() writes each to its temporary file beside it;
// flush() syncs the data of those files, and of nothing else; rename() puts
// each in place (the caller may leave some out, e.g. when what it wrote is
// outdated by then); syncFolders() syncs each folder renamed into once (a
// failure of that sync is logged "[ERR]"). commit() does the three. What was
// added and not renamed is removed with the batch.
class AtomicFileBatch {
public:
    AtomicFileBatch() = default;
    ~AtomicFileBatch();
    AtomicFileBatch(const AtomicFileBatch&) = delete;
    AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;

    // False (the reason in `error`, or logged "[ERR]" without it) when the
    // temporary file cannot be written; the file then stays as it was.
    bool add(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
             QString* error);
    // Syncs the data of each file added since the last flush; those that fail
    // are dropped (their earlier content stays) and returned with the reason.
    QVector<QPair<QString, QString>> flush();
    // Flushes what is left to flush, then renames each file into place for
    // which `wanted` (when given) says yes; the others are dropped. Returns the
    // files that could not be put in place, each with the reason; the others are.
    QVector<QPair<QString, QString>> rename(const std::function<bool(const QString& path)>& wanted = {});
    // Syncs each folder that rename() put a file into, once.
    void syncFolders();
    // flush(), rename() of every file, syncFolders().
    QVector<QPair<QString, QString>> commit();

private:
    struct Entry {
        QString path;
        QByteArray target;
        QByteArray temporary;
        bool flushed = false;
    };
    std::vector<Entry> m_entries;
    QSet<QByteArray> m_unsyncedFolders;
};

// Writes a new file that replaces none, for files that are the only copy of
// what they hold. The data goes into a file without a name (or, where the file
// system cannot do that, "<nameFor(0)>.orvtmp-XXXXXX"), is synced, and is then linked
// under the first of nameFor(0), nameFor(1), ... nameFor(attempts - 1) that is
// free (all in one folder); the folder is synced after. The file gets
// `permissions` whatever the umask. True when all of it succeeded. `*path` is
// the path taken, empty when the file got none (then nothing is left of it); on
// failure `error` holds the reason. A file linked whose folder could not be
// synced stays under its name.
bool writeFileUnderFreeName(const std::function<QString(int)>& nameFor, int attempts, const QByteArray& data,
                            QFileDevice::Permissions permissions, QString* path, QString* error);

// Moves the file `from` to `to` by a rename, replacing a file already at `to`.
// Across file systems the content is written to `to` through writeFileAtomic and
// `from` removed only once that write succeeded. False, with the reason in
// `error`, when the file is not moved; then `from` is still in place.
bool moveFileReplacing(const QString& from, const QString& to, QString* error);

// Moves a file (or whatever is at `path`) that cannot be read aside to
// "<path>.bad-yyyyMMddhhmmss", so nothing is lost when defaults replace it, and
// logs "[ERR]" with the reason. Returns the new path, empty when it could not
// be moved.
QString moveAsideUnreadable(const QString& path, const QString& reason);

// The same move without a log line: the new path, or empty with the reason in
// `error`.
QString moveAsideQuietly(const QString& path, QString* error);

// Removes the atomic writer's temporary files that a killed process left beside
// the settings files it writes in `folder`: "<name>.orvtmp-" and six letters or
// digits, <name> one of those files. Nothing else goes: a copy a person made
// ("<name>.backup", "<name>.BACKUP", "<name>.old", ...) stays. Logs each one
// removed ("[WRN]") and each that could not be ("[ERR]").
void removeLeftoverTempFiles(const QString& folder);

// The same for the receipt folders, at start before anything writes there: in
// each, only "<name>.orvtmp-" and six letters or digits where <name> is a file of
// that folder's own form (a state file "<key>.sat" in "Pending", a result file
// "<key>&<state>&<cancelled>.json" in "ResultsToSend" and "ResultsSent", a queued
// post "<key>.json" in "DataToSend"). "New" is the service's own only on MF-e
// (`mfe`), where it holds the answers the communicator saves
// ("<venda|canc>-cprx-<time>-<session>[-<n>].sat"): there the temporaries of those
// and the ".mfe-XXXXXX.part" files that earlier versions of that save left go
// too. On SAT "New" is the point of sale's folder and nothing in it is touched.
void removeLeftoverReceiptTempFiles(bool mfe);

// A setting in minutes as a timer interval: computed in 64 bits, at least one
// minute, at most the largest interval a timer takes, so a bad setting can
// neither overflow nor spin a timer.
// A minute lasts minuteLengthMs().
int minutesToIntervalMs(int minutes);

// 60000, unless the test setting ORVANE_TEST_MINUTE_MS (read once) shortens the
// minute of every timer interval for end-to-end runs.
int minuteLengthMs();
