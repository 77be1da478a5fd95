// Service-log throughput: lines per second with 1 and 8 threads writing at once,
// against a baseline of the same lines written with fprintf and fflush per line
// (one FILE shared by the threads), measured in the same run. Each figure is
// the best of a few alternating rounds; the ratio is ours over the baseline.
//   build/bin/bench_log [lines-per-thread] [rounds]
#include "loadaverage.h"
#include "servicelog.h"
#include "util.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Lines per second of `threadCount` threads each running `body` `linesPerThread` times.
double measure(int threadCount, int linesPerThread, const std::function<void(int, int)>& body)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([=, &body] {
            for (int i = 0; i < linesPerThread; ++i)
                body(t, i);
        });
    for (auto& thread : threads)
        thread.join();
    return double(threadCount) * linesPerThread / (clock.nsecsElapsed() / 1e9);
}

void run(int threadCount, int linesPerThread, int rounds, const QString& baselinePath)
{
    const QByteArray payload(150, 'x');
    double ours = 0;
    double baseline = 0;
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(logFilePath);
        resetLog();
        ours = qMax(ours, measure(threadCount, linesPerThread, [&payload](int t, int i) {
                        LOG_INF("bench thread %d line %d %s", t, i, payload.constData());
                    }));

        QFile::remove(baselinePath);
        FILE* file = std::fopen(qPrintable(baselinePath), "a");
        if (!file)
            return;
        baseline =
            qMax(baseline, measure(threadCount, linesPerThread, [file, &payload](int t, int i) {
                     std::fprintf(
                         file, "[INF][2026-01-01 00:00:00][Service::Bench_log]bench thread %d line %d %s\n",
                         t, i, payload.constData());
                     std::fflush(file);
                 }));
        std::fclose(file);
    }
    std::printf("threads=%d lines=%ld service_log_lines_per_second=%.0f fprintf_fflush_lines_per_second=%.0f "
                "ratio=%.2f\n",
                threadCount, long(threadCount) * linesPerThread, ours, baseline, ours / baseline);
}

} // namespace

int main(int argc, char** argv)
{
    const int linesPerThread = argc > 1 ? std::atoi(argv[1]) : 16000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    initFilePaths();
    const QString baselinePath = dir.filePath(QStringLiteral("baseline_log.txt"));
    run(1, linesPerThread, rounds, baselinePath);
    run(8, linesPerThread / 8, rounds, baselinePath);
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
