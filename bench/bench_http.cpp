// Receipt posts (a 4 KiB Base64 document each) from one caller thread to the
// loopback stub of the test kit, plain and over TLS, against a stub that closes
// each connection and one that keeps connections alive. The baseline is bare
// libcurl doing the same work: one easy handle reused across posts (connections
// and TLS sessions kept), the same request bytes, the same stub. Baseline and
// service client run interleaved in rounds, so a change of the machine's load
// falls on both; ratio = the client's time / the baseline's time.
//   build/bin/bench_http [posts]     (default 1000 per row)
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

size_t discard(char*, size_t size, size_t count, void* reply)
{
    static_cast<std::string*>(reply)->append(size * count, ' ');
    return size * count;
}

// Bare libcurl: one handle for the whole row, as a careful program would keep it.
class BareClient {
public:
    BareClient(const QString& url, const QString& caFile) : m_url(url.toUtf8()), m_caFile(caFile.toUtf8())
    {
        m_easy = curl_easy_init();
        m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
        m_headers = curl_slist_append(m_headers, "Accept:");
        m_headers = curl_slist_append(m_headers, "Expect:");
        curl_easy_setopt(m_easy, CURLOPT_URL, m_url.constData());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_caFile.constData());
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_reply);
    }
    ~BareClient()
    {
        curl_easy_cleanup(m_easy);
        curl_slist_free_all(m_headers);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    bool post(const QByteArray& body)
    {
        m_reply.clear();
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        long status = 0;
        return curl_easy_perform(m_easy) == CURLE_OK &&
               curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }

private:
    QByteArray m_url;
    QByteArray m_caFile;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_reply;
};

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
            BareClient bare(url, pki.caFile());
            // One post each first: connections and sessions made outside the timing.
            bare.post(bareBody(content, 0));
            postCupom(contentText, url, kSerial, kCnpj, receiptKey(0));

            Timed base;
            Timed ours;
            const int perRound = posts / kRounds;
            for (int round = 0; round < kRounds; ++round) {
                const int first = round * perRound;
                run(base, first, perRound, [&](int i) { return bare.post(bareBody(content, i)); });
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
