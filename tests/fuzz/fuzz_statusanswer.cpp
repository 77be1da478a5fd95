// Fuzz target: the device status answer as the monitor takes it: split at "|",
// filled into a snapshot and turned into the status message. A short answer
// changes nothing; any other gives a message that is one JSON object.
#include "servicelog.h"
#include "statussnapshot.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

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
    // Short MF-e answers are logged: not into a file that would grow for the whole run.
    logFilePath = QStringLiteral("/dev/null");
    if (size == 0)
        return 0;
    // The first byte picks the device kind.
    const bool mfe = data[0] & 1;
    const QString answer = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    const QStringList fields = answer.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    const QDateTime readTime(QDate(2026, 1, 2), QTime(3, 4, 5));

    StatusSnapshot snapshot;
    const bool filled = fillStatusSnapshot(snapshot, fields, readTime, mfe);
    check(filled == (fields.size() >= 28), "the field count does not decide");
    if (!filled)
        return 0;
    updateLeds(snapshot, readTime, readTime.addSecs(60), mfe);
    const QJsonObject status = statusObjectFrom(snapshot, fields.value(5), true, QJsonObject(), mfe);
    const QString message = statusMessageFrom(QStringLiteral("12345678000190"), QJsonObject(), 0, status);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    check(document.isObject(), "the status message is not a JSON object");
    // Line breaks and tabs are dropped from the compact text, inside texts too.
    check(document.object().value(QStringLiteral("STT")).isObject(), "the status is not an object");
    return 0;
}
