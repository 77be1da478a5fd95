// The whole receipt road with the service running as a process: sale answer
// files dropped into "New" are posted, analysed against the device log,
// published, acknowledged and moved to "ResultsSent" (two results per receipt,
// at device states -1 and 100). Measured in the same run, for the same count:
//   - bare publications: a minimal libmosquitto program publishing the same
//     number of results at QoS 1 to a broker of the same kind, as bench_mqtt's
//     baseline does;
//   - bare posts: the receipt post of the service's HTTP client to a stub of
//     the same kind, one after the other.
// Ratio: the road's time over the time of the bare publications plus the bare
// posts. The service runs on one-second minutes (scans every second, analyses
// every two), as in the end-to-end tests.
//   build/bin/bench_road [receipts]     (default 1000)
#include "globals.h"
#include "networking.h"
#include "roadkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kWaitMs = 600000;

double seconds(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e9;
}

// A result payload of the size the service publishes.
QByteArray resultPayload(const QString& key)
{
    const QJsonObject sefaz{{"MESSAGE", ""}, {"VALID", 0}};
    const QJsonObject result{{"CANCELLED", 0},           {"CFE_ID", key}, {"CNPJ", road::kCnpj},
                             {"CREATION", "17/12/2026"}, {"FOREIGN", ""}, {"SAT", road::kSerial},
                             {"SEFAZSTATUS", sefaz},     {"STATE", 100},  {"TIMESTAMP", "17/12/2026"}};
    return QJsonDocument(result).toJson(QJsonDocument::Indented);
}

struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    int confirmed = 0;
};

// The minimal program: connect, publish `count` results, wait for every report.
double barePublications(quint16 port, int count)
{
    Reports state;
    mosquitto* client = mosquitto_new("bench-road-baseline", true, &state);
    mosquitto_username_pw_set(client, road::kUser.toUtf8().constData(), road::kPassword.toUtf8().constData());
    mosquitto_connect_callback_set(client, [](mosquitto*, void* data, int rc) {
        auto* s = static_cast<Reports*>(data);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->connected = rc == 0;
        s->changed.notify_all();
    });
    mosquitto_publish_callback_set(client, [](mosquitto*, void* data, int) {
        auto* s = static_cast<Reports*>(data);
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->confirmed;
        s->changed.notify_all();
    });
    double elapsed = -1;
    if (mosquitto_connect(client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
        mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS) {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.changed.wait_for(lock, std::chrono::seconds(30), [&state] { return state.connected; })) {
            lock.unlock();
            const QByteArray topic = road::kCupomTopic.toUtf8();
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < count; ++i) {
                const QByteArray payload = resultPayload(road::receiptKey(7, i));
                mosquitto_publish(client, nullptr, topic.constData(), payload.size(), payload.constData(), 1,
                                  false);
            }
            lock.lock();
            if (state.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                       [&state, count] { return state.confirmed == count; }))
                elapsed = seconds(clock);
        }
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
    }
    mosquitto_destroy(client);
    return elapsed;
}

// The service's receipt post, `count` times, to the stub; -1 when one failed.
double barePosts(const QString& url, int count)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        const QString key = road::receiptKey(7, i);
        const QString content =
            QString::fromLatin1(road::saleAnswer(key, QDateTime::currentDateTime()).split('|').at(6));
        if (!postCupom(content, url, road::kSerial, road::kCnpj, key))
            return -1;
    }
    return seconds(clock);
}

// Where the road's time goes: for each step's log line, how many there were and
// the seconds of the first and the last after `start` (the log has whole seconds).
void printSteps(const QString& logPath, const QDateTime& start, const QString& skipKey)
{
    const struct {
        const char* step;
        const char* text;
    } steps[] = {{"answers read", "Found sell "},
                 {"posts made", "Post cupom data "},
                 {"analyses", "Analitics finished"},
                 {"result files written", "Cupom saved to "},
                 {"delivery reports", "Received confirmation for cupom "}};
    testkit::LogReader log(logPath);
    for (const auto& step : steps) {
        int count = 0;
        qint64 first = -1;
        qint64 last = -1;
        for (const testkit::LogLine& line : log.lines()) {
            if (!line.message.startsWith(QLatin1String(step.text)) || line.message.contains(skipKey))
                continue;
            const qint64 at =
                start.secsTo(QDateTime::fromString(line.time, QStringLiteral("yyyy-MM-dd hh:mm:ss")));
            if (at < 0)
                continue;
            ++count;
            first = first < 0 ? at : first;
            last = at;
        }
        std::printf("    %-22s %5d, from %lld s to %lld s\n", step.step, count, first, last);
    }
}

// The service's atomic writer (a temporary file, flushed to the disk, renamed),
// `count` result-sized files into `folder`.
double atomicWrites(const QString& folder, int count)
{
    QDir().mkpath(folder);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        const QString key = road::receiptKey(6, i);
        if (!writeFileAtomic(folder + QLatin1Char('/') + key + QStringLiteral(".json"), resultPayload(key)))
            return -1;
    }
    return seconds(clock);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    return e2e::waitFor(done, timeoutMs);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count < 1) {
        std::fprintf(stderr, "usage: bench_road [receipts, at least 1]\n");
        return 2;
    }
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    testkit::TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "%s\n", qPrintable(pki.error()));
        return 1;
    }

    // The baselines, against a broker and a stub of their own.
    double publishSeconds = -1;
    double postSeconds = -1;
    double writeSeconds = -1;
    {
        testkit::TempDataFolder data;
        initFilePaths();
        testkit::MosquittoBroker::Options options;
        options.users = {{road::kUser, road::kPassword}};
        testkit::MosquittoBroker broker(options);
        testkit::HttpStub stub;
        stub.setRoute("/pcupom", testkit::HttpRoute{200, "{}", 0, false});
        if (!broker.start() || !stub.isListening()) {
            std::fprintf(stderr, "no broker or stub: %s\n", qPrintable(broker.error()));
            return 1;
        }
        publishSeconds = barePublications(broker.port(), 2 * count);
        postSeconds = barePosts(stub.url("/pcupom"), count);
        writeSeconds = atomicWrites(data.appData() + QStringLiteral("/writes"), 4 * count);
    }

    // The road.
    qputenv("ORVANE_TEST_MINUTE_MS", "1000");
    testkit::TempDataFolder data;
    QStringList keys;
    for (int i = 0; i < count; ++i)
        keys << road::receiptKey(8, i);
    road::ReceiptRoad road(data, pki, road::ReceiptRoad::Options{false, false, {}});
    if (!road.prepare() || !road.startService() || !road.waitForBrokerConnections(1)) {
        std::fprintf(stderr, "%s\n", qPrintable(road.error()));
        return 1;
    }
    // One receipt first: the first scan, the registration and the connection are behind us.
    const QString warmUp = road::receiptKey(9, 0);
    road.logEvent(warmUp, 100);
    road.dropSale(warmUp);
    if (!waitFor([&] { return road.files("ResultsSent").contains(road::resultName(warmUp, 100, 0)); })) {
        std::fprintf(stderr, "the warm-up receipt did not come through\n");
        return 1;
    }
    road.logEvents(keys, 100);
    const int postsBefore = road.postedKeys().size();

    // The log's times have whole seconds: the steps are counted from the second the drops begin in.
    QDateTime startSecond = QDateTime::currentDateTime();
    startSecond = startSecond.addMSecs(-startSecond.time().msec());
    QElapsedTimer clock;
    clock.start();
    for (const QString& key : keys)
        road.dropSale(key);
    const double dropSeconds = seconds(clock);
    double postedAt = -1;
    double firstResultsAt = -1;
    double doneAt = -1;
    const int expected = 2 * count + 2; // the warm-up's two results too
    const bool done = waitFor([&] {
        if (postedAt < 0 && road.postedKeys().size() - postsBefore >= count)
            postedAt = seconds(clock);
        const int sent = road.files("ResultsSent").size();
        if (firstResultsAt < 0 && road.files("ResultsSent", "*&-1&0.json").size() >= count + 1)
            firstResultsAt = seconds(clock);
        if (sent >= expected && road.files("ResultsToSend").isEmpty()) {
            doneAt = seconds(clock);
            return true;
        }
        return false;
    });
    const int sent = road.files("ResultsSent").size();
    const int published = road.publishedNames().size();
    road.service().signalAndWait(SIGTERM);
    if (!done) {
        std::printf("stopped waiting: %d of %d results in ResultsSent\n", sent, expected);
        return 1;
    }

    std::printf("%d receipts through the running service (2 results each)\n", count);
    std::printf("  files dropped into New in %.3f s\n", dropSeconds);
    std::printf(
        "  all posted after %.3f s; all -1 results moved after %.3f s; all 100 results moved after %.3f s\n",
        postedAt, firstResultsAt, doneAt);
    std::printf("  end to end: %.0f receipts/s (%d publications seen by the subscriber)\n", count / doneAt,
                published);
    std::printf("  the service's steps (whole seconds from the first drop):\n");
    printSteps(data.dataFolder() + QStringLiteral("service_log.txt"), startSecond, warmUp);
    std::printf("  bare: %d publications in %.3f s (%.0f/s); %d posts in %.3f s (%.0f/s)\n", 2 * count,
                publishSeconds, 2 * count / publishSeconds, count, postSeconds, count / postSeconds);
    std::printf("  ratio road/(bare publications + bare posts)=%.2f\n",
                doneAt / (publishSeconds + postSeconds));
    // Each receipt is written to the disk four times: its state file at the scan and
    // after the analysis, and its two result files.
    std::printf("  for comparison: %d atomic writes of a result file in %.3f s (%.0f/s), the road's four per "
                "receipt\n",
                4 * count, writeSeconds, 4 * count / writeSeconds);
    return publishSeconds > 0 && postSeconds > 0 ? 0 : 1;
}
