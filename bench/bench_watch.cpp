// Folder watching under a burst: answer files appearing back to back in a watched
// folder, each read once it is whole, in two ways: created in place (created,
// written, closed) and moved in (written in a folder beside it, then renamed
// into the watched one, as an application that writes aside does).
//   build/bin/bench_watch [files]   (default 5000)
// For each way, the baseline is a bare inotify loop (IN_CLOSE_WRITE and
// IN_MOVED_TO, each file opened and read whole) and ours is the folder watcher
// with its receiver. Prints the files seen per second of both and the ratio of
// our time to the baseline's, the files lost (must be 0) and read twice (must be
// 0), the latency from a file's close (or rename) to its reading (median and
// max), and the load average.
#include "loadaverage.h"
#include "notifierreceiver.h"
#include "servicelog.h"
#include "util.h"
#include "win32directorynotifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

QByteArray answer(int index)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Integrador><Resposta><retorno>" +
           QByteArray::number(index) +
           "|06000|0000|Emitido com "
           "sucesso.|||Q0ZlIGJlbmNo|20240105100000|CFe35240112345678000190590009000040001231234565"
           "|10.00||qr</retorno></Resposta></Integrador>";
}

int indexOf(const QByteArray& content)
{
    const int begin = content.indexOf("<retorno>") + 9;
    return content.mid(begin, content.indexOf('|', begin) - begin).toInt();
}

// What one run saw: per file, when it was read.
struct Seen {
    explicit Seen(int count) : at(size_t(count)) { reset(); }
    void reset()
    {
        for (auto& one : at)
            one.store(0);
        files.store(0);
        twice.store(0);
    }
    void record(int index, qint64 now)
    {
        if (index < 0 || index >= int(at.size()))
            return;
        qint64 expected = 0;
        if (at[size_t(index)].compare_exchange_strong(expected, now))
            files.fetch_add(1);
        else
            twice.fetch_add(1);
    }
    std::vector<std::atomic<qint64>> at;
    std::atomic<int> files{0};
    std::atomic<int> twice{0};
};

struct Result {
    double seconds = 0; // from the burst's start to the last file read
    int found = 0;
    int twice = 0;
    double medianMs = 0;
    double maxMs = 0;
};

// Makes `count` files appear in `folder`, directly or through `staging`; in
// `readyAt` the moment of the call that made each whole there (its close or its rename).
void burst(const QString& folder, const QString& staging, bool movedIn, int count, const QElapsedTimer& clock,
           std::vector<qint64>& readyAt)
{
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("/resp-%1.xml").arg(i);
        QFile file((movedIn ? staging : folder) + name);
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        file.write(answer(i));
        if (!movedIn)
            readyAt[size_t(i)] = clock.nsecsElapsed();
        file.close();
        if (!movedIn)
            continue;
        readyAt[size_t(i)] = clock.nsecsElapsed();
        if (::rename(QFile::encodeName(staging + name).constData(),
                     QFile::encodeName(folder + name).constData()) != 0)
            std::abort();
    }
}

// Until every file is seen, or nothing new arrives for two seconds.
void waitForFiles(const Seen& seen, int count)
{
    int last = -1;
    QElapsedTimer quiet;
    quiet.start();
    while (seen.files.load() < count && quiet.elapsed() < 2000) {
        QThread::msleep(5);
        if (seen.files.load() != last) {
            last = seen.files.load();
            quiet.restart();
        }
    }
}

Result summarise(const Seen& seen, const std::vector<qint64>& readyAt, qint64 burstStart)
{
    Result result;
    std::vector<double> latenciesMs;
    qint64 lastSeen = burstStart;
    for (size_t i = 0; i < readyAt.size(); ++i) {
        const qint64 at = seen.at[i].load();
        if (!at)
            continue;
        latenciesMs.push_back((at - readyAt[i]) / 1e6);
        lastSeen = std::max(lastSeen, at);
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    result.seconds = (lastSeen - burstStart) / 1e9;
    result.found = seen.files.load();
    result.twice = seen.twice.load();
    if (!latenciesMs.empty()) {
        result.medianMs = latenciesMs[latenciesMs.size() / 2];
        result.maxMs = latenciesMs.back();
    }
    return result;
}

// The baseline: plain inotify on the folder, each closed or moved-in file read whole.
Result bareInotify(const QString& folder, const QString& staging, bool movedIn, int count,
                   const QElapsedTimer& clock, Seen& seen)
{
    const int inotify = inotify_init1(IN_CLOEXEC);
    const int stop = eventfd(0, EFD_CLOEXEC);
    const QByteArray path = QFile::encodeName(folder);
    if (inotify < 0 || stop < 0 ||
        inotify_add_watch(inotify, path.constData(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        std::abort();
    std::thread reader([&] {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
            const ssize_t length = ::read(inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (!event->len)
                    continue;
                const QByteArray file = path + '/' + event->name;
                const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                QByteArray content;
                char chunk[4096];
                ssize_t got;
                while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
                    content.append(chunk, int(got));
                ::close(fd);
                seen.record(indexOf(content), clock.nsecsElapsed());
            }
        }
    });
    std::vector<qint64> readyAt(size_t(count), 0);
    const qint64 start = clock.nsecsElapsed();
    burst(folder, staging, movedIn, count, clock, readyAt);
    waitForFiles(seen, count);
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof one) != sizeof one)
        std::abort();
    reader.join();
    ::close(inotify);
    ::close(stop);
    return summarise(seen, readyAt, start);
}

// Ours: the folder watcher in a thread of its own, the receiver reading each file.
Result folderWatcher(const QString& folder, const QString& staging, bool movedIn, int count,
                     const QElapsedTimer& clock, Seen& seen)
{
    NotifierReceiver receiver;
    // Direct: recorded in the watcher thread, as the communicator's matching runs.
    QObject::connect(
        &receiver, &NotifierReceiver::contentDetected, &receiver,
        [&](const QString& content, int, const QString&) {
            seen.record(indexOf(content.toUtf8()), clock.nsecsElapsed());
        },
        Qt::DirectConnection);
    Win32DirectoryNotifier watcher(folder.toUtf8(), &receiver);
    QThread thread;
    watcher.moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(&watcher, "WatchDirectory", Qt::QueuedConnection);
    QThread::msleep(100);
    std::vector<qint64> readyAt(size_t(count), 0);
    const qint64 start = clock.nsecsElapsed();
    burst(folder, staging, movedIn, count, clock, readyAt);
    waitForFiles(seen, count);
    watcher.WatchHasEnded();
    thread.quit();
    thread.wait();
    return summarise(seen, readyAt, start);
}

void print(const char* what, const Result& result, int count)
{
    std::printf("  %-22s %.3f s, %8.0f files/s, lost %d, read twice %d, ready -> read median %.3f ms, max "
                "%.3f ms\n",
                what, result.seconds, result.found / result.seconds, count - result.found, result.twice,
                result.medianMs, result.maxMs);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The watcher's and the log's debug lines would drown the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    initFilePaths();
    QElapsedTimer clock;
    clock.start();
    Seen seen(count);
    bool allSeen = true;

    std::printf("files=%d\n", count);
    int run = 0;
    for (const bool movedIn : {false, true}) {
        std::printf("%s:\n", movedIn ? "moved in (written beside, then renamed into the folder)"
                                     : "created in place (created, written, closed)");
        Result results[2];
        using Way =
            std::function<Result(const QString&, const QString&, bool, int, const QElapsedTimer&, Seen&)>;
        const Way ways[2] = {bareInotify, folderWatcher};
        // A first round of the baseline warms the file system and is not counted;
        // then one round each, the baseline first.
        for (int round = 0; round < 3; ++round) {
            const int way = round == 0 ? 0 : round - 1;
            const QString folder = dir.path() + QStringLiteral("/watched%1").arg(++run);
            const QString staging = dir.path() + QStringLiteral("/staging%1").arg(run);
            QDir().mkpath(folder);
            QDir().mkpath(staging);
            seen.reset();
            const Result result = ways[way](folder, staging, movedIn, count, clock, seen);
            if (round > 0)
                results[way] = result;
        }
        print("bare inotify (baseline)", results[0], count);
        print("folder watcher", results[1], count);
        std::printf("  ratio (folder watcher's time over the baseline's): %.2f\n",
                    results[1].seconds / results[0].seconds);
        allSeen = allSeen && results[1].found == count && results[1].twice == 0;
    }
    std::printf("load average: %s\n", loadAverage().c_str());
    return allSeen ? 0 : 1;
}
