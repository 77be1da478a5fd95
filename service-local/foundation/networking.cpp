#include "networking.h"

#include "jsonserializer.h"
#include "servicelog.h"
#include "util.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace {

std::atomic<int> httpTimeoutMs{kDefaultHttpTimeoutMs};

// How long the caller waits beyond the time-out for the network thread to wind
// down after aborting the request before it gives up on it.
constexpr int kWindDownMs = 10000;

QString timeoutText(int timeoutMs)
{
    return QStringLiteral("No complete reply within %1 ms").arg(timeoutMs);
}

// One exchange: written by the caller before it is queued, read by the network
// thread; the result goes back under `mutex`. Both sides keep a reference, so a
// caller that gave up leaves the network thread nothing dangling.
struct Exchange {
    QNetworkRequest request;
    QByteArray verb;
    QByteArray body;
    int timeoutMs = 0;

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false; // guarded by mutex, as is result
    HttpResult result;

    void finish(const HttpResult& outcome)
    {
        std::lock_guard<std::mutex> lock(mutex);
        result = outcome;
        finished = true;
        done.notify_all();
    }
};

HttpResult resultOf(QNetworkReply* reply, bool timedOut, int timeoutMs)
{
    HttpResult result;
    result.error = reply->error();
    result.errorString = reply->errorString();
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->isOpen())
        result.body = reply->readAll();
    if (timedOut) {
        result.error = QNetworkReply::TimeoutError;
        result.errorString = timeoutText(timeoutMs);
    } else if (result.error == QNetworkReply::NoError &&
               (result.httpStatus < 200 || result.httpStatus > 299)) {
        // Qt counts a redirect as a good reply, but the request was not carried out.
        result.error = kHttpStatusNotSuccessful;
        result.errorString =
            QStringLiteral("HTTP status %1 %2")
                .arg(result.httpStatus)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    return result;
}

// The process's one network thread and its one manager, which keeps
// connections (and TLS sessions) open between exchanges where the server
// allows. Started by the first exchange; stopped when the application object
// goes. Exchanges reach it through a queue of its own and one wake-up event.
class NetworkThread : public QThread {
public:
    NetworkThread() { setObjectName(QStringLiteral("httpExchange")); }

    // Queues `exchange`; false when the thread has stopped taking work.
    bool submit(const std::shared_ptr<Exchange>& exchange)
    {
        // Posted under the lock: the context cannot end meanwhile.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return false;
        const bool wake = m_queue.empty();
        m_queue.push_back(exchange);
        // The call carries nothing: the thread finds itself, and the queue under
        // the lock (the thread sanitizer cannot see Qt's hand-over of the call).
        if (wake && m_context)
            QMetaObject::invokeMethod(
                m_context, [] { static_cast<NetworkThread*>(QThread::currentThread())->startQueued(); },
                Qt::QueuedConnection);
        return true;
    }

    // Ends the thread: exchanges still open are aborted and their callers answered.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        quit();
        wait();
        // The thread's last touch of the queue was under the lock: taking it once
        // orders that before the destructor also for the thread sanitizer, which
        // cannot see inside QThread::wait.
        std::lock_guard<std::mutex> lock(m_mutex);
    }

protected:
    void run() override
    {
        QObject context;
        auto* manager = new QNetworkAccessManager;
        m_manager = manager;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_context = &context;
        }
        // Work queued before the context existed.
        startQueued();
        exec();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_context = nullptr;
        }
        // Replies still open end here, each answered as aborted.
        const auto replies = manager->findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            reply->abort();
        delete manager;
        m_manager = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& exchange : m_queue) {
            HttpResult cancelled;
            cancelled.error = QNetworkReply::OperationCanceledError;
            cancelled.errorString = QStringLiteral("Operation canceled");
            exchange->finish(cancelled);
        }
        m_queue.clear();
    }

private:
    void startQueued()
    {
        for (;;) {
            std::shared_ptr<Exchange> exchange;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                    return;
                exchange = std::move(m_queue.front());
                m_queue.pop_front();
            }
            startExchange(exchange);
        }
    }

    void startExchange(const std::shared_ptr<Exchange>& exchange)
    {
        QNetworkReply* reply = nullptr;
        if (exchange->verb == "GET")
            reply = m_manager->get(exchange->request);
        else if (exchange->verb == "POST")
            reply = m_manager->post(exchange->request, exchange->body);
        else
            reply = m_manager->sendCustomRequest(exchange->request, exchange->verb, exchange->body);

        // Owned by the reply; the flags live as long as its connections.
        auto* timer = new QTimer(reply);
        auto timedOut = std::make_shared<bool>(false);
        auto answered = std::make_shared<bool>(false);
        const int timeoutMs = exchange->timeoutMs;
        const auto complete = [reply, exchange, timedOut, answered, timeoutMs] {
            if (*answered)
                return;
            *answered = true;
            exchange->finish(resultOf(reply, *timedOut, timeoutMs));
            reply->deleteLater();
        };
        QObject::connect(reply, &QNetworkReply::finished, reply, complete);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
            *timedOut = true;
            reply->abort();
        });
        timer->start(timeoutMs);
        if (reply->isFinished())
            complete();
    }

    std::mutex m_mutex;
    std::deque<std::shared_ptr<Exchange>> m_queue; // under m_mutex
    QObject* m_context = nullptr;                  // under m_mutex; lives in run()
    bool m_stopping = false;                       // under m_mutex
    QNetworkAccessManager* m_manager = nullptr;    // the thread's own
};

std::mutex networkThreadMutex;
NetworkThread* networkThread = nullptr; // under networkThreadMutex
bool stopRoutineAdded = false;          // under networkThreadMutex

void stopNetworkThread()
{
    NetworkThread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(networkThreadMutex);
        std::swap(thread, networkThread);
        // Qt drops a post routine once it has run.
        stopRoutineAdded = false;
    }
    if (!thread)
        return;
    thread->stop();
    delete thread;
}

// The running network thread, started on first use.
NetworkThread* runningNetworkThread()
{
    std::lock_guard<std::mutex> lock(networkThreadMutex);
    if (!networkThread) {
        if (!stopRoutineAdded && QCoreApplication::instance()) {
            // The thread and its manager end before the application object.
            qAddPostRoutine(stopNetworkThread);
            stopRoutineAdded = true;
        }
        networkThread = new NetworkThread;
        networkThread->start();
    }
    return networkThread;
}

} // namespace

void setHttpTimeout(int ms)
{
    httpTimeoutMs.store(ms > 0 ? ms : kDefaultHttpTimeoutMs);
}

int httpTimeout()
{
    return httpTimeoutMs.load();
}

HttpResult httpExchange(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                        int timeoutMs)
{
    auto exchange = std::make_shared<Exchange>();
    exchange->request = request;
    // Redirects are reported, never followed: a post must reach its own address.
    exchange->request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                   QNetworkRequest::ManualRedirectPolicy);
    // The manager outlives the exchange: nothing a server sets carries over to the next one.
    exchange->request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    exchange->request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    exchange->request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // Qt writes a request's body apart from its head, so on a reused connection
    // the body waits for the server's delayed acknowledgement of the head (some
    // 40 ms). A new plain connection costs less than that: plain requests with a
    // body ask for their connection to be closed. Over TLS, where a new connection
    // costs a handshake, connections are kept where the server allows.
    if (!body.isEmpty() &&
        exchange->request.url().scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        exchange->request.setRawHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    exchange->verb = verb;
    exchange->body = body;
    exchange->timeoutMs = timeoutMs;

    if (!runningNetworkThread()->submit(exchange))
        return HttpResult(); // the application is ending: nothing was sent
    {
        // The caller blocks here without running its own events.
        std::unique_lock<std::mutex> lock(exchange->mutex);
        if (exchange->done.wait_for(lock, std::chrono::milliseconds(qint64(timeoutMs) + kWindDownMs),
                                    [&exchange] { return exchange->finished; }))
            return exchange->result;
    }

    // The network thread did not wind down after its abort; the caller gets a
    // failed exchange now and the thread drops the result when it comes.
    LOG_ERR("HTTP exchange with %s did not end after its time-out",
            toCString(request.url().toDisplayString(QUrl::RemoveUserInfo)).constData());
    HttpResult result;
    result.error = QNetworkReply::TimeoutError;
    result.errorString = timeoutText(timeoutMs);
    return result;
}

HttpResult httpGet(const QString& url, bool verifyPeer)
{
    // Verification is never lowered, whatever the caller asks.
    Q_UNUSED(verifyPeer)
    const QNetworkRequest request(QUrl(url.trimmed(), QUrl::TolerantMode));
    return httpExchange(request, "GET", QByteArray(), httpTimeout());
}

HttpResult postJson(const QStringList& keys, const QStringList& values, const QString& url)
{
    HttpResult result;
    result.error = HttpResult::kNotSent;
    if (keys.size() != values.size() || keys.isEmpty()) {
        LOG_ERR("Requested post with unexpected argument count [%d x %d]", int(keys.size()),
                int(values.size()));
        return result;
    }

    const QUrl target(url, QUrl::TolerantMode);
    QVariantMap object;
    for (int i = 0; i < keys.size(); ++i) {
        // Through a C string, as the texts have always gone: a NUL ends them.
        const QString key = QString::fromUtf8(toCString(keys.at(i)).constData());
        const QString value = QString::fromUtf8(toCString(values.at(i)).constData());
        object.insert(key, value);
    }
    const QByteArray body = jsonSerialize(object);

    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    return httpExchange(request, "POST", body, httpTimeout());
}

bool postCupom(const QString& content, const QString& url, const QString& id, const QString& cnpj,
               const QString& cfe, bool* timedOut)
{
    const QStringList keys{QStringLiteral("content"), QStringLiteral("CNPJ"), QStringLiteral("ID"),
                           QStringLiteral("CFe")};
    const QStringList values{content, cnpj, id, cfe};
    const HttpResult result = postJson(keys, values, url);
    if (timedOut)
        *timedOut = result.error == QNetworkReply::TimeoutError;
    if (result.error == 0) {
        LOG_INF("Post cupom data %s with success", toCString(cfe).constData());
        return true;
    }
    LOG_INF("Could not post cupom %s data : %s", toCString(cfe).constData(),
            toCString(result.errorString).constData());
    return false;
}

bool postFields(const QStringList& keys, const QStringList& values, const QString& url)
{
    const HttpResult result = postJson(keys, values, url);
    if (result.error != 0) {
        // The body up to its first NUL byte, as the server sent it.
        const QByteArray text(result.body.constData());
        if (!text.isEmpty())
            LOG_INF("%s", text.constData());
    }
    return result.error == 0;
}
