#include "client.h"

#include "loopbackpeer.h"
#include "messageid.h"
#include "monitorlog.h"
#include "servicefiles.h"

#include <QHostAddress>
#include <QTimer>

#include <sys/socket.h>

namespace quillmark {

namespace {

// Bytes taken from the socket at a time, so a peer that floods the link is
// noticed before it has filled the memory.
constexpr qint64 kReadChunk = 64 * 1024;

} // namespace

Client::Client(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this)) {}

void Client::start()
{
    m_port = readServicePort();
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    // Queued although all of it lives in this thread: each handler runs after the
    // slot in progress has returned.
    connect(m_socket, &QTcpSocket::connected, this, &Client::onConnected, Qt::QueuedConnection);
    connect(m_socket, &QTcpSocket::disconnected, this, &Client::onDisconnected, Qt::QueuedConnection);
    connect(m_socket, &QTcpSocket::readyRead, this, &Client::readyToRead, Qt::QueuedConnection);
    connect(m_retryTimer, &QTimer::timeout, this, &Client::try_connection, Qt::QueuedConnection);
    try_connection();
}

void Client::try_connection()
{
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        return;
    m_port = readServicePort();
    if (m_port == -1) {
        LOG_WRN("Unnable to locate service port");
        serviceUnreached();
        scheduleRetry();
    }
    if (m_socket->state() == QAbstractSocket::UnconnectedState && m_port > 0) {
        LOG_INF("Trying to connect to port %d", m_port);
        // Bytes of a connection that ended inside a frame must not prefix the
        // next connection's first message.
        m_receiveBuffer.clear();
        m_refused = false;
        m_verified = false;
        m_greeted = false;
        m_socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(m_port), QIODevice::ReadWrite);
        if (!m_socket->waitForConnected(kConnectWaitMs)) {
            // The socket is unconnected again: a timed-out wait resets it.
            LOG_WRN("Could not connect to Service, trying again ...");
            serviceUnreached();
            scheduleRetry();
        }
    }
}

// A service that refused the last connection is not reached any more: it is told
// as down, no longer as busy with another program.
void Client::serviceUnreached()
{
    if (!m_servingAnother)
        return;
    m_servingAnother = false;
    emit disconnected();
}

void Client::scheduleRetry()
{
    if (m_retryTimer->isActive())
        return;
    m_retryTimer->setSingleShot(true);
    m_retryTimer->start(kRetryIntervalMs);
}

bool Client::isServiceEnd() const
{
    // The tray hands passwords and the activation code to whoever listens on
    // that port: it must be the account that wrote the port file.
    const qint64 owner = servicePortFileOwner();
    return owner >= 0 && loopbackPeerOwner(m_socket->peerPort(), m_socket->localPort()) == owner;
}

// The far end has closed and sent nothing: once a connection is closed, its end in
// the system's socket table may no longer name its owner.
bool Client::farEndClosedSilently() const
{
    char byte = 0;
    return ::recv(int(m_socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Client::onConnected()
{
    // Gone already: its end tells below whether it was greeted.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (!isServiceEnd()) {
        // A refusal of the service: told once the socket has seen the close.
        if (farEndClosedSilently())
            return;
        LOG_ERR("Refusing port %d: it is not held by the owner of the service port file", m_port);
        m_refused = true;
        m_socket->abort();
        scheduleRetry();
        return;
    }
    m_verified = true;
}

void Client::onDisconnected()
{
    if (m_refused) {
        // Never reported as connected, the refused connection is not reported lost.
        m_refused = false;
        return;
    }
    m_receiveBuffer.clear();
    scheduleRetry();
    if (!m_greeted) {
        // The service greets every connection it takes; one closed before any
        // message is one it refused, for it serves another tray program.
        if (!m_servingAnother) {
            m_servingAnother = true;
            LOG_WRN("The service closed the connection without a greeting: it serves another Quillmark "
                    "program, trying again ...");
            emit servingAnother();
        }
        return;
    }
    m_greeted = false;
    LOG_WRN("Lost connection to Service");
    emit disconnected();
}

void Client::readyToRead()
{
    if (!m_verified) {
        // Whoever is at the far end has not been found to be the service.
        m_socket->readAll();
        return;
    }
    // Bytes the peer sent before closing stay readable after the connection ended.
    while (m_socket->bytesAvailable() > 0) {
        m_receiveBuffer.append(m_socket->read(kReadChunk));
        QString text;
        while (m_receiveBuffer.takeMessage(text)) {
            if (!m_greeted) {
                m_greeted = true;
                m_servingAnother = false;
                LOG_INF("Connected to Service");
                emit connected();
            }
            emit dataRead(text);
        }
        if (m_receiveBuffer.overflowed()) {
            LOG_ERR("Closing connection: %d bytes received without a complete message",
                    m_receiveBuffer.pendingBytes());
            m_receiveBuffer.clear();
            // Never greeted, the connection is not told as a refusal of the service
            // and ends quietly: the next attempt is armed here.
            m_refused = !m_greeted;
            m_socket->abort();
            scheduleRetry();
            return;
        }
    }
}

void Client::writeToServer(QString data)
{
    // Nothing leaves before the service has greeted the connection.
    if (!m_greeted || m_socket->state() != QAbstractSocket::ConnectedState || !m_socket->isOpen())
        return;
    const QByteArray frame = FrameCodec::encode(data);
    if (frame.isEmpty()) {
        // Cut short at its "EOM" or NUL, the frame would hand the service a
        // truncated request and the rest as a request of its own.
        int id = -1;
        QString payload;
        parseMessage(data, id, payload);
        LOG_ERR("Message %d not sent: its text holds \"EOM\" or a NUL", id);
        return;
    }
    m_socket->write(frame);
}

} // namespace quillmark
