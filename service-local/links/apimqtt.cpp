#include "apimqtt.h"

#include "cloudconfig.h"
#include "servicelog.h"
#include "util.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QObject>
#include <QVector>

#include <mosquitto.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

QMutex pendingPublicationsMutex;

namespace {

// The connection parameters of the last mqtt_init, as getMqttParameters gives them.
struct Parameters {
    QByteArray clientId;
    QByteArray host;
    QByteArray user;
    QByteArray password;
    QByteArray port;
    QByteArray caFile;
    int localPort = 0;
};

// Guards the parameters and the creation of the client. mqtt_init runs in the
// loop thread, but the readiness check may run it again from the owner's thread.
QMutex wrapperMutex;
Parameters parameters;

// The client is never released while the process runs; its pointer is published
// to the owner's thread through the atomic.
std::atomic<mosquitto*> client{nullptr};
std::atomic<MqttWrapperOwner*> owner{nullptr};
std::atomic<bool> initialised{false};
std::atomic<bool> initFailed{false};
std::atomic<bool> brokerConnected{false};
std::atomic<bool> libraryReady{false};
// The result of a library call when there is no client (its creation or its
// TLS set-up failed): the library's own answer for a missing client, without
// calling it, since some of its calls do not check for one.
constexpr int kNoClient = MOSQ_ERR_INVAL;

// Loop thread only (mqtt_loop and the callbacks it runs).
int failureCount = 0;
// A connection was asked of the library and the broker has not answered it
// yet: its network connection may still be under way.
std::atomic<bool> connecting{false};
// How long mqtt_connect waits for the network connection's outcome, so that
// one refused at once is logged at the connect; one still under way then is
// followed by the loop's steps.
constexpr int kConnectOutcomeWaitMs = 1000;

PendingPublications pendingPublications; // under pendingPublicationsMutex

// What the callbacks and the failure count report to the owner, copied out of
// the library's buffers. Reports wait here, in order, until the owner's thread
// takes them: one queued call per batch, with no data in the call itself.
struct OwnerReport {
    enum class Kind { Up, Down, Message, Confirmed, Log };
    Kind kind = Kind::Up;
    int level = 0;
    QString text;
};
QMutex ownerReportsMutex; // taken alone
QVector<OwnerReport> ownerReports;

// Calls `target`'s entries for the reports waiting since the last call, in the
// order they were made. Runs in the owner's thread, reached by a queued call.
void deliverReports(MqttWrapperOwner* target)
{
    QVector<OwnerReport> reports;
    {
        QMutexLocker lock(&ownerReportsMutex);
        reports.swap(ownerReports);
    }
    for (const OwnerReport& report : qAsConst(reports)) {
        switch (report.kind) {
        case OwnerReport::Kind::Up:
            target->connectionUp();
            break;
        case OwnerReport::Kind::Down:
            target->connectionDown();
            break;
        case OwnerReport::Kind::Message:
            target->messageArrived(report.text);
            break;
        case OwnerReport::Kind::Confirmed:
            if (!report.text.isEmpty()) {
                QMutexLocker lock(&pendingPublicationsMutex);
                pendingPublications.delivered(report.text);
            }
            target->publicationConfirmed(report.text);
            break;
        case OwnerReport::Kind::Log:
            target->libraryLog(report.level, report.text);
            break;
        }
    }
}

void handToOwner(OwnerReport report)
{
    MqttWrapperOwner* target = owner.load();
    if (!target)
        return;
    bool firstWaiting = false;
    {
        QMutexLocker lock(&ownerReportsMutex);
        firstWaiting = ownerReports.isEmpty();
        ownerReports.append(std::move(report));
    }
    // The call is dropped with the receiver, as a queued slot call would be. It
    // carries no data: the owner is read again where it runs (the thread
    // sanitizer cannot see Qt's hand-over of the call).
    if (firstWaiting)
        QMetaObject::invokeMethod(
            target->reportReceiver(),
            [] {
                if (MqttWrapperOwner* current = owner.load())
                    deliverReports(current);
            },
            Qt::QueuedConnection);
}

// The port text as a port number, or -1 (refused by the library as an invalid
// parameter) unless it is a number written plainly: digits alone, no leading
// zero. So a text such as " 8883" or "08883", which does not select TLS, never
// reaches the TLS port in the clear.
int portNumber(const QByteArray& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok && port > 0 && port <= 65535 && QByteArray::number(port) == text ? port : -1;
}

bool usesTls(const QByteArray& port)
{
    return port == "443" || port == "8883";
}

void onConnect(mosquitto*, void*, int rc)
{
    connecting = false;
    brokerConnected = false;
    switch (rc) {
    case 0:
        LOG_INF("MQTT Connection: Succesfully connected");
        brokerConnected = true;
        handToOwner({OwnerReport::Kind::Up, 0, QString()});
        failureCount = 0;
        break;
    case 1:
        LOG_WRN("MQTT Connection: Refused, protocol mismatch");
        break;
    case 2:
        LOG_WRN("MQTT Connection: Refused, identifier rejected");
        break;
    case 3:
        LOG_WRN("MQTT Connection: Refused, target server unnavailable");
        break;
    default:
        LOG_ERR("MQTT Connection: Refused with errcode [%d]", rc);
        break;
    }
}

void onPublish(mosquitto*, void*, int mid)
{
    PendingPublication entry;
    bool found = false;
    {
        QMutexLocker lock(&pendingPublicationsMutex);
        found = pendingPublications.take(mid, entry);
        // Still awaited for the owner until the report reaches it, so that a
        // publication asked for again meanwhile is not made twice.
        if (found && !entry.tag.isEmpty() && owner.load())
            pendingPublications.reported(entry.tag);
    }
    if (!found) {
        LOG_INF("MQTT Publish: Could not locate id %d", mid);
        return;
    }
    const bool cupom = entry.topic == copyCloudConfig().cupomTopic;
    LOG_INF("MQTT Publish: Message was published for %s event", cupom ? "cupom" : "status");
    handToOwner({OwnerReport::Kind::Confirmed, 0, entry.tag});
}

void onMessage(mosquitto*, void*, const mosquitto_message* message)
{
    const char* bytes = static_cast<const char*>(message->payload);
    const int length =
        bytes && message->payloadlen > 0 ? int(strnlen(bytes, size_t(message->payloadlen))) : 0;
    const QString payload = QString::fromUtf8(bytes, length);
    LOG_INF("MQTT Receive: Got message %s", toCString(payload).constData());
    handToOwner({OwnerReport::Kind::Message, 0, payload});
}

void onSubscribe(mosquitto*, void*, int, int, const int*)
{
    LOG_INF("MQTT Subscribe: Received confirmation from broker");
}

void onLog(mosquitto*, void*, int level, const char* text)
{
    int ownerLevel = 0;
    switch (level) {
    case MOSQ_LOG_NOTICE:
        ownerLevel = 1;
        break;
    case MOSQ_LOG_INFO:
        ownerLevel = 2;
        break;
    case MOSQ_LOG_WARNING:
        ownerLevel = 3;
        break;
    case MOSQ_LOG_ERR:
        ownerLevel = 4;
        break;
    default:
        break;
    }
    // The owner writes nothing for level 0 (debug: one line per packet), so
    // those lines are not handed over at all.
    if (ownerLevel == 0)
        return;
    handToOwner({OwnerReport::Kind::Log, ownerLevel, QString::fromUtf8(text)});
}

// Library steps one mqtt_loop makes at most, so that a broker that never stops
// sending cannot keep the loop from its stop check.
constexpr int kMaxStepsPerLoop = 100000;
// While publications await their report, how long a step waits for the broker
// before the loop takes its pause.
constexpr int kReportWaitMs = 5;

int pendingCount()
{
    QMutexLocker lock(&pendingPublicationsMutex);
    return pendingPublications.size();
}

// The client's socket has work for a library step: bytes to read, or room to
// write while packets wait to go out. While reports are awaited, waits a moment
// for them.
bool workReady(mosquitto* c)
{
    const int fd = mosquitto_socket(c);
    if (fd < 0)
        return false;
    const bool wantWrite = mosquitto_want_write(c);
    pollfd watched{fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    const int waitMs = wantWrite || pendingCount() > 0 ? kReportWaitMs : 0;
    return ::poll(&watched, 1, waitMs) > 0 && watched.revents != 0;
}

// The network connection the library is making has ended without reaching the
// broker (refused, unreachable, reset): its socket hung up or holds an error.
// `waitMs` bounds the wait for an outcome; `error` receives the socket's error
// when it still holds one (the library's TLS step may have taken it already).
bool connectionFailed(mosquitto* c, int waitMs, int* error = nullptr)
{
    const int fd = mosquitto_socket(c);
    if (fd < 0)
        return false; // closed by the library, whose step reports it
    pollfd watched{fd, POLLOUT, 0};
    if (::poll(&watched, 1, waitMs) <= 0 || (watched.revents & (POLLERR | POLLHUP)) == 0)
        return false;
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (error && getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) == 0 && socketError != 0)
        *error = socketError;
    return true;
}

// Ready when initialised or no creation has failed; otherwise one more
// mqtt_init with the known owner.
bool ready()
{
    if (initialised || !initFailed)
        return true;
    if (MqttWrapperOwner* o = owner.load()) {
        mqtt_init(o);
        if (!initFailed)
            return true;
    }
    LOG_WRN("mqtt_init failed, mqtt usage compromised");
    return false;
}

} // namespace

bool PendingPublications::insert(int mid, const PendingPublication& entry, PendingPublication* replaced)
{
    ++m_tags[entry.tag];
    auto it = m_entries.find(mid);
    if (it == m_entries.end()) {
        m_entries.insert(mid, entry);
        return false;
    }
    forgetTag(it.value().tag);
    if (replaced)
        *replaced = it.value();
    it.value() = entry;
    return true;
}

void PendingPublications::forgetTag(const QString& tag)
{
    auto it = m_tags.find(tag);
    if (it != m_tags.end() && --it.value() <= 0)
        m_tags.erase(it);
}

bool PendingPublications::take(int mid, PendingPublication& entry)
{
    auto it = m_entries.find(mid);
    if (it == m_entries.end())
        return false;
    entry = it.value();
    m_entries.erase(it);
    forgetTag(entry.tag);
    return true;
}

bool mqtt_publication_awaited(const QString& tag)
{
    QMutexLocker lock(&pendingPublicationsMutex);
    return pendingPublications.awaits(tag);
}

int mqttPendingCount()
{
    QMutexLocker lock(&pendingPublicationsMutex);
    return pendingPublications.size();
}

void mqtt_init(MqttWrapperOwner* newOwner)
{
    QMutexLocker lock(&wrapperMutex);
    LOG_INF("Initing MQTT client");
    if (!libraryReady.exchange(true))
        mosquitto_lib_init();
    Parameters p;
    getMqttParameters(p.clientId, p.host, p.user, p.password, p.port, p.caFile, p.localPort);
    parameters = p;
    owner = newOwner;

    if (p.clientId.isEmpty()) {
        initialised = false;
        return;
    }
    if (p.clientId.size() > kMqttMaxClientIdBytes) {
        LOG_WRN("MQTT Init: client id cut to %d bytes", kMqttMaxClientIdBytes);
        p.clientId.truncate(kMqttMaxClientIdBytes);
    }

    mosquitto* created = mosquitto_new(p.clientId.constData(), true, nullptr);
    if (created) {
        // Publications and subscriptions come from the owner's thread while the
        // loop thread runs the network steps.
        mosquitto_threaded_set(created, true);
        bool tlsReady = true;
        if (usesTls(p.port)) {
            LOG_INF("MQTT Init: Settings TLS for connection to port %s", p.port.constData());
            const int rc =
                mosquitto_tls_set(created, p.caFile.constData(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                // Connecting without TLS would send the credentials in the clear.
                LOG_ERR("MQTT Init: TLS could not be set up with %s [%d], no connection will be made",
                        p.caFile.constData(), rc);
                tlsReady = false;
            }
        }
        if (tlsReady) {
            mosquitto_connect_callback_set(created, &onConnect);
            mosquitto_publish_callback_set(created, &onPublish);
            mosquitto_message_callback_set(created, &onMessage);
            mosquitto_subscribe_callback_set(created, &onSubscribe);
            mosquitto_log_callback_set(created, &onLog);
            mosquitto_username_pw_set(created, p.user.constData(), p.password.constData());
            LOG_INF("Client initialized");
            client = created;
            initFailed = false;
        } else {
            mosquitto_destroy(created);
            client = nullptr;
            initFailed = true;
        }
    } else {
        LOG_ERR("Unknown failure in MQTT client");
        LOG_ERR("Could not manipulate MQTT client");
        initFailed = true;
    }
    initialised = true;
}

bool mqtt_connect()
{
    if (!ready()) {
        LOG_ERR("Illegal access of MQTT client");
        return false;
    }
    Parameters p;
    {
        QMutexLocker lock(&wrapperMutex);
        p = parameters;
    }
    // The stock library cannot choose the local port: the setting is kept and
    // shown, and the system chooses the port.
    LOG_INF("MQTT connecting using local port %d", p.localPort);
    if (brokerConnected)
        mqtt_disconnect();
    mosquitto* c = client.load();
    // Not waited for here: the loop's steps carry the network connection on, so
    // that a broker that does not answer never holds the loop thread (and its stop).
    const int rc =
        c ? mosquitto_connect_async(c, p.host.constData(), portNumber(p.port), kMqttKeepAliveSeconds)
          : kNoClient;
    int systemError = errno;
    connecting = rc == MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_SUCCESS && connectionFailed(c, kConnectOutcomeWaitMs, &systemError))
        LOG_ERR("MQTT Connection: System call error [%d]", systemError);
    else if (rc == MOSQ_ERR_INVAL)
        LOG_ERR("MQTT Connection: Invalid parameters");
    else if (rc == MOSQ_ERR_ERRNO)
        LOG_ERR("MQTT Connection: System call error [%d]", systemError);
    else if (rc != MOSQ_ERR_SUCCESS)
        LOG_ERR("Unknown error in MQTT client");
    return true;
}

void mqtt_loop()
{
    if (!ready())
        return;
    mosquitto* c = client.load();
    // A connection that failed before the broker answered is a failed step (the
    // library itself does not always see it while its TLS handshake waits).
    int rc = !c                                     ? kNoClient
             : connecting && connectionFailed(c, 0) ? MOSQ_ERR_CONN_LOST
                                                    : mosquitto_loop(c, -1, 1);
    // A library step handles a packet or two; the run loop pauses after each
    // call. So everything ready goes before the pause, or a backlog would drain
    // ever slower as it grows.
    for (int steps = 0; rc == MOSQ_ERR_SUCCESS && steps < kMaxStepsPerLoop && workReady(c); ++steps)
        rc = mosquitto_loop(c, 0, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        return;
    LOG_INF("Connection error, trying to reconnect");
    brokerConnected = false;
    ++failureCount;
    if (c)
        connecting = mosquitto_reconnect_async(c) == MOSQ_ERR_SUCCESS;
    if (failureCount > 2) {
        handToOwner({OwnerReport::Kind::Down, 0, QString()});
        failureCount = 0;
    }
}

bool mqtt_subscribe(const QString& topic)
{
    if (!ready() || !brokerConnected)
        return false;
    const QByteArray text = topic.toUtf8();
    LOG_INF("MQTT API: Subscribing on %s, QOS=0", text.constData());
    mosquitto* c = client.load();
    const int rc = c ? mosquitto_subscribe(c, nullptr, text.constData(), 0) : kNoClient;
    switch (rc) {
    case MOSQ_ERR_SUCCESS:
        LOG_INF("MQTT Subscribe: Succesfully subscribed on %s", text.constData());
        return true;
    case MOSQ_ERR_INVAL:
        LOG_ERR("MQTT Subscribe: Invalid parameters");
        break;
    case MOSQ_ERR_NO_CONN:
        LOG_ERR("MQTT Subscribe: MQTT Client not connected");
        break;
    case MOSQ_ERR_NOMEM:
        LOG_ERR("MQTT Subscribe: Out of memory");
        break;
    default:
        LOG_ERR("Unknown error in MQTT client");
        break;
    }
    return false;
}

bool mqtt_publish(const QString& topic, const QString& payload, const QString& tag)
{
    if (!ready() || !brokerConnected)
        return false;
    const QByteArray topicText = topic.toUtf8();
    const QByteArray bytes = payload.toUtf8();
    const int length = int(qstrnlen(bytes.constData(), uint(bytes.size())));

    // Held until the entry is in the list, so the delivery report, which runs in
    // the loop thread, always finds it.
    QMutexLocker lock(&pendingPublicationsMutex);
    if (length >= kMqttMaxPayload) {
        LOG_ERR("MQTT API: Payload violation for %s", toCString(tag).constData());
        LOG_ERR("MQTT API: Maximum payload is set to %d and message is %d", kMqttMaxPayload, length);
    }
    LOG_INF("MQTT API: Publishing on topic=%s, QOS=%d, size=%d", topicText.constData(), 1, length);
    int mid = 0;
    mosquitto* c = client.load();
    const int rc = c ? mosquitto_publish(c, &mid, topicText.constData(), length, bytes.constData(), 1, false)
                     : kNoClient;
    // Not connected just now: a QoS 1 message stays in the library's queue all
    // the same and goes out once it has reconnected, so it is awaited like one
    // sent (and not published again at the reconnection).
    if (rc == MOSQ_ERR_NO_CONN && c && mid > 0)
        LOG_WRN("MQTT Publish: Not connected to a valid broker, id %d waits for the reconnection", mid);
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && c && mid > 0)) {
        PendingPublication replaced;
        if (pendingPublications.insert(mid, {tag, topic}, &replaced))
            LOG_WRN("MQTT Publish: id %d was still awaited for %s; now awaited for %s", mid,
                    toCString(replaced.tag).constData(), toCString(tag).constData());
        return true;
    }
    switch (rc) {
    case MOSQ_ERR_NOMEM:
        LOG_ERR("MQTT Publish: Out of memory");
        break;
    case MOSQ_ERR_PROTOCOL:
        LOG_ERR("MQTT Publish: Broker did not accept communication protocol");
        break;
    case MOSQ_ERR_INVAL:
        LOG_ERR("MQTT Publish: Invalid parameters");
        break;
    case MOSQ_ERR_NO_CONN:
        LOG_WRN("MQTT Publish: Not connected to a valid broker");
        break;
    case MOSQ_ERR_PAYLOAD_SIZE:
        LOG_ERR("MQTT Publish: Payload too big");
        break;
    default:
        LOG_ERR("MQTT Publish: Unknown error");
        break;
    }
    return false;
}

bool mqtt_disconnect()
{
    if (!ready())
        return false;
    if (brokerConnected) {
        if (mosquitto* c = client.load())
            mosquitto_disconnect(c);
        brokerConnected = false;
    }
    return true;
}

bool mqtt_is_initialised()
{
    return initialised;
}

void resetMqttWrapper()
{
    QMutexLocker lock(&wrapperMutex);
    if (mosquitto* c = client.exchange(nullptr)) {
        mosquitto_disconnect(c);
        mosquitto_destroy(c);
    }
    parameters = Parameters();
    owner = nullptr;
    initialised = false;
    initFailed = false;
    brokerConnected = false;
    connecting = false;
    failureCount = 0;
    {
        QMutexLocker reportsLock(&ownerReportsMutex);
        ownerReports.clear();
    }
    QMutexLocker pendingLock(&pendingPublicationsMutex);
    pendingPublications.clear();
}
