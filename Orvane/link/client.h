#pragma once
// The tray program's end of the local link: connects to the service on 127.0.0.1 at
// the port the service publishes, tries again every 5 seconds while there is no
// connection, sends framed texts and hands on each received message text. A port
// held by another user than the port file's owner is not talked to. Created
// by the message layer, moved into the client thread, where all of it runs.

#include "framecodec.h"

#include <QObject>
#include <QString>
#include <QTcpSocket>

class QTimer;

namespace quillmark {

class Client : public QObject {
    Q_OBJECT

public:
    static constexpr int kRetryIntervalMs = 5000;
    static constexpr int kConnectWaitMs = 2000;

    explicit Client(QObject* parent = nullptr);

public slots:
    void try_connection();
    void start();
    void onConnected();
    void onDisconnected();
    void readyToRead();
    void writeToServer(QString data);

signals:
    void dataRead(QString data);
    void connected();
    void disconnected();

private:
    void scheduleRetry();
    bool isServiceEnd() const;

    QTimer* m_retryTimer = nullptr; // created by start(), in the client thread
    QTcpSocket* m_socket = nullptr;
    int m_port = -1;
    FrameCodec m_receiveBuffer;
    bool m_refused = false; // the connection was closed because of who is at its far end
};

} // namespace quillmark
