// Link frame codec throughput: a burst of 10,000 receipt updates in one read,
// one 512 KiB message in socket-sized reads, and an unframed stream up to the
// cap. The baseline cuts the same stream held whole with memmem and decodes each
// message with QString::fromUtf8, in the same run; the ratio is ours over it
// (fastest round of each).
//   build/bin/bench_framecodec [rounds]
#include "loadaverage.h"
#include "framecodec.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds `stream` in reads of `readSize` bytes; counts the messages cut and the
// bytes fed (less than the stream when stopped at the cap).
void feed(const QByteArray& stream, int readSize, bool stopAtCap, long& messages, double& bytes)
{
    FrameCodec codec;
    QString text;
    for (int at = 0; at < stream.size(); at += readSize) {
        const QByteArray read =
            QByteArray::fromRawData(stream.constData() + at, qMin(readSize, stream.size() - at));
        codec.append(read);
        bytes += read.size();
        while (codec.takeMessage(text))
            ++messages;
        if (stopAtCap && codec.overflowed())
            break;
    }
}

// The same work on the stream held whole: memmem for the markers, fromUtf8 for
// each body; `limit` bytes at most.
void baseline(const QByteArray& stream, int limit, long& messages, double& bytes)
{
    const char* data = stream.constData();
    const size_t size = size_t(qMin(limit, stream.size()));
    size_t at = 0;
    QString text;
    for (;;) {
        const void* som = memmem(data + at, size - at, "SOM", 3);
        if (!som)
            break;
        const size_t bodyStart = size_t(static_cast<const char*>(som) - data) + 3;
        const void* eom = memmem(data + bodyStart, size - bodyStart, "EOM", 3);
        if (!eom)
            break;
        const size_t bodyEnd = size_t(static_cast<const char*>(eom) - data);
        text = QString::fromUtf8(data + bodyStart, int(bodyEnd - bodyStart));
        ++messages;
        at = bodyEnd + 3;
    }
    bytes += double(size);
}

void report(const char* name, const QByteArray& stream, int readSize, int rounds, bool stopAtCap = false)
{
    // Rounds alternate between the codec and the baseline; each keeps its
    // fastest round, which is what a noisy machine distorts least.
    long messages = 0;
    long baseMessages = 0;
    double bytes = 0;
    double baseBytes = 0;
    double best = 1e9;
    double baseBest = 1e9;
    QElapsedTimer clock;
    for (int i = 0; i < rounds; ++i) {
        const double fed = bytes;
        clock.start();
        feed(stream, readSize, stopAtCap, messages, bytes);
        best = qMin(best, clock.nsecsElapsed() / 1e9);
        // The baseline reads as many bytes as the codec was fed.
        clock.start();
        baseline(stream, int(bytes - fed), baseMessages, baseBytes);
        baseBest = qMin(baseBest, clock.nsecsElapsed() / 1e9);
    }
    const double megabytes = bytes / rounds / (1024.0 * 1024.0);
    const double rate = megabytes / best;
    const double baseRate = baseBytes / rounds / (1024.0 * 1024.0) / baseBest;
    std::printf("%-28s bytes=%d read=%d rounds=%d messages=%ld us_per_message=%.3f MiB_per_second=%.1f "
                "memmem_decode_MiB_per_second=%.1f ratio=%.2f%s\n",
                name, int(stream.size()), readSize, rounds, messages,
                messages ? best * 1e6 * rounds / messages : 0.0, rate, baseRate, rate / baseRate,
                baseMessages == messages ? "" : " (message counts differ)");
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;

    QByteArray burst;
    for (int i = 0; i < 10000; ++i)
        burst +=
            FrameCodec::encode(QStringLiteral("89|{\"CUPOM_KEY\":\"CFe3519011111111111111159000000000000%1\","
                                              "\"CUPOM_SEFAZ_MSG\":\"Autorizado o uso do CF-e\","
                                              "\"CUPOM_STATE\":100}")
                                   .arg(i, 9, 10, QLatin1Char('0')));
    report("burst of 10000, one read", burst, burst.size(), rounds);

    // "ç" is two bytes in UTF-8.
    const QByteArray large = FrameCodec::encode(QStringLiteral("3|") + QString(256 * 1024, QChar(0x00e7)));
    report("one 512 KiB message", large, 64 * 1024, rounds);
    report("one 512 KiB message", large, 1024, rounds);

    const QByteArray unframed(10 * 1024 * 1024, 'x');
    report("unframed stream to the cap", unframed, 1024, rounds, true);
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
