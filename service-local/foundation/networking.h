#pragma once
// The service's synchronous HTTP client: one exchange per call, carried out by
// the process's one network thread and its one network manager (which keeps
// connections and TLS sessions for reuse where the server allows) while the
// calling thread blocks (its own events are not run meanwhile, so locks it holds
// cannot be re-entered), bounded by a time-out. Callable from any thread, with
// or without an event loop; the network thread ends with the application object.

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>

// The outcome of one exchange, returned by value.
struct HttpResult {
    // 99: no request was sent. Otherwise Qt's QNetworkReply error code: 0 only
    // for a reply with a 2xx status; 6 a failed TLS handshake; an HTTP error
    // status carries Qt's code for it, any other non-2xx status
    // kHttpStatusNotSuccessful; an exchange cut by the time-out QNetworkReply::TimeoutError.
    int error = kNotSent;
    // The reply's error text; empty when nothing was sent.
    QString errorString;
    // The reply's body as received, possibly empty.
    QByteArray body;
    // The reply's HTTP status, 0 when none arrived.
    int httpStatus = 0;

    static constexpr int kNotSent = 99;
};

// Error code of a reply that arrived complete but whose status is not 2xx and
// that Qt does not count as an error (a redirect, which is never followed).
inline constexpr int kHttpStatusNotSuccessful = 299; // QNetworkReply::UnknownContentError

// Time-out of httpGet and the posts: 30 s unless changed (tests shorten it).
inline constexpr int kDefaultHttpTimeoutMs = 30000;
void setHttpTimeout(int ms);
int httpTimeout();

// One exchange: `verb` ("GET", "POST", ...) with `body` as given by `request`
// (URL, headers), on the network thread, without cookies, with Qt's default TLS configuration
// (the server's chain and host name are verified). Blocks until the reply has
// finished or `timeoutMs` has passed; on expiry the request is aborted and the
// result carries QNetworkReply::TimeoutError. Redirects are not followed.
HttpResult httpExchange(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                        int timeoutMs);

// GET of `url` (white space around it trimmed). `verifyPeer` is accepted from
// callers but never lowers verification: both values make the same request.
HttpResult httpGet(const QString& url, bool verifyPeer);

// POST of one compact JSON object of string members, key i with value i, to
// `url`. Refused (error 99, one "[ERR]" line) when the lists differ in length
// or are empty.
HttpResult postJson(const QStringList& keys, const QStringList& values, const QString& url);

// The receipt post: {"CFe","CNPJ","ID","content"}. True when posted (2xx).
// `timedOut`, when given, tells whether the exchange ended by its time-out.
bool postCupom(const QString& content, const QString& url, const QString& id, const QString& cnpj,
               const QString& cfe, bool* timedOut = nullptr);

// The event post: one object of `keys` and `values`. True when posted (2xx).
bool postFields(const QStringList& keys, const QStringList& values, const QString& url);
