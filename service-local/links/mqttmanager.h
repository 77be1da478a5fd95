#pragma once
// The MQTT cloud client: obtains the device's credentials from the registration
// portal, keeps the broker connection alive from a run loop in a thread of its
// own (no event loop there) and offers the monitor publication and subscription;
// it takes the MQTT library wrapper's reports.
// The object lives in the start-up thread, which creates it and starts it.

#include "apimqtt.h"

#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class MQTTManager : public QThread, public MqttWrapperOwner {
    Q_OBJECT
public:
    explicit MQTTManager(QObject* parent = nullptr);
    // Stops the run loop and waits for it.
    ~MQTTManager() override;

    // Ends the run loop (the orderly stop): its pause is woken and a registration
    // request under way is cut short; wait() then returns once the current step
    // is over and the thread has released its network state.
    void stopLoop();

    // The wrapper's entries, reached by queued calls in this object's thread.
    QObject* reportReceiver() override;
    void connectionUp() override;
    void connectionDown() override;
    void messageArrived(const QString& payload) override;
    void publicationConfirmed(const QString& tag) override;
    void libraryLog(int level, const QString& text) override;

    // The registration portal's verdict on one request.
    // Interrupted: the stop cut the request short.
    enum class Registration { Accepted, Refused, Unreachable, Interrupted };

    // Tags confirmed and not yet dealt with by the monitor (this object's thread).
    int confirmedTagCount() const { return m_confirmedSinceUp.size(); }

    static constexpr int kAttemptIntervalSeconds = 30;
    static constexpr unsigned long kLoopPauseMs = 100;

public slots:
    void publish(QString topic, QString payload, QString tag);
    // A waiting result published again on a new connection; left out when the
    // library still holds it (it sends it again itself), when its delivery
    // report is on its way here, or when that report came since the connection
    // went up and the monitor has not dealt with it yet (its file is being moved).
    void republish(QString topic, QString payload, QString tag);
    void subscribe(QString topic);
    // The monitor has dealt with the delivery report of `tag`: it is no longer
    // kept among the tags confirmed since the connection went up.
    void forgetConfirmation(QString tag);
    // One connection step of the run loop (runs in the loop thread).
    void connectToServer();
    void validate_on_SATSerial_change();
    // The monitor's good-read flag (its goodReadChanged): registration waits for
    // a good read, which also stored the device serial. Read in the loop thread.
    void setGoodRead(bool goodRead);

signals:
    void inform_mqtt_msg(QString tag);
    void inform_conn_up();
    void inform_conn_down();
    // The registration stored the CNPJ as valid.
    void inform_cnpj_validated();
    void inform_sub_msg(QString payload);
    void request_server_write(QString data, int prot_id);

protected:
    void run() override;

private:
    bool acquireCredentials();
    Registration requestCredentials(const QString& serial, const QString& cnpj);

    // The loop's pause, which stopLoop ends.
    void pause();

    std::atomic<bool> m_running{false};
    // Also the cancel flag of the loop thread's HTTP exchanges.
    std::atomic<bool> m_stopRequested{false};
    QMutex m_pauseMutex;
    QWaitCondition m_stopWake; // under m_pauseMutex
    std::atomic<bool> m_goodRead{false};
    // Tags confirmed since the connection last went up whose report the monitor
    // has not dealt with yet; this object's thread.
    QSet<QString> m_confirmedSinceUp;
    // Loop thread only.
    bool m_attemptNow = false;
    QDateTime m_lastAttempt;
};
