// Folder watching under a burst: answer files created back to back in a watched
// folder, each read by the receiver once its writer has closed it.
//   build/bin/bench_watch [files]   (default 5000)
// Prints the rate of the creates alone (no watch, the baseline), the files seen
// per second with the watch, the files lost (must be 0) and the latency from a
// file's close to its contentDetected (median and max).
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    initFilePaths();
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> closedAt(size_t(count), 0);

    // Baseline: the same burst into a folder nobody watches; the faster of two
    // rounds, so the first round's warming of the file system does not count.
    double plainSeconds = 0;
    for (int round = 0; round < 2; ++round) {
        const QString plain = dir.path() + QStringLiteral("/plain%1").arg(round);
        QDir().mkpath(plain);
        const double seconds = createBurst(plain, count, clock, closedAt);
        plainSeconds = round == 0 ? seconds : std::min(plainSeconds, seconds);
    }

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
    const double createSeconds = createBurst(watched, count, clock, closedAt);
    // Until every file is seen, or nothing new arrives for two seconds.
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
    watcher.WatchHasEnded();
    thread.quit();
    thread.wait();

    std::vector<double> latenciesMs;
    qint64 lastSeen = burstStart;
    for (int i = 0; i < count; ++i) {
        const qint64 at = seenAt[size_t(i)].load();
        if (!at)
            continue;
        latenciesMs.push_back((at - closedAt[size_t(i)]) / 1e6);
        lastSeen = std::max(lastSeen, at);
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const int found = seen.load();
    const double watchSeconds = (lastSeen - burstStart) / 1e9;
    std::printf("files=%d\n", count);
    std::printf("baseline creates alone: %.3f s, %.0f files/s\n", plainSeconds, count / plainSeconds);
    std::printf("creates while watched:  %.3f s, %.0f files/s (%.2fx the baseline's time)\n", createSeconds,
                count / createSeconds, createSeconds / plainSeconds);
    std::printf("files seen: %d in %.3f s, %.0f files/s (%.2fx the baseline's rate)\n", found, watchSeconds,
                found / watchSeconds, (found / watchSeconds) / (count / plainSeconds));
    std::printf("files lost: %d, read twice: %d\n", count - found, duplicates.load());
    if (!latenciesMs.empty())
        std::printf("close -> contentDetected: median %.3f ms, max %.3f ms\n",
                    latenciesMs[latenciesMs.size() / 2], latenciesMs.back());
    return count == found ? 0 : 1;
}
