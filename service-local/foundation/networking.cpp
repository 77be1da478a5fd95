#include "networking.h"

#include "jsonserializer.h"
#include "servicelog.h"
#include "util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <memory>

namespace {

std::atomic<int> httpTimeoutMs{kDefaultHttpTimeoutMs};

// How long the caller waits beyond the time-out for the network thread to wind
// down after aborting the request before it gives up on it.
constexpr int kWindDownMs = 10000;

QString timeoutText(int timeoutMs)
{
    return QStringLiteral("No complete reply within %1 ms").arg(timeoutMs);
}

// What the caller and the network thread share. The caller keeps its own
// reference, so it outlives the thread object either way.
struct ExchangeState {
    QMutex mutex;
    QWaitCondition done;
    bool finished = false; // guarded by mutex, as is result
    HttpResult result;
};

// Runs one exchange in a thread of its own: its own manager, local loop and
// time-out timer, all created and released inside run().
class ExchangeThread : public QThread {
public:
    ExchangeThread(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                   int timeoutMs, std::shared_ptr<ExchangeState> state)
        : m_request(request), m_verb(verb), m_body(body), m_timeoutMs(timeoutMs), m_state(std::move(state))
    {
        setObjectName(QStringLiteral("httpExchange"));
    }

protected:
    void run() override
    {
        HttpResult result = exchange();
        QMutexLocker locker(&m_state->mutex);
        m_state->result = result;
        m_state->finished = true;
        m_state->done.wakeAll();
    }

private:
    HttpResult exchange()
    {
        auto* manager = new QNetworkAccessManager;
        auto* loop = new QEventLoop;
        QObject::connect(manager, &QNetworkAccessManager::finished, loop, &QEventLoop::quit,
                         Qt::QueuedConnection);

        QNetworkReply* reply = nullptr;
        if (m_verb == "GET")
            reply = manager->get(m_request);
        else if (m_verb == "POST")
            reply = manager->post(m_request, m_body);
        else
            reply = manager->sendCustomRequest(m_request, m_verb, m_body);

        bool timedOut = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, reply, [reply, &timedOut] {
            timedOut = true;
            reply->abort();
        });
        timer.start(m_timeoutMs);
        if (!reply->isFinished())
            loop->exec();
        timer.stop();

        HttpResult result;
        result.error = reply->error();
        result.errorString = reply->errorString();
        result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->isOpen())
            result.body = reply->readAll();
        if (timedOut) {
            result.error = QNetworkReply::TimeoutError;
            result.errorString = timeoutText(m_timeoutMs);
        } else if (result.error == QNetworkReply::NoError &&
                   (result.httpStatus < 200 || result.httpStatus > 299)) {
            // Qt counts a redirect as a good reply, but the request was not carried out.
            result.error = kHttpStatusNotSuccessful;
            result.errorString =
                QStringLiteral("HTTP status %1 %2")
                    .arg(result.httpStatus)
                    .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        }

        delete reply;
        delete manager;
        delete loop;
        // Objects the manager released with deleteLater belong to this thread;
        // they go now rather than at the thread's end.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return result;
    }

    const QNetworkRequest m_request;
    const QByteArray m_verb;
    const QByteArray m_body;
    const int m_timeoutMs;
    const std::shared_ptr<ExchangeState> m_state;
};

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
    QNetworkRequest prepared = request;
    // Redirects are reported, never followed: a post must reach its own address.
    prepared.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    auto state = std::make_shared<ExchangeState>();
    auto* worker = new ExchangeThread(prepared, verb, body, timeoutMs, state);
    worker->start();
    {
        // The caller blocks here without running its own events.
        const QDeadlineTimer deadline(qint64(timeoutMs) + kWindDownMs);
        QMutexLocker locker(&state->mutex);
        while (!state->finished && state->done.wait(&state->mutex, deadline)) {
        }
        if (state->finished) {
            HttpResult result = state->result;
            locker.unlock();
            worker->wait();
            delete worker;
            return result;
        }
    }

    // The network thread did not wind down after its abort. Hand it over to be
    // deleted when it ends; the caller gets a failed exchange now.
    LOG_ERR("HTTP exchange with %s did not end after its time-out",
            toCString(request.url().toDisplayString(QUrl::RemoveUserInfo)).constData());
    if (QCoreApplication* app = QCoreApplication::instance()) {
        worker->moveToThread(app->thread());
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        if (worker->isFinished())
            worker->deleteLater();
    }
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
