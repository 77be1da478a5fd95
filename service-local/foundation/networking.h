#pragma once
// The service's synchronous HTTP client: one exchange per call, carried out in
// the calling thread, which blocks until the reply has ended or the time-out has
// passed (its own events are not run meanwhile, so locks it holds cannot be
// re-entered). Each calling thread has one libcurl handle of its own, reused
// from call to call: connections and TLS sessions are kept where the server
// allows. Callable from any thread, with or without an event loop.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>

class QThread;

// The outcome of one exchange, returned by value.
struct HttpResult {
    // 99: no request was sent. Otherwise Qt's QNetworkReply error number: 0 only
    // for a reply with a 2xx status; 6 a failed TLS handshake; an HTTP error
    // status carries Qt's number for it, any other non-2xx status
    // kHttpStatusNotSuccessful; an exchange cut by the time-out QNetworkReply::TimeoutError.
    int error = kNotSent;
    // The error text in Qt's wording; empty when nothing was sent.
    QString errorString;
    // The reply's body as received, possibly empty; empty too when the reply
    // was longer than httpReplyCap() and its exchange failed for it.
    QByteArray body;
    // The reply's HTTP status, 0 when none arrived.
    int httpStatus = 0;

    static constexpr int kNotSent = 99;
};

// Error number of a reply that arrived complete but whose status is not 2xx and
// that is no HTTP error status (a redirect, which is never followed).
inline constexpr int kHttpStatusNotSuccessful = 299; // QNetworkReply::UnknownContentError

// Time-out of httpGet and the posts: 30 s unless changed (tests shorten it).
inline constexpr int kDefaultHttpTimeoutMs = 30000;
void setHttpTimeout(int ms);
int httpTimeout();

// Reply bodies are read up to this many bytes: the service's exchanges get a
// few kilobytes back. A longer reply ends its exchange as failed
// (QNetworkReply::OperationCanceledError), with one "[ERR]" line; no more of it is kept.
inline constexpr qint64 kDefaultHttpReplyCap = 4 * 1024 * 1024;
// Tests make it small; 0 or less gives the default back.
void setHttpReplyCap(qint64 bytes);
qint64 httpReplyCap();

// The exchanges the calling thread makes from now on end as cancelled
// (QNetworkReply::OperationCanceledError, "Operation canceled") once *flag is
// true: one under way within about a second, a later one before anything is
// sent. Null: none is cut short (the start value). The flag may be set from
// any thread and must outlive the thread's exchanges.
void setHttpCancelFlag(const std::atomic<bool>* flag);

// Releases what the calling thread holds for its exchanges and TLS connections:
// its libcurl handle (with its connections and TLS sessions) and OpenSSL's state
// of the thread. Left to the thread's exit they are freed only after the thread
// counts as finished, when a stop may be ending the process already (whose
// OpenSSL clean-up at exit then leaves them). A thread that may have made an
// exchange or a TLS connection calls it as its last step; a later exchange in
// the same thread starts afresh.
void endThreadNetworking();
// True while the calling thread holds a libcurl handle.
bool threadHoldsHttpHandle();
// Has `thread` call endThreadNetworking as it finishes (in its own thread,
// before a wait for it returns). Call before starting it.
void endNetworkingWithThread(QThread* thread);

// Header lines of a request, name and value, sent in this order.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One exchange: `verb` ("GET", "POST", ...) of `url` with `body` and exactly
// `headers` beside the Host line (no Accept, Expect, User-Agent or Connection
// line of the library's own; a POST without a content type sends none). HTTP
// and HTTPS only, HTTP/1.1, no proxy, no cookies, redirects not followed.
// TLS verifies the server's chain and host name against the CA certificates of
// Qt's default TLS configuration when it names any, else against the system's.
// Blocks until the reply has ended or `timeoutMs` has passed (then
// QNetworkReply::TimeoutError), or until its body has passed httpReplyCap()
// (then QNetworkReply::OperationCanceledError, an empty body and one "[ERR]"
// line). A header whose name or value holds a line break or NUL is refused:
// nothing is sent, error 99, one "[ERR]" line.
HttpResult httpExchange(const QUrl& url, const QByteArray& verb, const HttpHeaders& headers,
                        const QByteArray& body, int timeoutMs);

// GET of `url` (white space around it trimmed). `verifyPeer` is accepted from
// callers but never lowers verification: both values make the same request.
HttpResult httpGet(const QString& url, bool verifyPeer);

// POST of one compact JSON object of string members, key i with value i, to
// `url`, with the headers Content-Type "application/json" and Content-Length.
// Refused (error 99, one "[ERR]" line) when the lists differ in length or are empty.
HttpResult postJson(const QStringList& keys, const QStringList& values, const QString& url);

// The receipt post: {"CFe","CNPJ","ID","content"}. True when posted (2xx).
// `timedOut`, when given, tells whether the exchange ended by its time-out.
bool postCupom(const QString& content, const QString& url, const QString& id, const QString& cnpj,
               const QString& cfe, bool* timedOut = nullptr);

// The event post: one object of `keys` and `values`. True when posted (2xx).
bool postFields(const QStringList& keys, const QStringList& values, const QString& url);
