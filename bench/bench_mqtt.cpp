// MQTT publications at QoS 1 through the library wrapper to a local mosquitto
// broker. Prints the publications handed over per second, the time until the
// last delivery report and the reports per second.
//   build/bin/bench_mqtt [publications] [payload-bytes] [service|steps]
// service (default): as the service makes them, handed over from the client
//   object's thread and sent and confirmed by its run loop (one library step,
//   then 100 ms);
// steps: the wrapper's library steps back to back in one thread, without the
//   run loop's pause: what the wrapper and the library can do.
#include "apimqtt.h"
#include "cloudconfig.h"
#include "globals.h"
#include "mosquittobroker.h"
#include "mqttmanager.h"
#include "testkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int payloadBytes = argc > 2 ? std::atoi(argv[2]) : 1024;
    const QByteArray mode = argc > 3 ? QByteArray(argv[3]) : QByteArrayLiteral("service");
    if (count <= 0 || payloadBytes <= 0 || (mode != "service" && mode != "steps")) {
        std::fprintf(stderr, "usage: bench_mqtt [publications] [payload-bytes] [service|steps]\n");
        return 2;
    }
    const bool service = mode == "service";

    testkit::TempDataFolder data;
    initFilePaths();
    testkit::MosquittoBroker broker({});
    if (!broker.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(broker.error()));
        return 1;
    }
    const QString topic = QStringLiteral("iot-2/evt/evt_cupom/fmt/json");
    storeCredentials(QString::number(broker.port()), QStringLiteral("bench"), QStringLiteral("bench"),
                     QStringLiteral("d:org:type:bench"), QStringLiteral("127.0.0.1"), QString(),
                     QStringLiteral("iot-2/evt/evt_status/fmt/json"), topic,
                     QStringLiteral("iot-2/cmd/evt_cmd/fmt/json"), QStringLiteral("key"),
                     QStringLiteral("SP"));

    MQTTManager manager;
    mqtt_init(&manager);
    QEventLoop wait;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &wait, [&wait] { wait.exit(1); });
    QObject::connect(&manager, &MQTTManager::inform_conn_up, &wait, [&wait] { wait.exit(0); });
    deadline.start(30000);
    int outcome = 0;
    if (service) {
        manager.start();
        outcome = wait.exec();
    } else {
        mqtt_connect();
        while (deadline.isActive() && mqttConnectionState.load() != 0) {
            mqtt_loop();
            QCoreApplication::processEvents();
        }
        outcome = mqttConnectionState.load() == 0 ? 0 : 1;
    }
    if (outcome != 0) {
        std::fprintf(stderr, "no connection to the broker\n%s\n", qPrintable(broker.output()));
        return 1;
    }

    int confirmed = 0;
    QObject::connect(&manager, &MQTTManager::inform_mqtt_msg, &wait, [&] {
        if (++confirmed == count)
            wait.exit(0);
    });
    const QString payload(payloadBytes, QLatin1Char('x'));
    const QString tagPrefix = resultsToSendFolder + QStringLiteral("/CFe");
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        manager.publish(topic, payload, tagPrefix + QString::number(i));
    const double handedSeconds = clock.nsecsElapsed() / 1e9;
    deadline.start(600000);
    if (service) {
        outcome = wait.exec();
    } else {
        while (deadline.isActive() && confirmed < count) {
            mqtt_loop();
            QCoreApplication::processEvents();
        }
        outcome = confirmed == count ? 0 : 1;
    }
    const double allSeconds = clock.nsecsElapsed() / 1e9;
    manager.stopLoop();
    manager.wait();

    std::printf("%d publications of %d bytes at QoS 1, %s\n", count, payloadBytes,
                service ? "through the run loop" : "library steps back to back");
    std::printf("  handed over: %.3f s, %.0f publications/s\n", handedSeconds, count / handedSeconds);
    std::printf("  delivery reports: %d, the last after %.3f s, %.0f reports/s\n", confirmed, allSeconds,
                confirmed / allSeconds);
    if (outcome != 0)
        std::printf("  stopped waiting after 600 s; %d still awaited\n", mqttPendingCount());
    return outcome;
}
