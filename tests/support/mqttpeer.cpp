/*
 * Turns the callback-driven libmosquitto client into calls that block until the broker answers.
 * connectTo() starts a thread that runs the library's loop; callbacks raise counters under m_mutex
 * and wake waitFor(), where the calling thread sleeps. subscribe() and publish() wait for their
 * counter to rise by one, so calls of the same kind must not overlap. The messages and counters
 * are shared between both threads and are touched only under the mutex.
 */
#include "mqttpeer.h"

#include "testkit.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <mosquitto.h>

#include <chrono>

namespace testkit {

MqttPeer::MqttPeer()
{
    mosquitto_lib_init();
    // A null id with a clean session lets the library choose the id. The last argument comes back
    // as `self` in the callbacks.
    m_client = mosquitto_new(nullptr, true, this);
    if (!m_client)
        return;
    setCallbacks();
}

// Needed again after mosquitto_reinitialise(), which resets the client together with its
// callbacks.
void MqttPeer::setCallbacks()
{
    // The loop runs in a thread the library did not start, so it has to be told that several
    // threads use the client.
    mosquitto_threaded_set(m_client, true);
    mosquitto_connect_callback_set(m_client, &MqttPeer::onConnect);
    mosquitto_subscribe_callback_set(m_client, &MqttPeer::onSubscribe);
    mosquitto_publish_callback_set(m_client, &MqttPeer::onPublish);
    mosquitto_message_callback_set(m_client, &MqttPeer::onMessage);
}

bool MqttPeer::keepSession(const QString& clientId)
{
    // A joinable thread means connectTo() has already started the loop, and the client must not be
    // reset while that thread uses it.
    if (!m_client || m_network.joinable() ||
        mosquitto_reinitialise(m_client, clientId.toUtf8().constData(), false, this) != MOSQ_ERR_SUCCESS)
        return false;
    setCallbacks();
    m_keepSession = true;
    return true;
}

MqttPeer::~MqttPeer()
{
    if (!m_client)
        return;
    // The network thread uses the client until it is joined, so the client may be destroyed only
    // after that.
    m_stop = true;
    if (m_network.joinable())
        m_network.join();
    mosquitto_disconnect(m_client);
    mosquitto_destroy(m_client);
}

bool MqttPeer::connectTo(quint16 port, const QString& user, const QString& password)
{
    if (!m_client)
        return false;
    if (!user.isEmpty() && mosquitto_username_pw_set(m_client, user.toUtf8().constData(),
                                                     password.toUtf8().constData()) != MOSQ_ERR_SUCCESS)
        return false;
    // One network thread per peer: a second call fails here, because assigning over a joinable
    // std::thread would terminate the program.
    if (m_network.joinable() || mosquitto_connect(m_client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
        return false;
    m_network = std::thread([this] {
        while (!m_stop) {
            if (mosquitto_loop(m_client, 50, 1) == MOSQ_ERR_SUCCESS)
                continue;
            // The broker is gone: wait for it (with a kept session) or just idle.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (m_keepSession)
                mosquitto_reconnect(m_client);
        }
    });
    // A refusal also counts as an answer, so the wait alone does not prove a connection; only code
    // 0 does.
    if (!waitFor(m_connacks, 1))
        return false;
    QMutexLocker lock(&m_mutex);
    return m_connackCode == 0;
}

bool MqttPeer::subscribe(const QString& topic)
{
    int before = 0;
    {
        QMutexLocker lock(&m_mutex);
        // Read before sending, since the answer may arrive before the wait begins. With 2
        // confirmations so far the target is 3, and the wait succeeds even if the third is already
        // in.
        before = m_subacks;
    }
    return mosquitto_subscribe(m_client, nullptr, topic.toUtf8().constData(), 1) == MOSQ_ERR_SUCCESS &&
           waitFor(m_subacks, before + 1);
}

bool MqttPeer::publish(const QString& topic, const QByteArray& payload)
{
    int before = 0;
    {
        QMutexLocker lock(&m_mutex);
        before = m_pubacks;
    }
    // At QoS 1 the library calls onPublish() once the broker has acknowledged the message, not
    // when it is merely sent.
    return mosquitto_publish(m_client, nullptr, topic.toUtf8().constData(), payload.size(),
                             payload.constData(), 1, false) == MOSQ_ERR_SUCCESS &&
           waitFor(m_pubacks, before + 1);
}

QVector<QPair<QString, QByteArray>> MqttPeer::messages() const
{
    QMutexLocker lock(&m_mutex);
    // A vector of its own: a shared one would be released in this thread without
    // the lock while the network thread's next append checks whether it is shared.
    QVector<QPair<QString, QByteArray>> copy;
    copy.reserve(m_messages.size());
    for (const auto& message : m_messages)
        copy.append(message);
    return copy;
}

int MqttPeer::redeliveries() const
{
    QMutexLocker lock(&m_mutex);
    return m_redeliveries;
}

int MqttPeer::connections() const
{
    QMutexLocker lock(&m_mutex);
    return m_connacks;
}

bool MqttPeer::waitFor(const int& counter, int atLeast)
{
    QDeadlineTimer deadline(scaledTimeout(10000));
    QMutexLocker lock(&m_mutex);
    // All counters share one condition, so a wake-up may concern another one. The reference lets
    // the loop read the current value each time, with the mutex held.
    while (counter < atLeast)
        if (!m_changed.wait(&m_mutex, deadline))
            return counter >= atLeast;
    return true;
}

void MqttPeer::onConnect(mosquitto*, void* self, int rc)
{
    auto* peer = static_cast<MqttPeer*>(self);
    QMutexLocker lock(&peer->m_mutex);
    peer->m_connackCode = rc;
    ++peer->m_connacks;
    peer->m_changed.wakeAll();
}

void MqttPeer::onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    auto* peer = static_cast<MqttPeer*>(self);
    QMutexLocker lock(&peer->m_mutex);
    ++peer->m_subacks;
    peer->m_changed.wakeAll();
}

void MqttPeer::onPublish(mosquitto*, void* self, int)
{
    auto* peer = static_cast<MqttPeer*>(self);
    QMutexLocker lock(&peer->m_mutex);
    ++peer->m_pubacks;
    peer->m_changed.wakeAll();
}

void MqttPeer::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* peer = static_cast<MqttPeer*>(self);
    QMutexLocker lock(&peer->m_mutex);
    // QoS 0 messages carry no message id of their own, so comparing ids would take them for
    // repeats.
    if (peer->m_keepSession && message->qos > 0) {
        // The broker keeps counting message ids in a kept session; an id seen
        // before is the same message sent again.
        if (peer->m_receivedIds.contains(message->mid)) {
            ++peer->m_redeliveries;
            return;
        }
        peer->m_receivedIds.insert(message->mid);
    }
    // Topic and payload are copied because the library frees the message after the callback
    // returns.
    peer->m_messages.append({QString::fromUtf8(message->topic),
                             QByteArray(static_cast<const char*>(message->payload), message->payloadlen)});
    peer->m_changed.wakeAll();
}

} // namespace testkit
