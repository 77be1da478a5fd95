// The whole receipt road with the service running as a process: sale answer
// files dropped into "New" are posted, analysed against the device log,
// published, acknowledged and moved to "ResultsSent" (one result per receipt at
// device state -1, or two, at -1 and 100). Measured in the same run, for the same count,
// the bare work of a receipt done with plain library and system calls only
// (never the service's code), against a stub and a broker of the same kind:
// the answer file read (open/read), one post of the same body with libcurl
// (one easy handle reused), and per result (one or two, as the road) a result
// file written with open/write/fsync/rename and a QoS 1 publication with
// libmosquitto, and at the end the wait for every publication's delivery
// report. A second bare run does the same durable work as the service: per
// result the state file in "Pending" written (fsync, rename), the result
// written (fsync, rename) into "ResultsToSend" and, once delivered, moved into
// "ResultsSent", each folder synced once at the end.
// Ratios: the road's time (from the moment the service's scan opens the first
// answer until every result is in "ResultsSent") over each bare time. The series
// runs each count twice: one result per receipt (the device's log does not show
// the receipts yet), then two (the log shows each ruled on, code 100, so each is
// looked up at SEFAZ and announced again). The service runs on 200 ms minutes
// (scans every 0.2 s, analyses every 0.4 s; ORVANE_BENCH_MINUTE_MS changes it),
// so that the timers' waits do not hide the work.
//
// The restart: n receipts in "Pending", ruled on (state 100), half of them
// with their result in "ResultsSent" and recorded as announced in their state
// files, and half never announced (as a stop leaves them after the device front
// saved a state the monitor did not write out). Measured: from the first scan's
// first read of a state file (15 s after the start) until every unannounced
// result is in "ResultsSent", against the same work bare: the three folders
// listed and every file read with plain calls, each missing result written
// (fsync, rename) and published at QoS 1 with libmosquitto (its result file is
// the record of its announcement: no state file is written for it), and the
// wait for the reports. Beside it, memory: the service's peak resident memory (VmHWM)
// against that of a bare reader process (this program, every state file read
// with plain calls and parsed by QJsonDocument, the objects kept).
//   build/bin/bench_road                (the series 100, 1,000, 10,000, then the restart of 10,000)
//   build/bin/bench_road series [n...]  (the series alone, or the counts given)
//   build/bin/bench_road <receipts>     (one count alone)
//   build/bin/bench_road restart [n]    (the restart figure alone, n receipts, default 10000)
#include "barecurl.h"
#include "baremosquitto.h"
#include "globals.h"
#include "loadaverage.h"
#include "roadkit.h"
#include "util.h"

#include "cuponstate.h"
#include "receiptresult.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <curl/curl.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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
std::string resultPayload(const std::string& key, const std::string& cnpj, const std::string& serial,
                          int state = 100)
{
    return "{\n    \"CANCELLED\": 0,\n    \"CFE_ID\": \"" + key + "\",\n    \"CNPJ\": \"" + cnpj +
           "\",\n    \"CREATION\": \"17/12/2026\",\n    \"FOREIGN\": \"\",\n    \"SAT\": \"" + serial +
           "\",\n    \"SEFAZSTATUS\": {\n        \"MESSAGE\": \"\",\n        \"VALID\": 0\n    },\n"
           "    \"STATE\": " + std::to_string(state) + ",\n    \"TIMESTAMP\": \"17/12/2026\"\n}\n";
}

// A state file's text, by hand.
std::string stateText(const std::string& key, int state)
{
    return "{\"CANCELLED\":0,\"CFE_ID\":\"" + key +
           "\",\"CreationTime\":\"20261217120000\",\"ExpirationTime\":\"20261217123000\",\"FOREIGN\":\"\","
           "\"SEFAZSTATUS\":{\"MESSAGE\":\"\",\"VALID\":0},\"STATE\":" +
           std::to_string(state) + ",\"Type\":0}";
}

// fsync of a folder, after renames in it.
bool syncFolderBare(const std::string& folder)
{
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return false;
    const bool synced = ::fsync(handle) == 0;
    return ::close(handle) == 0 && synced;
}

// A result file written with plain calls: a temporary file, fsync, rename.
bool writeSynced(const std::string& path, const std::string& payload)
{
    const std::string temporary = path + ".tmp";
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    const bool written =
        ::write(out, payload.data(), payload.size()) == ssize_t(payload.size()) && ::fsync(out) == 0;
    return ::close(out) == 0 && written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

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

// What the bare road does per receipt besides reading, posting and publishing.
enum class BareWork {
    // One fsync'd result file per result, written into the results folder.
    Results,
    // The same durable work as the service: the state file in "Pending" written
    // (fsync, rename) per state, each result written (fsync, rename) into
    // "ResultsToSend", and, once its delivery report is in, moved into
    // "ResultsSent"; each folder synced once at the end.
    Durable,
};

// The bare road over the answer files of `answers`: each read, posted with
// libcurl, its `results` results (state -1, then 100) written with fsync and
// rename under `folders` (see BareWork) and published at QoS 1; the seconds
// until every publication is confirmed (and, for BareWork::Durable, every
// result moved), -1 on a failure.
double bareRoad(const std::string& answers, const std::string& folders, const std::string& url, quint16 port,
                int count, int results, BareWork work)
{
    const std::string cnpj = road::kCnpj.toStdString();
    const std::string serial = road::kSerial.toStdString();
    const std::string pending = folders + "/Pending";
    const std::string toSend = work == BareWork::Durable ? folders + "/ResultsToSend" : folders + "/ResultsSent";
    const std::string sent = folders + "/ResultsSent";

    BarePoster poster(url);
    std::string body;
    const auto post = [&](const std::string& key, const std::string& content) {
        body = "{\"CFe\":\"" + key + "\",\"CNPJ\":\"" + cnpj + "\",\"ID\":\"" + serial + "\",\"content\":\"" +
               content + "\"}";
        return poster.post(body);
    };

    BarePublisher publisher(port, road::kUser.toStdString(), road::kPassword.toStdString(),
                            road::kCupomTopic.toStdString());
    double elapsed = -1;
    bool ready = publisher.ready();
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
        std::vector<std::string> written;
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
            for (int result = 0; result < results && !failed; ++result) {
                const int state = result == 0 ? -1 : 100;
                if (work == BareWork::Durable && !writeSynced(pending + '/' + key + ".sat", stateText(key, state))) {
                    failed = true;
                    break;
                }
                const std::string file = key + '&' + std::to_string(state) + "&0.json";
                const std::string payload = resultPayload(key, cnpj, serial, state);
                if (!writeSynced(toSend + '/' + file, payload) || !publisher.publish(payload)) {
                    failed = true;
                    break;
                }
                written.push_back(file);
                ++published;
            }
            if (failed)
                break;
        }
        if (!failed && published == count * results &&
            publisher.waitConfirmed(count * results, std::chrono::milliseconds(kWaitMs))) {
            if (work == BareWork::Durable) {
                for (const std::string& file : written)
                    failed = failed || ::rename((toSend + '/' + file).c_str(), (sent + '/' + file).c_str()) != 0;
                failed = failed || !syncFolderBare(pending) || !syncFolderBare(toSend) || !syncFolderBare(sent);
            }
            if (!failed)
                elapsed = seconds(clock);
        }
    }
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

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unread.
long statusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The bare reader, run as a process of its own ("bench_road bare-reader
// <folder>", see main): every file of `folder` read with plain calls and
// parsed by QJsonDocument, the objects kept; prints their count and its peak
// resident memory (VmHWM) in KiB.
int bareReader(const QByteArray& folder)
{
    std::vector<QJsonObject> objects;
    DIR* dir = opendir(folder.constData());
    if (!dir)
        return 1;
    char buffer[65536];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_REG)
            continue;
        const QByteArray path = QByteArray(folder).append('/').append(entry->d_name);
        const int fd = open(path.constData(), O_RDONLY);
        if (fd < 0)
            continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        close(fd);
        if (got > 0)
            objects.push_back(QJsonDocument::fromJson(QByteArray(buffer, int(got))).object());
    }
    closedir(dir);
    std::printf("%zu %ld\n", objects.size(), statusKiB(QCoreApplication::applicationPid(), "VmHWM"));
    return 0;
}

// The bare reader's peak in KiB, -1 when it failed.
long bareReaderPeakKiB(const QByteArray& folder)
{
    QProcess reader;
    reader.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("bare-reader"), QFile::decodeName(folder)});
    if (!reader.waitForFinished(600000) || reader.exitCode() != 0)
        return -1;
    const QList<QByteArray> figures = reader.readAllStandardOutput().trimmed().split(' ');
    return figures.size() == 2 ? figures.at(1).toLong() : -1;
}

// Plain calls: every regular file of `folder` listed and read whole; the bytes
// read, and the names in `names` when given.
qint64 readFolder(const QByteArray& folder, std::set<std::string>* names = nullptr)
{
    qint64 total = 0;
    DIR* dir = opendir(folder.constData());
    if (!dir)
        return -1;
    char buffer[65536];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_REG)
            continue;
        if (names)
            names->insert(entry->d_name);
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

// Two moments of the road on the clock given, seen through inotify from a thread
// of its own: the service opening the first "*.sat" file of `answers` (its scan
// reading an answer in "New", or its reload reading a state in "Pending"), and
// the last of `results` files moved into "ResultsSent".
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

// Returns once the service has opened `folder` itself (a scan listing it), or
// false after 10 s.
bool afterScan(const QString& folder)
{
    const int handle = ::inotify_init1(IN_CLOEXEC);
    if (handle < 0)
        return false;
    bool seen = false;
    if (::inotify_add_watch(handle, QFile::encodeName(folder).constData(), IN_OPEN | IN_ONLYDIR) >= 0) {
        QElapsedTimer clock;
        clock.start();
        alignas(inotify_event) char buffer[4096];
        while (!seen && clock.elapsed() < 10000) {
            pollfd entry{handle, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            const ssize_t length = ::read(handle, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                seen = seen || (event->len == 0 && (event->mask & IN_OPEN));
            }
        }
    }
    ::close(handle);
    return seen;
}

// The bare work of the restart: the three folders listed and every file read,
// each state in "Pending" whose result is not in "ResultsSent" written as a
// result (fsync, rename) into `results` and published at QoS 1, and the wait
// for the reports; seconds, -1 on a failure.
double bareRestart(const QByteArray& cupons, const std::string& results, quint16 port, int unannounced,
                   qint64* bytes)
{
    BarePublisher publisher(port, road::kUser.toStdString(), road::kPassword.toStdString(),
                            road::kCupomTopic.toStdString());
    if (!publisher.ready())
        return -1;
    const std::string cnpj = road::kCnpj.toStdString();
    const std::string serial = road::kSerial.toStdString();
    QElapsedTimer clock;
    clock.start();
    *bytes = readFolder(cupons + "/ResultsToSend");
    std::set<std::string> announced;
    *bytes += readFolder(cupons + "/ResultsSent", &announced);
    std::set<std::string> states;
    *bytes += readFolder(cupons + "/Pending", &states);
    int published = 0;
    for (const std::string& state : states) {
        // "<key>.sat" against "<key>&100&0.json"
        const std::string key = state.substr(0, state.size() - 4);
        const std::string name = key + "&100&0.json";
        if (announced.count(name))
            continue;
        const std::string payload = resultPayload(key, cnpj, serial);
        if (!writeSynced(results + '/' + name, payload) || !publisher.publish(payload))
            return -1;
        ++published;
    }
    if (published != unannounced || !publisher.waitConfirmed(published, std::chrono::milliseconds(kWaitMs)))
        return -1;
    return seconds(clock);
}

// The restart figure; 0 when it was measured.
int restartFigure(const testkit::TestPki& pki, int count)
{
    qputenv("ORVANE_TEST_MINUTE_MS", QByteArray::number(minuteMs()));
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
    int unannounced = 0;
    for (int i = 0; i < count; ++i) {
        CuponState record;
        record.cfeId = keys.at(i);
        record.state = 100;
        record.creationTime = now;
        record.expirationTime = now.addSecs(kCuponLifetimeSeconds);
        if (i % 2 != 0) {
            if (!writeCuponState(record.stateFile(), record))
                return 1;
            ++unannounced;
            continue;
        }
        record.announcedState = 100;
        if (!writeCuponState(record.stateFile(), record) ||
            !writeFileAtomic(resultsSentFolder + QLatin1Char('/') + resultFileName(record),
                             resultFileContent(record, context)))
            return 1;
    }
    road.logEvents(keys, 100);

    // The baseline, against a broker of its own, after a first read that brings
    // the files into the page cache as the service's own reading finds them.
    const QByteArray cupons = QFile::encodeName(data.dataFolder() + QStringLiteral("Cupons"));
    readFolder(cupons + "/Pending");
    readFolder(cupons + "/ResultsSent");
    qint64 bytes = 0;
    double bareSeconds = -1;
    {
        testkit::MosquittoBroker::Options options;
        options.users = {{road::kUser, road::kPassword}};
        testkit::MosquittoBroker broker(options);
        const QString results = data.appData() + QStringLiteral("/bare/ResultsSent");
        QDir().mkpath(results);
        ::sync(); // the fixture's own writes are not the bare work's
        if (broker.start())
            bareSeconds = bareRestart(cupons, QFile::encodeName(results).toStdString(), broker.port(),
                                      unannounced, &bytes);
        if (bareSeconds < 0) {
            std::fprintf(stderr, "the bare work failed: %s\n", qPrintable(broker.error()));
            return 1;
        }
    }

    QDateTime startSecond = QDateTime::currentDateTime();
    startSecond = startSecond.addMSecs(-startSecond.time().msec());
    QElapsedTimer clock;
    clock.start();
    RoadWatch watch(road.folder(QStringLiteral("Pending")), road.folder(QStringLiteral("ResultsSent")),
                    unannounced, clock);
    if (!road.startService() || !road.waitForBrokerConnections(1)) {
        std::fprintf(stderr, "%s\n", qPrintable(road.error()));
        return 1;
    }
    const double connectedAt = seconds(clock);
    // What the service holds before its first scan reloads "Pending".
    const long idleKiB = statusKiB(road.service().pid(), "VmRSS");
    const bool done = waitFor(
        [&] { return road.files("ResultsSent").size() >= count && road.files("ResultsToSend").isEmpty(); });
    const double doneAt = seconds(clock);
    const int sent = road.files("ResultsSent").size();
    // The subscriber's count once the last report is in: its copies may still be on their way.
    waitFor([&] { return road.publishedNames().size() >= unannounced; }, 10000);
    const int messages = road.receiptMessages().size();
    const int published = road.publishedNames().size();
    const long peakKiB = statusKiB(road.service().pid(), "VmHWM");
    road.service().signalAndWait(SIGTERM);
    const long bareKiB = bareReaderPeakKiB(cupons + "/Pending");
    const std::string load = loadAverage();
    const double reloadAt = watch.scanStart();
    const double resultsAt = watch.resultsIn();
    if (!done || reloadAt < 0 || resultsAt < 0) {
        std::printf("restart: stopped waiting, %d of %d results in ResultsSent\n", sent, count);
        return 1;
    }
    std::printf("restart with %d receipts in Pending, %d of them never announced\n", count, unannounced);
    std::printf("  service started and connected after %.3f s; its first scan opened a state file at %.3f s; "
                "the last result was moved at %.3f s; all delivered at "
                "%.3f s\n",
                connectedAt, reloadAt, resultsAt, doneAt);
    std::printf("  announced: %d link messages 89, %d publications seen by the subscriber\n", messages,
                published);
    std::printf("  the service's steps (whole seconds from the start):\n");
    printSteps(data.dataFolder() + QStringLiteral("service_log.txt"), startSecond, road::receiptKey(99, 0));
    std::printf("  bare: the %d state and result files (%lld bytes) read with plain calls and %d results "
                "written (fsync, rename) and published at QoS 1 in %.3f s\n",
                count + (count + 1) / 2, bytes, unannounced, bareSeconds);
    std::printf(
        "  memory: the service held %ld KiB before its first scan and %ld KiB at its peak (VmHWM); a bare "
        "reader process of the %d state files peaked at %ld KiB\n",
        idleKiB, peakKiB, count, bareKiB);
    std::printf("  restart N=%d road_s=%.3f bare_s=%.3f ratio=%.2f peak_kib=%ld bare_peak_kib=%ld "
                "memory_ratio=%.2f load=%s\n",
                count, resultsAt - reloadAt, bareSeconds, (resultsAt - reloadAt) / bareSeconds, peakKiB,
                bareKiB, bareKiB > 0 ? double(peakKiB) / bareKiB : 0.0, load.c_str());
    return 0;
}

struct RoadFigure {
    int count = 0;
    bool twoResults = false;
    double road = -1;
    double bare = -1;        // one fsync'd result file per result
    double bareDurable = -1; // the same durable work as the service
    std::string load;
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

    // The bare work, against a broker and a stub of their own, on answer files of the road's form:
    // once with the fsync'd result files alone, once with the service's durable work.
    for (const BareWork work : {BareWork::Results, BareWork::Durable}) {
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
        const QString bare = data.appData() + QStringLiteral("/bare");
        const QString answers = bare + QStringLiteral("/New");
        for (const char* folder : {"New", "Pending", "ResultsToSend", "ResultsSent"})
            QDir().mkpath(bare + QLatin1Char('/') + QLatin1String(folder));
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < count; ++i) {
            const QString key = road::receiptKey(7, i);
            QFile file(answers + QLatin1Char('/') + key + QStringLiteral(".sat"));
            if (!file.open(QIODevice::WriteOnly) || file.write(road::saleAnswer(key, now)) < 0)
                return figure;
        }
        ::sync(); // the fixture's own writes are not the bare work's
        const double seconds =
            bareRoad(QFile::encodeName(answers).toStdString(), QFile::encodeName(bare).toStdString(),
                     stub.url(QStringLiteral("/pcupom")).toStdString(), broker.port(), count,
                     twoResults ? 2 : 1, work);
        if (seconds < 0) {
            std::fprintf(stderr, "the bare work failed\n");
            return figure;
        }
        (work == BareWork::Results ? figure.bare : figure.bareDurable) = seconds;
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

    // The drops begin right after a scan has listed "New": the next scan finds
    // them all, and no straggler waits a scan period (or an analysis) for its turn.
    if (!afterScan(road.folder(QStringLiteral("New"))))
        std::printf("  (no scan of New seen within 10 s: the drops begin unaligned)\n");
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
    // Posts run beside the results: the last may end after the last report.
    waitFor([&] { return road.postedKeys().size() - postsBefore >= count; }, 10000);
    if (postedAt < 0 && road.postedKeys().size() - postsBefore >= count)
        postedAt = seconds(clock);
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
    std::printf(
        "  files dropped into New in %.3f s; the scan opened the first at %.3f s, the last result was "
        "moved at %.3f s\n",
        dropSeconds, scannedAt, resultsAt);
    std::printf("  all posted after %.3f s; all -1 results moved after %.3f s", postedAt, firstResultsAt);
    if (twoResults)
        std::printf("; all 100 results moved after %.3f s", doneAt);
    std::printf("\n  end to end: %.0f receipts/s (%d publications seen by the subscriber)\n", count / doneAt,
                published);
    std::printf("  the service's steps (whole seconds from the first drop):\n");
    printSteps(data.dataFolder() + QStringLiteral("service_log.txt"), startSecond, warmUp);
    const int results = twoResults ? 2 : 1;
    std::printf("  bare: %d receipts (read, libcurl post, %d fsync'd result write(s) and QoS 1 publication(s)) "
                "in %.3f s (%.0f/s)\n",
                count, results, figure.bare, count / figure.bare);
    std::printf("  bare durable: the same with the service's durable work (per result: the state file in "
                "Pending fsync'd and renamed, the result fsync'd and renamed into ResultsToSend, moved into "
                "ResultsSent once delivered; each folder synced) in %.3f s (%.0f/s)\n",
                figure.bareDurable, count / figure.bareDurable);
    std::printf("  N=%d results=%d road_s=%.3f bare_s=%.3f ratio=%.2f bare_durable_s=%.3f durable_ratio=%.2f "
                "load=%s\n",
                count, results, figure.road, figure.bare, figure.road / figure.bare, figure.bareDurable,
                figure.road / figure.bareDurable, figure.load.c_str());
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
                    "on %d ms minutes; bare: read, post, and per result an fsync'd write and a QoS 1 "
                    "publication; bare durable: the same with the state file, the result and its move to "
                    "ResultsSent as the service does them)\n",
                    minuteMs());
        for (const RoadFigure& figure : figures)
            std::printf("  N=%-6d results=%d road_s=%8.3f bare_s=%7.3f ratio=%6.2f bare_durable_s=%7.3f "
                        "durable_ratio=%6.2f load=%s\n",
                        figure.count, figure.twoResults ? 2 : 1, figure.road, figure.bare,
                        figure.road > 0 && figure.bare > 0 ? figure.road / figure.bare : -1.0,
                        figure.bareDurable,
                        figure.road > 0 && figure.bareDurable > 0 ? figure.road / figure.bareDurable : -1.0,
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
    if (mode == "bare-reader" && argc > 2)
        return bareReader(QByteArray(argv[2]));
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
