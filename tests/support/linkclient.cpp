/*
 * Sends and receives texts framed by SOM and EOM over one TCP socket. Writes block until the
 * socket has taken the bytes, while onReadyRead() cuts incoming bytes into messages and leaves an
 * unfinished frame in the buffer. The wait functions run the event loop until the state they watch
 * is reached.
 */
#include "linkclient.h"

#include "testkit.h"
#include "util.h"

#include <QFile>
#include <QHostAddress>
#include <QtTest>

namespace testkit {

LinkClient::LinkClient(QObject* parent) : QObject(parent)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &LinkClient::onReadyRead);
}

int LinkClient::publishedPort()
{
    QFile file(socketFilePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int port = file.readAll().toInt(&ok);
    return ok ? port : -1;
}

bool LinkClient::connectToService(int port)
{
    if (port < 0)
        port = publishedPort();
    // Rejects 0 as well as the -1 of a missing port file, which the cast to quint16 would turn
    // into 65535.
    if (port <= 0)
        return false;
    m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!m_socket.waitForConnected(scaledTimeout(5000)))
        return false;
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void LinkClient::send(const QString& text)
{
    sendRaw("SOM" + text.toUtf8() + "EOM");
}

void LinkClient::sendRaw(const QByteArray& bytes)
{
    m_socket.write(bytes);
    // The time-out covers one wait, not the whole write, and a failed wait ends the loop even with
    // bytes left.
    while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(scaledTimeout(5000))) {
    }
}

void LinkClient::disconnectFromService()
{
    m_socket.disconnectFromHost();
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.waitForDisconnected(scaledTimeout(5000));
}

bool LinkClient::waitForMessages(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_messages.size() >= count; }, scaledTimeout(timeoutMs));
}

bool LinkClient::waitForDisconnected(int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                           scaledTimeout(timeoutMs));
}

void LinkClient::onReadyRead()
{
    const QByteArray bytes = m_socket.readAll();
    m_bytesReceived += bytes.size();
    m_buffer += bytes;
    for (;;) {
        // For "xxSOMhiEOMSO", start is 2 and end is 7, so "hi" is kept, 10 bytes are removed and
        // "SO" waits for more data.
        const int start = m_buffer.indexOf("SOM");
        const int end = start < 0 ? -1 : m_buffer.indexOf("EOM", start + 3);
        if (end < 0)
            break;
        m_messages << QString::fromUtf8(m_buffer.mid(start + 3, end - start - 3));
        m_buffer.remove(0, end + 3);
    }
}

} // namespace testkit
