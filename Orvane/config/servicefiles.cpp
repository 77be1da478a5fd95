#include "servicefiles.h"

#include "appdata.h"
#include "monitorlog.h"

#include <QFile>
#include <QFileInfo>

namespace quillmark {

QString servicePortFilePath()
{
    QString folder;
    if (!commonAppDataPath(folder))
        return QString();
    return folder + QStringLiteral("/Quillmark/settingsSocket.ini");
}

qint64 servicePortFileOwner()
{
    const QFileInfo file(servicePortFilePath());
    return file.exists() ? qint64(file.ownerId()) : -1;
}

int readServicePort()
{
    const QString path = servicePortFilePath();
    if (path.isEmpty()) {
        LOG_ERR("Could not locate writtable folder");
        return -1;
    }
    LOG_INF("Loading port from %s", toCString(path).constData());

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QByteArray content = file.readAll();
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    bool ok = false;
    const int port = QString::fromLocal8Bit(content).toInt(&ok, 10);
    // Anything but a port number would leave the client idle or send it to
    // another port (a 16-bit cut), so it reads as no port.
    if (!ok || port < 1 || port > 65535)
        return -1;
    return port;
}

QByteArray toCString(const QString& text)
{
    // QByteArray keeps a NUL after its data, so constData() is a C string.
    return text.toUtf8();
}

} // namespace quillmark
