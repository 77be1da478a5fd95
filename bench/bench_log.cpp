// Service-log throughput: lines per second with 1 and 8 threads writing at once.
//   build/bin/bench_log [lines-per-thread]
#include "servicelog.h"
#include "util.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

static void run(int threadCount, int linesPerThread)
{
    QFile::remove(logFilePath);
    resetLog();
    const QByteArray payload(150, 'x');
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([=, &payload] {
            for (int i = 0; i < linesPerThread; ++i)
                LOG_INF("bench thread %d line %d %s", t, i, payload.constData());
        });
    for (auto& thread : threads)
        thread.join();
    const double seconds = clock.nsecsElapsed() / 1e9;
    const long lines = long(threadCount) * linesPerThread;
    std::printf("threads=%d lines=%ld seconds=%.3f lines_per_second=%.0f\n", threadCount, lines, seconds,
                lines / seconds);
}

int main(int argc, char** argv)
{
    const int linesPerThread = argc > 1 ? std::atoi(argv[1]) : 50000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    initFilePaths();
    run(1, linesPerThread);
    run(8, linesPerThread / 8);
    return 0;
}
