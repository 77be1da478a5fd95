#include "eventupload.h"

#include "cloudconfig.h"
#include "database.h"
#include "networking.h"
#include "servicelog.h"

void EventUploader::postRows(const QStringList& lines)
{
    QStringList names = eventColumns;
    names.removeFirst();
    QStringList posted;
    for (const QString& line : lines) {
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
    emit rowsPosted(posted);
}
