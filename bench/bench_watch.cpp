// Folder watching under a burst: answer files created back to back in a watched
// folder, each read by the receiver once its writer has closed it.
//   build/bin/bench_watch [files]   (default 5000)
// The baseline is bare inotify doing the same work: a thread that waits for
// each file's close and reads it. Prints, for both, the time from the burst's
// start to the last file read, the files seen per second and the latency from a
// file's close to its reading (median and max); the ratio of the watcher's time
// over the baseline's; the files lost (must be 0) and the load average.
#include "loadaverage.h"
#include "notifierreceiver.h"
#include "servicelog.h"
#include "util.h"
#include "win32directorynotifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

QByteArray answer(int index)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Integrador><Resposta><retorno>" +
           QByteArray::number(index) +
           "|06000|0000|Emitido com "
           "sucesso.||Q0ZlIGJlbmNo|20240105100000|CFe35240112345678000190590009000040001231234565"
           "|10.00||qr</retorno></Resposta></Integrador>";
}

// Creates `count` files in `folder` (created, written, closed); each close time in `closedAt`.
double createBurst(const QString& folder, int count, const QElapsedTimer& clock,
                   std::vector<qint64>& closedAt)
{
    const qint64 start = clock.nsecsElapsed();
    for (int i = 0; i < count; ++i) {
        QFile file(folder + QStringLiteral("/resp-%1.xml").arg(i));
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        file.write(answer(i));
        file.close();
        closedAt[size_t(i)] = clock.nsecsElapsed();
    }
    return (clock.nsecsElapsed() - start) / 1e9;
}

// The index an answer carries after "<retorno>", -1 when none.
int answerIndex(const char* data, size_t length)
{
    const char* begin = static_cast<const char*>(memmem(data, length, "<retorno>", 9));
    if (!begin)
        return -1;
    return std::atoi(begin + 9);
}

struct Outcome {
    double seconds = 0; // from the burst's start to the last file read
    int seen = 0;
    int duplicates = 0;
    std::vector<double> latenciesMs;
};

// Waits until `seen` reaches `count` or nothing new arrives for two seconds.
void waitForAll(const std::atomic<int>& seen, int count)
{
    int last = -1;
    QElapsedTimer quiet;
    quiet.start();
    while (seen.load() < count && quiet.elapsed() < 2000) {
        QThread::msleep(10);
        if (seen.load() != last) {
            last = seen.load();
            quiet.restart();
        }
    }
}

Outcome outcomeOf(const std::vector<std::atomic<qint64>>& seenAt, const std::vector<qint64>& closedAt,
                  qint64 burstStart, int seen, int duplicates)
{
    Outcome outcome;
    outcome.seen = seen;
    outcome.duplicates = duplicates;
    qint64 lastSeen = burstStart;
    for (size_t i = 0; i < seenAt.size(); ++i) {
        const qint64 at = seenAt[i].load();
        if (!at)
            continue;
        outcome.latenciesMs.push_back((at - closedAt[i]) / 1e6);
        lastSeen = std::max(lastSeen, at);
    }
    std::sort(outcome.latenciesMs.begin(), outcome.latenciesMs.end());
    outcome.seconds = (lastSeen - burstStart) / 1e9;
    return outcome;
}

// The baseline: bare inotify, a thread reading each file once its writer closed it.
Outcome bareWatch(const QString& folder, int count, const QElapsedTimer& clock, std::vector<qint64>& closedAt)
{
    std::vector<std::atomic<qint64>> seenAt(static_cast<size_t>(count));
    for (auto& at : seenAt)
        at.store(0);
    std::atomic<int> seen{0};
    std::atomic<int> duplicates{0};
    std::atomic<bool> stop{false};
    const std::string path = folder.toStdString();
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE) < 0)
        std::abort();
    std::thread reader([&] {
        alignas(inotify_event) char events[64 * 1024];
        std::vector<char> content(64 * 1024);
        pollfd wait{fd, POLLIN, 0};
        while (!stop.load()) {
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            const ssize_t length = ::read(fd, events, sizeof events);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (!event->len)
                    continue;
                const std::string file = path + '/' + event->name;
                const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (in < 0)
                    continue;
                const ssize_t bytes = ::read(in, content.data(), content.size());
                ::close(in);
                const int index = bytes > 0 ? answerIndex(content.data(), size_t(bytes)) : -1;
                if (index < 0 || index >= count)
                    continue;
                qint64 expected = 0;
                if (seenAt[size_t(index)].compare_exchange_strong(expected, clock.nsecsElapsed()))
                    seen.fetch_add(1);
                else
                    duplicates.fetch_add(1);
            }
        }
    });
    const qint64 burstStart = clock.nsecsElapsed();
    createBurst(folder, count, clock, closedAt);
    waitForAll(seen, count);
    stop.store(true);
    reader.join();
    ::close(fd);
    return outcomeOf(seenAt, closedAt, burstStart, seen.load(), duplicates.load());
}

void print(const char* name, const Outcome& outcome)
{
    std::printf("%-16s seen=%d read_twice=%d seconds=%.3f files_per_second=%.0f", name, outcome.seen,
                outcome.duplicates, outcome.seconds, outcome.seen / outcome.seconds);
    if (!outcome.latenciesMs.empty())
        std::printf(" close_to_read_ms median=%.3f max=%.3f", outcome.latenciesMs[outcome.latenciesMs.size() / 2],
                    outcome.latenciesMs.back());
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    initFilePaths();
    // The watcher writes each file's name to the debug output; not printed while timed.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> closedAt(size_t(count), 0);
    std::printf("files=%d load average at start: %s\n", count, loadAverage().c_str());

    // A first burst into an unwatched folder warms the file system for both.
    const QString warm = dir.path() + QStringLiteral("/warm");
    QDir().mkpath(warm);
    createBurst(warm, count, clock, closedAt);

    const QString bareFolder = dir.path() + QStringLiteral("/bare");
    QDir().mkpath(bareFolder);
    const Outcome bare = bareWatch(bareFolder, count, clock, closedAt);

    const QString watched = dir.path() + QStringLiteral("/watched");
    QDir().mkpath(watched);
    std::vector<std::atomic<qint64>> seenAt(static_cast<size_t>(count));
    for (auto& at : seenAt)
        at.store(0);
    std::atomic<int> seen{0};
    std::atomic<int> duplicates{0};
    NotifierReceiver receiver;
    // Direct: recorded in the watcher thread, as the communicator's matching runs.
    QObject::connect(
        &receiver, &NotifierReceiver::contentDetected, &receiver,
        [&](const QString& content, int, const QString&) {
            const int begin = content.indexOf(QLatin1String("<retorno>")) + 9;
            const int index = content.mid(begin, content.indexOf(QLatin1Char('|'), begin) - begin).toInt();
            if (index < 0 || index >= count)
                return;
            qint64 expected = 0;
            if (seenAt[size_t(index)].compare_exchange_strong(expected, clock.nsecsElapsed()))
                seen.fetch_add(1);
            else
                duplicates.fetch_add(1);
        },
        Qt::DirectConnection);
    Win32DirectoryNotifier watcher(watched.toUtf8(), &receiver);
    QThread thread;
    watcher.moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(&watcher, "WatchDirectory", Qt::QueuedConnection);
    QThread::msleep(100);

    const qint64 burstStart = clock.nsecsElapsed();
    createBurst(watched, count, clock, closedAt);
    waitForAll(seen, count);
    watcher.WatchHasEnded();
    thread.quit();
    thread.wait();
    const Outcome ours = outcomeOf(seenAt, closedAt, burstStart, seen.load(), duplicates.load());

    print("bare inotify", bare);
    print("watcher", ours);
    std::printf("ratio watcher/bare=%.2f files lost=%d (bare %d) load=%s\n", ours.seconds / bare.seconds,
                count - ours.seen, count - bare.seen, loadAverage().c_str());
    return count == ours.seen ? 0 : 1;
}
