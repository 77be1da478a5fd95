#pragma once
// The monitor: polls the device's status through the device command front (which
// it creates in a device thread of its own), keeps the status snapshot, evaluates
// the alerts, keeps the event store and its upload, and applies the configuration
// from the tray and the cloud. It turns the front's receipt updates into result
// files, publications and link messages, moves each result file on its delivery
// report, and on every cloud connection catches up on what did not leave.
// Created without parent by the start-up object; lives in the start-up thread.

#include "alertcatalogue.h"
#include "cuponstate.h"
#include "receiptresult.h"
#include "statussnapshot.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <deque>
#include <memory>

class Database;
class EventUploader;
class QueuedPostSender;
class QThread;
class SatInterface;
class Timer;

class SatManager : public QObject {
    Q_OBJECT
public:
    explicit SatManager(QObject* parent = nullptr);
    ~SatManager() override;

    // Creates the device thread (not started), the front in it, the two timers
    // and the monitor-to-front connections. Called once, after the settings load.
    void setupInterface();
    // Starts at once when the device is bound, else waits for the activation code.
    void startOrWaitForActivation();
    // Starts the device thread, the front and the two timers; later calls only
    // hand the front the activation code again.
    void startManager();
    // Publishes the newest status message on the status topic.
    void publishStatus();
    // The orderly end: stops the timers, then the device thread (bounded wait).
    // No device command is sent afterwards: those still queued are dropped,
    // each named in the log.
    void stopManager();

    // Alert evaluation of the last good read: -1 the device serial changed, 0 no
    // alert stands (or no good read), 1 alerts stand (`errors` and `count` filled).
    int checkErrors(QJsonObject& errors, int& count);
    // One event row when `changed`: the message's code when raised, else the recovery's.
    void logAlertTransition(const AlertDefinition& alert, bool raised, bool changed);
    static void addAlert(AlertDefinition& alert, QVector<AlertDefinition>& alertList);
    static QJsonObject alertsToJson(const QVector<AlertDefinition>& alertList);
    static QJsonObject alertEntryToJson(const AlertDefinition& alert);

    void updateLeds();
    QJsonObject buildStatusObject() const;
    void buildStatusMessage(const QJsonObject& errors, int count);

    // The device status as last read; this thread only.
    const StatusSnapshot& statusSnapshot() const { return m_snapshot; }
    // Puts `snapshot` in place of the monitor's own, telling of a change of the
    // good read as a read does. Tests only.
    void replaceStatusSnapshot(const StatusSnapshot& snapshot);

    QString lastStatusJson() const { return m_lastStatusJson; }
    QDateTime lastGoodReadTime() const { return m_lastGoodReadTime; }
    SatInterface* satInterface() const { return m_satInterface; }
    QThread* deviceThread() const { return m_satThread; }
    Timer* statusTimer() const { return m_statusTimer; }
    Timer* eventPostTimer() const { return m_eventPostTimer; }
    Database* eventStore() const { return m_eventStore.get(); }
    int searchIntervalMs() const { return m_searchIntervalMs; }
    // startManager has run.
    bool isRunning() const { return m_running; }
    // An event upload pass is under way.
    bool isUploadingEvents() const { return m_uploadRunning; }
    // Result-file path -> record, for each receipt publication awaiting its delivery report.
    const QMap<QString, CuponState>& pendingPublishes() const { return m_pendingPublishes; }
    // Receipt updates held back until a valid CNPJ is stored (the newest per key).
    int heldUpdateCount() const { return m_heldUpdates.size(); }
    // Receipt updates and catch-ups from the device front not yet taken.
    int queuedUpdateCount() const;
    // A pass over the queued receipt posts of "DataToSend" is under way (in
    // the resend thread, made at the first pass).
    bool isResendingQueuedPosts() const { return m_resendRunning; }
    QThread* resendThread() const { return m_resendThread; }
    // After a pass that timed out, the retry timer's passes wait this many
    // minutes (doubling at each time-out in a row, up to kResendBackoffMaxMinutes);
    // 0 once a pass ends without one or the cloud link comes up again.
    int resendBackoffMinutes() const { return m_resendBackoffMinutes; }
    static constexpr int kResendBackoffMaxMinutes = 64;
    // Results announced not yet put into their records in "Pending", and
    // receipts whose results owed are not yet in their state files.
    int unrecordedAnnouncementCount() const { return m_announcedToRecord.size() + m_owedChanged.size(); }
    // Results announced, or held untold, whose file could not be written yet.
    int unwrittenResultCount() const { return m_unwrittenResults.size(); }
    // The list of the result files put in place and not yet told ("Cupons/
    // untold-results.txt"): written before a batch's renames and emptied once
    // they are told, so that after a kill the next start tells the tray of them
    // at its first connection.
    static QString untoldResultsPath();
    // Result files left untold by a killed run, kept until a tray connection is ready.
    static constexpr int kUntoldResultsKept = 256;
    // Results held untold for want of room, at most.
    static constexpr int kHeldResultsKept = 4096;
    Timer* receiptRetryTimer() const { return m_receiptRetryTimer; }
    // Announcements put into their records at once from this many on, whether the queue has drained or not.
    static constexpr int kAnnouncementBatch = 256;
    // Updates of different receipts waiting in a row are taken together, up to
    // this many: their result files are written and flushed as one batch.
    static constexpr int kResultWriteBatch = 64;

    // How long a status read may stay unanswered (waiting for the device thread
    // or under way) before it counts as a failed read: twice the poll interval,
    // and at least a minute, on the service clock.
    qint64 statusReadBoundMs() const;
    static constexpr qint64 kStatusReadMinBoundMs = 60000;

    // Status poll intervals: before the first good read, and once after a software update.
    static constexpr int kFirstReadIntervalMs = 3000;
    static constexpr int kAfterUpdateIntervalMs = 300000;
    static constexpr int kEventPostIntervalMs = 120000;
    // Waits for the device thread at the orderly end.
    static constexpr int kThreadStopWaitMs = 10000;
    // Puts another wait in place of kThreadStopWaitMs for the monitors made
    // from now on. Tests only.
    static void setThreadStopWaitMs(int ms);
    // Event rows handed to the upload thread at a time.
    static constexpr int kEventBatchRows = 500;

public slots:
    void onTimeout();
    // The device's status answer. The answer of a read that was counted as
    // failed (its bound passed) is late: logged and not used.
    void process_read(QString answer);
    void updateSAT();
    void networkConfigure(QString xml);
    void onThreadedLogRequest();
    void onDisconnect();
    void onTimedDatabasePost();
    // Once a minute: the result files and the announcements that could not be
    // written are tried again, and, while the cloud link is up, the queued posts.
    void onReceiptRetry();
    // Receipt results (satmanager_receipts.cpp).
    void cuponStatusUpdate(QString cuponKey, CuponState state);
    // Keeps the update in the update queue for this thread, as the front's
    // connection does from the device thread (any thread may call it).
    void queueCuponStatusUpdate(QString cuponKey, CuponState state);
    // The device front's catch-up (cuponCatchUp): the record, read from the map
    // when its turn comes, is announced as an update unless it has moved on or
    // been announced since, or its result file is in "ResultsToSend" or
    // "ResultsSent" already (then only that is recorded). Queued as the
    // updates are, and handled here in turn with them.
    void queueCuponCatchUp(QString cuponKey, int state, int cancelled);
    // The MQTT client's registration stored a CNPJ: the updates that waited for
    // one are written and what "Pending" holds unannounced is caught up on.
    void onCnpjValidated();
    void mqttMessageResponse(QString key);
    // A tray connection is ready for link messages.
    void onTrayReady();
    // The cloud link is up: subscribe, tell the tray, publish again what waits in
    // "ResultsToSend", then resend the queued posts of "DataToSend".
    void onConnect();

    void cnpjConfigure(QString cnpj);
    void jsonConfigure(QString json, bool fromQML);
    void jsonMQTTConfigure(QString json);
    void onUACReceived(QString UAC);
    void onUACCNPJReceived(QString SAC);
    void onMFESATSelection(QString value);
    void onUpdateGW(QString value);
    // The device front asks for a restart: its communicator's code 1 is the
    // device refusing the activation code (onActivationRefused); any other
    // code is passed on as it is.
    void onDeviceRestartRequest(int code);

signals:
    void start_analitics();
    void update_activation_code();
    void threaded_log_deliver();
    void request_server_write(QString data, int id);
    void request_publish(QString topic, QString payload, QString tag);
    // A waiting result file published again on a new connection.
    void request_republish(QString topic, QString payload, QString tag);
    void request_subscribe(QString topic);
    // A delivery report has been dealt with: the MQTT client forgets its tag.
    void request_forget_confirmation(QString tag);
    // Asks the device front for the catch-up of every record it tracks.
    void request_catch_up();
    void requestServiceRestart(int code);
    // The snapshot's good-read flag changed; on a good read, after the device
    // serial is stored in CloudConfig.
    void goodReadChanged(bool goodRead);
    // Internal: a call for the device thread is waiting in the device-call state.
    void deviceCallQueued();
    // Internal: a device command is waiting in the command queue.
    void deviceCommandQueued();

private:
    struct DeviceCalls;
    struct DeviceCommands;

    // A device command (the front's sendCommand), queued for the device thread
    // and never waited for; a status read waiting or under way is not asked again.
    void perform_command(const QString& command, const QVariant& args);
    // The switch of the device kind (the front's onMFESATSelection): a blocking
    // call, run there while this thread waits for its end; only while the device
    // thread runs.
    void onMFESATSelectionChange(int kind);
    // The status read of a poll: queued, unless the one asked before has not
    // ended; that one counts as a failed read once past its bound.
    void askForStatus();
    // A status answer, good or failed (an empty answer is a failed read).
    void handleStatusAnswer(const QString& answer);
    // The front has a communicator and serves commands.
    bool frontReady() const;
    // Hands the front a new device kind: by a blocking call once its thread
    // runs, directly before (when nothing else touches it).
    void changeDeviceKind(int kind);
    // The device refused the activation code: the code and the binding are
    // forgotten (the code's salted digest kept, so that a settings save that
    // sends it back leaves it out) and saved (every other setting stays), the tray is told, and
    // the service restarts without the code. When settingsConfig.ini cannot be
    // written the code is forgotten in memory only and no restart follows (one
    // would load the refused code again). A refusal with no code left is ignored.
    void onActivationRefused();
    // Messages 10 (`withCnpj` false) and 1001 (`cnpj`: the CNPJ typed with the
    // code, as digits): stores and binds the code, answers 500, and keeps a valid
    // CNPJ typed with it until that is registered. After the code alone, a kept
    // CNPJ goes to registration when no CNPJ is stored and none is under way.
    void storeActivationCode(QString UAC, bool withCnpj, const QString& cnpj);
    // Sets the gateway in CloudConfig and writes settingsMQTT.ini; when it cannot
    // be written the previous settings stay and "[ERR]" says so (false).
    bool applyGatewaySetting(int useGateway, const QString& address);
    void sendConfigurationJson();
    void sendFlagsJson();
    // The upload pass: rows go to the upload thread a batch at a time; those
    // posted come back and are deleted in one transaction per batch.
    void postNextEventBatch();
    void onEventRowsPosted();
    void stopEventUpload();
    // Sets the snapshot's good-read flag, telling of a change.
    void setGoodRead(bool goodRead);

    // One receipt update as of `updateTime`: the result file, the publication
    // (with `publish` and the link up) and message 89.
    void handleCuponUpdate(const CuponState& record, const QDateTime& updateTime, bool publish);
    struct QueuedUpdate;
    // The two halves of handleCuponUpdate around the write of the result file,
    // so that the files of several updates are written as one batch.
    struct PreparedResult {
        CuponState record;
        ReceiptResultContext context; // with the time of the update
        QString cupomTopic;
        QString path;
        QByteArray content;
    };
    PreparedResult prepareResult(const CuponState& record, const QDateTime& updateTime) const;
    // Results prepared and their files written (`unwritten`: the paths whose
    // files could not be), announced in their order. One whose file is not on
    // disk goes out only once its record in "Pending" holds it as owed (the link
    // up, `publish` asked); otherwise it is held, untold, until its file or that
    // record can be written (writeUnwrittenResults), or, after a stop, for the
    // next start's catch-up, as its state in "Pending" was never announced.
    void announceResults(const std::vector<PreparedResult>& results, const QSet<QString>& unwritten,
                         bool publish);
    // Publication (with `publish` and the link up) and message 89 of a result
    // whose file is written, or whose record holds it as owed (`written` false).
    void announceResult(const PreparedResult& result, bool written, bool publish);
    // Keeps a result whose file could not be written, untold; beyond
    // kHeldResultsKept held, it is left to a catch-up asked for once the held
    // ones are out (its record's state in "Pending" was never announced).
    void holdResult(const PreparedResult& result);
    void countHeldResults();
    // Writes into the state files of their records the results owed of each key
    // with, besides those told, the paths `toTell` (by receipt key); returns
    // the paths whose records are on disk so, for them to be told.
    QSet<QString> recordOwedBeforeTelling(const QMap<QString, QSet<QString>>& toTell);
    // Read once (at the first tray connection or batch).
    void loadUntoldResults();
    void writeUntoldResults(const QStringList& names);
    // Receipt updates taken together (of different receipts): each checked (a
    // receipt key; without a stored CNPJ it is held), the files of the others
    // written as one batch, then each announced in its turn.
    void cuponStatusUpdates(const std::vector<QueuedUpdate>& updates);
    void sendCupomToGui(const QString& path, const QString& updateTimeText, const CuponState& record);
    // Hands on the held updates once a valid CNPJ is stored.
    void releaseHeldUpdates(bool publish);
    // Takes the first queued catch-up, or the updates at the front (of
    // different receipts, up to kResultWriteBatch), in the order they came, and
    // has the next taken in a later turn of the event loop, so the publications
    // and link messages go out as soon as their files are written.
    void takeQueuedUpdates();
    // Syncs "ResultsToSend" once after the result files written since the last time.
    void syncResultsFolder();
    // The catch-up of one record, unless its result file is there already.
    void catchUpRecord(const QString& key, int state, int cancelled);
    // Keeps, for its record in "Pending", that the result of `record`'s state
    // and cancel mark is in the road (its file written).
    void noteAnnounced(const CuponState& record);
    // Puts what noteAnnounced kept into the records in the map: no file is
    // written for it, as the result files in "ResultsToSend" and "ResultsSent"
    // are the record of their announcements until the service removes them.
    // The results owed (published, their files not written yet) are put into
    // their records and written into their state files (recordStateFiles); what
    // cannot be written is tried again by the retry timer and at the stop.
    void recordAnnouncements();
    // Writes the result files that could not be written when announced, oldest
    // announcement first; only the newest announcement of a receipt is noted.
    void writeUnwrittenResults();
    // A newer announcement of `key` than any result of it still to be written:
    // those are written, but no longer noted as its announcement.
    void supersedeUnwrittenResults(const QString& key, const QString& exceptPath);
    // The results owed of `key`, oldest first, as its state file keeps them:
    // those published or delivered, and the paths `alsoPaths` about to be.
    QVector<OwedResult> owedResultsOf(const QString& key, const QSet<QString>& alsoPaths = {}) const;
    // Once a CNPJ is stored: held updates written, the catch-up asked for.
    void catchUpOnceCnpjStored(bool publish);
    void republishResults();
    // Moves aside the damaged result files that could not be moved when met
    // (their records could not take what they announced yet).
    void moveDamagedResultsAside();
    // The resend of "DataToSend", a pass at a time in the resend thread; a
    // pass asked for while one runs follows it.
    void resendQueuedPosts();
    void beginResendPass();
    void onResendPassEnded();
    // The orderly end of the resend thread: its post under way is cut short.
    void stopQueuedPostResend();

    std::unique_ptr<Database> m_eventStore;
    std::shared_ptr<DeviceCalls> m_deviceCalls;
    std::shared_ptr<DeviceCommands> m_deviceCommands;
    QThread* m_satThread = nullptr;
    SatInterface* m_satInterface = nullptr;
    Timer* m_statusTimer = nullptr;
    Timer* m_eventPostTimer = nullptr;
    Timer* m_receiptRetryTimer = nullptr;
    StatusSnapshot m_snapshot;
    int m_searchIntervalMs = 60000;
    QString m_lastStatusJson;
    bool m_publishedOnce = false;
    QDateTime m_lastPublishTime;
    QDateTime m_lastReportTime;
    QDateTime m_lastGoodReadTime;
    int m_failedReadCount = 0;
    // The status read last queued: when it was asked, and whether it was
    // counted as failed for passing its bound.
    QDateTime m_statusAskedAt;
    bool m_statusReadCounted = false;
    // Answers still to come of reads counted as failed: the next answers are theirs.
    int m_lateStatusAnswers = 0;
    bool m_running = false;
    bool m_stopped = false;
    bool m_threadLeft = false; // the device thread did not end in time
    int m_threadStopWaitMs = kThreadStopWaitMs;
    QThread* m_uploadThread = nullptr;
    EventUploader* m_eventUploader = nullptr; // lives in m_uploadThread
    qlonglong m_uploadAfterId = 0;            // the last row handed over in this pass
    bool m_uploadRunning = false;
    bool m_uploadThreadLeft = false;

    struct HeldUpdate {
        CuponState record;
        QDateTime time;
    };
    QMap<QString, CuponState> m_pendingPublishes;
    QMap<QString, HeldUpdate> m_heldUpdates; // by receipt key
    // Result files whose earlier content is still on its way: the delivery
    // reports to come for that content, which leave the file where it is.
    QHash<QString, int> m_supersededReports;
    // An update or a catch-up was refused for want of a CNPJ: the catch-up is
    // asked for again once one is stored.
    bool m_catchUpWanted = false;
    // The cloud link's state last told to the tray (message 700): -1 none yet, 0 down, 1 up.
    int m_cloudLinkShown = -1;
    // A catch-up carries only the state and cancel mark it was asked for.
    struct QueuedUpdate {
        QString key;
        CuponState record;
        bool catchUp = false;
    };
    // Receipt key -> the state and cancel mark announced, not yet recorded in its state file.
    QHash<QString, QPair<int, int>> m_announcedToRecord;
    // A result announced (link message, publication if the link was up) whose
    // file could not be written: written once there is room, into "ResultsSent"
    // if its delivery report came meanwhile, without a second publication.
    struct UnwrittenResult {
        CuponState record;
        QDateTime time;
        bool published = false;
        bool delivered = false;
        QByteArray content;      // the result file's text
        bool superseded = false; // a newer result of its receipt was announced since
        quint64 order = 0;       // when it was announced, among the others
        bool told = true;        // told (message 89), else held until it can be
    };
    QMap<QString, UnwrittenResult> m_unwrittenResults; // by its path in "ResultsToSend"
    quint64 m_announcementCount = 0;
    // Receipt keys whose results owed changed: put into their records (and state
    // files, while any is owed) by recordAnnouncements.
    QSet<QString> m_owedChanged;
    // Damaged result files in "ResultsToSend" left where they are for now.
    QSet<QString> m_damagedResults;
    bool m_recordFailureTold = false;
    // Whether the results held, and those still to be written, were told in the log.
    bool m_holdTold = false;
    int m_heldCount = 0;        // results held untold
    bool m_heldDropped = false; // results left to a catch-up once there is room
    bool m_unwrittenTold = false;
    // A tray connection has been ready since the start; until then the result
    // files a killed run left untold are kept for it (at most kUntoldResultsKept).
    bool m_trayReady = false;
    bool m_untoldLoaded = false;
    QStringList m_untoldResults;
    bool m_untoldFailureTold = false;
    // The receipt updates and catch-ups from the device front, in the order
    // they came: filled in the device thread (under cuponMapMutex: the queue's
    // lock is a leaf) and taken in this thread one a turn. Shared with the
    // front's connections and detached at the monitor's end: what a device
    // thread left running hands on afterwards reaches nobody (its records are
    // in "Pending", unannounced, for the next start's catch-up).
    struct UpdateQueue {
        mutable QMutex mutex;
        std::deque<QueuedUpdate> entries;
        SatManager* manager = nullptr; // null once the monitor goes
        bool droppedTold = false;

        void pushUpdate(QString key, CuponState record);
        void pushCatchUp(QString key, int state, int cancelled);
        // Keeps `update` and has the monitor take it (a queued call with no
        // data, asked when the queue was empty); once detached, drops it.
        void push(QueuedUpdate update);
        bool take(QueuedUpdate* update);
        // The front entry; when it is an update, with the updates right behind
        // it, up to `limit`, until a catch-up or a second update of one receipt.
        std::vector<QueuedUpdate> takeRun(int limit);
        bool isEmpty() const;
        int size() const;
        void detach();
    };
    const std::shared_ptr<UpdateQueue> m_updates = std::make_shared<UpdateQueue>();
    // While the queue drains, one update a turn: whether the want of a CNPJ was told.
    bool m_drainRefused = false;
    // Result files written since "ResultsToSend" was last synced.
    bool m_resultsUnsynced = false;
    QThread* m_resendThread = nullptr;
    QueuedPostSender* m_resendSender = nullptr; // lives in m_resendThread
    bool m_resendThreadLeft = false;
    bool m_resendRunning = false;
    bool m_resendAgain = false; // a connection came during the pass: one more pass after it
    int m_resendBackoffMinutes = 0;
    int m_resendWaitTurns = 0; // retry-timer turns left before the next pass
};
