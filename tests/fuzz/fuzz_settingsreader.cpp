// Fuzz target: the settings reader and the loaders' field tables. Whatever a
// settings file holds, reading it never fails badly, a document read is written
// back and read again unchanged, and every field gets a value.
#include "cloudconfig.h"
#include "config.h"
#include "mfesettings.h"
#include "servicelog.h"
#include "settingsfields.h"
#include "settingsfile.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir folder;
    static const QString path = folder.filePath(QStringLiteral("settingsConfig.ini"));
    // Unreadable files are logged: not into a file that would grow for the whole run.
    logFilePath = QStringLiteral("/dev/null");

    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the input");
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    bool opened = false;
    const QJsonObject object = readSettingsObject(path, &opened, false);
    check(opened || object.isEmpty(), "an unread file gave values");

    // Written back, the document reads the same from then on (a number beyond
    // the double range is written once as null).
    const QJsonObject again = QJsonDocument::fromJson(settingsBytes(object)).object();
    check(QJsonDocument::fromJson(settingsBytes(again)).object() == again,
          "a document does not survive writing");

    ServiceConfigRecord service;
    AdminDataRecord admin;
    SefazConfigRecord sefaz;
    CloudConfigRecord cloud;
    MfeSettingsRecord mfe;
    readFields(service, kServiceConfigFields, object);
    readFields(admin, kAdminDataFields, object);
    readFields(sefaz, kSefazConfigFields, object);
    readFields(cloud, kCloudConfigFields, object);
    readFields(mfe, kMfeSettingsFields, object);
    QJsonObject written;
    writeFields(service, kServiceConfigFields, written);
    writeFields(cloud, kCloudConfigFields, written);
    ServiceConfigRecord reread;
    readFields(reread, kServiceConfigFields, written);
    check(reread.MaxIntern == service.MaxIntern && reread.CNPJ == service.CNPJ,
          "fields do not survive writing");
    return 0;
}
