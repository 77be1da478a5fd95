#pragma once
// The device-log analysis: moves each receipt record of cuponMap to the state the
// device last logged for it, asks SEFAZ about the records it changed, deletes old
// delivered result files and drops expired records. SATLogAnalitics lives in its
// own thread ("analiticsThread"); the device front creates it, moves it there and
// stops it.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <string>
#include <vector>

struct ServiceConfigRecord;
class Timer;

// The log text of a pass: `activelog64` decoded as Base64 (standard alphabet,
// every other character skipped), up to the first zero byte, into `into` (its
// memory reused when large enough). The bytes are the log's UTF-8 text; the
// analysis reads only its ASCII ("|", line feeds, digits).
void decodeDeviceLog(const QString& activelog64, QByteArray& into);
QByteArray decodeDeviceLog(const QString& activelog64);

// The code the device last logged for each key: the key's search term (its first
// run of digits) is found at its last occurrence in the log, the segment around
// it runs from the "|" before it to the line feed after it, and the digit runs of
// the segment (the term removed) valued 100 to 999 are its codes. One pass over
// the log finds the last position of every tracked 44-digit term, then each key
// costs one look-up. Keeps its table between calls, so that a pass like the last
// one takes no fresh memory. Used in one thread at a time.
class DeviceLogIndex {
public:
    DeviceLogIndex();
    ~DeviceLogIndex();
    DeviceLogIndex(const DeviceLogIndex&) = delete;
    DeviceLogIndex& operator=(const DeviceLogIndex&) = delete;

    // For each key, its one code, or -1: a key without digits, absent from the
    // log, or whose segment holds no code or several.
    QVector<int> codes(const QByteArray& log, const QStringList& keys);

    // Defined with the index.
    struct Term;
    struct Slot;

private:
    size_t slotIndex(const Term& term) const;
    int segmentCode(const QByteArray& log, int position, const QByteArray& term);

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    std::string m_segment;
};

// The same with an index of its own.
QVector<int> deviceLogCodes(const QByteArray& log, const QStringList& keys);

class SATLogAnalitics : public QObject {
    Q_OBJECT
public:
    explicit SATLogAnalitics(QObject* parent = nullptr);
    ~SATLogAnalitics() override;

    // Intervals of the two housekeeping timers: the result-file clean-up every
    // two service minutes (minuteLengthMs), the record expiry every 8 minutes.
    static constexpr int kTimeoutsMinutes = 2;
    static constexpr int kCuponMapIntervalMs = 480000;
    // How long the delivered result files stay in "ResultsSent", in hours.
    static constexpr double kResultLifetimeHours = 24.0;

    // Any thread: the pass under way asks SEFAZ no more (the orderly stop).
    void requestStop() { m_stopping.store(true); }

    // The object's thread only (tests).
    Timer* timeoutsTimer() const { return m_timeoutsTimer; }
    Timer* cuponMapTimer() const { return m_cuponMapTimer; }
    const QVector<int>& protectedStates() const { return m_protectedStates; }

public slots:
    // Creates, connects and starts both timers; the first thing run in the thread.
    void performSetup();
    // One pass over the Base64 device log; always ends with finished().
    void runAnalitics(QString activelog64);
    // Deletes the result files of "ResultsSent" older than 24 hours; re-arms its timer.
    void processTimeouts();
    // Drops the tracked, unprotected records past their expiration time with their
    // state files, once their current state and cancel mark were announced, no
    // analysis change waits to be written and no answer of theirs is left in
    // "New"; the others wait for a later pass. Re-arms its timer.
    void updateCuponMap();
    // Stops and deletes both timers.
    void endExecution();

signals:
    void finished();

private:
    struct Lookup {
        QString key;
        QDateTime creationTime;
    };
    // Asks SEFAZ about each receipt in turn and records the answers in the map.
    // Called without cuponMapMutex: it is taken only to apply the answers.
    void performWsLookup(const ServiceConfigRecord& config, const QVector<Lookup>& wanted);

    Timer* m_timeoutsTimer = nullptr;
    Timer* m_cuponMapTimer = nullptr;
    QVector<int> m_protectedStates;
    // Records a pass left unasked after SEFAZ's time-out: asked in the next pass.
    QSet<QString> m_lookupDue;
    // Result files reported as unreadable, so each is reported once per run.
    QSet<QString> m_reportedCorrupt;
    std::atomic<bool> m_stopping{false};
    // Working memory kept between passes (the device front keeps the last Base64
    // log, larger still): the decoded log and the index.
    QByteArray m_log;
    DeviceLogIndex m_index;
};
