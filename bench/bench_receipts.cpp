// The receipt road's throughput: sale answer files (a 4 KiB Base64 document
// each) scanned and posted to the loopback stub, against the same work done bare
// in the same run (each answer read, its record written with fsync and rename,
// its receipt posted with libcurl, the answer deleted; one folder sync at the
// end); ratio = the road's time / the bare time. Then the first scan's reload
// of a large "Pending" against a bare reader of the same files (plain reads
// parsed by QJsonDocument, the objects kept): ratios of time and memory, the
// memory also with the catch-up that follows (every record never announced,
// queued for the monitor); then both again in turns, and the ratio of their
// median times.
//   build/bin/bench_receipts [answers] [state files]     (default 10000 100000; 0 answers: the reload only)
#include "barecurl.h"
#include "cloudconfig.h"
#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "httpstub.h"
#include "loadaverage.h"
#include "networking.h"
#include "receiptscan.h"
#include "satinterface.h"
#include "satmanager.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <curl/curl.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const QString kCnpj = QStringLiteral("11222333000181");
const QString kSerial = QStringLiteral("900004019");

QString receiptKey(int index)
{
    return QStringLiteral("CFe3524011122233300018159000900004%1").arg(index, 13, 10, QLatin1Char('0'));
}

QByteArray saleAnswer(const QString& key, const QByteArray& document)
{
    return "1|06000|0000|Emitido com sucesso|||" + document + "|20240105100000|" + key.toLatin1() +
           "|10.00||qr";
}

// Resident memory of this process in KiB.
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double seconds(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e9;
}

// This process' processor time so far (all threads), in seconds.
double processorSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

void emptyFolder(const QString& folder)
{
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files))
        dir.remove(name);
}

void copyAll(const QString& from, const QString& to)
{
    for (const QString& name : QDir(from).entryList(QDir::Files))
        QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name);
}

// The whole bare road over the answers in `answers`: returns the failures.
int bareRoad(const QString& answers, const QString& records, const QString& url)
{
    BarePoster poster(url.toStdString());

    int failures = 0;
    const QByteArray folder = answers.toUtf8();
    const QByteArray recordFolder = records.toUtf8();
    DIR* dir = ::opendir(folder.constData());
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::vector<char> buffer(1 << 16);
    for (const std::string& name : names) {
        const std::string path = folder.toStdString() + '/' + name;
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t length = in < 0 ? -1 : ::read(in, buffer.data(), buffer.size());
        if (in >= 0)
            ::close(in);
        if (length <= 0) {
            ++failures;
            continue;
        }
        // "number|06000|0000|text|||document|time|key|..."
        const QList<QByteArray> fields = QByteArray(buffer.data(), int(length)).split('|');
        const QByteArray key = fields.value(8);
        const QByteArray record = "{\"cfeId\":\"" + key +
                                  "\",\"state\":-1,\"type\":0,\"cancelled\":0,\"tracked\":1,\"creationTime\":"
                                  "\"2024-01-05T10:00:00\",\"expirationTime\":\"2024-01-05T10:30:00\"}";
        const std::string recordPath = recordFolder.toStdString() + '/' + key.toStdString() + ".sat";
        const std::string temporary = recordPath + ".tmp";
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::write(out, record.constData(), size_t(record.size())) != record.size() ||
            ::fsync(out) != 0 || ::close(out) != 0 || ::rename(temporary.c_str(), recordPath.c_str()) != 0) {
            ++failures;
            continue;
        }
        const QByteArray body = "{\"CFe\":\"" + key + "\",\"CNPJ\":\"" + kCnpj.toLatin1() + "\",\"ID\":\"" +
                                kSerial.toLatin1() + "\",\"content\":\"" + fields.value(6) + "\"}";
        if (!poster.post(body.constData(), size_t(body.size())))
            ++failures;
        ::unlink(path.c_str());
    }
    const int folderFd = ::open(recordFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0 || ::fsync(folderFd) != 0)
        ++failures;
    if (folderFd >= 0)
        ::close(folderFd);
    return failures;
}

// The bare reader of the reload's baseline: every entry of `folder` read with
// plain calls (open, read, close) and parsed by QJsonDocument, the objects kept.
std::vector<QJsonObject> bareReload(const QByteArray& folder)
{
    std::vector<QJsonObject> objects;
    if (DIR* dir = ::opendir(folder.constData())) {
        std::vector<char> buffer(1 << 16);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string path = folder.toStdString() + '/' + entry->d_name;
            const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t length = in < 0 ? -1 : ::read(in, buffer.data(), buffer.size());
            if (in >= 0)
                ::close(in);
            if (length > 0)
                objects.push_back(QJsonDocument::fromJson(QByteArray(buffer.data(), int(length))).object());
        }
        ::closedir(dir);
    }
    return objects;
}

// The first scan's reload of "Pending" by a front started anew, a slice per
// turn of the event loop as the device thread runs it: its time, its longest
// turn and its number of turns.
struct ReloadRun {
    double seconds = 0;
    double processor = 0;
    double longestTurn = 0;
    int turns = 0;
};

ReloadRun reloadOnce(SatInterface& front)
{
    ReloadRun run;
    QElapsedTimer clock;
    clock.start();
    const double processorBefore = processorSeconds();
    QElapsedTimer turn;
    turn.start();
    front.scanCupons();
    run.longestTurn = seconds(turn);
    run.turns = 1;
    while (front.firstScan()) {
        turn.restart();
        QCoreApplication::processEvents();
        run.longestTurn = std::max(run.longestTurn, seconds(turn));
        ++run.turns;
    }
    run.seconds = seconds(clock);
    run.processor = processorSeconds() - processorBefore;
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int answers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int stateFiles = argc > 2 ? std::atoi(argv[2]) : 100000;
    // The log's echo to the debug output is not the road's work.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    testkit::TempDataFolder data;
    initFilePaths();
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CNPJ = kCnpj;
    }

    testkit::HttpStub stub;
    stub.setRoute("/pcupom", testkit::HttpRoute());
    const QString url = stub.url(QStringLiteral("/pcupom"));
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.serial = kSerial;
        CloudConfig.cupomUrl = url;
    }

    // No answers: the reload alone.
    if (answers > 0) {
        // The answers, made once: 3 KiB of document, 4 KiB in Base64.
        const QString source = data.appData() + QStringLiteral("/source");
        const QString copies = data.appData() + QStringLiteral("/copies");
        QDir().mkpath(source);
        QDir().mkpath(copies);
        const QByteArray document = QByteArray(3072, 'x').toBase64();
        for (int i = 0; i < answers; ++i) {
            const QString key = receiptKey(i);
            testkit::writeFile(source + QLatin1Char('/') + key + QStringLiteral(".sat"),
                               saleAnswer(key, document));
        }

        // The baseline: the same work done bare, never through the service's code:
        // each answer read, its record written and flushed (a temporary file synced
        // and renamed), its receipt posted with libcurl, the answer deleted; the
        // records' folder synced once at the end.
        const QString bareNew = data.appData() + QStringLiteral("/bare-new");
        const QString bareRecords = data.appData() + QStringLiteral("/bare-records");
        QDir().mkpath(bareNew);
        QDir().mkpath(bareRecords);
        copyAll(source, bareNew);
        QElapsedTimer clock;
        clock.start();
        int failures = bareRoad(bareNew, bareRecords, url);
        const double bareSeconds = seconds(clock);
        // The road: one scan of "New" by the device front.
        copyAll(source, newFolder);
        const int requestsBefore = stub.requestCount();
        SatInterface front(0);
        front.allowStart();
        clock.restart();
        front.scanCupons();
        const double roadSeconds = seconds(clock);
        const int posted = stub.requestCount() - requestsBefore;
        const int left = QDir(newFolder).entryList(QDir::Files).size();
        const int pending = QDir(pendingFolder).entryList(QDir::Files).size();

        std::printf("answers=%d posted=%d left_in_new=%d state_files=%d bare_failures=%d\n", answers, posted,
                    left, pending, failures);
        std::printf("road seconds=%.3f receipts_per_second=%.0f\n", roadSeconds, answers / roadSeconds);
        std::printf("bare seconds=%.3f receipts_per_second=%.0f\n", bareSeconds, answers / bareSeconds);
        std::printf("ratio road/bare=%.2f load=%s\n", roadSeconds / bareSeconds, loadAverage().c_str());
        std::fflush(stdout);

        // Where the road's time goes: its steps by hand on the same files.
        emptyFolder(pendingFolder);
        copyAll(source, newFolder);
        {
            QMutexLocker locker(&cuponMapMutex);
            cuponMap->clear();
        }
        ScanWork work;
        clock.restart();
        {
            QMutexLocker locker(&cuponMapMutex);
            processNewCupons(newFolder, kSerial, &work);
        }
        const double readSeconds = seconds(clock);
        clock.restart();
        for (auto it = work.touchedCupons.cbegin(); it != work.touchedCupons.cend(); ++it)
            writeCuponState(it.value().stateFile(), it.value());
        const double stateSeconds = seconds(clock);
        clock.restart();
        postOrQueueCupons(work.posts, kSerial, kCnpj, url);
        const double stepPostSeconds = seconds(clock);
        clock.restart();
        emptyFolder(newFolder);
        const double deleteSeconds = seconds(clock);
        std::printf("steps: read+records=%.3f state_files=%.3f posts=%.3f deletes=%.3f seconds\n",
                    readSeconds, stateSeconds, stepPostSeconds, deleteSeconds);
        front.endExecution();
    }

    // The first scan after a start with a large "Pending".
    emptyFolder(pendingFolder);
    resetCuponMap();
    CuponState record;
    record.state = 124;
    record.type = 0;
    record.creationTime = QDateTime::currentDateTime();
    record.expirationTime = record.creationTime.addSecs(kCuponLifetimeSeconds);
    // Made once through the writer, then copied plainly: the fixture needs no disk syncs.
    record.cfeId = receiptKey(0);
    writeCuponState(stateFilePath(record.cfeId), record);
    const QByteArray model = testkit::readFile(stateFilePath(record.cfeId));
    for (int i = 1; i < stateFiles; ++i) {
        QByteArray content = model;
        content.replace(receiptKey(0).toLatin1(), receiptKey(i).toLatin1());
        testkit::writeFile(stateFilePath(receiptKey(i)), content);
    }
    // Each file read once before either reader is timed: the first read after
    // a write updates the file's access time (relatime), a cost that would
    // otherwise fall on whichever reader goes first.
    {
        const QByteArray folder = pendingFolder.toUtf8();
        std::vector<char> buffer(1 << 16);
        if (DIR* dir = ::opendir(folder.constData())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string path = folder.toStdString() + '/' + entry->d_name;
                const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (in >= 0) {
                    (void)::read(in, buffer.data(), buffer.size());
                    ::close(in);
                }
            }
            ::closedir(dir);
        }
    }
    const long before = residentKiB();
    SatInterface restarted(0);
    restarted.allowStart();
    // The first scan reloads a slice per turn of the device thread's event loop:
    // the longest turn is what a device command may wait for.
    const ReloadRun first = reloadOnce(restarted);
    const double reloadSeconds = first.seconds;
    const double reloadProcessor = first.processor;
    const double longestTurn = first.longestTurn;
    const int turns = first.turns;
    QElapsedTimer clock;
    int loaded = 0;
    {
        QMutexLocker locker(&cuponMapMutex);
        loaded = cuponMap->size();
    }
    const long after = residentKiB();
    // The catch-up that follows the first analysis: none of these records was
    // ever announced, so each is handed to the monitor's queue, which holds them
    // until it has written their results. Its peak is here, the queue full.
    SatManager monitor;
    QObject::connect(&restarted, &SatInterface::cuponCatchUp, &monitor, &SatManager::queueCuponCatchUp,
                     Qt::DirectConnection);
    restarted.analiticsFinished();
    const int queued = monitor.queuedUpdateCount();
    const long afterCatchUp = residentKiB();
    // The bare baseline, while the reloaded records are still held (so that its
    // memory is its own): every state file read with plain calls and parsed by
    // QJsonDocument, the objects kept as the reload keeps its records.
    double bareReloadSeconds = 0;
    double bareProcessor = 0;
    long bareKiB = 0;
    {
        const long bareBefore = residentKiB();
        clock.restart();
        const double bareProcessorBefore = processorSeconds();
        const size_t read = bareReload(pendingFolder.toUtf8()).size();
        bareReloadSeconds = seconds(clock);
        bareProcessor = processorSeconds() - bareProcessorBefore;
        bareKiB = residentKiB() - bareBefore;
        std::printf("bare reload read=%zu seconds=%.3f rss_growth_kib=%ld\n", read, bareReloadSeconds, bareKiB);
    }
    std::printf("reload state_files=%d loaded=%d seconds=%.3f rss_before_kib=%ld rss_after_kib=%ld "
                "bytes_per_record=%.0f\n",
                stateFiles, loaded, reloadSeconds, before, after,
                loaded ? (after - before) * 1024.0 / loaded : 0.0);
    std::printf("reload turns=%d longest_turn_ms=%.1f processor_seconds=%.3f bare_processor_seconds=%.3f "
                "processor_ratio=%.2f\n",
                turns, longestTurn * 1000, reloadProcessor, bareProcessor, reloadProcessor / bareProcessor);
    std::printf("catch-up queued=%d rss_kib=%ld bytes_per_record=%.0f\n", queued, afterCatchUp,
                queued ? (afterCatchUp - after) * 1024.0 / queued : 0.0);
    std::printf("reload ratio time=%.2f memory=%.2f memory_with_catch_up=%.2f load=%s\n",
                reloadSeconds / bareReloadSeconds, bareKiB > 0 ? double(after - before) / bareKiB : 0.0,
                bareKiB > 0 ? double(afterCatchUp - before) / bareKiB : 0.0, loadAverage().c_str());
    restarted.endExecution();
    resetCuponMap();

    // The times again, the reload and the bare reader taking turns, so that a
    // change of the machine's load falls on both; ratio of the medians.
    constexpr int kTimeRounds = 5;
    std::vector<double> reloadTimes{reloadSeconds};
    std::vector<double> bareTimes{bareReloadSeconds};
    for (int round = 1; round < kTimeRounds; ++round) {
        {
            SatInterface front(0);
            front.allowStart();
            reloadTimes.push_back(reloadOnce(front).seconds);
            front.endExecution();
            resetCuponMap();
        }
        clock.restart();
        bareReload(pendingFolder.toUtf8());
        bareTimes.push_back(seconds(clock));
    }
    std::printf("reload rounds=%d median_seconds=%.3f bare_median_seconds=%.3f\n", kTimeRounds,
                median(reloadTimes), median(bareTimes));
    std::printf("reload ratio of medians time=%.2f load=%s\n", median(reloadTimes) / median(bareTimes),
                loadAverage().c_str());
    return 0;
}
