#pragma once
// The MQTT library wrapper: the process's one libmosquitto client (threaded
// mode), built from the stored cloud credentials, and the publications awaiting
// the broker's delivery report. The library's callbacks run in the thread of
// the library step (the MQTT client's loop thread); they copy their data and
// hand it to the owner (MqttWrapperOwner, which the MQTT client implements) by
// queued calls into the owner's thread.
//
// Threads: mqtt_init, mqtt_connect and mqtt_loop run in the loop thread;
// mqtt_publish, mqtt_subscribe and mqtt_disconnect in the owner's thread.

#include <QHash>
#include <QMutex>
#include <QString>

class QObject;

// What the wrapper reports to its owner. The entries run in the thread of
// reportReceiver(), reached by a queued call, in the order the reports were made.
class MqttWrapperOwner {
public:
    // The object whose thread receives the reports; called in the loop thread.
    virtual QObject* reportReceiver() = 0;
    // The broker accepted the connection.
    virtual void connectionUp() = 0;
    // The third failed network step since the last accepted connection.
    virtual void connectionDown() = 0;
    // A message arrived on a subscribed topic.
    virtual void messageArrived(const QString& payload) = 0;
    // The broker confirmed the publication sent with `tag`.
    virtual void publicationConfirmed(const QString& tag) = 0;
    // A line of the library's log: 1 notice, 2 information, 3 warning, 4 error.
    virtual void libraryLog(int level, const QString& text) = 0;

protected:
    ~MqttWrapperOwner() = default;
};

// Publications are limited to this many bytes; a larger one is logged and sent all the same.
inline constexpr int kMqttMaxPayload = 131072;
// Client ids are handed to the library cut to this many bytes.
inline constexpr int kMqttMaxClientIdBytes = 499;
inline constexpr int kMqttKeepAliveSeconds = 50;

// Creates and configures the client from getMqttParameters; `owner` receives the
// callbacks' entries. TLS with the CA file alone for the port texts "443" and
// "8883"; when TLS cannot be set up no client is kept, so nothing ever
// connects in the clear.
void mqtt_init(MqttWrapperOwner* owner);
// Starts the connection to the broker, without waiting for it beyond a moment:
// the loop's steps carry it on (a refusal seen in that moment is logged here).
// False only when the wrapper is not ready; library errors are logged and left
// to the loop's failure count.
bool mqtt_connect();
// One network step, at most about a second; a failed step (a connection that
// failed before the broker answered included) starts a reconnection the same
// way, and the third failure since the last accepted connection tells the
// owner the link is down.
void mqtt_loop();
// Subscribes `topic` at QoS 0 while connected.
bool mqtt_subscribe(const QString& topic);
// Publishes at QoS 1 while connected and remembers `tag` until the broker
// confirms the message.
bool mqtt_publish(const QString& topic, const QString& payload, const QString& tag);
// Disconnects when connected. False only when the wrapper is not ready.
bool mqtt_disconnect();
// mqtt_init ran to its end with a client id.
bool mqtt_is_initialised();

// Destroys the client and clears every state of the wrapper. Tests only, with
// no thread using the wrapper.
void resetMqttWrapper();

// Guards the wrapper's list of publications awaiting their delivery report;
// taken before logMutex and mqttSettingsMutex is never taken under it.
extern QMutex pendingPublicationsMutex;

// One publication awaiting the broker's delivery report.
struct PendingPublication {
    QString tag;
    QString topic;
};

// The publications awaiting their delivery report, keyed by the message id the
// library gave them. Ids wrap at 65535: a new publication that receives the id
// of one still awaited replaces it, so a report always confirms the publication
// that was last sent under its id. Not locked itself (pendingPublicationsMutex).
class PendingPublications {
public:
    // Records `entry` under `mid`. True when it replaced an entry still awaited,
    // which is then copied to `replaced`.
    bool insert(int mid, const PendingPublication& entry, PendingPublication* replaced = nullptr);
    // Removes the entry of `mid` into `entry`; false when there is none.
    bool take(int mid, PendingPublication& entry);
    // True while a publication with this (non-empty) tag awaits its report, or
    // its report has come and not yet reached the owner.
    bool awaits(const QString& tag) const
    {
        return !tag.isEmpty() && (m_tags.value(tag) > 0 || m_reported.value(tag) > 0);
    }
    // A report of `tag` is on its way to the owner; delivered() when it got there.
    void reported(const QString& tag) { ++m_reported[tag]; }
    void delivered(const QString& tag)
    {
        const auto it = m_reported.find(tag);
        if (it != m_reported.end() && --it.value() <= 0)
            m_reported.erase(it);
    }
    int size() const { return m_entries.size(); }
    void clear()
    {
        m_entries.clear();
        m_tags.clear();
        m_reported.clear();
    }

private:
    void forgetTag(const QString& tag);

    QHash<int, PendingPublication> m_entries;
    QHash<QString, int> m_tags;     // publications awaited per tag
    QHash<QString, int> m_reported; // reports on their way to the owner per tag
};

// True while the library holds a publication with this tag, awaiting its report:
// after a reconnection the library sends such publications again by itself.
bool mqtt_publication_awaited(const QString& tag);

// The number of publications awaiting their delivery report (under the mutex).
int mqttPendingCount();
