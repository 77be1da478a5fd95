#pragma once
// A tray-side stand-in for link tests: a real TCP connection to the service's
// link server on 127.0.0.1, raw or framed writes, and every frame received, in
// order. Lives in the test thread; its frame cutting is its own, not the codec's.

#include <QObject>
#include <QStringList>
#include <QTcpSocket>

namespace testkit {

class LinkClient : public QObject {
    Q_OBJECT

public:
    explicit LinkClient(QObject* parent = nullptr);

    // The port in the data folder's settingsSocket.ini; -1 without one.
    static int publishedPort();

    // Connects to 127.0.0.1:`port` (the published port when -1), Nagle off so
    // small writes leave as they are made. False when no connection within the
    // scaled time-out.
    bool connectToService(int port = -1);
    // Sends "SOM", the text in UTF-8, "EOM".
    void send(const QString& text);
    // Sends bytes as they are and waits until the socket has handed them over.
    void sendRaw(const QByteArray& bytes);
    void disconnectFromService();

    // Texts of the frames received so far.
    const QStringList& messages() const { return m_messages; }
    // Waits (scaled) until at least `count` frames have arrived.
    bool waitForMessages(int count, int timeoutMs = 5000);
    // Waits (scaled) until the service has closed the connection.
    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    qint64 bytesReceived() const { return m_bytesReceived; }

private slots:
    void onReadyRead();

private:
    QTcpSocket m_socket{this};
    QByteArray m_buffer;
    QStringList m_messages;
    qint64 m_bytesReceived = 0;
};

} // namespace testkit
