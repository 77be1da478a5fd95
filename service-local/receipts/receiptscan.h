#pragma once
// The receipt scan's steps that need no device front: reading the device's answer
// files in "New" into receipt records, and posting receipts or queueing the posts
// in "DataToSend". Called from the device thread; no state of their own.

#include "cuponstate.h"

#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// One receipt to post once the scan has let go of cuponMapMutex.
struct CuponPost {
    QString key;
    QString content; // the answer's Base64 document, posted unchanged
};

// What one scan gathers while it holds cuponMapMutex.
struct ScanWork {
    // Every record this scan created or updated, by key.
    CuponMap touchedCupons;
    // The answer files consumed for each key (two answers of one key: both).
    QMap<QString, QStringList> inputFiles;
    // The record copies to signal, in the order they arose.
    QVector<QPair<QString, CuponState>> updates;
    // The posts to make, in the order the answers were read.
    QVector<CuponPost> posts;
    // For each key this scan put into cuponMap: the record it replaced, if any,
    // so a record whose state file cannot be written can be taken back.
    QHash<QString, std::optional<CuponState>> previous;
    // The sale each cancellation of this scan updated, by the cancellation's key.
    QHash<QString, QString> cancelledSales;
    // The keys whose answers this scan found with a record in "Pending" already:
    // the record stays as it is (state, cancel mark, SEFAZ data, what was
    // announced); only the post is made or queued, then the answer removed.
    QSet<QString> kept;
};

// The file in the data folder that lists the answers HandledAnswers keeps.
inline constexpr char kHandledAnswersFileName[] = "handledAnswers.json";

// Answers in "New" whose post was made or queued but that could not be
// removed (a read-only, immutable or foreign-owned file, a folder that forbids
// it): kept as handled, so that no later scan, in this run or after a start,
// reads or posts them again. Each is held by its path and by what tells it from
// another file put under that name later (inode, size, modification time), and
// listed in a file of the data folder written whole through the atomic writer.
// One that changes is read again as a new answer; one that is gone is dropped
// from the list. Device thread only.
class HandledAnswers {
public:
    // The answers the list file holds at most; those kept beyond are held in
    // memory only.
    static constexpr int kMaxListed = 4096;

    // Reads the list from `file` and keeps writing it there. A list that
    // cannot be read is moved aside ("[ERR]") and taken as empty; entries
    // that are not whole are left out.
    void load(const QString& file);
    bool isLoaded() const { return m_loaded; }
    // Keeps `path`, an answer of the receipt `key`, as handled, as it is now;
    // true when it was not kept yet.
    bool mark(const QString& path, const QString& key);
    // Whether `path` is kept and unchanged since.
    bool skips(const QString& path) const;
    // Forgets every path not in `present`, and those changed since.
    void keepOnly(const QSet<QString>& present);
    // Writes the list when what is kept changed since it was last written
    // (never with a lock of the receipt road held: the write is flushed).
    // True when every answer kept is listed on disk.
    bool save();
    // Whether `path` is kept and listed on disk.
    bool isListed(const QString& path) const;
    // The keys that had answers kept but not listed at the last call and have
    // none now (listed since, or gone).
    QSet<QString> takeSettled();
    bool isEmpty() const { return m_answers.isEmpty(); }
    int size() const { return m_answers.size(); }

    // What tells one file from another put under the same name.
    struct Identity {
        quint64 inode = 0;
        qint64 size = -1;
        qint64 seconds = 0; // modification time
        qint64 nanoseconds = 0;
        bool operator==(const Identity& other) const
        {
            return inode == other.inode && size == other.size && seconds == other.seconds &&
                   nanoseconds == other.nanoseconds;
        }
    };

private:
    struct Answer {
        QString key;
        Identity identity;
        bool listed = false; // the list file holds it as it is
    };
    QMap<QString, Answer> m_answers; // by path
    QString m_file;
    bool m_loaded = false;
    bool m_changed = false; // since the list was last written
    bool m_fullReported = false;
    QSet<QString> m_unlistedKeys; // at the last takeSettled
};

// Removes the answer file `path`; true when it is gone (also when it was
// gone already). On failure `reason` tells why.
bool removeAnswerFile(const QString& path, QString* reason);

// The keys of the answers this scan took whose state could not be saved: those
// in `failed`, and the cancellations whose sale is among them. Their records go
// back in cuponMap to what they were before the scan (cuponMapMutex held); the
// caller leaves their answers in "New", posts and signals nothing of them.
QSet<QString> takeBackUnsaved(ScanWork* work, const QSet<QString>& failed);

// An answer file this young that fails the checks may still be being written:
// it waits for the next scan.
inline constexpr int kAnswerSettleMs = 5000;

// Reads the answer files of `folder` into cuponMap and `work` (cuponMapMutex
// held). Nothing is read while `serial` is empty. An answer whose key has a
// record already is never made into a record again (see ScanWork::kept). Failed and corrupted answers
// are deleted (once older than kAnswerSettleMs); sale and cancellation answers
// stay for the caller to delete once their state files are written. Answers
// that `handled` skips are not read; it forgets those no longer in `folder`,
// or changed since.
// True when a sale or cancellation was taken.
bool processNewCupons(const QString& folder, const QString& serial, ScanWork* work,
                      HandledAnswers* handled = nullptr);

// How a post ended. Unqueued: the post failed and its queued post could not be
// written either; the receipt's answer file must stay for a later scan.
enum class PostOutcome { Posted, Queued, Unqueued };

// Posts one receipt to `url`; a failed post is queued as "DataToSend/<key>.json".
// With `tryPost` false the post is queued without trying. `timedOut`, when given,
// tells whether the post ended by its time-out. Hold no lock of the receipt road
// while calling it: the post may wait for its whole time-out.
PostOutcome postOrQueueCupon(const QString& content, const QString& deviceId, const QString& cnpj,
                             const QString& key, const QString& url, bool tryPost = true,
                             bool* timedOut = nullptr);

// Posts each receipt in turn. After the first post that timed out, the rest are
// queued without trying, so one silent endpoint costs a scan one time-out.
// `handled`, when given, is called with the index of each post that was posted or
// queued. Returns the number posted.
int postOrQueueCupons(const QVector<CuponPost>& posts, const QString& deviceId, const QString& cnpj,
                      const QString& url, const std::function<void(int)>& handled = nullptr);

// Writes the queued post file "<key>.json" in dataToSendFolder: "CFe", "CNPJ",
// "CONTENT", "DEVICEID", indented. False (and "[ERR]") when it cannot be written.
bool queueCuponPost(const QString& content, const QString& deviceId, const QString& cnpj, const QString& key);
