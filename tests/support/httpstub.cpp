/*
 * Serves canned HTTP answers from a second thread, so that a test can block in a client call and
 * still be answered. The thread runs a server that wraps each accepted socket in a Connection,
 * which parses requests, records them and replies by route. Test and server meet only in the
 * mutex-guarded Shared state: routes and settings go in, records and counters come out. The
 * constructor returns once the listening attempt is over, and the destructor ends the event loop
 * and joins the thread before deleting it.
 */
#include "httpstub.h"

#include <QHash>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

namespace testkit {

// Owned jointly by the stub, its thread, the server and every connection, so it outlives whichever
// of them goes first.
struct HttpStub::Shared {
    mutable QMutex mutex;
    QHash<QByteArray, HttpRoute> routes;
    QVector<HttpRequestRecord> requests;
    QWaitCondition changed;
    int connections = 0;
    // Carries the wanted port in and the bound port out; 0 means "pick one" before the start and
    // "not listening" after it.
    quint16 port = 0;
    bool started = false;
    bool stopped = false;
    bool tls = false;
    bool keepAlive = false;
    QSslCertificate certificate;
    QSslKey key;
};

QByteArray HttpRequestRecord::header(const QByteArray& name) const
{
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return QByteArray();
}

QList<QByteArray> HttpRequestRecord::headerNames() const
{
    QList<QByteArray> names;
    for (const auto& header : headers)
        names.append(header.first.toLower());
    return names;
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // Any other code still gives a complete status line, for example "HTTP/1.1 418 Status".
    default:
        return "Status";
    }
}

// One accepted connection: cuts requests out of the byte stream, records them
// and answers each from the route table.
class Connection : public QObject {
public:
    Connection(QTcpSocket* socket, std::shared_ptr<HttpStub::Shared> shared)
        : m_socket(socket), m_shared(std::move(shared))
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        // The socket is a child, so it goes with this object once the peer or send() has closed
        // the connection.
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

private:
    void onReadyRead()
    {
        m_buffer += m_socket->readAll();
        // One read may bring half a request or several. An incomplete one returns with the buffer
        // untouched, and the next readyRead parses it again from its first byte.
        for (;;) {
            const int headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
            HttpRequestRecord record;
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            record.method = requestLine.value(0);
            record.target = requestLine.value(1);
            // Without a Content-Length header the request is taken to have no body.
            qint64 length = 0;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                record.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            // For "POST /a HTTP/1.1", "Content-Length: 3" and the body "abc", headEnd is 35 and
            // the body starts at 39. With 42 bytes buffered the request is complete and all 42 are
            // removed; with 41 the loop waits for more.
            const int bodyStart = headEnd + 4;
            if (m_buffer.size() - bodyStart < length)
                return;
            record.body = m_buffer.mid(bodyStart, int(length));
            m_buffer.remove(0, bodyStart + int(length));
            respond(record);
        }
    }

    void respond(const HttpRequestRecord& record)
    {
        // Routes match without the query: "/a?x=1" uses the route "/a", while the record keeps the
        // full target.
        const int query = record.target.indexOf('?');
        const QByteArray path = query < 0 ? record.target : record.target.left(query);
        HttpRoute route;
        bool keepAlive = false;
        {
            // Route and setting are copied out so that nothing is written to the socket under the
            // lock. The request is recorded before its answer leaves, so a client that has its
            // reply can count on finding the record. An unknown path keeps the default route with
            // only the status changed.
            QMutexLocker locker(&m_shared->mutex);
            keepAlive = m_shared->keepAlive;
            m_shared->requests.append(record);
            const auto it = m_shared->routes.constFind(path);
            if (it != m_shared->routes.constEnd())
                route = it.value();
            else
                route.status = 404;
        }
        if (route.never)
            return;
        // The request can only switch keep-alive off; it cannot turn it on when the stub's setting
        // is off.
        if (record.header("Connection").compare("close", Qt::CaseInsensitive) == 0)
            keepAlive = false;
        const bool chunked = route.chunked || route.endless;
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reasonPhrase(route.status) +
                           "\r\nContent-Type: application/json\r\n" +
                           (chunked ? QByteArray("Transfer-Encoding: chunked")
                                    : "Content-Length: " + QByteArray::number(route.body.size())) +
                           (keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
        if (route.status >= 300 && route.status < 400)
            reply += "Location: /redirected\r\n";
        reply += "\r\n";
        if (route.endless) {
            // One chunk whenever the last has gone out, as long as the client reads.
            const QByteArray chunk = QByteArray::number(route.body.size(), 16) + "\r\n" + route.body + "\r\n";
            // Waiting until nothing is left to write keeps at most one chunk queued, so a slow
            // reader does not make the buffer grow.
            connect(m_socket, &QTcpSocket::bytesWritten, this, [this, chunk] {
                if (m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesToWrite() == 0)
                    m_socket->write(chunk);
            });
            m_socket->write(reply + chunk);
            return;
        }
        // An empty body adds no chunk of its own, since its size line of 0 would already end the
        // reply ahead of the real terminator.
        if (chunked)
            reply += (route.body.isEmpty()
                          ? QByteArray()
                          : QByteArray::number(route.body.size(), 16) + "\r\n" + route.body + "\r\n") +
                     "0\r\n\r\n";
        else
            reply += route.body;
        if (route.delayMs <= 0) {
            send(reply, keepAlive);
            return;
        }
        // A timer keeps the thread free for other connections during the delay. With this object
        // as its context, the call is dropped if the connection is deleted first.
        QTimer::singleShot(route.delayMs, this, [this, reply, keepAlive] { send(reply, keepAlive); });
    }

    void send(const QByteArray& reply, bool keepAlive)
    {
        m_socket->write(reply);
        // Bytes still queued are written out before the socket closes, so the reply is not cut
        // short.
        if (!keepAlive)
            m_socket->disconnectFromHost();
    }

    QTcpSocket* m_socket = nullptr;
    std::shared_ptr<HttpStub::Shared> m_shared;
    QByteArray m_buffer;
};

} // namespace

// Lives in the stub's thread.
class StubServer : public QTcpServer {
public:
    explicit StubServer(std::shared_ptr<HttpStub::Shared> shared) : m_shared(std::move(shared)) {}

    // Closing first keeps new connections out while the present ones are deleted. Connection has
    // no Q_OBJECT macro, hence dynamic_cast rather than qobject_cast to pick them out.
    ~StubServer() override
    {
        close();
        // Open connections go now, with their sockets.
        const auto children = findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly);
        for (QObject* child : children)
            if (dynamic_cast<Connection*>(child))
                delete child;
    }

protected:
    // Counts the connection before the socket is set up, so one whose TLS handshake fails later is
    // counted too.
    void incomingConnection(qintptr descriptor) override
    {
        bool tls = false;
        QSslCertificate certificate;
        QSslKey key;
        {
            QMutexLocker locker(&m_shared->mutex);
            ++m_shared->connections;
            tls = m_shared->tls;
            certificate = m_shared->certificate;
            key = m_shared->key;
        }
        QTcpSocket* socket = nullptr;
        if (tls) {
            auto* ssl = new QSslSocket;
            if (!ssl->setSocketDescriptor(descriptor)) {
                delete ssl;
                return;
            }
            // Certificate and key must be set before encryption starts, as the handshake uses
            // them. It then runs from the event loop, and Connection reads decrypted bytes as from
            // a plain socket.
            ssl->setLocalCertificate(certificate);
            ssl->setPrivateKey(key);
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket;
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                return;
            }
        }
        auto* connection = new Connection(socket, m_shared);
        // Being a direct child is what lets the server's destructor find the connection.
        connection->setParent(this);
    }

private:
    std::shared_ptr<HttpStub::Shared> m_shared;
};

// The stub's thread: its server is made, listens and goes inside run(), so
// the test's thread and this one share only HttpStub::Shared, under its mutex.
class StubThread : public QThread {
public:
    explicit StubThread(std::shared_ptr<HttpStub::Shared> shared) : m_shared(std::move(shared))
    {
        setObjectName(QStringLiteral("httpStub"));
    }

protected:
    void run() override
    {
        {
            StubServer server(m_shared);
            quint16 port = 0;
            {
                QMutexLocker locker(&m_shared->mutex);
                port = m_shared->port;
            }
            // Port 0 asks the system for a free port, so the real number has to be read back from
            // the server.
            port = server.listen(QHostAddress::LocalHost, port) ? server.serverPort() : quint16(0);
            {
                QMutexLocker locker(&m_shared->mutex);
                m_shared->port = port;
                // Set even when listening failed; otherwise the constructor would wait for ever.
                // Port 0 then reports the failure, and the event loop is skipped.
                m_shared->started = true;
                m_shared->changed.wakeAll();
            }
            if (port != 0)
                exec();
        }
        // The inner block has ended, so the server and its connections were destroyed in this
        // thread before stopped is set.
        QMutexLocker locker(&m_shared->mutex);
        m_shared->stopped = true;
    }

private:
    std::shared_ptr<HttpStub::Shared> m_shared;
};

HttpStub::HttpStub(const ServerIdentity* tls, quint16 port)
    : m_shared(std::make_shared<Shared>()), m_tls(tls != nullptr)
{
    // The fields are filled without the lock because the thread that shares them has not been
    // started yet.
    m_shared->port = port;
    if (tls) {
        m_shared->tls = true;
        m_shared->certificate = tls->certificate();
        m_shared->key = tls->key();
    }
    m_thread = new StubThread(m_shared);
    m_thread->start();
    QMutexLocker locker(&m_shared->mutex);
    // wait() releases the mutex while sleeping, which lets the thread report its port. The loop
    // guards against waking early, and against the thread having finished before the wait began.
    while (!m_shared->started)
        m_shared->changed.wait(&m_shared->mutex);
    m_port = m_shared->port;
}

HttpStub::~HttpStub()
{
    m_thread->quit();
    m_thread->wait();
    {
        // Orders the thread's last steps before the delete below.
        QMutexLocker locker(&m_shared->mutex);
        Q_ASSERT(m_shared->stopped);
    }
    delete m_thread;
}
QString HttpStub::url(const QString& path) const
{
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"),
             m_tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"))
        .arg(m_port)
        .arg(path);
}

// Replaces an earlier route for the same path, which must be given without a query. Requests
// already being answered, delayed ones included, keep the route they copied.
void HttpStub::setRoute(const QByteArray& path, const HttpRoute& route)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->routes.insert(path, route);
}

// Read again for each request, so it also affects connections that are already open.
void HttpStub::setKeepAlive(bool keepAlive)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->keepAlive = keepAlive;
}

QVector<HttpRequestRecord> HttpStub::requests() const
{
    QMutexLocker locker(&m_shared->mutex);
    // A list of its own: the stub's thread appends to its list while the caller reads this one.
    QVector<HttpRequestRecord> copy = m_shared->requests;
    copy.detach();
    return copy;
}

int HttpStub::requestCount() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->requests.size();
}

// Two requests over one kept-alive connection give a request count of 2 and a connection count of
// 1, which shows whether a client reuses its connection.
int HttpStub::connectionCount() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->connections;
}

} // namespace testkit
