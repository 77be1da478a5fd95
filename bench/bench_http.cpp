// Receipt posts (a 4 KiB Base64 document each) from one caller thread to the
// loopback stub of the test kit, plain and over TLS, against a stub that closes
// each connection and one that keeps connections alive. The baseline is bare
// libcurl doing the same work: one easy handle reused across posts (connections
// and TLS sessions kept), the same request bytes, the same stub. Baseline and
// service client run interleaved in rounds, so a change of the machine's load
// falls on both; ratio = the client's time / the baseline's time.
//   build/bin/bench_http [posts]     (default 1000 per row)
#include "barecurl.h"
#include "httpstub.h"
#include "loadaverage.h"
#include "networking.h"
#include "testpki.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const QString kCnpj = QStringLiteral("11222333000181");
const QString kSerial = QStringLiteral("900004019");

QString receiptKey(int index)
{
    return QStringLiteral("CFe3524011122233300018159000900004%1").arg(index, 13, 10, QLatin1Char('0'));
}

// The body postCupom sends, written out by hand.
QByteArray bareBody(const QByteArray& content, int index)
{
    return "{\"CFe\":\"" + receiptKey(index).toLatin1() + "\",\"CNPJ\":\"" + kCnpj.toLatin1() + "\",\"ID\":\"" +
           kSerial.toLatin1() + "\",\"content\":\"" + content + "\"}";
}

struct Timed {
    double seconds = 0;
    int failures = 0;
};

void run(Timed& timed, int first, int count, const std::function<bool(int)>& post)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = first; i < first + count; ++i)
        if (!post(i))
            ++timed.failures;
    timed.seconds += clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int posts = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    // The log's echo to the debug output is not the client's work.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    initFilePaths();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const testkit::TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "test CA: %s\n", qPrintable(pki.error()));
        return 1;
    }
    pki.trustTestCa();
    const QByteArray content = QByteArray(3072, 'x').toBase64();
    const QString contentText = QString::fromLatin1(content);
    std::printf("load average at start: %s\n", loadAverage().c_str());

    constexpr int kRounds = 10;
    for (const bool tls : {false, true}) {
        for (const bool keepAlive : {false, true}) {
            testkit::HttpStub stub(tls ? &pki.server() : nullptr);
            stub.setKeepAlive(keepAlive);
            stub.setRoute("/pcupom", testkit::HttpRoute());
            const QString url = stub.url(QStringLiteral("/pcupom"));
            BarePoster bare(url.toStdString(), pki.caFile().toStdString());
            // One post each first: connections and sessions made outside the timing.
            bare.post(bareBody(content, 0).toStdString());
            postCupom(contentText, url, kSerial, kCnpj, receiptKey(0));

            Timed base;
            Timed ours;
            const int perRound = posts / kRounds;
            for (int round = 0; round < kRounds; ++round) {
                const int first = round * perRound;
                run(base, first, perRound, [&](int i) {
                    const QByteArray body = bareBody(content, i);
                    return bare.post(body.constData(), size_t(body.size()));
                });
                run(ours, first, perRound,
                    [&](int i) { return postCupom(contentText, url, kSerial, kCnpj, receiptKey(i)); });
            }
            const int done = perRound * kRounds;
            std::printf("%-5s %-11s posts=%d client_ms_per_post=%.3f failures=%d bare_libcurl_ms_per_post=%.3f "
                        "failures=%d ratio=%.2f connections=%d load=%s\n",
                        tls ? "https" : "http", keepAlive ? "keep-alive" : "closing", done,
                        ours.seconds * 1000 / done, ours.failures, base.seconds * 1000 / done, base.failures,
                        ours.seconds / base.seconds, stub.connectionCount(), loadAverage().c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
