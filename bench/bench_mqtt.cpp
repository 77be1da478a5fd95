// MQTT publications at QoS 1 to a local mosquitto broker, handed over from the
// client object's thread and sent and confirmed by the cloud client's run loop,
// as the service makes them. Measured in the same run:
//   - the baseline: a minimal libmosquitto program (the library's own network
//     thread) publishing the same messages to the same broker;
//   - the run loop with the count in ten batches of a tenth, one after another,
//     so that the time of the whole backlog can be set against it.
// Ratios: delivery reports per second of the run loop over the baseline's, and
// the time for the whole backlog over the time of the ten batches.
//   build/bin/bench_mqtt [publications] [payload-bytes]
#include "apimqtt.h"
#include "baremosquitto.h"
#include "cloudconfig.h"
#include "globals.h"
#include "loadaverage.h"
#include "mosquittobroker.h"
#include "mqttmanager.h"
#include "testkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>


#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

const char kTopic[] = "iot-2/evt/evt_cupom/fmt/json";
constexpr int kWaitMs = 600000;

// The minimal program: connect, publish `count` messages, wait for every report.
double baselineSeconds(int port, int count, int payloadBytes)
{
    BarePublisher publisher(port, "bench", "bench", kTopic);
    if (!publisher.ready())
        return -1;
    const QByteArray payload(payloadBytes, 'x');
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        publisher.publish(payload.constData(), payload.size());
    if (!publisher.waitConfirmed(count, std::chrono::milliseconds(kWaitMs)))
        return -1;
    return clock.nsecsElapsed() / 1e9;
}

// Publishes `count` messages through the client object and waits for every
// delivery report; the seconds taken, or -1.
double serviceSeconds(MQTTManager& manager, int count, const QString& payload)
{
    const QString topic = QString::fromLatin1(kTopic);
    const QString tagPrefix = resultsToSendFolder + QStringLiteral("/CFe");
    QEventLoop wait;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &wait, [&wait] { wait.exit(1); });
    int confirmed = 0;
    const auto connection = QObject::connect(&manager, &MQTTManager::inform_mqtt_msg, &wait, [&] {
        if (++confirmed == count)
            wait.exit(0);
    });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        manager.publish(topic, payload, tagPrefix + QString::number(i));
    deadline.start(kWaitMs);
    const int outcome = confirmed == count ? 0 : wait.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    QObject::disconnect(connection);
    if (outcome != 0)
        std::printf("  stopped waiting; %d of %d reports arrived\n", confirmed, count);
    return outcome == 0 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int payloadBytes = argc > 2 ? std::atoi(argv[2]) : 1024;
    if (count < 10 || payloadBytes <= 0) {
        std::fprintf(stderr, "usage: bench_mqtt [publications, at least 10] [payload-bytes]\n");
        return 2;
    }

    testkit::TempDataFolder data;
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    initFilePaths();
    testkit::MosquittoBroker broker({});
    if (!broker.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(broker.error()));
        return 1;
    }
    storeCredentials(QString::number(broker.port()), QStringLiteral("bench"), QStringLiteral("bench"),
                     QStringLiteral("d:org:type:bench"), QStringLiteral("127.0.0.1"), QString(),
                     QStringLiteral("iot-2/evt/evt_status/fmt/json"), QString::fromLatin1(kTopic),
                     QStringLiteral("iot-2/cmd/evt_cmd/fmt/json"), QStringLiteral("key"),
                     QStringLiteral("SP"));

    const double base = baselineSeconds(broker.port(), count, payloadBytes);

    MQTTManager manager;
    mqtt_init(&manager);
    {
        QEventLoop wait;
        QTimer::singleShot(30000, &wait, [&wait] { wait.exit(1); });
        QObject::connect(&manager, &MQTTManager::inform_conn_up, &wait, [&wait] { wait.exit(0); });
        manager.start();
        if (wait.exec() != 0) {
            std::fprintf(stderr, "no connection to the broker\n%s\n", qPrintable(broker.output()));
            return 1;
        }
    }
    const QString payload(payloadBytes, QLatin1Char('x'));
    double batches = 0;
    for (int i = 0; i < 10 && batches >= 0; ++i) {
        const double seconds = serviceSeconds(manager, count / 10, payload);
        batches = seconds < 0 ? -1 : batches + seconds;
    }
    const double whole = serviceSeconds(manager, count, payload);
    manager.stopLoop();
    manager.wait();

    std::printf("%d publications of %d bytes at QoS 1\n", count, payloadBytes);
    std::printf("  minimal libmosquitto program: last report after %.3f s, %.0f reports/s\n", base,
                count / base);
    std::printf("  run loop, %d at once: last report after %.3f s, %.0f reports/s; ratio (ours/bare)=%.2f\n",
                count, whole, count / whole, whole / base);
    std::printf("  run loop, 10 x %d: %.3f s; whole backlog over ten batches: ratio=%.2f\n", count / 10,
                batches, whole / batches);
    std::printf("load average: %s\n", loadAverage().c_str());
    return base > 0 && whole > 0 && batches > 0 ? 0 : 1;
}
