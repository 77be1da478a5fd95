#pragma once
// The start-up object: prepares the data folder and the settings, creates the
// monitor, the MQTT client and the link-server manager, wires and starts them;
// ends them in order at a stop; restarts the service when the monitor asks.
// Created by the service class, without parent; lives in starterThread.

#include <QObject>
#include <QSemaphore>

#include <atomic>
#include <vector>

class MQTTManager;
class SatManager;
class ServerManager;

class Starter : public QObject {
    Q_OBJECT

public:
    explicit Starter(QObject* parent = nullptr);
    ~Starter() override;

    // The components a start-up connection joins.
    enum class Role { Monitor, MqttClient, LinkManager, StartUp };
    // One connection of the start-up wiring, by signature text; all are queued.
    struct Connection {
        Role sender;
        const char* signal;
        Role receiver;
        const char* slot;
    };
    static const std::vector<Connection>& connectionTable();
    // The component in that role; null before createComponents and after the end step.
    QObject* component(Role role);

    // Connections of the table that failed (each logged "[ERR]"); -1 before the wiring.
    int failedConnections() const { return m_failedConnections; }
    // Wait from another thread, up to `timeoutMs`, until initComponents or the
    // end step has run. True once it has.
    bool waitUntilInitialised(int timeoutMs);
    bool waitUntilEnded(int timeoutMs);

    // How long the end step waits for the MQTT client's loop thread: the step
    // under way, about a second (a registration request is cut short by the
    // stop), or a broker's name look-up up to the resolver's time-out.
    static constexpr int kMqttStopWaitMs = 35000;

public slots:
    void initComponents();
    void restartComponents(int reason);
    // The orderly end: the link server, the monitor with the device side, the
    // MQTT loop, each thread waited for (bounded); then the port file goes. Once.
    void endComponents();

private:
    void createComponents();
    void connectComponents();

    SatManager* satManager = nullptr;
    ServerManager* serverManager = nullptr;
    MQTTManager* mqttManager = nullptr;

    std::atomic<int> m_failedConnections{-1};
    bool m_restartRequested = false;
    bool m_ended = false;
    QSemaphore m_initialised;
    QSemaphore m_endDone;
};
