#pragma once
// The device command front. Lives in the device thread (the monitor creates it
// and moves it there); every device command passes through it, one at a time,
// to the current communicator: the SAT library's, or MF-e's through the
// Integrador application's folders. Also relays the device-log extraction that
// feeds the log analysis (SATLogAnalitics, which it creates with its thread and
// ends), and runs the receipt scan of "New" on its own timer.

#include "cuponstate.h"
#include "receiptscan.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <memory>

class Communicator;
class QSemaphore;
class QThread;
class SATLogAnalitics;
class Timer;

class SatInterface : public QObject {
    Q_OBJECT
public:
    // deviceKind: 0 SAT library, 1 MF-e.
    explicit SatInterface(int deviceKind, QObject* parent = nullptr);
    ~SatInterface() override;

    // The process name by which the Integrador application is found ("Integrador.exe"),
    // and how long an MF-e command waits for its answer. Set before the start; tests only.
    static void setIntegradorProcessName(const QString& name);
    static void setMfeTimeoutMs(int timeoutMs);

    // How long the stop waits for the log analysis thread: below the monitor's
    // wait for the device thread, so a stuck analysis cannot hold the stop up.
    static constexpr int kAnalysisStopWaitMs = 5000;

    // allowStart has run and endExecution has not: commands reach a communicator.
    // Read from any thread; the monitor sends no blocking call before it is set.
    bool isStarted() const { return m_started.load(); }

    // Device thread only (diagnostics and tests).
    Communicator* communicator() const { return m_communicator; }
    Timer* analysisTimer() const { return m_analysisTimer; }
    Timer* scanTimer() const { return m_scanTimer; }
    SATLogAnalitics* analytics() const { return m_analytics; }
    QThread* analiticsThread() const { return m_analiticsThread; }
    const QString& lastLog() const { return m_lastLog; }
    int deviceKind() const { return m_deviceKind; }
    bool firstScan() const { return m_firstScan; }
    // The first scan is reloading "Pending" (a slice per turn of the event loop).
    bool isReloading() const { return m_reload != nullptr; }
    // State files read per slice of the reload.
    static constexpr int kReloadSliceFiles = 256;
    bool isWaitingForIntegrador() const { return m_integradorTimer != nullptr; }
    int analysisIntervalMs() const { return m_analysisIntervalMs; }
    int scanIntervalMs() const { return m_scanIntervalMs; }

public slots:
    // Runs the named device command ("ConsultarStatus", "BloquearSat",
    // "ConfigurarInterfaceDeRede" with the XML in `args`, "AtualizarSAT",
    // "ExtrairLog"); any other name does nothing.
    void sendCommand(QString parameter, QVariant args);
    void allowStart();
    void updateActivationCode();
    void onThreadedLogDeliver();
    void runAnalitics();
    void onMFESATSelection(int which);
    void communicator_panic(int abort);
    void communicator_panic_with_message(int abort, QString message, int servercode);
    // Reads the answer files of "New" into receipt records, writes their state
    // files, posts or queues the receipts and starts a log analysis when it found
    // any. The first scan first reloads "Pending", kReloadSliceFiles state files
    // per turn of this thread's event loop, so that device commands are served
    // meanwhile; it reads "New" once the folder is in whole.
    void scanCupons();
    // After a log analysis: writes and signals the records it changed and
    // schedules the next analysis while receipts are tracked. After the first
    // analysis since the start it also hands every other record whose state
    // and cancel mark were never announced over for the catch-up (cuponCatchUp).
    void analiticsFinished();
    // Hands every record that no analysis is changing and whose state and
    // cancel mark were never announced over for the catch-up (the monitor asks
    // once a CNPJ is stored); nothing before the first analysis since the
    // start, whose end does it anyway.
    void catchUpAnnouncements();
    // The orderly stop: timers stopped, the log analysis ended and its thread
    // joined (bounded), communicator stopped and released.
    void endExecution();

signals:
    void returnResult(QString);
    void startAnalitics(QString);
    void request_service_restart(int);
    void request_threaded_log();
    void request_server_write(QString, int);
    // A new or changed receipt record, as a copy.
    void cuponStatusUpdate(QString, CuponState);
    // A record never announced in the state and cancel mark it has in "Pending",
    // for the monitor to announce (it reads the record from the map: only the
    // key, shared with the map's, and the two marks travel); emitted after
    // every update signalled before it.
    void cuponCatchUp(QString key, int state, int cancelled);
    // Internal: the log analysis is to end in its thread.
    void analysisStopQueued();

private slots:
    // The Integrador wait's timer: finishes the start once the application runs.
    void checkIntegrador();
    // The reload's next slice; the first scan goes on once it is whole.
    void continueReload();

private:
    Communicator* createCommunicator(int kind);
    void connectCommunicator();
    // allowStart's steps once the communicator exists.
    void completeStart();
    // Stops the communicator and lets it go once no command uses it.
    void retireCommunicator();
    void armScanTimer(int ms);
    // The scan's reading of "New" and what follows; `loaded`: the first scan's
    // reload read records.
    void completeScan(bool loaded);
    // Ends the log analysis in its thread and joins the thread, for at most
    // kAnalysisStopWaitMs; a thread that does not end keeps its object.
    void stopAnalysis();

    std::atomic<bool> m_started{false};
    Communicator* m_communicator = nullptr;
    bool m_firstScan = false;
    // While the first scan reloads "Pending"; no analysis starts meanwhile.
    std::unique_ptr<PendingReload> m_reload;
    bool m_catchUpDone = false;
    // The receipts whose state could not be saved, with the time of the last
    // line that said so (device thread only).
    QHash<QString, QElapsedTimer> m_unsavedReported;
    // The answers in "New" posted or queued that could not be removed.
    HandledAnswers m_handledAnswers;
    static constexpr qint64 kUnsavedReportMs = 60000;
    // Whether the failure to save `key` is logged now: once a minute per receipt.
    bool reportUnsaved(const QString& key); // the first analysis since the start has handed the records over
    int m_analysisIntervalMs = 0;
    int m_scanIntervalMs = 0;
    QString m_lastLog;
    QString m_activationCode;
    Timer* m_analysisTimer = nullptr;
    Timer* m_integradorTimer = nullptr; // while an MF-e start waits for the application
    Timer* m_scanTimer = nullptr;
    SATLogAnalitics* m_analytics = nullptr; // lives in m_analiticsThread
    QThread* m_analiticsThread = nullptr;
    // Released by the analysis thread once the object has ended there.
    std::shared_ptr<QSemaphore> m_analysisEnded;
    int m_deviceKind = 0;
    int m_commandsRunning = 0;        // commands on this thread's stack
    QVector<Communicator*> m_retired; // stopped, released when no command runs
};
