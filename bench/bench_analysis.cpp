// The device-log analysis pass: a decoded device log of 5 MB and of 50 MB
// (timestamped event lines, receipt keys spread through it) against 1,000 and
// 100,000 tracked records. Each pass (Base64 decoding, the index and one look-up
// per record) is timed against the same search written bare in the same run
// (Qt's Base64 decoding, one sweep of the log for 44-digit keys and their line's
// code into a hash table, one look-up per record); ratio = pass / bare. The
// 50 MB over 5 MB ratio shows whether the pass grows linearly with the log.
//   build/bin/bench_analysis [rounds]     (default 3; the best round counts)
#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "loadaverage.h"
#include "loganalysis.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

QByteArray keyDigits(int index)
{
    return "3524011122233300018159000900004" + QByteArray::number(index).rightJustified(13, '0');
}

// A device log of about `bytes` bytes: receipt events (half of them of tracked
// records) between status and communication lines, each line ending with LF.
QByteArray makeLog(qint64 bytes, int records)
{
    static const char* const kOther[] = {
        "Consulta de status operacional realizada|10000", "Comunicacao com a SEFAZ efetuada com sucesso|0",
        "Sessao 123456 iniciada pelo aplicativo comercial", "Certificado digital valido ate 20290101"};
    QRandomGenerator random(42);
    QByteArray log;
    log.reserve(int(bytes + 256));
    qint64 seconds = 0;
    while (log.size() < bytes) {
        log += QByteArray::number(20240105000000LL + seconds % 60 + 100 * (seconds / 60 % 60));
        ++seconds;
        log += "|SAT|";
        if (random.bounded(10) < 6) {
            const bool tracked = random.bounded(2) == 0;
            const int index = tracked ? random.bounded(records) : records + random.bounded(200000);
            static const char* const kCodes[] = {"|124", "|100", "|101", "|116", "|600"};
            log += "CFe" + keyDigits(index) + "|Emissao de CF-e-SAT" + kCodes[random.bounded(5)];
        } else {
            log += kOther[random.bounded(4)];
        }
        log += '\n';
    }
    return log;
}

void fillMap(int records)
{
    QMutexLocker locker(&cuponMapMutex);
    delete cuponMap;
    cuponMap = new CuponMap;
    for (int i = 0; i < records; ++i) {
        CuponState record;
        record.tracked = 1;
        record.cfeId = QStringLiteral("CFe") + QString::fromLatin1(keyDigits(i));
        record.state = -1;
        cuponMap->insert(record.cfeId, record);
    }
}

double bestOf(int rounds, const std::function<double()>& run)
{
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < rounds; ++i)
        best = std::min(best, run());
    return best;
}

// The code on a key's line: the one number of 100 to 999 between the "|" before
// the key and the end of the line; -1 when there is none or more than one.
int lineCode(const char* from, const char* end)
{
    int code = -1;
    int found = 0;
    for (const char* at = from; at < end;) {
        if (*at < '0' || *at > '9') {
            ++at;
            continue;
        }
        const char* digits = at;
        while (at < end && *at >= '0' && *at <= '9')
            ++at;
        if (at - digits == 3 && *digits != '0') {
            code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
            ++found;
        }
    }
    return found == 1 ? code : -1;
}

// The bare search: decode, sweep the log once for "CFe" and 44 digits keeping
// each key's last line's code, then look every record's key up. Returns the
// records that got a code.
int bareSearch(const QByteArray& base64, const std::vector<std::string>& keys)
{
    const QByteArray log = QByteArray::fromBase64(base64);
    const char* data = log.constData();
    const char* end = data + log.size();
    std::unordered_map<std::string_view, int> last;
    last.reserve(keys.size() * 2);
    for (const char* at = data; at < end;) {
        const char* key = static_cast<const char*>(memmem(at, size_t(end - at), "CFe", 3));
        if (!key)
            break;
        const char* digits = key + 3;
        const char* stop = digits;
        while (stop < end && stop - digits < 44 && *stop >= '0' && *stop <= '9')
            ++stop;
        if (stop - digits != 44) {
            at = key + 3;
            continue;
        }
        const char* lineEnd = static_cast<const char*>(std::memchr(stop, '\n', size_t(end - stop)));
        if (!lineEnd)
            lineEnd = end;
        const char* bar = key;
        while (bar > data && bar[-1] != '|' && bar[-1] != '\n')
            --bar;
        last[std::string_view(key, 47)] = lineCode(bar, lineEnd);
        at = lineEnd;
    }
    int withCode = 0;
    for (const std::string& one : keys) {
        const auto it = last.find(one);
        if (it != last.end() && it->second >= 0)
            ++withCode;
    }
    return withCode;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    testkit::TempDataFolder data;
    std::printf("load average at start: %s\n", loadAverage().c_str());
    initFilePaths();
    {
        // No SEFAZ lookups: the pass alone is measured.
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.securityKey = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    }

    const qint64 sizes[] = {5LL * 1000 * 1000, 50LL * 1000 * 1000};
    const int recordCounts[] = {1000, 100000};
    double passTimes[2][2] = {};
    for (int s = 0; s < 2; ++s) {
        for (int r = 0; r < 2; ++r) {
            const QByteArray log = makeLog(sizes[s], recordCounts[r]);
            const QString activelog64 = QString::fromLatin1(log.toBase64());
            fillMap(recordCounts[r]);

            SATLogAnalitics analytics;
            int changed = 0;
            const double pass = bestOf(rounds, [&] {
                QElapsedTimer clock;
                clock.start();
                analytics.runAnalitics(activelog64);
                const double elapsed = clock.nsecsElapsed() / 1e9;
                QMutexLocker locker(&cuponMapMutex);
                changed = int(std::count_if(cuponMap->cbegin(), cuponMap->cend(),
                                            [](const CuponState& one) { return one.changed; }));
                return elapsed;
            });
            // The decoding alone, into a buffer kept between rounds as the pass keeps its own.
            QByteArray decoded;
            const double decode = bestOf(rounds, [&] {
                QElapsedTimer clock;
                clock.start();
                decodeDeviceLog(activelog64, decoded);
                const double elapsed = clock.nsecsElapsed() / 1e9;
                if (decoded != log)
                    std::printf("decoding differs\n");
                return elapsed;
            });
            std::vector<std::string> keys;
            keys.reserve(size_t(recordCounts[r]));
            for (int i = 0; i < recordCounts[r]; ++i)
                keys.push_back("CFe" + keyDigits(i).toStdString());
            const QByteArray base64 = log.toBase64();
            int bareWithCode = 0;
            const double bare = bestOf(rounds, [&] {
                QElapsedTimer clock;
                clock.start();
                bareWithCode = bareSearch(base64, keys);
                return clock.nsecsElapsed() / 1e9;
            });
            passTimes[s][r] = pass;
            std::printf("log_mb=%.0f records=%d lines=%d records_with_a_code=%d (bare %d) pass_seconds=%.4f "
                        "(decoding %.4f) bare_seconds=%.4f ratio_pass/bare=%.2f load=%s\n",
                        sizes[s] / 1e6, recordCounts[r], int(log.count('\n')), changed, bareWithCode, pass,
                        decode, bare, pass / bare, loadAverage().c_str());
            std::fflush(stdout);
        }
    }
    for (int r = 0; r < 2; ++r)
        std::printf("records=%d ratio_50mb/5mb=%.2f (linear: about 10)\n", recordCounts[r],
                    passTimes[1][r] / passTimes[0][r]);
    resetCuponMap();
    return 0;
}
