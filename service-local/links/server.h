#pragma once
// The service's end of the local link: listens on 127.0.0.1, serves one tray
// program at a time, greets it, cuts its byte stream into messages, answers the
// password and flags requests itself and relays every other request as a signal.
// Lives in serverThread; created and fed only by ServerManager.

#include "framecodec.h"

#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

class Server : public QObject {
    Q_OBJECT

public:
    explicit Server(QObject* parent = nullptr);

    // Bytes taken from the socket per read, so a flooding peer is caught at the
    // codec's cap without the socket buffering more.
    static constexpr int kReadChunk = 64 * 1024;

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
    void greet();
    void dispatch(const QString& text);
    // Whether request `id` may be carried out on this connection; logs a refusal.
    bool authorised(int id, bool needsPassword);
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
    // The service has asked this connection for a CNPJ or an activation code
    // (11, 14 or 15 sent on it, and no 102 since).
    bool m_credentialsRequested = false;
};
