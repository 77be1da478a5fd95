// Link frame codec throughput: a burst of 10,000 receipt updates in one read,
// one 512 KiB message in socket-sized reads, and an unframed stream up to the cap.
//   build/bin/bench_framecodec [rounds]
#include "framecodec.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <cstdlib>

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

void report(const char* name, const QByteArray& stream, int readSize, int rounds, bool stopAtCap = false)
{
    long messages = 0;
    double bytes = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i)
        feed(stream, readSize, stopAtCap, messages, bytes);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double megabytes = bytes / (1024.0 * 1024.0);
    std::printf("%-28s bytes=%d read=%d rounds=%d messages=%ld seconds=%.4f MiB_per_second=%.1f "
                "us_per_message=%.3f\n",
                name, int(stream.size()), readSize, rounds, messages, seconds, megabytes / seconds,
                messages ? seconds * 1e6 / messages : 0.0);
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
    return 0;
}
