#pragma once
// A second MQTT client for tests, on libmosquitto with a network thread of its
// own (started here rather than by the library, so the thread sanitizer sees
// it begin and end in our code): sends commands to the service's client and
// watches its publications.

#include <QByteArray>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace testkit {

class MqttPeer {
public:
    MqttPeer();
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // Before connectTo: the broker keeps this client's session (subscriptions and
    // queued messages) while it is away, and the peer reconnects by itself after
    // a lost connection. A message the broker sends again after a reconnection
    // (same message id as one already received) is counted in redeliveries(), not
    // kept twice; this needs a broker that keeps its sessions across a restart.
    bool keepSession(const QString& clientId);
    // Connects in the clear to 127.0.0.1:port and waits for the broker's answer.
    // An empty user connects without a login.
    bool connectTo(quint16 port, const QString& user = QString(), const QString& password = QString());
    // Subscribes at QoS 1 and waits for the broker's confirmation.
    bool subscribe(const QString& topic);
    // Publishes at QoS 1 and waits for the broker's confirmation.
    bool publish(const QString& topic, const QByteArray& payload);

    // Topic and payload of every message received so far.
    QVector<QPair<QString, QByteArray>> messages() const;
    // Messages the broker sent again after a reconnection (keepSession only).
    int redeliveries() const;
    // Accepted connections so far, reconnections included.
    int connections() const;

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    bool waitFor(const int& counter, int atLeast);
    void setCallbacks();

    mosquitto* m_client = nullptr;
    std::thread m_network;
    std::atomic<bool> m_stop{false};
    mutable QMutex m_mutex;
    QWaitCondition m_changed;
    int m_connackCode = -1;
    int m_connacks = 0;
    int m_subacks = 0;
    int m_pubacks = 0;
    QVector<QPair<QString, QByteArray>> m_messages;
    bool m_keepSession = false;
    QSet<int> m_receivedIds;
    int m_redeliveries = 0;
};

} // namespace testkit
