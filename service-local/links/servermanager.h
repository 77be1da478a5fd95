#pragma once
// The service's front of the local link: owns serverThread and the Server in it,
// relays the tray program's requests, and is the one path by which the monitor
// and the MQTT client write to the tray program, holding status messages back
// while credentials are asked for. Lives in starterThread.

#include "lograte.h"

#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QTimer>

#include <memory>

class QThread;
class Server;

class ServerManager : public QObject {
    Q_OBJECT

public:
    explicit ServerManager(QObject* parent = nullptr);
    ~ServerManager() override;

    // How long a held status waits before it is tried again.
    static constexpr int kBlockInterval = 2000;

    // Creates serverThread and the Server, wires them and starts listening. Once.
    void runManager();
    // Orderly stop: quits serverThread and waits for it (bounded); the Server
    // and its sockets are deleted in that thread. Safe to call twice.
    void stopManager();

public slots:
    void write(QString text, int type);
    void blockTimeout();
    void onNewConnection(bool halt);
    void unhalt();

signals:
    void startServer();
    // Internal: the writes queued before it are done; hand them to the system.
    void flushRequested();
    void writeToClient(QString text);
    void cnpjConfigure(QString cnpj);
    void jsonConfigure(QString json, bool fromLink);
    void networkConfigure(QString xml);
    void updateSAT();
    void updategGW(QString gateway);
    void onUACReceived(QString code);
    void onUACCNPJReceived(QString fields);
    void onMFESATSelection(QString fields);
    // A tray connection takes link messages: it has been greeted and is not
    // held for its credentials (or no longer is).
    void trayReady();

private:
    QThread* m_serverThread = nullptr;
    Server* m_server = nullptr;
    struct StopHandshake {
        QSemaphore stopping; // released by stopManager before it quits serverThread
        QSemaphore deleted;  // released in serverThread once the Server is gone
        QSemaphore flushed;  // released in serverThread once the last writes went out
    };
    std::shared_ptr<StopHandshake> m_stop;
    QString m_lastStatus;
    QTimer m_blockTimer{this};
    bool m_retryPending = false;
    bool m_halted = false;
    bool m_hasStatus = false;
    // "Syncing data" comes with every new connection: limited as the server's connection lines are.
    LogRate m_syncLog;
};
