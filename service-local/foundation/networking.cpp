#include "networking.h"

#include "jsonserializer.h"
#include "servicelog.h"
#include "util.h"

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QMap>
#include <QThread>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::atomic<int> httpTimeoutMs{kDefaultHttpTimeoutMs};
std::atomic<qint64> httpReplyCapBytes{kDefaultHttpReplyCap};
// The calling thread's cancel flag (setHttpCancelFlag).
thread_local const std::atomic<bool>* cancelFlag = nullptr;

QString timeoutText(int timeoutMs)
{
    return QStringLiteral("No complete reply within %1 ms").arg(timeoutMs);
}

// The calling thread's own libcurl handle, with the trust it was last given.
// The handle keeps its connections, TLS sessions and name look-ups between
// calls; it ends with its thread.
struct ThreadHandle {
    CURL* easy = nullptr;
    bool trustKnown = false;
    QList<QSslCertificate> caCertificates; // as Qt's default configuration last named them
    QByteArray caPem;                      // the same, as PEM text for libcurl

    ThreadHandle() = default;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ~ThreadHandle()
    {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

thread_local ThreadHandle t_handle;

ThreadHandle* threadHandle()
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!t_handle.easy)
        t_handle.easy = curl_easy_init();
    return t_handle.easy ? &t_handle : nullptr;
}

// TLS trusts what Qt's default configuration trusts: the CA certificates it
// names when it names any (adding one ends Qt's use of the system's store),
// else the system's store, libcurl's default.
void applyTrust(ThreadHandle& handle)
{
    const QList<QSslCertificate> cas = QSslConfiguration::defaultConfiguration().caCertificates();
    if (!handle.trustKnown || cas != handle.caCertificates) {
        handle.caCertificates = cas;
        handle.caPem.clear();
        for (const QSslCertificate& certificate : cas)
            handle.caPem += certificate.toPem();
        handle.trustKnown = true;
    }
    if (handle.caPem.isEmpty())
        return;
    curl_blob blob{handle.caPem.data(), size_t(handle.caPem.size()), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle.easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle.easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(handle.easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

// What the reply brought: its body and the reason phrase of its last status
// line. The callbacks run inside libcurl's C code: nothing may be thrown
// through it, so a failed allocation ends the exchange like the cap does.
struct Received {
    QByteArray body;
    QByteArray reason;
    qint64 cap = kDefaultHttpReplyCap;
    bool overCap = false;     // the body went past the cap; what came after was not kept
    bool outOfMemory = false; // a part of the reply could not be stored
};

// A count other than `bytes` makes libcurl end the exchange (CURLE_WRITE_ERROR).
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* received = static_cast<Received*>(user);
    const size_t bytes = size * count;
    if (bytes > size_t(received->cap - received->body.size())) {
        received->overCap = true;
        return 0;
    }
    try {
        received->body.append(data, int(bytes));
    } catch (...) {
        received->outOfMemory = true;
        return 0;
    }
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* received = static_cast<Received*>(user);
    const size_t bytes = size * count;
    if (bytes > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        try {
            // "HTTP/1.1 404 Not Found": the text after the status number.
            const QByteArray line = QByteArray(data, int(bytes)).trimmed();
            const int first = line.indexOf(' ');
            const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
            received->reason = second < 0 ? QByteArray() : line.mid(second + 1);
        } catch (...) {
            received->outOfMemory = true;
            return 0;
        }
    }
    return bytes;
}

// Called by libcurl while an exchange waits: a non-zero return ends it
// (CURLE_ABORTED_BY_CALLBACK).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The address for a log line: host, port and path, without credentials or query.
QByteArray logAddress(const QUrl& url)
{
    QByteArray address = url.host(QUrl::FullyEncoded).toUtf8();
    if (url.port() >= 0)
        address += ':' + QByteArray::number(url.port());
    return address + url.path(QUrl::FullyEncoded).toUtf8();
}

// Qt's error number for an HTTP error status (4xx, 5xx), as its network access gives it.
int errorOfStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// Qt's error number and wording for an exchange that libcurl ended with `code`.
void describeFailure(CURL* easy, CURLcode code, const char* detail, const QUrl& url, int timeoutMs,
                     HttpResult& result)
{
    const QString text = QString::fromLocal8Bit(detail[0] ? detail : curl_easy_strerror(code));
    switch (code) {
    case CURLE_COULDNT_CONNECT: {
        long osError = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
        if (osError == ECONNREFUSED) {
            result.error = QNetworkReply::ConnectionRefusedError;
            result.errorString = QStringLiteral("Connection refused");
        } else {
            result.error = QNetworkReply::UnknownNetworkError;
            result.errorString = text;
        }
        return;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
        result.error = QNetworkReply::HostNotFoundError;
        result.errorString = QStringLiteral("Host %1 not found").arg(url.host());
        return;
    case CURLE_OPERATION_TIMEDOUT:
        result.error = QNetworkReply::TimeoutError;
        result.errorString = timeoutText(timeoutMs);
        return;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        result.error = QNetworkReply::SslHandshakeFailedError;
        result.errorString = QStringLiteral("SSL handshake failed: ") + text;
        return;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        result.error = QNetworkReply::RemoteHostClosedError;
        result.errorString = QStringLiteral("Connection closed");
        return;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        result.error = QNetworkReply::ProtocolUnknownError;
        result.errorString = QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme());
        return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        result.error = QNetworkReply::ProtocolFailure;
        result.errorString = QStringLiteral("Data corrupted");
        return;
    case CURLE_ABORTED_BY_CALLBACK:
        result.error = QNetworkReply::OperationCanceledError;
        result.errorString = QStringLiteral("Operation canceled");
        return;
    default:
        result.error = QNetworkReply::UnknownNetworkError;
        result.errorString = text;
        return;
    }
}

// `text` as it reads back from toCString's C string: up to its first NUL, and
// a UTF-16 surrogate that pairs with none replaced as the UTF-8 round trip does.
QString asCString(const QString& text)
{
    const QChar* data = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = data[i].unicode();
        if (c == 0)
            return text.left(i);
        if (c >= 0xd800 && c <= 0xdfff)
            return QString::fromUtf8(toCString(text).constData());
    }
    return text;
}

// What an exchange needs of its address, worked out once for the address this
// thread used last: the service's posts go to one or two addresses over and over.
struct Address {
    QUrl url;
    QByteArray target; // as sent
    bool tls = false;
    bool usable = false; // valid, with a host, HTTP or HTTPS
};

const Address& addressOf(const QUrl& url)
{
    thread_local Address last;
    if (!last.target.isNull() && last.url == url)
        return last;
    const QString scheme = url.scheme().toLower();
    last.url = url;
    last.target = url.toEncoded();
    last.tls = scheme == QLatin1String("https");
    last.usable = url.isValid() && !url.host().isEmpty() && (last.tls || scheme == QLatin1String("http"));
    return last;
}

// `text` as a URL, parsed once for the text this thread posted to last.
QUrl postUrl(const QString& text)
{
    thread_local QString lastText;
    thread_local QUrl lastUrl;
    if (lastText.isNull() || text != lastText) {
        lastText = text;
        lastUrl = QUrl(text, QUrl::TolerantMode);
    }
    return lastUrl;
}

bool safeHeaderText(const QByteArray& text)
{
    return text.indexOf('\r') < 0 && text.indexOf('\n') < 0 && text.indexOf('\0') < 0;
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

void endThreadNetworking()
{
    if (t_handle.easy) {
        curl_easy_cleanup(t_handle.easy);
        t_handle.easy = nullptr;
    }
    OPENSSL_thread_stop();
}

bool threadHoldsHttpHandle()
{
    return t_handle.easy != nullptr;
}

void endNetworkingWithThread(QThread* thread)
{
    // Emitted in the finishing thread itself, before a wait for it returns.
    QObject::connect(
        thread, &QThread::finished, thread, [] { endThreadNetworking(); }, Qt::DirectConnection);
}

void setHttpCancelFlag(const std::atomic<bool>* flag)
{
    cancelFlag = flag;
}

void setHttpReplyCap(qint64 bytes)
{
    httpReplyCapBytes.store(bytes > 0 ? bytes : kDefaultHttpReplyCap);
}

qint64 httpReplyCap()
{
    return httpReplyCapBytes.load();
}

HttpResult httpExchange(const QUrl& url, const QByteArray& verb, const HttpHeaders& headers,
                        const QByteArray& body, int timeoutMs)
{
    HttpResult result;
    for (const auto& header : headers) {
        if (header.first.isEmpty() || header.first.contains(':') || !safeHeaderText(header.first) ||
            !safeHeaderText(header.second)) {
            LOG_ERR("HTTP header %s refused: a name and a value of one line each are needed",
                    toCString(QString::fromLatin1(header.first.left(64).toPercentEncoding())).constData());
            return result;
        }
    }
    const Address& address = addressOf(url);
    const bool tls = address.tls;
    if (!address.usable) {
        result.error = QNetworkReply::ProtocolUnknownError;
        result.errorString = QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme());
        return result;
    }
    if (cancelFlag && cancelFlag->load()) {
        result.error = QNetworkReply::OperationCanceledError;
        result.errorString = QStringLiteral("Operation canceled");
        return result;
    }
    ThreadHandle* handle = threadHandle();
    if (!handle) {
        result.error = QNetworkReply::UnknownNetworkError;
        result.errorString = QStringLiteral("No HTTP client available");
        return result;
    }
    CURL* easy = handle->easy;
    // Every option is set anew; connections, sessions and look-ups stay.
    curl_easy_reset(easy);

    const QByteArray target = address.target;
    Received received;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // No proxy, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(timeoutMs > 0 ? timeoutMs : 1));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    // A length announced past the cap fails at once; one not announced, at the cap.
    received.cap = httpReplyCap();
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(received.cap));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received);
    if (tls)
        applyTrust(*handle);
    if (cancelFlag) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancelFlag));
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    const bool withBody = verb != "GET";
    if (verb == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        if (verb != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.constData());
    }

    // Only the caller's lines: the library's own defaults are switched off.
    curl_slist* lines = nullptr;
    lines = curl_slist_append(lines, "Accept:");
    lines = curl_slist_append(lines, "Expect:");
    bool contentType = false;
    for (const auto& header : headers) {
        contentType = contentType || header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        // "Name;" sends a line with an empty value; "Name:" would remove it.
        const QByteArray line =
            header.second.isEmpty() ? header.first + ';' : header.first + ": " + header.second;
        lines = curl_slist_append(lines, line.constData());
    }
    if (withBody && !contentType)
        lines = curl_slist_append(lines, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);

    const CURLcode code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_slist_free_all(lines);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.httpStatus = int(status);
    if (received.overCap || code == CURLE_FILESIZE_EXCEEDED) {
        LOG_ERR("HTTP reply from %s not read: its body is larger than %lld bytes",
                logAddress(url).constData(), static_cast<long long>(received.cap));
        result.error = QNetworkReply::OperationCanceledError;
        result.errorString =
            QStringLiteral("Operation canceled: reply larger than %1 bytes").arg(received.cap);
        return result;
    }
    if (received.outOfMemory) {
        LOG_ERR("HTTP reply from %s not read: out of memory", logAddress(url).constData());
        result.error = QNetworkReply::UnknownNetworkError;
        result.errorString = QStringLiteral("Out of memory");
        return result;
    }
    result.body = std::move(received.body);
    if (code != CURLE_OK) {
        describeFailure(easy, code, detail, url, timeoutMs, result);
        return result;
    }
    if (status >= 200 && status <= 299) {
        result.error = QNetworkReply::NoError;
        result.errorString = QStringLiteral("Unknown error");
    } else if (status >= 400) {
        result.error = errorOfStatus(int(status));
        result.errorString = QStringLiteral("Error transferring %1 - server replied: %2")
                                 .arg(url.toString(QUrl::RemovePassword), QString::fromLatin1(received.reason));
    } else {
        // A redirect, never followed: the request was not carried out.
        result.error = kHttpStatusNotSuccessful;
        result.errorString =
            QStringLiteral("HTTP status %1 %2").arg(status).arg(QString::fromLatin1(received.reason));
    }
    return result;
}

HttpResult httpGet(const QString& url, bool verifyPeer)
{
    // Verification is never lowered, whatever the caller asks.
    Q_UNUSED(verifyPeer)
    return httpExchange(QUrl(url.trimmed(), QUrl::TolerantMode), "GET", HttpHeaders(), QByteArray(),
                        httpTimeout());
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

    // The members in the order of their keys (by UTF-16 code unit), the later
    // of two equal keys winning; each text up to its first NUL, as a C string
    // reads. Each value is escaped once, straight into the body.
    QMap<QString, int> members;
    qsizetype length = 2;
    for (int i = 0; i < keys.size(); ++i) {
        members.insert(asCString(keys.at(i)), i);
        length += keys.at(i).size() + values.at(i).size() + 6;
    }
    QByteArray body;
    body.reserve(int(length));
    body += '{';
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        if (it != members.cbegin())
            body += ',';
        appendJsonString(body, it.key());
        body += ':';
        const QString& value = values.at(it.value());
        const int end = value.indexOf(QChar(0));
        appendJsonString(body, QStringView(value).left(end < 0 ? value.size() : end));
    }
    body += '}';
    const HttpHeaders headers{{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
                              {QByteArrayLiteral("Content-Length"), QByteArray::number(body.size())}};
    return httpExchange(postUrl(url), "POST", headers, body, httpTimeout());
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
