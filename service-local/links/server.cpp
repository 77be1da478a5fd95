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

// A JSON object or array, as the tray program reads the link's JSON payloads.
bool isJsonText(const QString& payload)
{
    QJsonParseError error;
    QJsonDocument::fromJson(payload.toUtf8(), &error);
    return error.error == QJsonParseError::NoError;
}

Server::Limits currentLimits;

// Each kind of request line, across connections: one a second at most.
constexpr int kRefusalLogIntervalMs = 1000;

// The wait after the `failed`th wrong password in a row.
qint64 failedCheckDelayMs(int failed)
{
    if (failed <= 0)
        return 0;
    const qint64 delay = qint64(currentLimits.passwordDelayMs) << qMin(failed - 1, 16);
    return qMin<qint64>(delay, currentLimits.passwordDelayMaxMs);
}

bool isActivationCodeKey(const QStringRef& key)
{
    return key == QLatin1String("CodigoAtivacao") || key == QLatin1String("CAT");
}

// The JSON text with the values of every "CodigoAtivacao" and "CAT" member made
// empty texts, everything else kept byte for byte (layout, order, escapes).
QString withoutActivationCode(const QString& json)
{
    QString out;
    out.reserve(json.size());
    int i = 0;
    const int size = json.size();
    while (i < size) {
        const QChar c = json.at(i);
        if (c != QLatin1Char('"')) {
            out += c;
            ++i;
            continue;
        }
        // A string: find its end, skipping escaped characters.
        int end = i + 1;
        while (end < size && json.at(end) != QLatin1Char('"'))
            end += json.at(end) == QLatin1Char('\\') ? 2 : 1;
        end = qMin(end, size - 1);
        const QStringRef text = json.midRef(i + 1, end - i - 1);
        out += json.midRef(i, end - i + 1);
        i = end + 1;
        if (!isActivationCodeKey(text))
            continue;
        int colon = i;
        while (colon < size && json.at(colon).isSpace())
            ++colon;
        if (colon >= size || json.at(colon) != QLatin1Char(':'))
            continue; // a value, not a key
        int value = colon + 1;
        while (value < size && json.at(value).isSpace())
            ++value;
        if (value >= size || json.at(value) != QLatin1Char('"'))
            continue;
        int valueEnd = value + 1;
        while (valueEnd < size && json.at(valueEnd) != QLatin1Char('"'))
            valueEnd += json.at(valueEnd) == QLatin1Char('\\') ? 2 : 1;
        if (valueEnd >= size)
            continue; // not a whole string: left as it is, and copied on below
        out += json.midRef(i, value - i + 1);
        out += QLatin1Char('"');
        i = valueEnd + 1;
    }
    return out;
}

} // namespace

Server::Server(QObject* parent) : QObject(parent), m_listener(new QTcpServer(this))
{
    m_passwordDelay.setSingleShot(true);
    // Never early: the wait after a wrong password is a floor.
    m_passwordDelay.setTimerType(Qt::PreciseTimer);
    m_frameTimer.setSingleShot(true);
    connect(&m_passwordDelay, &QTimer::timeout, this, &Server::passwordDelayEnded);
    connect(&m_frameTimer, &QTimer::timeout, this, &Server::frameTimedOut);
    connect(&m_portRetry, &QTimer::timeout, this, &Server::publishPort);
    for (LogRate& rate : m_linkLog)
        rate = LogRate(currentLimits.connectionLogIntervalMs, currentLimits.logClock);
    for (LogRate& rate : m_requestLog)
        rate = LogRate(kRefusalLogIntervalMs, currentLimits.logClock);
}

Server::~Server()
{
    for (const LinkLine kind : {LinkLine::Accepted, LinkLine::Lost, LinkLine::Rejected})
        logSkippedLinkLines(kind);
    for (int kind = 0; kind < int(RequestLine::Count); ++kind)
        logSkippedRequestLines(RequestLine(kind));
}

void Server::setLimits(const Limits& limits)
{
    currentLimits = limits;
}

Server::Limits Server::limits()
{
    return currentLimits;
}

void Server::start()
{
    connect(m_listener, &QTcpServer::newConnection, this, &Server::newConnection, Qt::UniqueConnection);
    if (!m_listener->listen(QHostAddress::LocalHost, 0)) {
        LOG_ERR("Could not listen on any port");
        m_port = -1;
        return;
    }
    m_port = m_listener->serverPort();
    publishPort();
    LOG_INF("Server listening on port %d", m_port);
}

void Server::publishPort()
{
    if (m_portPublished || m_port <= 0) {
        m_portRetry.stop();
        return;
    }
    const bool retrying = m_portRetry.isActive();
    if (saveSocketPort(m_port)) {
        m_portPublished = true;
        m_portRetry.stop();
        if (retrying)
            LOG_INF("Port %d written to %s", m_port, toCString(socketFilePath).constData());
        return;
    }
    // The writer has logged why. Without the file the tray program cannot find
    // the link, so the file is written as soon as it can be.
    if (!retrying) {
        const int interval = currentLimits.portRetryMs > 0 ? currentLimits.portRetryMs : minuteLengthMs();
        LOG_WRN("The tray program cannot find the link until %s is written: trying again every %d ms",
                toCString(socketFilePath).constData(), interval);
        m_portRetry.start(interval);
    }
}

void Server::newConnection()
{
    while (m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        if (m_connected) {
            QByteArray note;
            if (logLinkLineNow(LinkLine::Rejected, &note))
                LOG_WRN("Rejecting connection%s", note.constData());
            socket->close();
            socket->deleteLater();
            continue;
        }
        QByteArray note;
        const bool logged = logLinkLineNow(LinkLine::Accepted, &note);
        if (logged)
            LOG_INF("Got client connection%s", note.constData());
        m_client = socket;
        m_connected = true;
        m_passwordVerified = false;
        m_asked = AskedCredential::None;
        m_connectionFailedChecks = 0;
        m_inputPaused = false;
        m_checkHeld = false;
        m_receiveBuffer.clear();
        m_client->setReadBufferSize(kReadChunk);
        connect(m_client, &QTcpSocket::disconnected, this, &Server::disconnected);
        connect(m_client, &QTcpSocket::readyRead, this, &Server::readyToRead);
        greet(logged);
    }
}

void Server::greet(bool logged)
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
    // Asked for a code again after the device refused the last one: the request says so.
    const bool asksCode =
        greeting == MessageId::RequestUacFromUser || greeting == MessageId::RequestUacAndCnpjFromUser;
    writeMessage(toInt(greeting),
                 asksCode && config.CodigoAtivacaoRecusado != 0 ? kActivationRefusedNotice : emptyPayload());
    m_haltAfterGreeting = greeting != MessageId::AllowUiDisplay;
    if (greeting == MessageId::RequestCnpjFromUser)
        m_asked = AskedCredential::Cnpj;
    else if (greeting == MessageId::RequestUacFromUser)
        m_asked = AskedCredential::Uac;
    else if (greeting == MessageId::RequestUacAndCnpjFromUser)
        m_asked = AskedCredential::UacAndCnpj;
    else
        m_asked = AskedCredential::None;
    if (m_haltAfterGreeting)
        setAwaitingCredentials();
    else
        clearAwaitingCredentials();

    if (logged)
        LOG_INF("Sending configuration");
    const QByteArray json = QJsonDocument(buildConfigJson(config)).toJson(QJsonDocument::Indented);
    // A new connection has passed no password check: no activation code.
    writeMessage(toInt(MessageId::ConfigurationUpdate), withoutActivationCode(QString::fromUtf8(json)));
    emit onNewConnection(m_haltAfterGreeting);
}

void Server::readyToRead()
{
    bool progress = false;
    while (m_client && !m_inputPaused) {
        QString text;
        if (m_receiveBuffer.takeMessage(text)) {
            progress = true;
            dispatch(text);
            continue;
        }
        if (m_receiveBuffer.overflowed()) {
            QByteArray note;
            if (logRequestLineNow(RequestLine::Unframed, &note))
                LOG_ERR("Closing connection: %d bytes received without a complete message%s",
                        m_receiveBuffer.pendingBytes(), note.constData());
            closeConnection();
            return;
        }
        if (m_client->bytesAvailable() <= 0)
            break;
        m_receiveBuffer.append(m_client->read(kReadChunk));
    }
    if (!m_client)
        return;
    // A frame begun must be completed in time; each complete one starts the
    // count again for the next.
    if (m_receiveBuffer.pendingBytes() == 0)
        m_frameTimer.stop();
    else if (progress || !m_frameTimer.isActive())
        m_frameTimer.start(currentLimits.frameTimeoutMs);
}

void Server::frameTimedOut()
{
    if (!m_client || m_receiveBuffer.pendingBytes() == 0)
        return;
    LOG_ERR("Closing connection: a message begun was not completed within %d ms",
            currentLimits.frameTimeoutMs);
    closeConnection();
}

void Server::closeConnection()
{
    m_receiveBuffer.clear();
    if (!m_client)
        return;
    m_client->flush(); // what the system takes at once, the last answer included
    // Emits disconnected(), which releases the socket.
    m_client->abort();
}

void Server::disconnected()
{
    if (!m_client || sender() != m_client)
        return;
    QByteArray note;
    if (logLinkLineNow(LinkLine::Lost, &note))
        LOG_INF("Lost connection on port %d%s", m_port, note.constData());
    m_client->disconnect(this);
    m_client->deleteLater();
    m_client = nullptr;
    m_connected = false;
    m_passwordVerified = false;
    m_asked = AskedCredential::None;
    // The service's count of wrong passwords stays: a new connection does not
    // start the guessing afresh.
    m_connectionFailedChecks = 0;
    m_inputPaused = false;
    m_checkHeld = false;
    m_heldPassword.clear();
    m_passwordDelay.stop();
    m_frameTimer.stop();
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
    QByteArray note;
    switch (parseMessage(text, id, payload)) {
    case MessageParse::NoSeparator:
        if (logRequestLineNow(RequestLine::Unparsed, &note))
            LOG_ERR("Unknown message: %s%s", logQuote(text).constData(), note.constData());
        return;
    case MessageParse::BadId:
        if (logRequestLineNow(RequestLine::NoMessageId, &note))
            LOG_ERR("Unnable to get message ID for: %s%s", logQuote(text).constData(), note.constData());
        return;
    case MessageParse::Ok:
        break;
    }

    // Logs the request's line and tells whether it is carried out. The lines of
    // refused requests are logged at most once a second, across connections, so
    // a flood of them, or of connections making them, cannot fill the log.
    const auto admit = [&](bool needsPassword, const auto& logRequest) {
        const bool allowed = authorised(id, needsPassword);
        const bool logged = allowed || logRequestLineNow(RequestLine::Refused, &note);
        if (logged)
            logRequest();
        if (!allowed && logged)
            logRefusal(id, needsPassword, note);
        return allowed;
    };

    switch (static_cast<MessageId>(id)) {
    case MessageId::RegisterCnpj:
        if (!admit(false, [&] {
                LOG_INF("CNPJ configuration message with arg: %s", logQuote(payload).constData());
            }))
            return;
        emit cnpjConfigure(payload);
        emit releaseManager();
        return;
    case MessageId::ConfigurationSettings:
        if (admit(true, [] { LOG_INF("JSON configuration received"); }))
            emit jsonConfigure(payload, true);
        return;
    case MessageId::SatNetworkConfiguration:
        if (admit(true, [] { LOG_INF("Network configuration command received"); }))
            emit networkConfigure(payload);
        return;
    case MessageId::SatUpdate:
        if (admit(true, [] { LOG_INF("SAT update requested"); }))
            emit updateSAT();
        return;
    case MessageId::ValidatePassword: {
        // Anyone may ask, on every connection: a check's lines go at the
        // refusal rate. Each wrong one is still logged with its count, which
        // the wait after it bounds.
        const bool logged = logRequestLineNow(RequestLine::PasswordCheck, &note);
        if (logged)
            LOG_INF("Performing password validation%s", note.constData());
        checkPassword(payload, logged);
        return;
    }
    case MessageId::ChangePassword:
        if (admit(true, [] { LOG_INF("Changing password"); }))
            changePassword(payload);
        return;
    case MessageId::RestorePassword:
        if (admit(true, [] { LOG_INF("Restoring password"); }))
            restorePassword();
        return;
    case MessageId::GetLatestPopupFlags:
        // Anyone may ask; the lines of a peer without a password check go at
        // the refusal rate, so a flood of requests cannot push the log's
        // history out.
        if (m_passwordVerified || logRequestLineNow(RequestLine::Unchecked, &note))
            LOG_INF("Request for status flags%s", note.constData());
        writeMessage(toInt(MessageId::LatestConfigurationFlags), buildConfigFlagsJson());
        return;
    case MessageId::ApplyUac:
        if (!admit(false, [] { LOG_INF("Got SAT activation code"); }))
            return;
        emit onUACReceived(payload);
        emit releaseManager();
        return;
    case MessageId::UpdateMfeSatSelection:
        if (admit(true, [] { LOG_INF("MFE/SAT configuration message"); }))
            emit onMFESATSelection(payload);
        return;
    case MessageId::GatewayConfiguration:
        if (admit(true, [] { LOG_INF("Gateway configuration command received"); }))
            emit updateGW(payload);
        return;
    case MessageId::ApplyUacAndCnpj:
        if (!admit(false, [] { LOG_INF("Got CNPJ and SAT activation code"); }))
            return;
        emit onUACCNPJReceived(payload);
        emit releaseManager();
        return;
    default:
        if (logRequestLineNow(RequestLine::UnknownId, &note))
            LOG_WRN("Unknow protocol ID %d%s", id, note.constData());
        return;
    }
}

qint64 Server::passwordWaitLeftMs()
{
    if (m_failedChecks == 0 || !m_lastFailedCheck.isValid())
        return 0;
    const qint64 since = m_lastFailedCheck.elapsed();
    if (since >= currentLimits.passwordQuietMs) {
        // Quiet long enough: the guessing, if it was any, has stopped.
        m_failedChecks = 0;
        m_lastFailedCheck.invalidate();
        return 0;
    }
    return qMax<qint64>(0, failedCheckDelayMs(m_failedChecks) - since);
}

void Server::checkPassword(const QString& password, bool logged)
{
    // The wait after a wrong password binds every connection: a guesser gains
    // nothing by connecting again, and learns nothing before the wait is over.
    const qint64 wait = passwordWaitLeftMs();
    if (wait > 0) {
        QByteArray note;
        if (logRequestLineNow(RequestLine::HeldCheck, &note))
            LOG_INF("Password check held for %lld ms after earlier wrong passwords%s",
                    static_cast<long long>(wait), note.constData());
        m_checkHeld = true;
        m_heldCheckLogged = logged;
        m_heldPassword = password;
        m_inputPaused = true;
        m_passwordDelay.start(int(wait));
        return;
    }
    checkPasswordNow(password, logged);
}

void Server::checkPasswordNow(const QString& password, bool logged)
{
    m_passwordVerified = checkAdminPassword(AdminData, password);
    if (m_passwordVerified) {
        m_failedChecks = 0;
        m_lastFailedCheck.invalidate();
        m_connectionFailedChecks = 0;
        if (logged)
            LOG_INF("Password validated correctly");
        writeMessage(toInt(MessageId::PasswordIsCorrect), emptyPayload());
        // The technician's form then holds the service's own values, the
        // activation code included: this connection may now have it.
        const QByteArray json =
            QJsonDocument(buildConfigJson(copyServiceConfig())).toJson(QJsonDocument::Indented);
        writeMessage(toInt(MessageId::ConfigurationUpdate), QString::fromUtf8(json));
        return;
    }
    if (logged)
        LOG_INF("Password failed");
    passwordWaitLeftMs(); // a count from before a quiet period starts again
    ++m_failedChecks;
    m_lastFailedCheck.start();
    ++m_connectionFailedChecks;
    const qint64 delay = failedCheckDelayMs(m_failedChecks);
    LOG_WRN("Wrong password %d in a row for the service: no password is checked for the next %lld ms",
            m_failedChecks, static_cast<long long>(delay));
    if (m_connectionFailedChecks >= currentLimits.maxFailedChecks) {
        LOG_WRN("Closing connection: %d wrong passwords in a row", m_connectionFailedChecks);
        closeConnection();
        return;
    }
    // Guessing is slowed down: the answer waits, and nothing more is read
    // from this connection until it has gone out.
    m_inputPaused = true;
    m_passwordDelay.start(int(delay));
}

void Server::passwordDelayEnded()
{
    if (!m_client || !m_inputPaused)
        return;
    m_inputPaused = false;
    if (m_checkHeld) {
        m_checkHeld = false;
        const QString password = m_heldPassword;
        m_heldPassword.clear();
        checkPasswordNow(password, m_heldCheckLogged);
        if (!m_client || m_inputPaused)
            return;
    } else {
        writeMessage(toInt(MessageId::PasswordIsNotCorrect), emptyPayload());
    }
    readyToRead(); // what arrived meanwhile
}

void Server::changePassword(const QString& password)
{
    // The digest is taken over the password's windows-1252 bytes: a character
    // without one would be stored as "?", and an empty password is none.
    if (!isAcceptableNewPassword(password)) {
        LOG_WRN("New password refused: it is empty or holds characters outside windows-1252");
        writeMessage(toInt(MessageId::PasswordIsNotCorrect), emptyPayload());
        return;
    }
    // Success is told only once the new credential is on disk; otherwise the
    // old password stays in force, here and after a restart.
    if (!changeAdminPassword(password)) {
        LOG_ERR("Password not changed: %s could not be saved", toCString(configFilePath).constData());
        writeMessage(toInt(MessageId::PasswordIsNotCorrect), emptyPayload());
        return;
    }
    writeMessage(toInt(MessageId::ChangedPasswordWithSuccess), emptyPayload());
}

void Server::restorePassword()
{
    if (!restoreAdminPassword()) {
        LOG_ERR("Password not restored: %s could not be saved", toCString(configFilePath).constData());
        writeMessage(toInt(MessageId::PasswordIsNotCorrect), emptyPayload());
        return;
    }
    writeMessage(toInt(MessageId::ChangedPasswordWithSuccess), emptyPayload());
}

bool Server::authorised(int id, bool needsPassword) const
{
    // Requests that change the device, the settings or where the service sends
    // its data need this connection's most recent password check to have
    // succeeded. Without one, only the credential the service last asked this
    // connection for may be given.
    if (m_passwordVerified)
        return true;
    if (needsPassword)
        return false;
    switch (m_asked) {
    case AskedCredential::Cnpj:
        return id == toInt(MessageId::RegisterCnpj);
    case AskedCredential::Uac:
        return id == toInt(MessageId::ApplyUac);
    case AskedCredential::UacAndCnpj:
        return true; // 1001, or its parts 1 and 10
    case AskedCredential::None:
        break;
    }
    return false;
}

void Server::logRefusal(int id, bool needsPassword, const QByteArray& note)
{
    if (needsPassword)
        LOG_WRN("Request %d refused: no successful password check on this connection%s", id,
                note.constData());
    else
        LOG_WRN("Request %d refused: credentials were not requested on this connection%s", id,
                note.constData());
}

namespace {

// Whether a line limited by `rate` is logged now; when it is, `note` tells how
// many of its kind were left out since the last one (" (N more were not logged)"),
// or is empty.
bool allowLine(LogRate& rate, QByteArray* note)
{
    note->clear();
    if (!rate.allow())
        return false;
    if (const int skipped = rate.takeSkipped())
        *note = " (" + QByteArray::number(skipped) + " more were not logged)";
    return true;
}

} // namespace

bool Server::logLinkLineNow(LinkLine kind, QByteArray* note)
{
    return allowLine(m_linkLog[int(kind)], note);
}

void Server::logSkippedLinkLines(LinkLine kind)
{
    const int skipped = m_linkLog[int(kind)].takeSkipped();
    if (skipped == 0)
        return;
    switch (kind) {
    case LinkLine::Accepted:
        LOG_INF("%d more client connections were not logged", skipped);
        return;
    case LinkLine::Lost:
        LOG_INF("%d more lost connections were not logged", skipped);
        return;
    case LinkLine::Rejected:
        LOG_WRN("%d more rejected connections were not logged", skipped);
        return;
    }
}

bool Server::logRequestLineNow(RequestLine kind, QByteArray* note)
{
    return allowLine(m_requestLog[int(kind)], note);
}

void Server::logSkippedRequestLines(RequestLine kind)
{
    const int skipped = m_requestLog[int(kind)].takeSkipped();
    if (skipped == 0)
        return;
    switch (kind) {
    case RequestLine::Unparsed:
        LOG_ERR("%d more unknown messages were not logged", skipped);
        return;
    case RequestLine::NoMessageId:
        LOG_ERR("%d more messages without a message ID were not logged", skipped);
        return;
    case RequestLine::UnknownId:
        LOG_WRN("%d more messages with an unknown protocol ID were not logged", skipped);
        return;
    case RequestLine::Refused:
        LOG_WRN("%d more refused requests were not logged", skipped);
        return;
    case RequestLine::Unchecked:
        LOG_INF("%d more requests for status flags without a password check were not logged", skipped);
        return;
    case RequestLine::PasswordCheck:
        LOG_INF("%d more password checks were not logged", skipped);
        return;
    case RequestLine::HeldCheck:
        LOG_INF("%d more held password checks were not logged", skipped);
        return;
    case RequestLine::Unframed:
        LOG_ERR("%d more connections closed without a complete message were not logged", skipped);
        return;
    case RequestLine::Unread:
        LOG_ERR("%d more connections closed with their answers not taken were not logged", skipped);
        return;
    case RequestLine::Count:
        return;
    }
}

void Server::flushClient()
{
    if (m_client) {
        m_client->flush();
        if (m_client->bytesToWrite() > 0)
            m_client->waitForBytesWritten(kFlushWaitMs);
    }
    emit clientFlushed();
}

void Server::writeToClient(QString text)
{
    if (!m_connected)
        return;
    int id = 0;
    QString payload;
    if (parseMessage(text, id, payload) == MessageParse::Ok) {
        if (id == toInt(MessageId::RequestCnpjFromUser))
            m_asked = AskedCredential::Cnpj;
        else if (id == toInt(MessageId::RequestUacFromUser))
            m_asked = AskedCredential::Uac;
        else if (id == toInt(MessageId::RequestUacAndCnpjFromUser))
            m_asked = AskedCredential::UacAndCnpj;
        else if (id == toInt(MessageId::CnpjValidatedSuccessfully))
            m_asked = AskedCredential::None;
        // The activation code goes only to a connection that passed a password check.
        if (!m_passwordVerified &&
            (id == toInt(MessageId::ConfigurationUpdate) || id == toInt(MessageId::ReadSatData))) {
            writeMessage(id, withoutActivationCode(payload));
            return;
        }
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
    // A peer that does not read its answers cannot make them pile up here.
    if (m_client->bytesToWrite() > currentLimits.maxPendingWriteBytes) {
        QByteArray note;
        if (logRequestLineNow(RequestLine::Unread, &note))
            LOG_ERR("Closing connection: %lld bytes of answers not taken by the peer%s",
                    static_cast<long long>(m_client->bytesToWrite()), note.constData());
        closeConnection();
    }
}
