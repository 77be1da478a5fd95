#pragma once
// The communicator for an MF-e unit, through the Integrador application's two
// exchange folders: each command is a request file in the input folder and an
// answer file, matched by session number, in the output folder. Other sale and
// cancellation answers the application reports are saved into "New". Created
// (no parent) and used by the command front in the device thread; owns the two
// folder watchers, their receivers and their threads.

#include "communicator.h"

#include <QMutex>
#include <QPair>
#include <QString>
#include <QVector>

#include <random>

class NotifierReceiver;
class QThread;
class Win32DirectoryNotifier;

class MFECommHelper : public Communicator {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 120000;

    // The Integrador folders are taken from the settings now; `timeoutMs` is how
    // long a command waits for its answer.
    explicit MFECommHelper(int timeoutMs = kDefaultTimeoutMs, QObject* parent = nullptr);
    ~MFECommHelper() override;

    QString ConsultarStatusOperacional(int numeroSessao, const char* codigoDeAtivacao) override;
    QString BloquearSAT(int numeroSessao, const char* codigoDeAtivacao) override;
    QString ExtrairLogs(int numeroSessao, const char* codigoDeAtivacao) override;
    QString AtualizarSoftwareSAT(int numeroSessao, const char* codigoDeAtivacao) override;
    QString ConfigurarInterfaceDeRede(int numeroSessao, const char* codigoDeAtivacao,
                                      const char* dadosConfiguracao) override;
    // Ends a command that waits, then both watches; the watcher threads are
    // joined before their objects go. Device thread.
    void stop() override;

    using Parameters = QVector<QPair<QString, QString>>;
    // The request document for `method` with `parameters` (sorted here by name).
    static QString buildRequestXml(const QString& method, Parameters parameters);
    // The text of the last "retorno" element, and whether there was one.
    static QString readRetorno(const QString& xml, bool* found = nullptr);

    // From any thread, at the service's stop: every command waiting for an
    // answer ends at once, and later commands answer empty without a request.
    // The monitor waits for a command in the thread that runs the stop's end step.
    static void abortWaits();

    // False when the Integrador folders were not usable at construction.
    bool foldersUsable() const { return m_foldersUsable; }

public slots:
    // A file reported by a watcher (direction 0 input, 1 output); runs in that watcher's thread.
    void crossSignalResponseAcquired(QString xmlvalue, int direction, QString filepath) override;

private:
    struct MfeExchange {
        int timeoutMs = kDefaultTimeoutMs;
        int expectedSession = -1;
    };
    struct MfeAnswer {
        QString text;
        bool received = false;
    };
    enum class Result { Answer, Log };

    QString runExchange(const QString& method, Parameters parameters, int numeroSessao, Result kind);
    QString makeRequestFileName();
    bool writeRequestFile(const QString& document, const QString& name);
    void saveReceiptAnswer(const QString& prefix, const QString& text, int sessionPart);

    QThread* m_inputWatchThread = nullptr;
    QThread* m_outputWatchThread = nullptr;
    NotifierReceiver* m_inputReceiver = nullptr;
    NotifierReceiver* m_outputReceiver = nullptr;
    Win32DirectoryNotifier* m_inputWatcher = nullptr;
    Win32DirectoryNotifier* m_outputWatcher = nullptr;

    QString m_inputFolder;
    QString m_outputFolder;
    bool m_foldersUsable = false;
    bool m_stopped = false;
    std::mt19937 m_names;

    // The exchange lock: guards the three below, shared with the watcher threads.
    QMutex m_exchangeMutex;
    MfeExchange m_exchange;
    MfeAnswer m_answer;
    bool m_answerExpected = false;
};
