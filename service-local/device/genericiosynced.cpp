/*
 * Reads a whole file in one call and reports the outcome twice, as an IOResult and as a status
 * number. get() wraps read() and adds a log line, and contentText() turns a result into text.
 */
#include "genericiosynced.h"

#include "servicelog.h"
#include "util.h"

#include <QFile>
#include <QThread>

IOResult IOSynced::get(const QString& path, int& status)
{
    IOResult result = read(path, status);
    if (status == 0)
        LOG_INF("Error: %s", result.error.constData());
    return result;
}

QString IOSynced::contentText(const IOResult& result, int& status)
{
    if (!result.ok) {
        status = -1;
        return QString();
    }
    status = 1;
    return QString::fromUtf8(result.content);
}

void IOSynced::afterRead(const QByteArray& error, int status)
{
    Q_UNUSED(error)
    Q_UNUSED(status)
}

IOResult GenericIOSynced::read(const QString& path, int& status)
{
    IOResult result;
    // Measured before trimming: 1023 characters pass, 1024 are refused, even when some are
    // surrounding white space.
    if (path.size() >= kMaxPathLength) {
        status = 0;
        result.error = "Filepath too big, max size is " + QByteArray::number(kMaxPathLength);
        return result;
    }
    // Paths here are joined with "/" already, and a backslash is an ordinary
    // character of a file name: only the surrounding white space goes.
    const QString normalised = path.trimmed();
    // A file can be seen before its writer has filled it. Each try opens it afresh and an empty
    // one costs a pause of 1 ms, so a file that stays empty fails after at least 10 ms.
    for (int attempt = 0; attempt < kEmptyReadAttempts; ++attempt) {
        QFile file(normalised);
        if (!file.open(QIODevice::ReadOnly)) {
            LOG_INF("Failed to open file %s", toCString(normalised).constData());
            status = -1;
            return result;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        if (!bytes.isEmpty()) {
            result.content = bytes;
            result.path = normalised.toUtf8();
            result.ok = true;
            status = 1;
            return result;
        }
        QThread::msleep(1);
    }
    LOG_INF("Failed to get file content: %s", toCString(normalised).constData());
    status = -1;
    return result;
}
