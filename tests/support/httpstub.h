#pragma once
// An HTTP(S) server for tests: runs in a thread of its own (the service's HTTP
// calls block their caller), listens on a free loopback port, answers each
// path from a route table and records every request it reads. It closes each
// connection after its answer unless told to keep connections alive.

#include "testpki.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QVector>

#include <memory>

class QThread;

namespace testkit {

// How the stub answers one path.
struct HttpRoute {
    int status = 200;
    QByteArray body;
    // Answer only after this many milliseconds.
    int delayMs = 0;
    // Read the request and never answer, keeping the connection open.
    bool never = false;
    // The body in chunks, its length not announced.
    bool chunked = false;
    // Chunked, and the body (not empty) sent over and over until the client goes away.
    bool endless = false;
};

// One request as the stub read it.
struct HttpRequestRecord {
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive); null when absent.
    QByteArray header(const QByteArray& name) const;
    // Lower-cased names of all headers, in order.
    QList<QByteArray> headerNames() const;
};

class HttpStub {
public:
    // Starts listening on 127.0.0.1 at once, on `port` or else a free one; with
    // `tls`, speaks HTTPS with that identity. Check isListening().
    explicit HttpStub(const ServerIdentity* tls = nullptr, quint16 port = 0);
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    // The address of `path`: http://127.0.0.1:port/... or, with TLS,
    // https://localhost:port/... (the name the test certificate carries).
    QString url(const QString& path) const;

    // Paths without a route get 404 and an empty body.
    void setRoute(const QByteArray& path, const HttpRoute& route);
    // Answers with "Connection: keep-alive" and keeps the connection open for
    // the next request, unless the request asks to close it. Off by default.
    void setKeepAlive(bool keepAlive);

    QVector<HttpRequestRecord> requests() const;
    int requestCount() const;
    // Connections accepted so far.
    int connectionCount() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    QThread* m_thread = nullptr;
    quint16 m_port = 0;
    bool m_tls = false;
};

} // namespace testkit
