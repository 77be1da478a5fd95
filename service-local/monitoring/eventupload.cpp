/*
 * Passes rows through two lists, m_queued in and m_posted out, holding the mutex just while a list
 * is swapped or extended, so a slow post never blocks the monitor's thread.
 */
#include "eventupload.h"

#include "cloudconfig.h"
#include "database.h"
#include "networking.h"
#include "servicelog.h"

void EventUploader::queueRows(const QStringList& lines)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued += lines;
}

QStringList EventUploader::takePosted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList ids;
    ids.swap(m_posted);
    return ids;
}

void EventUploader::postQueued()
{
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.swap(m_queued);
    }
    // Id is left out of both names and values to keep them aligned: "7|A|B|T" posts A, B, T as
    // VAL, SRE, TME and reports 7.
    QStringList names = eventColumns;
    names.removeFirst();
    QStringList posted;
    for (const QString& line : qAsConst(lines)) {
        if (m_cancelled)
            break;
        QStringList values = line.split(rowSeparator, Qt::KeepEmptyParts);
        const QString id = values.takeFirst();
        // Read at each post: a gateway set meanwhile applies at once.
        if (postFields(names, values, copyCloudConfig().logUrl)) {
            LOG_INF("Log message was posted");
            posted << id;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted += posted;
    }
    emit rowsPosted();
}
