/*
 * Runs the Client in a thread of its own and translates between its message texts and signals for
 * the rest of the program. startLink builds the thread and the queued connections, and startClient
 * then sets the Client going over there. Received texts come back to processMessage, which splits
 * off the id and emits the matching signal; write goes the other way. The two threads exchange
 * only queued signals while the link runs, and stopLink has to end the thread before this object
 * goes.
 */
#include "clientmanager.h"

#include "client.h"
#include "messageid.h"
#include "monitorlog.h"
#include "servicefiles.h"

#include <QThread>

namespace quillmark {

// The names serve the log only. The table is built once, at the first call.
const QHash<int, QString>& messageNames()
{
    static const QHash<int, QString> names = {
        {1, QStringLiteral("UI-Service: Register CNPJ cmd")},
        {2, QStringLiteral("UI-Service: Configuration settings")},
        {3, QStringLiteral("UI-Service: SAT Network configuration")},
        {4, QStringLiteral("UI-Service: SAT Update")},
        {5, QStringLiteral("UI-Service: Validate password")},
        {6, QStringLiteral("UI-Service: Change password")},
        {7, QStringLiteral("UI-Service: Restore password")},
        {8, QStringLiteral("UI-Service: Get latest cupom map")},
        {9, QStringLiteral("UI-Service: Latest configuration flags")},
        {10, QStringLiteral("UI-Service: Apply UAC")},
        {11, QStringLiteral("Service-UI: Request CNPJ from user")},
        {12, QStringLiteral("Service-UI: Read SAT data")},
        {13, QStringLiteral("Service-UI: Failed to read SAT")},
        {14, QStringLiteral("Service-UI: Request UAC from user")},
        {15, QStringLiteral("Service-UI: Request UAC and CNPJ from user")},
        {89, QStringLiteral("Service-UI: Cupom status update")},
        {99, QStringLiteral("Service-UI: Allow UI display")},
        {101, QStringLiteral("Service-UI: CNPJ not valid")},
        {102, QStringLiteral("Service-UI: CNPJ validated successfully")},
        {103, QStringLiteral("Service-UI: Unnable to validate CNPJ at the moment")},
        {200, QStringLiteral("Service-UI: Password is correct")},
        {201, QStringLiteral("Service-UI: Password is not correct")},
        {300, QStringLiteral("Service-UI: Changed password with success")},
        {301, QStringLiteral("Service-UI: Failed to change password")},
        {400, QStringLiteral("Service-UI: Configuration flags")},
        {500, QStringLiteral("Service-UI: Configuration update")},
        {600, QStringLiteral("UI-Service: Got MFE configuration")},
        {700, QStringLiteral("Service-UI: Changed cloud services connection status")},
        {800, QStringLiteral("Service-UI: Interrupt popup and trigger message")},
        {1001, QStringLiteral("UI-Service: Apply UAC and CNPJ")},
    };
    return names;
}

ClientManager::ClientManager(QObject* parent) : QObject(parent) {}

ClientManager::~ClientManager()
{
    // Destroying a QThread that still runs ends the program, so the thread is stopped first; after
    // an earlier stopLink this does nothing.
    stopLink();
}

void ClientManager::startLink()
{
    // A second call while the link runs would start another thread and another connection to the
    // service.
    if (m_clientThread)
        return;
    // A new link has to ask for the flags again; a mere reconnect of the Client leaves this as it
    // is.
    m_flagsReceived = false;
    m_clientThread = new QThread();
    m_clientThread->setObjectName(QStringLiteral("clientThread"));
    // Created without a parent, since moveToThread refuses an object that has one. The socket is
    // the Client's child and moves along with it.
    m_client = new Client();
    messageNames();
    m_client->moveToThread(m_clientThread);
    // Queued, so Client::start runs in the client thread and creates its timer there.
    connect(this, &ClientManager::startClient, m_client, &Client::start, Qt::QueuedConnection);
    connect(this, &ClientManager::writeToServer, m_client, &Client::writeToServer, Qt::QueuedConnection);
    // Queued the other way: processMessage and the status slots run in this object's thread, never
    // in the client's.
    connect(m_client, &Client::dataRead, this, &ClientManager::processMessage, Qt::QueuedConnection);
    connect(m_client, &Client::connected, this, &ClientManager::onClientConnected, Qt::QueuedConnection);
    connect(m_client, &Client::disconnected, this, &ClientManager::onClientDisconnected,
            Qt::QueuedConnection);
    connect(m_client, &Client::servingAnother, this, &ClientManager::onServiceServingAnother,
            Qt::QueuedConnection);
    // The Client, its socket and its timer end in their own thread, as it ends.
    connect(m_clientThread, &QThread::finished, m_client, &QObject::deleteLater);
    m_clientThread->start(QThread::InheritPriority);
    // The call waits in the Client's event queue until the new thread's loop picks it up, so it
    // does not matter whether that loop is running yet.
    emit startClient();
}

void ClientManager::stopLink()
{
    if (!m_clientThread)
        return;
    // The loop ends only after the slot in progress returns. If the Client is waiting for a
    // connection, the caller is held up for as much as kConnectWaitMs, 2000 ms.
    m_clientThread->quit();
    m_clientThread->wait();
    delete m_clientThread;
    m_clientThread = nullptr;
    // Only the pointer is cleared: the Client was deleted as its thread finished, before wait
    // returned.
    m_client = nullptr;
}

void ClientManager::onClientConnected()
{
    emit serviceStatusChange(1);
}

void ClientManager::onClientDisconnected()
{
    emit serviceStatusChange(0);
    // The cloud status is known only through the service's messages, so it falls back to 0
    // together with the link.
    emit cloudStatusChange(0);
}

void ClientManager::onServiceServingAnother()
{
    // The cloud status is left alone: if an earlier link was lost, onClientDisconnected has
    // already reset it.
    emit serviceStatusChange(kServiceServingAnother);
}

void ClientManager::write(QString data, int prot_id)
{
    // Nothing is kept for later: the Client drops a text that reaches it before the service has
    // greeted the connection.
    emit writeToServer(composeMessage(prot_id, data));
}

void ClientManager::requestFlagsUntilReceived()
{
    // Called on several messages, so a request that was dropped is made again at the next one.
    // Once the flags have arrived it sends nothing more.
    if (!m_flagsReceived)
        write(emptyPayload(), toInt(MessageId::GetLatestPopupFlags));
}

void ClientManager::processMessage(QString message)
{
    int id = -1;
    QString payload;
    switch (parseMessage(message, id, payload)) {
    case MessageParse::NoSeparator:
        LOG_ERR("Unknown message: %s", toCString(message).constData());
        return;
    case MessageParse::BadId:
        return;
    case MessageParse::Ok:
        break;
    }

    // The lookup only picks the log line; an id without a name still goes on to the switch.
    const auto name = messageNames().constFind(id);
    if (name != messageNames().constEnd())
        LOG_INF("Received message <%d> => %s", id, toCString(*name).constData());
    else
        LOG_WRN("Unknown message with id <%d>", id);

    switch (MessageId(id)) {
    case MessageId::RequestCnpjFromUser:
        emit request_cnpj();
        break;
    case MessageId::ReadSatData:
        emit received_data(payload);
        break;
    case MessageId::FailedToReadSat:
        // A failed read is passed on as an empty text through the same signal as real data.
        emit received_data(QString());
        break;
    case MessageId::RequestUacFromUser:
        // The refusal goes out before the request, and does so even when the payload is blank.
        emit code_refusal(payload.trimmed());
        emit request_sat_code();
        break;
    case MessageId::RequestUacAndCnpjFromUser:
        emit code_refusal(payload.trimmed());
        emit request_cnpj_sat_code();
        break;
    case MessageId::InterruptPopupAndTriggerMessage:
        // The device refused the code: the code copy goes before the notice shows.
        if (payload.trimmed() == kActivationRefusedNotice)
            emit code_refusal(payload.trimmed());
        // A blank notice is dropped, while the refusal notice leads to both signals.
        if (!payload.trimmed().isEmpty())
            emit service_notice(payload.trimmed());
        break;
    case MessageId::CupomStatusUpdate:
        emit update_cupom(payload);
        break;
    case MessageId::AllowUiDisplay:
        requestFlagsUntilReceived();
        break;
    case MessageId::CnpjNotValid:
        emit cred_rejected();
        break;
    case MessageId::CnpjValidatedSuccessfully:
        emit end_cred_request();
        requestFlagsUntilReceived();
        break;
    case MessageId::UnableToValidateCnpj:
        emit cred_unnable_test();
        requestFlagsUntilReceived();
        break;
    case MessageId::PasswordIsCorrect:
        emit password_response(1);
        // The technician's form shows the popup settings too, which only the
        // flags carry: asked for again, whatever came before.
        write(emptyPayload(), toInt(MessageId::GetLatestPopupFlags));
        break;
    case MessageId::PasswordIsNotCorrect:
        emit password_response(0);
        break;
    case MessageId::ChangedPasswordWithSuccess:
        emit password_changed();
        break;
    case MessageId::LatestConfigurationFlags:
        emit flags_configuration(payload);
        m_flagsReceived = true;
        break;
    case MessageId::ConfigurationUpdate:
        emit configuration_update(payload);
        break;
    case MessageId::MfeConfiguration:
        emit mfe_selection(payload);
        break;
    case MessageId::CloudConnectionStatus:
        // A payload that is no number reads as 0, the same value a lost link reports.
        emit cloudStatusChange(payload.toInt());
        break;
    default:
        break;
    }
}

} // namespace quillmark
