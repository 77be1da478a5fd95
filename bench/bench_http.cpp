// HTTP post throughput against the loopback stub of the test kit, one caller
// thread, with the baselines measured in the same run:
//   - a raw socket client, one connection per post (plain HTTP);
//   - an OpenSSL client, one connection and a full verified handshake per post (TLS);
//   - the earlier client design: a thread and a network manager of its own per
//     exchange (against the stub that keeps connections alive).
// Ratios are posts per second of the service's client over the baseline's.
//   build/bin/bench_http [posts]
#include "httpstub.h"
#include "networking.h"
#include "testpki.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

const QStringList kKeys{QStringLiteral("VAL"), QStringLiteral("SRE"), QStringLiteral("TME")};

QStringList valuesOf(int i)
{
    return {QStringLiteral("Bateria baixa"), QStringLiteral("900001234"), QString::number(i)};
}

// Posts per second of `post` called `posts` times; failures counted.
double measure(int posts, const std::function<bool(int)>& post, int& failures)
{
    failures = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < posts; ++i)
        if (!post(i))
            ++failures;
    return posts / (clock.nsecsElapsed() / 1e9);
}

QByteArray bodyBytes(int i)
{
    return QByteArrayLiteral("{\"SRE\":\"900001234\",\"TME\":\"") + QByteArray::number(i) +
           QByteArrayLiteral("\",\"VAL\":\"Bateria baixa\"}");
}

QByteArray requestBytes(int i, const char* host)
{
    const QByteArray body = bodyBytes(i);
    return "POST /weblog HTTP/1.1\r\nHost: " + QByteArray(host) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Raw client: connect, send, read the reply until the server closes.
bool rawPost(quint16 port, int i)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    const QByteArray request = requestBytes(i, "127.0.0.1");
    bool ok = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    QByteArray reply;
    char buffer[4096];
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, int(n));
    ::close(fd);
    return ok && reply.startsWith("HTTP/1.1 200");
}

// OpenSSL client: a new connection and a full handshake, chain and host name verified.
bool tlsPost(SSL_CTX* context, quint16 port, int i)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    const QByteArray request = requestBytes(i, "localhost");
    ok = ok && SSL_write(ssl, request.constData(), request.size()) == request.size();
    QByteArray reply;
    char buffer[4096];
    for (int n; ok && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, n);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    return ok && reply.startsWith("HTTP/1.1 200");
}

// The earlier design: each exchange in a thread of its own with a manager of its own.
class OwnThreadExchange : public QThread {
public:
    OwnThreadExchange(const QString& url, const QByteArray& body) : m_url(url), m_body(body) {}
    bool ok = false;

protected:
    void run() override
    {
        QNetworkAccessManager manager;
        QEventLoop loop;
        QNetworkRequest request{QUrl(m_url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply* reply = manager.post(request, m_body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        ok = reply->error() == QNetworkReply::NoError;
        delete reply;
    }

private:
    QString m_url;
    QByteArray m_body;
};

bool ownThreadPost(const QString& url, int i)
{
    OwnThreadExchange exchange(url, bodyBytes(i));
    exchange.start();
    exchange.wait();
    return exchange.ok;
}

void line(const char* name, int posts, double ours, int ourFailures, const char* baseName, double base,
          int baseFailures)
{
    std::printf("%-34s posts=%d posts_per_second=%.0f failures=%d %s_posts_per_second=%.0f failures=%d "
                "ratio=%.2f\n",
                name, posts, ours, ourFailures, baseName, base, baseFailures, ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int posts = argc > 1 ? std::atoi(argv[1]) : 1000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    initFilePaths();

    const testkit::TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "test CA: %s\n", qPrintable(pki.error()));
        return 1;
    }
    pki.trustTestCa();

    int failures = 0;
    int baseFailures = 0;
    {
        testkit::HttpStub stub;
        stub.setRoute("/weblog", testkit::HttpRoute());
        const QString url = stub.url(QStringLiteral("/weblog"));
        const double base = measure(
            posts, [&stub](int i) { return rawPost(stub.port(), i); }, baseFailures);
        const double ours = measure(
            posts, [&url](int i) { return postFields(kKeys, valuesOf(i), url); }, failures);
        line("http, server closes", posts, ours, failures, "raw_socket", base, baseFailures);
    }
    {
        testkit::HttpStub stub(&pki.server());
        stub.setRoute("/weblog", testkit::HttpRoute());
        const QString url = stub.url(QStringLiteral("/weblog"));
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(context, qPrintable(pki.caFile()), nullptr);
        // A full handshake every time.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        const double base = measure(
            posts, [&stub, context](int i) { return tlsPost(context, stub.port(), i); }, baseFailures);
        SSL_CTX_free(context);
        const double ours = measure(
            posts, [&url](int i) { return postFields(kKeys, valuesOf(i), url); }, failures);
        line("https, server closes", posts, ours, failures, "openssl_full_handshake", base, baseFailures);
    }
    // The earlier design, against both kinds of stub.
    for (const bool keepAlive : {false, true}) {
        for (const bool tls : {false, true}) {
            testkit::HttpStub stub(tls ? &pki.server() : nullptr);
            stub.setKeepAlive(keepAlive);
            stub.setRoute("/weblog", testkit::HttpRoute());
            const QString url = stub.url(QStringLiteral("/weblog"));
            const double base = measure(
                posts, [&url](int i) { return ownThreadPost(url, i); }, baseFailures);
            const double ours = measure(
                posts, [&url](int i) { return postFields(kKeys, valuesOf(i), url); }, failures);
            const QByteArray name =
                QByteArray(tls ? "https" : "http") + (keepAlive ? ", server keeps alive" : ", server closes");
            line(name.constData(), posts, ours, failures, "thread_and_manager_per_post", base, baseFailures);
        }
    }
    return 0;
}
