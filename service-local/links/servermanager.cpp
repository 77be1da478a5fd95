/*
 * Runs the link server in a thread of its own and passes signals both ways between it and the rest
 * of the service. Connections that cross the threads are queued, so the sockets are touched in
 * serverThread and this object's fields in its own thread, without locks. Outgoing messages enter
 * through write(), which may hold a status back for blockTimeout() to send later. Stopping follows
 * a fixed order: flush, permission to delete, quit, bounded wait.
 */
#include "servermanager.h"

#include "globals.h"
#include "messageid.h"
#include "server.h"
#include "servicelog.h"

#include <QThread>

namespace {

// Bounded wait for serverThread at an orderly stop.
constexpr unsigned long kStopWaitMs = 5000;

} // namespace

ServerManager::ServerManager(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("ServerManager"));
    m_blockTimer.setObjectName(QStringLiteral("blockTimer"));
    m_blockTimer.setSingleShot(true);
    m_blockTimer.setInterval(kBlockInterval);
}

ServerManager::~ServerManager()
{
    stopManager();
}

void ServerManager::runManager()
{
    if (m_serverThread)
        return;
    // Server is created without a parent because Qt refuses to move an object that has one to
    // another thread.
    m_serverThread = new QThread;
    m_serverThread->setObjectName(QStringLiteral("serverThread"));
    m_server = new Server;
    m_server->moveToThread(m_serverThread);
    // The Server and its sockets are deleted in serverThread as it finishes. The
    // handshake orders that deletion after everything the stopping thread did
    // and before what it does next (the thread checker sees these two
    // semaphores, not Qt's own locks). Wired before the thread starts.
    m_stop = std::make_shared<StopHandshake>();
    // finished is emitted in serverThread and the connection is direct, so the lambda runs there
    // and the sockets die in the thread that used them. It captures the shared pointer, so the
    // semaphores outlive this object if the thread ends late.
    connect(
        m_serverThread, &QThread::finished, m_serverThread,
        [server = m_server, stop = m_stop] {
            stop->stopping.acquire();
            delete server;
            stop->deleted.release();
        },
        Qt::DirectConnection);

    connect(this, &ServerManager::flushRequested, m_server, &Server::flushClient, Qt::QueuedConnection);
    connect(
        m_server, &Server::clientFlushed, m_server, [stop = m_stop] { stop->flushed.release(); },
        Qt::DirectConnection);
    connect(this, &ServerManager::startServer, m_server, &Server::start, Qt::QueuedConnection);
    connect(this, &ServerManager::writeToClient, m_server, &Server::writeToClient, Qt::QueuedConnection);
    connect(m_server, &Server::cnpjConfigure, this, &ServerManager::cnpjConfigure, Qt::QueuedConnection);
    connect(m_server, &Server::jsonConfigure, this, &ServerManager::jsonConfigure, Qt::QueuedConnection);
    connect(m_server, &Server::networkConfigure, this, &ServerManager::networkConfigure,
            Qt::QueuedConnection);
    connect(m_server, &Server::updateSAT, this, &ServerManager::updateSAT, Qt::QueuedConnection);
    connect(m_server, &Server::onUACReceived, this, &ServerManager::onUACReceived, Qt::QueuedConnection);
    connect(m_server, &Server::onUACCNPJReceived, this, &ServerManager::onUACCNPJReceived,
            Qt::QueuedConnection);
    connect(m_server, &Server::onMFESATSelection, this, &ServerManager::onMFESATSelection,
            Qt::QueuedConnection);
    connect(m_server, &Server::updateGW, this, &ServerManager::updategGW, Qt::QueuedConnection);
    connect(m_server, &Server::onNewConnection, this, &ServerManager::onNewConnection, Qt::QueuedConnection);
    connect(m_server, &Server::releaseManager, this, &ServerManager::unhalt, Qt::QueuedConnection);
    connect(&m_blockTimer, &QTimer::timeout, this, &ServerManager::blockTimeout);

    const Server::Limits limits = Server::limits();
    m_syncLog = LogRate(limits.connectionLogIntervalMs, limits.logClock);
    LOG_INF("Running Server Manager");
    m_serverThread->start(QThread::InheritPriority);
    emit startServer();
}

// Blocks the caller in up to three waits of kStopWaitMs each: for the flush, the thread's end and
// the deletion.
void ServerManager::stopManager()
{
    if (!m_serverThread)
        return;
    if (const int skipped = m_syncLog.takeSkipped())
        LOG_INF("%d more syncs of new connections were not logged", skipped);
    m_blockTimer.stop();
    // What was queued for the client before the stop goes out first: queued
    // after it, the flush runs once the writes before it are done.
    emit flushRequested();
    // Five seconds leaves room for the server's own wait of at most one second
    // (Server::kFlushWaitMs) for a slow reader. A timeout is logged and the stop goes on.
    if (!m_stop->flushed.tryAcquire(1, kStopWaitMs))
        LOG_ERR("Link server did not hand over its last messages within %d ms", int(kStopWaitMs));
    // Released before quit(), since the finished handler blocks on it and the thread could not end
    // otherwise.
    m_stop->stopping.release();
    m_serverThread->quit();
    const bool stopped = m_serverThread->wait(kStopWaitMs) && m_stop->deleted.tryAcquire(1, kStopWaitMs);
    // Destroying a QThread that still runs aborts the process, so it is deleted only after a
    // confirmed end.
    if (stopped)
        delete m_serverThread;
    else
        LOG_ERR("Link server thread did not stop"); // left to the process end
    m_serverThread = nullptr;
    m_server = nullptr;
}

// A status arriving while credentials are awaited is stored and starts the 2000 ms timer. Another
// one 500 ms later only replaces the text, so a single message, the newest, goes out when the
// timer ends.
void ServerManager::write(QString text, int type)
{
    const QString message = composeMessage(type, text);
    if (type == toInt(MessageId::ReadSatData)) {
        m_lastStatus = text;
        m_hasStatus = true;
        if (isAwaitingCredentials()) {
            if (!m_blockTimer.isActive()) {
                m_blockTimer.start(kBlockInterval);
                m_retryPending = true;
            }
            return;
        }
        // The timer sends the newest status when it runs out.
        if (m_retryPending)
            return;
    }
    // This runs before the halt check, so the credential state stays current even when the message
    // itself is dropped. Types below CnpjNotValid, other than the request itself, leave the state
    // as it is.
    if (type == toInt(MessageId::RequestCnpjFromUser) || type == toInt(MessageId::CnpjNotValid))
        setAwaitingCredentials();
    else if (type > toInt(MessageId::CnpjNotValid))
        clearAwaitingCredentials();
    if (m_halted)
        return;
    emit writeToClient(message);
}

// Rearms itself for as long as credentials are awaited, then sends whatever m_lastStatus holds by
// then.
void ServerManager::blockTimeout()
{
    if (isAwaitingCredentials()) {
        m_blockTimer.start(kBlockInterval);
        m_retryPending = true;
        return;
    }
    m_retryPending = false;
    emit writeToClient(composeMessage(MessageId::ReadSatData, m_lastStatus));
}

void ServerManager::onNewConnection(bool halt)
{
    m_halted = halt;
    if (m_hasStatus) {
        if (m_syncLog.allow()) {
            if (const int skipped = m_syncLog.takeSkipped())
                LOG_INF("%d more syncs of new connections were not logged", skipped);
            LOG_INF("Syncing data");
        }
        emit writeToClient(composeMessage(MessageId::ReadSatData, m_lastStatus));
    }
    if (!m_halted)
        emit trayReady();
}

void ServerManager::unhalt()
{
    // Only a real change from halted to released announces the tray, so a connection already
    // announced by onNewConnection() is not announced twice.
    const bool wasHalted = m_halted;
    m_halted = false;
    if (wasHalted)
        emit trayReady();
}
