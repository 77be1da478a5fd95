/*
 * Works through a folder of queued receipt files, posting each and deleting it on success. The
 * monitor sets the endpoint, runPass copies it once at its start, and the time-out result is
 * stored before passEnded is emitted, so a receiver of the signal reads the finished pass's value.
 */
#include "queuedposts.h"

#include "globals.h"
#include "networking.h"
#include "receiptfiles.h"
#include "servicelog.h"
#include "util.h"

#include <QFile>
#include <QJsonObject>

void QueuedPostSender::setEndpoint(const QString& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // QString shares its data between copies; the deep copy keeps the two threads from sharing one
    // buffer.
    m_endpoint = deepCopy(endpoint);
}

bool QueuedPostSender::lastPassTimedOut()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timedOut;
}

void QueuedPostSender::runPass()
{
    // A stop cuts the post under way short instead of waiting out its time-out.
    setHttpCancelFlag(&m_cancelled);
    QString endpoint;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        endpoint = deepCopy(m_endpoint);
    }
    bool timedOut = false;
    // The names are listed once, so a file queued during the pass waits for the next one.
    QStringList names = receiptFileNames(dataToSendFolder, QStringLiteral("*.json"));
    while (!names.isEmpty() && !m_cancelled) {
        const QString name = names.takeFirst();
        const QString path = dataToSendFolder + QLatin1Char('/') + name;
        // A damaged queued post is moved aside (and reported) once, never posted.
        QJsonObject object;
        if (readReceiptFile(path, QStringLiteral("CFe"), &object) != ReceiptFileRead::Ok)
            continue;
        const QString content = object.value(QStringLiteral("CONTENT")).toString();
        const QString key = object.value(QStringLiteral("CFe")).toString();
        const QString cnpj = object.value(QStringLiteral("CNPJ")).toString();
        const QString deviceId = object.value(QStringLiteral("DEVICEID")).toString();
        LOG_INF("Trying to POST for %s", toCString(key).constData());
        bool expired = false;
        // A post that fails without expiring leaves its file in place, and the pass goes on to the
        // next name.
        if (postCupom(content, endpoint, deviceId, cnpj, key, &expired)) {
            LOG_INF("Removing file %s", toCString(name).constData());
            // A file already gone counts as removed; one that remains would be posted again by a
            // later pass.
            if (!QFile::remove(path) && QFile::exists(path))
                LOG_ERR("Could not delete %s", toCString(path).constData());
        } else if (expired) {
            timedOut = true;
            // One silent endpoint costs a pass one time-out; the rest wait for a later pass.
            if (!names.isEmpty())
                LOG_WRN("Receipt endpoint did not answer in time, leaving the other %d queued receipts for the "
                        "next connection",
                        int(names.size()));
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timedOut = timedOut;
    }
    emit passEnded();
}
