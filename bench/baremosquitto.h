/*
 * Publishing and confirmation run on two threads: the caller hands messages to the library, whose
 * network thread counts the broker's acknowledgements. The constructor connects and starts that
 * thread, so check ready() before the first publish. waitConfirmed then blocks on the counter,
 * which the callbacks share with it under m_mutex.
 */
#pragma once
// The benchmarks' bare MQTT client, for their baselines: plain libmosquitto
// with the library's network thread, a login, QoS 1 publications on one topic
// and the wait for their delivery reports.

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class BarePublisher {
public:
    // Connects to 127.0.0.1:port and waits up to 30 s for the broker's answer.
    BarePublisher(int port, const std::string& user, const std::string& password, const std::string& topic)
        : m_topic(topic)
    {
        // `this` comes back as `self` in both callbacks, so the object must stay at one address;
        // hence no copying.
        m_client = mosquitto_new("bench-baseline", true, this);
        mosquitto_username_pw_set(m_client, user.c_str(), password.c_str());
        mosquitto_connect_callback_set(m_client, [](mosquitto*, void* self, int rc) {
            auto* publisher = static_cast<BarePublisher*>(self);
            std::lock_guard<std::mutex> lock(publisher->m_mutex);
            publisher->m_connected = rc == 0;
            publisher->m_changed.notify_all();
        });
        mosquitto_publish_callback_set(m_client, [](mosquitto*, void* self, int) {
            auto* publisher = static_cast<BarePublisher*>(self);
            std::lock_guard<std::mutex> lock(publisher->m_mutex);
            ++publisher->m_confirmed;
            publisher->m_changed.notify_all();
        });
        m_ready = mosquitto_connect(m_client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
                  mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
        if (m_ready) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A refused login wakes the wait but leaves m_connected false, so it runs on to the 30
            // s limit.
            m_ready = m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_connected; });
        }
    }
    ~BarePublisher()
    {
        // Disconnecting first lets the network thread finish, which the unforced stop waits for;
        // only then can the client be freed.
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    BarePublisher(const BarePublisher&) = delete;
    BarePublisher& operator=(const BarePublisher&) = delete;

    bool ready() const { return m_ready; }
    bool publish(const char* data, int size)
    {
        // True means only that the library took the message; its acknowledgement is counted later.
        return mosquitto_publish(m_client, nullptr, m_topic.c_str(), size, data, 1, false) == MOSQ_ERR_SUCCESS;
    }
    bool publish(const std::string& payload) { return publish(payload.data(), int(payload.size())); }
    // True once `count` publications were confirmed, within `timeout`.
    bool waitConfirmed(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this, count] { return m_confirmed >= count; });
    }

private:
    const std::string m_topic;
    mosquitto* m_client = nullptr;
    bool m_ready = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    // Runs over the object's whole life: after two batches of 100, wait for 200.
    int m_confirmed = 0;
};
