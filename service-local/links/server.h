#pragma once
// The service's end of the local link: listens on 127.0.0.1, serves one tray
// program at a time, greets it, cuts its byte stream into messages, answers the
// password and flags requests itself and relays every other request as a signal.
// Lives in serverThread; created and fed only by ServerManager.

#include "framecodec.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

class Server : public QObject {
    Q_OBJECT

public:
    explicit Server(QObject* parent = nullptr);

    // Bytes taken from the socket per read, so a flooding peer is caught at the
    // codec's cap without the socket buffering more.
    static constexpr int kReadChunk = 64 * 1024;

    // What one connection may do before it is slowed down or closed.
    struct Limits {
        // A frame begun and not completed within this time closes the connection.
        int frameTimeoutMs = 30000;
        // The answer to the first wrong password waits this long, each further
        // one in a row twice as long as the one before.
        int passwordDelayMs = 500;
        // This many wrong passwords in a row close the connection.
        int maxFailedChecks = 5;
        // Answers waiting to be sent beyond this close the connection.
        qint64 maxPendingWriteBytes = 4 * 1024 * 1024;
    };
    // Set before the link starts (tests shorten the times).
    static void setLimits(const Limits& limits);
    static Limits limits();

public slots:
    void start();
    void newConnection();
    void disconnected();
    void readyToRead();
    void writeToClient(QString text);

signals:
    void cnpjConfigure(QString cnpj);
    void jsonConfigure(QString json, bool fromLink);
    void networkConfigure(QString xml);
    void onNewConnection(bool halt);
    void updateSAT();
    void updateGW(QString gateway);
    void releaseManager();
    void onUACReceived(QString code);
    void onUACCNPJReceived(QString fields);
    void onMFESATSelection(QString fields);

private:
    // The credential the service last asked this connection for (11, 14 or 15,
    // in the greeting or later), until a 102.
    enum class AskedCredential { None, Cnpj, Uac, UacAndCnpj };

    void greet();
    void closeConnection();
    void frameTimedOut();
    void passwordDelayEnded();
    void checkPassword(const QString& password);
    void changePassword(const QString& password);
    // Whether a refusal on this connection is logged now: at most one a second,
    // the ones left out are counted and their number logged with the next one.
    bool logRefusalNow();
    void logSkippedRefusals();
    void dispatch(const QString& text);
    // Whether request `id` may be carried out on this connection.
    bool authorised(int id, bool needsPassword) const;
    void logRefusal(int id, bool needsPassword);
    void writeFramed(const QString& text);
    void writeMessage(int id, const QString& payload);

    QTcpServer* m_listener = nullptr;
    QTcpSocket* m_client = nullptr;
    int m_port = -1;
    bool m_portPublished = false;
    FrameCodec m_receiveBuffer;
    bool m_connected = false;
    bool m_haltAfterGreeting = false;
    bool m_passwordVerified = false;
    AskedCredential m_asked = AskedCredential::None;
    // Wrong passwords in a row on this connection; while the answer to the
    // last one is held back, nothing more is read.
    int m_failedChecks = 0;
    bool m_inputPaused = false;
    QTimer m_passwordDelay{this};
    QTimer m_frameTimer{this};
    QElapsedTimer m_lastRefusalLog;
    int m_skippedRefusals = 0;
};
