// The whole receipt road with the service running as a process: sale answer
// files dropped into "New" are posted, analysed against the device log,
// published, acknowledged and moved to "ResultsSent" (one result per receipt at
// device state -1, or two, at -1 and 100). Measured in the same run, for the same count,
// the bare work of a receipt done with plain library and system calls only
// (never the service's code), against a stub and a broker of the same kind:
// the answer file read (open/read), one post of the same body with libcurl
// (one easy handle reused), one result file written with open/write/fsync/
// rename, one QoS 1 publication of a result with libmosquitto, and at the end
// the wait for every publication's delivery report.
// Ratio: the road's time (from the moment the service's scan opens the first
// answer until every result is in "ResultsSent") over the bare time. The series
// runs each count twice: one result per receipt (the device's log does not show
// the receipts yet), then two (the log shows each ruled on, code 100, so each is
// looked up at SEFAZ and announced again). The service runs on 200 ms minutes
// (scans every 0.2 s, analyses every 0.4 s; ORVANE_BENCH_MINUTE_MS changes it),
// so that the timers' waits do not hide the work.
//
// The restart: n receipts in "Pending", ruled on (state 100), half of them
// with their result in "ResultsSent" and half never announced (as a stop
// leaves them after the device front saved a state the monitor did not write
// out). Measured: from the start of the service until every receipt's result
// is delivered, against reading the same state and result files with plain
// system calls (a listing of the three folders and a read of each file).
//   build/bin/bench_road                (the series 100, 1,000, 10,000, then the restart of 10,000)
//   build/bin/bench_road series [n...]  (the series alone, or the counts given)
//   build/bin/bench_road <receipts>     (one count alone)
//   build/bin/bench_road restart [n]    (the restart figure alone, n receipts, default 10000)
#include "barecurl.h"
#include "globals.h"
#include "loadaverage.h"
#include "roadkit.h"
#include "util.h"

#include "cuponstate.h"
#include "receiptresult.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <curl/curl.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 600000;

double seconds(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e9;
}

// A result payload as the service publishes it (indented JSON), by hand.
std::string resultPayload(const std::string& key, const std::string& cnpj, const std::string& serial)
{
    return "{\n    \"CANCELLED\": 0,\n    \"CFE_ID\": \"" + key + "\",\n    \"CNPJ\": \"" + cnpj +
           "\",\n    \"CREATION\": \"17/12/2026\",\n    \"FOREIGN\": \"\",\n    \"SAT\": \"" + serial +
           "\",\n    \"SEFAZSTATUS\": {\n        \"MESSAGE\": \"\",\n        \"VALID\": 0\n    },\n"
           "    \"STATE\": 100,\n    \"TIMESTAMP\": \"17/12/2026\"\n}\n";
}

struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    int confirmed = 0;
};

// Field `index` of a "|"-separated sale answer.
std::string answerField(const char* data, size_t length, int index)
{
    size_t begin = 0;
    for (int field = 0; field < index; ++field) {
        const void* bar = std::memchr(data + begin, '|', length - begin);
        if (!bar)
            return std::string();
        begin = size_t(static_cast<const char*>(bar) - data) + 1;
    }
    const void* bar = std::memchr(data + begin, '|', length - begin);
    const size_t end = bar ? size_t(static_cast<const char*>(bar) - data) : length;
    return std::string(data + begin, end - begin);
}

// The bare road over the answer files of `answers`: each read, posted with
// libcurl, its result written with fsync and rename into `results` and
// published at QoS 1; the seconds until every publication is confirmed, -1 on a
// failure.
double bareRoad(const std::string& answers, const std::string& results, const std::string& url, quint16 port,
                int count)
{
    const std::string cnpj = road::kCnpj.toStdString();
    const std::string serial = road::kSerial.toStdString();
    const std::string topic = road::kCupomTopic.toStdString();

    BarePoster poster(url);
    std::string body;
    const auto post = [&](const std::string& key, const std::string& content) {
        body = "{\"CFe\":\"" + key + "\",\"CNPJ\":\"" + cnpj + "\",\"ID\":\"" + serial + "\",\"content\":\"" +
               content + "\"}";
        return poster.post(body);
    };

    Reports state;
    mosquitto* client = mosquitto_new("bench-road-baseline", true, &state);
    const std::string user = road::kUser.toStdString();
    const std::string password = road::kPassword.toStdString();
    mosquitto_username_pw_set(client, user.c_str(), password.c_str());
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
    bool ready = mosquitto_connect(client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS;
    if (ready) {
        std::unique_lock<std::mutex> lock(state.mutex);
        ready = state.changed.wait_for(lock, std::chrono::seconds(30), [&state] { return state.connected; });
    }
    // One post first, as the road's warm-up receipt: the connection is made outside the timing.
    ready = ready && post("warm-up", std::string(64, 'x'));
    if (ready) {
        QElapsedTimer clock;
        clock.start();
        bool failed = false;
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(answers.c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            ::closedir(dir);
        }
        std::vector<char> buffer(1 << 16);
        int published = 0;
        for (const std::string& name : names) {
            const std::string path = answers + '/' + name;
            const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t length = in < 0 ? -1 : ::read(in, buffer.data(), buffer.size());
            if (in >= 0)
                ::close(in);
            if (length <= 0) {
                failed = true;
                break;
            }
            // "number|06000|0000|text|||document|time|key|..."
            const std::string content = answerField(buffer.data(), size_t(length), 6);
            const std::string key = answerField(buffer.data(), size_t(length), 8);
            if (!post(key, content)) {
                failed = true;
                break;
            }
            const std::string payload = resultPayload(key, cnpj, serial);
            const std::string resultPath = results + '/' + key + "&100&0.json";
            const std::string temporary = resultPath + ".tmp";
            const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::write(out, payload.data(), payload.size()) != ssize_t(payload.size()) ||
                ::fsync(out) != 0 || ::close(out) != 0 ||
                ::rename(temporary.c_str(), resultPath.c_str()) != 0) {
                failed = true;
                break;
            }
            if (mosquitto_publish(client, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                                  false) != MOSQ_ERR_SUCCESS) {
                failed = true;
                break;
            }
            ++published;
        }
        if (!failed && published == count) {
            std::unique_lock<std::mutex> lock(state.mutex);
            if (state.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                       [&state, count] { return state.confirmed == count; }))
                elapsed = seconds(clock);
        }
    }
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return elapsed;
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

// The service's minute in the series: its scans come every minute and its
// analyses every two, so a short minute keeps the timers' waits from hiding the
// work (ORVANE_BENCH_MINUTE_MS, 200 unless set).
int minuteMs()
{
    bool ok = false;
    const int configured = qEnvironmentVariableIntValue("ORVANE_BENCH_MINUTE_MS", &ok);
    return ok && configured > 0 ? configured : 200;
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
        record.state = 100;
        record.creationTime = now;
        record.expirationTime = now.addSecs(kCuponLifetimeSeconds);
        if (!writeCuponState(record.stateFile(), record))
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
    std::printf(
        "  the service's steps (whole seconds from the start; the first scan comes 15 s after it):\n");
    printSteps(data.dataFolder() + QStringLiteral("service_log.txt"), startSecond, road::receiptKey(99, 0));
    std::printf("  bare: the %d state and result files (%lld bytes) read with plain calls in %.3f s\n",
                count + (count + 1) / 2, bytes, bareSeconds);
    std::printf("  ratio restart/bare read=%.1f; load average %s\n", doneAt / bareSeconds,
                loadAverage().c_str());
    return 0;
}

struct RoadFigure {
    int count = 0;
    bool twoResults = false;
    double road = -1;
    double bare = -1;
    std::string load;
};

// Two moments of the road on the clock given, seen through inotify from a thread
// of its own: the service's scan opening the first answer file ("*.sat") of
// "New", and the last of `results` files moved into "ResultsSent".
class RoadWatch {
public:
    RoadWatch(const QString& answers, const QString& sent, int results, const QElapsedTimer& clock)
        : m_clock(clock), m_results(results)
    {
        m_handle = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_handle < 0)
            return;
        m_answers = ::inotify_add_watch(m_handle, QFile::encodeName(answers).constData(), IN_OPEN);
        m_sent = ::inotify_add_watch(m_handle, QFile::encodeName(sent).constData(), IN_MOVED_TO);
        if (m_answers >= 0 && m_sent >= 0)
            m_thread = std::thread([this] { watch(); });
    }
    ~RoadWatch()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_handle >= 0)
            ::close(m_handle);
    }
    // Seconds on the clock, or -1 while it has not happened.
    double scanStart() const { return m_scanStart.load(); }
    double resultsIn() const { return m_resultsIn.load(); }

private:
    static bool endsWith(const char* name, const char* suffix)
    {
        const size_t length = std::strlen(name);
        const size_t suffixLength = std::strlen(suffix);
        return length > suffixLength && std::strcmp(name + length - suffixLength, suffix) == 0;
    }

    void watch()
    {
        alignas(inotify_event) char buffer[65536];
        int moved = 0;
        while (!m_stop && m_resultsIn.load() < 0) {
            pollfd entry{m_handle, POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0)
                continue;
            const ssize_t length = ::read(m_handle, buffer, sizeof buffer);
            const double now = m_clock.nsecsElapsed() / 1e9;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (!event->len)
                    continue;
                if (event->wd == m_answers && m_scanStart.load() < 0 && endsWith(event->name, ".sat"))
                    m_scanStart = now;
                if (event->wd == m_sent && endsWith(event->name, ".json") && ++moved == m_results)
                    m_resultsIn = now;
            }
        }
    }

    const QElapsedTimer& m_clock;
    const int m_results;
    int m_handle = -1;
    int m_answers = -1;
    int m_sent = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_scanStart{-1};
    std::atomic<double> m_resultsIn{-1};
    std::thread m_thread;
};

// The road for `count` receipts and its bare work; road and bare -1 when it
// failed. With `twoResults` the device's log reports each receipt ruled on
// (code 100), so each gets a second result after a SEFAZ lookup; without, each
// receipt's one result is the device's "not yet in the log" (-1).
RoadFigure roadFigure(const testkit::TestPki& pki, int count, bool twoResults)
{
    RoadFigure figure;
    figure.count = count;
    figure.twoResults = twoResults;

    // The bare work, against a broker and a stub of their own, on answer files of the road's form.
    {
        testkit::TempDataFolder data;
        testkit::MosquittoBroker::Options options;
        options.users = {{road::kUser, road::kPassword}};
        testkit::MosquittoBroker broker(options);
        testkit::HttpStub stub;
        stub.setRoute("/pcupom", testkit::HttpRoute{200, "{}", 0, false});
        if (!broker.start() || !stub.isListening()) {
            std::fprintf(stderr, "no broker or stub: %s\n", qPrintable(broker.error()));
            return figure;
        }
        const QString answers = data.appData() + QStringLiteral("/bare/New");
        const QString results = data.appData() + QStringLiteral("/bare/ResultsSent");
        QDir().mkpath(answers);
        QDir().mkpath(results);
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < count; ++i) {
            const QString key = road::receiptKey(7, i);
            QFile file(answers + QLatin1Char('/') + key + QStringLiteral(".sat"));
            if (!file.open(QIODevice::WriteOnly) || file.write(road::saleAnswer(key, now)) < 0)
                return figure;
        }
        ::sync(); // the fixture's own writes are not the bare work's
        figure.bare =
            bareRoad(QFile::encodeName(answers).toStdString(), QFile::encodeName(results).toStdString(),
                     stub.url(QStringLiteral("/pcupom")).toStdString(), broker.port(), count);
        if (figure.bare < 0) {
            std::fprintf(stderr, "the bare work failed\n");
            return figure;
        }
    }

    // The road.
    qputenv("ORVANE_TEST_MINUTE_MS", QByteArray::number(minuteMs()));
    testkit::TempDataFolder data;
    QStringList keys;
    for (int i = 0; i < count; ++i)
        keys << road::receiptKey(8, i);
    road::ReceiptRoad road(data, pki, road::ReceiptRoad::Options{false, false, {}});
    if (!road.prepare() || !road.startService() || !road.waitForBrokerConnections(1)) {
        std::fprintf(stderr, "%s\n", qPrintable(road.error()));
        return figure;
    }
    // One receipt first: the first scan, the registration and the connection are behind us.
    const QString warmUp = road::receiptKey(9, 0);
    road.logEvent(warmUp, 100);
    road.dropSale(warmUp);
    if (!waitFor([&] { return road.files("ResultsSent").contains(road::resultName(warmUp, 100, 0)); })) {
        std::fprintf(stderr, "the warm-up receipt did not come through\n");
        road.service().signalAndWait(SIGTERM);
        return figure;
    }
    if (twoResults)
        road.logEvents(keys, 100);
    const int postsBefore = road.postedKeys().size();

    // The log's times have whole seconds: the steps are counted from the second the drops begin in.
    QDateTime startSecond = QDateTime::currentDateTime();
    startSecond = startSecond.addMSecs(-startSecond.time().msec());
    QElapsedTimer clock;
    clock.start();
    RoadWatch watch(road.folder(QStringLiteral("New")), road.folder(QStringLiteral("ResultsSent")),
                    twoResults ? 2 * count : count, clock);
    for (const QString& key : keys)
        road.dropSale(key);
    const double dropSeconds = seconds(clock);
    double postedAt = -1;
    double firstResultsAt = -1;
    double doneAt = -1;
    // The warm-up's two results too.
    const int expected = (twoResults ? 2 * count : count) + 2;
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
    figure.load = loadAverage();
    const double scannedAt = watch.scanStart();
    const double resultsAt = watch.resultsIn();
    if (!done || scannedAt < 0 || resultsAt < 0) {
        std::printf("stopped waiting: %d of %d results in ResultsSent\n", sent, expected);
        return figure;
    }
    figure.road = resultsAt - scannedAt;

    std::printf("%d receipts through the running service (%s)\n", count,
                twoResults ? "2 results each, a SEFAZ lookup each" : "1 result each");
    std::printf("  files dropped into New in %.3f s; the scan opened the first at %.3f s, the last result was "
                "moved at %.3f s\n",
                dropSeconds, scannedAt, resultsAt);
    std::printf("  all posted after %.3f s; all -1 results moved after %.3f s", postedAt, firstResultsAt);
    if (twoResults)
        std::printf("; all 100 results moved after %.3f s", doneAt);
    std::printf("\n  end to end: %.0f receipts/s (%d publications seen by the subscriber)\n", count / doneAt,
                published);
    std::printf("  the service's steps (whole seconds from the first drop):\n");
    printSteps(data.dataFolder() + QStringLiteral("service_log.txt"), startSecond, warmUp);
    std::printf(
        "  bare: %d receipts (read, libcurl post, fsync'd write, QoS 1 publication) in %.3f s (%.0f/s)\n",
        count, figure.bare, count / figure.bare);
    std::printf("  N=%d results=%d road_s=%.3f bare_s=%.3f ratio=%.2f load=%s\n", count, twoResults ? 2 : 1,
                figure.road, figure.bare, figure.road / figure.bare, figure.load.c_str());
    std::fflush(stdout);
    return figure;
}

// The series: each count in turn, then a summary; 0 when every count was measured.
int series(const testkit::TestPki& pki, const std::vector<int>& counts)
{
    std::vector<RoadFigure> figures;
    int failures = 0;
    for (const bool twoResults : {false, true}) {
        for (const int count : counts) {
            figures.push_back(roadFigure(pki, count, twoResults));
            if (figures.back().road < 0 || figures.back().bare < 0)
                ++failures;
        }
    }
    if (figures.size() > 1) {
        std::printf("series (road: from the scan's first read of an answer to every result in ResultsSent, "
                    "on %d ms minutes; bare: read, post, fsync'd write, QoS 1 publication per receipt)\n",
                    minuteMs());
        for (const RoadFigure& figure : figures)
            std::printf("  N=%-6d results=%d road_s=%8.3f bare_s=%7.3f ratio=%6.2f load=%s\n", figure.count,
                        figure.twoResults ? 2 : 1, figure.road, figure.bare,
                        figure.road > 0 && figure.bare > 0 ? figure.road / figure.bare : -1.0,
                        figure.load.c_str());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const auto usage = [] {
        std::fprintf(stderr, "usage: bench_road [series [receipts...] | receipts | restart [receipts]]\n");
        return 2;
    };
    testkit::TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "%s\n", qPrintable(pki.error()));
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    mosquitto_lib_init();
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::fflush(stdout);
    if (mode == "restart") {
        const int records = argc > 2 ? std::atoi(argv[2]) : 10000;
        return records < 1 ? usage() : restartFigure(pki, records);
    }
    std::vector<int> counts;
    if (mode.isEmpty() || mode == "series") {
        for (int i = 2; i < argc; ++i)
            counts.push_back(std::atoi(argv[i]));
        if (counts.empty())
            counts = {100, 1000, 10000};
    } else {
        counts.push_back(std::atoi(argv[1]));
    }
    for (const int count : counts)
        if (count < 1)
            return usage();
    const int result = series(pki, counts);
    if (result != 0 || !mode.isEmpty())
        return result;
    return restartFigure(pki, 10000);
}
