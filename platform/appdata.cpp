/*
 * Resolves the shared data folder and normalises its path once it proves to exist.
 */
#include "appdata.h"

#include <QDir>
#include <QFileInfo>

bool commonAppDataPath(QString& path)
{
    QString folder = qEnvironmentVariable("ORVANE_COMMON_APPDATA");
    // A variable set but empty counts as unset.
    if (folder.isEmpty())
        folder = QStringLiteral("/var/lib");
    if (!QFileInfo(folder).isDir())
        return false;
    folder = QDir::cleanPath(folder);
    if (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    path = folder;
    return true;
}
