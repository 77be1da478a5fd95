#pragma once
// The tray program's end of the local link: connects to the service on 127.0.0.1 at
// the port the service publishes, tries again every 5 seconds while there is no
// connection, sends framed texts and hands on each received message text. A port
// held by another user than the port file's owner is not talked to. The link is up
// once the service has greeted a connection: the service greets each connection it
// takes and closes, without a word, one it refuses because it serves another tray
// program. Created by the message layer, moved into the client thread, where all
// of it runs.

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
    // The service greeted a new connection.
    void connected();
    // A greeted connection was lost; or, after refusals, the service is no longer
    // reached at all.
    void disconnected();
    // The service closed a connection before greeting it: it serves another tray
    // program. Once for a run of such refusals; tries go on every 5 seconds.
    void servingAnother();

private:
    void scheduleRetry();
    bool isServiceEnd() const;
    bool farEndClosedSilently() const;
    void serviceUnreached();

    QTimer* m_retryTimer = nullptr; // created by start(), in the client thread
    QTcpSocket* m_socket = nullptr;
    int m_port = -1;
    FrameCodec m_receiveBuffer;
    bool m_refused = false;        // the connection was closed because of who is at its far end
    bool m_verified = false;       // the far end is the service's
    bool m_greeted = false;        // a message came over this connection: the link is up
    bool m_servingAnother = false; // the last connection was refused by the service
};

} // namespace quillmark
