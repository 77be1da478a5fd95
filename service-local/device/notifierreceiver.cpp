/*
 * Turns each added-file report into either one contentDetected signal or a log entry, with no
 * retry here; removals and renames are ignored.
 */
#include "notifierreceiver.h"

#include "servicelog.h"
#include "util.h"

#include <QFileInfo>

NotifierReceiver::NotifierReceiver(QObject* parent) : QObject(parent) {}

void NotifierReceiver::fileAdded(const QString& path, int index)
{
    int status = -1;
    const IOResult result = m_reader.get(path, status);
    m_reader.afterRead(result.error, status);
    if (status == 1 && result.ok) {
        // The path passed on is the one the reader returned, not the reported one.
        emit contentDetected(QString::fromUtf8(result.content), index, QString::fromUtf8(result.path));
        return;
    }
    // Status 0 skips this check, so its reason is logged even where files are taken away.
    if (status != 0 && m_filesTakenAway && !QFileInfo::exists(path.trimmed())) {
        LOG_INF("File %s was taken away before it could be read", toCString(path).constData());
        return;
    }
    LOG_ERR("Failed to get file %s", toCString(path).constData());
    if (status == 0)
        LOG_ERR("Reason %s", result.error.constData());
}

void NotifierReceiver::fileRemoved(const QString& path, int index)
{
    Q_UNUSED(path)
    Q_UNUSED(index)
}

void NotifierReceiver::fileRenamed(const QString& path, int index)
{
    Q_UNUSED(path)
    Q_UNUSED(index)
}
