#pragma once
// The receipt record, the process-wide receipt map and the records' state files
// in "Pending". The map and the files are used only under cuponMapMutex
// (globals.h): by the device front's receipt scan and by the log analysis.

#include "util.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <vector>

// A result announced (published) whose file could not be written yet: written
// once there is room, also after a restart, and never published again. Kept in
// its record's state file under "OWED".
struct OwedResult {
    QString file;           // the result file's name
    bool delivered = false; // its delivery report came: it goes to "ResultsSent"
    QString content;        // the result file's text
    bool operator==(const OwedResult& other) const
    {
        return file == other.file && delivered == other.delivered && content == other.content;
    }
};

// One tracked receipt, copied by value; travels in queued signals as "CuponState".
struct CuponState {
    int tracked = 0; // 1: made from an answer file this run (or through an analysis pass since)
    // The full path of its state file when that is not stateFilePath(cfeId) (a
    // state file read back under another name); empty otherwise.
    QString otherStateFile;
    QString cfeId;           // the receipt key, also its key in cuponMap
    int state = 0;           // -1 until the device's log shows the receipt, else its return code
    QString sefazMessage;    // SEFAZ's text for the receipt
    bool sefazValid = false; // SEFAZ's lot query knows the receipt
    int type = 0;            // 0 sale, 1 cancellation, -1 anything else read back
    QString foreign;         // the paired receipt's key
    int cancelled = 0;       // on a sale: 1 its cancellation seen, 2 the cancellation's code seen
    bool changed = false;    // set by the log analysis until written and signalled
    // The device answer's time stamp (a local wall time) as an instant; records
    // made from texts hold it in UTC (cheap to compare), and every text made of
    // it is local time again (localTimeText).
    QDateTime creationTime;
    QDateTime expirationTime; // creationTime + 1800 s
    // The state and cancel mark whose result was announced last (result file,
    // publication, link message), as the state file records it under
    // "ANNOUNCED"; kNotAnnounced until the monitor records one. A file without
    // that member counts as not announced.
    int announcedState = kNotAnnounced;
    int announcedCancelled = 0;
    // Results announced whose files are still to be written, oldest first (the
    // monitor keeps this; a restart writes them without publishing them again).
    QVector<OwedResult> owedResults;
    // In memory only: its answer is still in "New" (the post could be neither
    // made nor queued), so the record must not leave the map yet.
    bool answerWaiting = false;

    static constexpr int kNotAnnounced = -2147483647 - 1;

    // Whether its current state and cancel mark have been announced.
    bool isAnnounced() const { return announcedState == state && announcedCancelled == cancelled; }

    // The full path of its state file in "Pending".
    QString stateFile() const;

    // A copy whose texts share no data with this one, for records that leave
    // the guarded map for another thread.
    CuponState detached() const;
};

Q_DECLARE_METATYPE(CuponState)

using CuponMap = QMap<QString, CuponState>;

// The receipt map: null until the device front starts, then a map of its own.
// Guarded by cuponMapMutex.
extern CuponMap* cuponMap;

// Whether the map is still being filled from "Pending" after a start, so a
// key it lacks may yet come. Guarded by cuponMapMutex.
extern bool cuponMapReloading;

// Drops the receipt map (back to null). Tests only.
void resetCuponMap();

// Seconds from a receipt's creation to its expiration.
inline constexpr int kCuponLifetimeSeconds = 1800;

// The state file of the receipt `key`: pendingFolder, "/", the key and ".sat".
QString stateFilePath(const QString& key);

// Reads one state file; *ok tells whether it held a JSON object. Fields that are
// missing take the values the format gives them.
CuponState readCuponState(const QString& path, bool* ok);

// Replaces the state file at `path` whole with the record (compact JSON, UTF-8),
// through the atomic writer: a failure returns false and leaves the previous
// file intact; it is logged "[ERR]", or, with `error` given, its reason left
// there for the caller to log. With FolderSync::Later the caller syncs the
// folder once its batch is written (syncWrittenFolder).
bool writeCuponState(const QString& path, const CuponState& record, QString* error = nullptr,
                     FolderSync folderSync = FolderSync::Now);

// The state file's text of a record (compact JSON, UTF-8), and its modes.
QByteArray cuponStateText(const CuponState& record);
inline constexpr QFileDevice::Permissions kStateFileModes =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// The local wall times of the state files ("yyyyMMddhhmmss") read as instants,
// as QDateTime::fromString reads them in local time (a time that the clock
// skipped is invalid, one that it showed twice is its first showing), but held
// in UTC. One real local-time conversion per distinct minute: the offset found
// is kept for the minute's other texts. Not shared between threads.
class LocalStampReader {
public:
    QDateTime read(const QString& text);

private:
    QHash<qint64, int> m_offsets; // offset from UTC in seconds by yyyyMMddhhmm, or kSkipped
    static constexpr int kSkipped = -2147483647 - 1;
};

// `time` as local wall time in `format` (empty for an invalid time): how the
// records' times are written, whatever time spec they hold.
QString localTimeText(const QDateTime& time, const QString& format);

// The reload of "Pending" after a start, a slice at a time: each readSome lists
// the folder's next "*.sat" names (any letter case; files or not) and reads
// them; once the folder is listed, the next calls put the records into cuponMap
// by key, with tracked 0. Of two files of one key the one later in
// answerFileNames' order wins, whatever order the folder lists them in. One
// that cannot be read as a state file (readReceiptFile: not a regular file,
// over 1 MiB, no JSON object, no receipt key under "CFE_ID") is moved aside
// with "[ERR]". Files are only read (or moved aside), so a reload left
// unfinished loses nothing. The map holds no other records meanwhile.
class PendingReload {
public:
    explicit PendingReload(const QString& folder);
    ~PendingReload();
    PendingReload(const PendingReload&) = delete;
    PendingReload& operator=(const PendingReload&) = delete;
    // One step (cuponMapMutex held): lists and reads up to `count` more files;
    // once the folder is listed, puts up to kMergesPerRead * `count` records
    // into the map. True once every record read is in the map.
    bool readSome(int count);
    bool isDone() const { return m_folderHandle == nullptr && m_runs.empty(); }
    // Whether a record was read.
    bool loaded() const { return m_loaded; }
    int filesRead() const { return m_filesRead; }

    static constexpr int kMergesPerRead = 8;

private:
    // A run of m_records in key order, from `next` on.
    struct Run {
        size_t next = 0;
        size_t end = 0;
    };
    void listAndRead(int count);
    // `listedAsFile`: the listing gave the entry as a regular file.
    void readFile(const QString& name, const char* nativeName, bool listedAsFile);
    // Whether run a's next record comes after run b's (the runs form a heap on it).
    bool after(const Run& a, const Run& b) const;
    // Puts the next record in key order into the map.
    void placeNext();
    static QString stateFileName(const CuponState& record);

    QString m_folder;
    bool m_inPendingFolder = false;
    void* m_folderHandle = nullptr; // the listing (a DIR), null once it has ended
    int m_filesRead = 0;
    bool m_loaded = false;
    LocalStampReader m_stamps;
    QByteArray m_buffer; // the file read last; its room serves the next
    std::vector<CuponState> m_records;
    std::vector<Run> m_runs;
    QString m_lastKey; // of the record put into the map last
};

// The whole reload at once (cuponMapMutex held). True when a record was read.
bool loadPendingCupons(const QString& folder);

// The names of the "*.sat" files (any letter case) of `folder`, ordered by their
// first character lower-cased, descending, then by name (UTF-16 code units).
QStringList answerFileNames(const QString& folder);

// Writes the state files of the records `keys` as the map holds them, for what
// the files must record before something else happens (what was announced,
// before its result file goes). Called with no lock held: the texts are taken
// under cuponMapMutex, written and flushed without it, and each put in place
// under it only if its record still has that text (one that changed meanwhile
// is taken again); the folder is synced once, without the lock. A record gone
// from the map needs nothing. Returns the keys whose files could not be
// written, the last reason in `failure`.
QStringList recordStateFiles(const QStringList& keys, QString* failure = nullptr);

// Writes the state files of the records `keys` as the map holds them, in that
// order, for the device front's batches. Called with no lock held: the texts
// are taken under cuponMapMutex, written and flushed without it, and each put
// in place under it only if its record still has that text (one that moved on
// meanwhile is taken again, a few rounds at most). `placed` is called under
// the lock for each record whose file was put in place, in `keys` order within
// a round. The folder of each file put in place is added to `folders`, for the
// caller to sync once without the lock. Returns the keys not written, each
// with the reason (a record gone from the map is one of them).
QHash<QString, QString>
writeStateFiles(const QStringList& keys,
                const std::function<void(const QString& key, CuponState& record)>& placed,
                QSet<QString>* folders);

// The results owed named `files` marked delivered ("SENT") in the state file
// of the record `key` as it stands, in place: each mark is one byte of the
// same length as the one it replaces, so the file needs no new room (a full
// disk) and is never torn; then its data is synced. Only for a state file whose
// text is exactly the one its record's writer gives (anything else is left to
// the next whole write). Takes cuponMapMutex. True once each of `files` is an
// entry of its "OWED" marked delivered on disk; else false with the reason in
// `failure`.
bool markOwedDeliveredInPlace(const QString& key, const QStringList& files, QString* failure = nullptr);

// Before the service itself removes or moves aside the result files `paths`
// ("<key>&<state>&<cancelled>.json" in "ResultsToSend" or "ResultsSent"): the
// record of each key still in "Pending" gets the announcement of its file's
// state and cancel mark when that is its current one, and its state file is
// written (recordStateFiles). Called with no lock held. Returns the paths that
// may go: those whose record holds it on disk, or has none (once the map is
// whole: while "Pending" is reloaded, none may go).
QStringList recordResultsBeforeRemoval(const QStringList& paths);
