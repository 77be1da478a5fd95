#pragma once
// A scripted service end of the link for the tray's tests: listens on 127.0.0.1,
// accepts connections one after another (or refuses them as the service refuses a
// second client), records the bytes of the current one and sends whatever bytes a
// test gives it, split as the test likes. Lives in the test thread.

#include "testkit.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace traykit {

class LinkPeer {
public:
    LinkPeer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                if (m_refusing || (m_oneAtATime && isConnected())) {
                    // As the service refuses a client while it serves another: closed
                    // at once, without a word.
                    ++m_refused;
                    socket->close();
                    socket->deleteLater();
                    continue;
                }
                ++m_connections;
                m_socket.reset(socket);
                socket->setParent(nullptr);
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                m_received.clear();
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    if (socket == m_socket.get())
                        m_received += socket->readAll();
                });
            }
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return m_server.serverPort(); }
    void stopListening() { m_server.close(); }

    // While set, each new connection is closed at once without a byte, and counted
    // as refused instead.
    void setRefusing(bool refusing) { m_refusing = refusing; }
    // While set, refuses so while it holds a connection, as the service serves one
    // client at a time.
    void setOneClientAtATime(bool one) { m_oneAtATime = one; }
    int refused() const { return m_refused; }
    bool waitForRefused(int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return m_refused >= count; }, testkit::scaledTimeout(timeoutMs));
    }

    // Connections accepted so far.
    int connections() const { return m_connections; }
    bool waitForConnections(int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return m_connections >= count; }, testkit::scaledTimeout(timeoutMs));
    }
    bool isConnected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

    // Writes the bytes as they are and waits until they have left.
    void send(const QByteArray& bytes)
    {
        QVERIFY(isConnected());
        m_socket->write(bytes);
        while (m_socket->bytesToWrite() > 0 && m_socket->waitForBytesWritten(testkit::scaledTimeout(5000))) {
        }
    }
    void sendFrame(const QString& text) { send("SOM" + text.toUtf8() + "EOM"); }

    // Closes the current connection.
    void drop()
    {
        if (!m_socket)
            return;
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->waitForDisconnected(testkit::scaledTimeout(5000));
    }
    // Waits until the tray end has closed the current connection.
    bool waitForClosedByClient(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return !isConnected(); }, testkit::scaledTimeout(timeoutMs));
    }

    // Bytes received on the current connection.
    QByteArray received() const { return m_received; }
    bool waitForReceived(const QByteArray& bytes, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return m_received == bytes; }, testkit::scaledTimeout(timeoutMs));
    }

private:
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_received;
    int m_connections = 0;
    int m_refused = 0;
    bool m_refusing = false;
    bool m_oneAtATime = false;
};

} // namespace traykit
