#include "server.h"

#include "adminpassword.h"
#include "config.h"
#include "configjson.h"
#include "globals.h"
#include "jsonserializer.h"
#include "messageid.h"
#include "mfesettings.h"
#include "servicelog.h"
#include "util.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Peer text for a log line: control characters become blanks, so a peer cannot
// start lines of its own in the service log.
QByteArray logText(const QString& text)
{
    QString safe = text;
    for (QChar& c : safe) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return toCString(safe);
}

// A JSON object or array, as the tray program reads the link's JSON payloads.
bool isJsonText(const QString& payload)
{
    QJsonParseError error;
    QJsonDocument::fromJson(payload.toUtf8(), &error);
    return error.error == QJsonParseError::NoError;
}

} // namespace

Server::Server(QObject* parent) : QObject(parent), m_listener(new QTcpServer(this)) {}

void Server::start()
{
    connect(m_listener, &QTcpServer::newConnection, this, &Server::newConnection, Qt::UniqueConnection);
    if (!m_listener->listen(QHostAddress::LocalHost, 0)) {
        LOG_ERR("Could not listen on any port");
        m_port = -1;
        return;
    }
    m_port = m_listener->serverPort();
    if (!m_portPublished) {
        saveSocketPort(m_port);
        m_portPublished = true;
    }
    LOG_INF("Server listening on port %d", m_port);
}

void Server::newConnection()
{
    while (m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        if (m_connected) {
            LOG_WRN("Rejecting connection");
            socket->close();
            socket->deleteLater();
            continue;
        }
        LOG_INF("Got client connection");
        m_client = socket;
        m_connected = true;
        m_passwordVerified = false;
        m_credentialsRequested = false;
        m_receiveBuffer.clear();
        m_client->setReadBufferSize(kReadChunk);
        connect(m_client, &QTcpSocket::disconnected, this, &Server::disconnected);
        connect(m_client, &QTcpSocket::readyRead, this, &Server::readyToRead);
        greet();
    }
}

void Server::greet()
{
    const ServiceConfigRecord config = copyServiceConfig();
    const bool bound = config.UserBound != 0;
    MessageId greeting;
    if (config.cnpjValid)
        greeting = bound ? MessageId::AllowUiDisplay : MessageId::RequestUacFromUser;
    else
        greeting = bound ? MessageId::RequestCnpjFromUser : MessageId::RequestUacAndCnpjFromUser;

    if (!config.cnpjValid)
        dropCandidateCnpj();
    writeMessage(toInt(greeting), emptyPayload());
    m_haltAfterGreeting = greeting != MessageId::AllowUiDisplay;
    m_credentialsRequested = m_haltAfterGreeting;
    if (m_haltAfterGreeting)
        setAwaitingCredentials();
    else
        clearAwaitingCredentials();

    LOG_INF("Sending configuration");
    const QByteArray json = QJsonDocument(buildConfigJson(config)).toJson(QJsonDocument::Indented);
    writeMessage(toInt(MessageId::ConfigurationUpdate), QString::fromUtf8(json));
    emit onNewConnection(m_haltAfterGreeting);
}

void Server::readyToRead()
{
    while (m_client && m_client->bytesAvailable() > 0) {
        m_receiveBuffer.append(m_client->read(kReadChunk));
        QString text;
        while (m_client && m_receiveBuffer.takeMessage(text))
            dispatch(text);
        if (m_client && m_receiveBuffer.overflowed()) {
            LOG_ERR("Closing connection: %d bytes received without a complete message",
                    m_receiveBuffer.pendingBytes());
            m_receiveBuffer.clear();
            // Emits disconnected(), which releases the socket.
            m_client->abort();
            return;
        }
    }
}

void Server::disconnected()
{
    if (!m_client || sender() != m_client)
        return;
    LOG_INF("Lost connection on port %d", m_port);
    m_client->disconnect(this);
    m_client->deleteLater();
    m_client = nullptr;
    m_connected = false;
    m_passwordVerified = false;
    m_credentialsRequested = false;
    m_receiveBuffer.clear();

    if (!m_listener->isListening() && m_port > 0) {
        if (m_listener->listen(QHostAddress::LocalHost, quint16(m_port))) {
            LOG_INF("Server listening on port %d", m_port);
        } else {
            LOG_ERR("Could not listen on port %d", m_port);
            m_port = -1;
        }
    }

    bool dropped = false;
    {
        QMutexLocker locker(&candidateCnpjMutex);
        if (cnpjValidationPending) {
            cnpjValidationPending = false;
            candidateCnpj = QStringLiteral("-1");
            candidateCnpjValid = false;
            dropped = true;
        }
    }
    if (dropped)
        LOG_WRN("Dropping CNPJ validation");
}

void Server::dispatch(const QString& text)
{
    int id = 0;
    QString payload;
    switch (parseMessage(text, id, payload)) {
    case MessageParse::NoSeparator:
        LOG_ERR("Unknown message: %s", logText(text).constData());
        return;
    case MessageParse::BadId:
        LOG_ERR("Unnable to get message ID for: %s", logText(text).constData());
        return;
    case MessageParse::Ok:
        break;
    }

    switch (static_cast<MessageId>(id)) {
    case MessageId::RegisterCnpj:
        LOG_INF("CNPJ configuration message with arg: %s", logText(payload).constData());
        if (!authorised(id, false))
            return;
        emit cnpjConfigure(payload);
        emit releaseManager();
        return;
    case MessageId::ConfigurationSettings:
        LOG_INF("JSON configuration received");
        if (authorised(id, true))
            emit jsonConfigure(payload, true);
        return;
    case MessageId::SatNetworkConfiguration:
        LOG_INF("Network configuration command received");
        if (authorised(id, true))
            emit networkConfigure(payload);
        return;
    case MessageId::SatUpdate:
        LOG_INF("SAT update requested");
        if (authorised(id, true))
            emit updateSAT();
        return;
    case MessageId::ValidatePassword:
        LOG_INF("Performing password validation");
        m_passwordVerified = checkAdminPassword(AdminData, payload);
        if (m_passwordVerified) {
            LOG_INF("Password validated correctly");
            writeMessage(toInt(MessageId::PasswordIsCorrect), emptyPayload());
        } else {
            LOG_INF("Password failed");
            writeMessage(toInt(MessageId::PasswordIsNotCorrect), emptyPayload());
        }
        return;
    case MessageId::ChangePassword:
        LOG_INF("Changing password");
        if (!authorised(id, true))
            return;
        changeAdminPassword(payload);
        writeMessage(toInt(MessageId::ChangedPasswordWithSuccess), emptyPayload());
        return;
    case MessageId::RestorePassword:
        LOG_INF("Restoring password");
        if (!authorised(id, true))
            return;
        restoreAdminPassword();
        writeMessage(toInt(MessageId::ChangedPasswordWithSuccess), emptyPayload());
        return;
    case MessageId::GetLatestPopupFlags:
        LOG_INF("Request for status flags");
        writeMessage(toInt(MessageId::LatestConfigurationFlags), buildConfigFlagsJson());
        return;
    case MessageId::ApplyUac:
        LOG_INF("Got SAT activation code");
        if (!authorised(id, false))
            return;
        emit onUACReceived(payload);
        emit releaseManager();
        return;
    case MessageId::UpdateMfeSatSelection:
        LOG_INF("MFE/SAT configuration message");
        if (authorised(id, true))
            emit onMFESATSelection(payload);
        return;
    case MessageId::GatewayConfiguration:
        LOG_INF("Gateway configuration command received");
        if (authorised(id, true))
            emit updateGW(payload);
        return;
    case MessageId::ApplyUacAndCnpj:
        LOG_INF("Got CNPJ and SAT activation code");
        if (!authorised(id, false))
            return;
        emit onUACCNPJReceived(payload);
        emit releaseManager();
        return;
    default:
        LOG_WRN("Unknow protocol ID %d", id);
        return;
    }
}

bool Server::authorised(int id, bool needsPassword)
{
    // Requests that change the device, the settings or where the service sends
    // its data need this connection's most recent password check to have
    // succeeded; the CNPJ and activation code may also be given while the service
    // itself is asking this connection for them.
    if (m_passwordVerified || (!needsPassword && m_credentialsRequested))
        return true;
    if (needsPassword)
        LOG_WRN("Request %d refused: no successful password check on this connection", id);
    else
        LOG_WRN("Request %d refused: credentials were not requested on this connection", id);
    return false;
}

void Server::writeToClient(QString text)
{
    if (!m_connected)
        return;
    int id = 0;
    QString payload;
    if (parseMessage(text, id, payload) == MessageParse::Ok) {
        if (id == toInt(MessageId::RequestCnpjFromUser) || id == toInt(MessageId::RequestUacFromUser) ||
            id == toInt(MessageId::RequestUacAndCnpjFromUser))
            m_credentialsRequested = true;
        else if (id == toInt(MessageId::CnpjValidatedSuccessfully))
            m_credentialsRequested = false;
    }
    writeFramed(text);
}

void Server::writeMessage(int id, const QString& payload)
{
    writeFramed(composeMessage(id, payload));
}

void Server::writeFramed(const QString& text)
{
    if (!m_client || !m_client->isOpen())
        return;
    QByteArray frame = FrameCodec::encode(text);
    if (frame.isEmpty()) {
        int id = -1;
        QString payload;
        parseMessage(text, id, payload);
        // A JSON payload goes out with its "EOM"s written "E\u004FM": the tray
        // program's JSON reader gives back the very same text.
        if (isJsonText(payload))
            frame = FrameCodec::encode(composeMessage(id, escapeEomInJson(payload)));
        if (frame.isEmpty()) {
            // Cut short at its "EOM", the frame would hand the tray program a
            // truncated message and the rest as a message of its own.
            LOG_ERR("Message %d not sent: its text holds \"EOM\" or a NUL", id);
            return;
        }
    }
    m_client->write(frame);
}
