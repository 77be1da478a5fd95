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
//
// Then a restart: 10,000 receipts in "Pending", ruled on (state 100), half of
// them with their result in "ResultsSent" and half never announced (as a stop
// leaves them after the device front saved a state the monitor did not write
// out). Measured: from the start of the service until every receipt's result
// is delivered, against reading the same state and result files with plain
// system calls (a listing of the three folders and a read of each file).
//   build/bin/bench_road [receipts]     (default 1000; both figures)
//   build/bin/bench_road restart [n]    (the restart figure alone, n receipts, default 10000)
#include "globals.h"
#include "networking.h"
#include "roadkit.h"
#include "util.h"

#include "cuponstate.h"
#include "receiptresult.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// Plain calls: every regular file of `folder` listed and read whole; the bytes read.
qint64 readFolder(const QByteArray& folder)
{
    qint64 total = 0;
    DIR* dir = opendir(folder.constData());
    if (!dir)
        return -1;
    char buffer[65536];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_REG)
            continue;
        const QByteArray path = QByteArray(folder).append('/').append(entry->d_name);
        const int fd = open(path.constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            total += got;
        close(fd);
    }
    closedir(dir);
    return total;
}

double loadAverage()
{
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The restart figure; 0 when it was measured.
int restartFigure(const testkit::TestPki& pki, int count)
{
    qputenv("ORVANE_TEST_MINUTE_MS", "1000");
    testkit::TempDataFolder data;
    QStringList keys;
    for (int i = 0; i < count; ++i)
        keys << road::receiptKey(5, i);
    road::ReceiptRoad road(data, pki, road::ReceiptRoad::Options{false, false, {}});
    if (!road.prepare()) {
        std::fprintf(stderr, "%s\n", qPrintable(road.error()));
        return 1;
    }
    // The fixture, in the service's own formats.
    initFilePaths();
    const QDateTime now = QDateTime::currentDateTime();
    const ReceiptResultContext context{road::kCnpj, road::kSerial, now};
    QStringList expected;
    for (int i = 0; i < count; ++i) {
        CuponState record;
        record.cfeId = keys.at(i);
        record.stateFile = stateFilePath(record.cfeId);
        record.state = 100;
        record.creationTime = now;
        record.expirationTime = now.addSecs(kCuponLifetimeSeconds);
        if (!writeCuponState(record.stateFile, record))
            return 1;
        expected << resultFileName(record);
        if (i % 2 == 0 && !writeFileAtomic(resultsSentFolder + QLatin1Char('/') + resultFileName(record),
                                           resultFileContent(record, context)))
            return 1;
    }
    road.logEvents(keys, 100);

    // The baseline: the same files read with plain calls, after a first read that
    // brings them into the page cache as the service's own reading finds them.
    const QByteArray cupons = QFile::encodeName(data.dataFolder() + QStringLiteral("Cupons"));
    const auto readAll = [&] {
        return readFolder(cupons + "/Pending") + readFolder(cupons + "/ResultsToSend") +
               readFolder(cupons + "/ResultsSent");
    };
    readAll();
    QElapsedTimer bare;
    bare.start();
    const qint64 bytes = readAll();
    const double bareSeconds = seconds(bare);

    QDateTime startSecond = QDateTime::currentDateTime();
    startSecond = startSecond.addMSecs(-startSecond.time().msec());
    QElapsedTimer clock;
    clock.start();
    if (!road.startService() || !road.waitForBrokerConnections(1)) {
        std::fprintf(stderr, "%s\n", qPrintable(road.error()));
        return 1;
    }
    const double connectedAt = seconds(clock);
    double writtenAt = -1;
    const bool done = waitFor([&] {
        const QStringList sent = road.files("ResultsSent");
        const QStringList waiting = road.files("ResultsToSend");
        if (writtenAt < 0 && sent.size() + waiting.size() >= count)
            writtenAt = seconds(clock);
        return sent.size() >= count && waiting.isEmpty();
    });
    const double doneAt = seconds(clock);
    const int messages = road.receiptMessages().size();
    const int published = road.publishedNames().size();
    const int sent = road.files("ResultsSent").size();
    road.service().signalAndWait(SIGTERM);
    if (!done) {
        std::printf("restart: stopped waiting, %d of %d results in ResultsSent\n", sent, count);
        return 1;
    }
    std::printf("restart with %d receipts in Pending, %d of them never announced\n", count, count / 2);
    std::printf("  service started and connected after %.3f s; every result written after %.3f s; all "
                "delivered after %.3f s\n",
                connectedAt, writtenAt, doneAt);
    std::printf("  announced: %d link messages 89, %d publications seen by the subscriber\n", messages,
                published);
    std::printf("  the service's steps (whole seconds from the start; the first scan comes 15 s after it):\n");
    printSteps(data.dataFolder() + QStringLiteral("service_log.txt"), startSecond, road::receiptKey(99, 0));
    std::printf("  bare: the %d state and result files (%lld bytes) read with plain calls in %.3f s\n",
                count + (count + 1) / 2, bytes, bareSeconds);
    std::printf("  ratio restart/bare read=%.1f; load average %.2f\n", doneAt / bareSeconds, loadAverage());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "restart") {
        const int records = argc > 2 ? std::atoi(argv[2]) : 10000;
        qputenv("QT_LOGGING_RULES", "default.debug=false");
        testkit::TestPki pki;
        if (records < 1 || !pki.isValid()) {
            std::fprintf(stderr, "usage: bench_road restart [receipts, at least 1]\n");
            return 2;
        }
        return restartFigure(pki, records);
    }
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
    if (publishSeconds <= 0 || postSeconds <= 0)
        return 1;
    return restartFigure(pki, 10000);
}
