// The stand-in event log: entries appended to <root>/eventlog.txt, one line each:
// "yyyy-MM-ddThh:mm:ss|source|type|category|id|text", the text being the entry's strings joined by "; ",
// followed by "|" and the data in hex when there is data. "\", "|" and line breaks in the source and the
// text are written as "\\", "\|", "\n" and "\r".
#include "scmregistry.h"

#include <QDateTime>
#include <QFile>
#include <QSet>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

// The name is set when the source is registered and not changed afterwards; callers see only the
// pointer.
struct ScmEventSourceData {
    QString source;
};

namespace {

std::mutex g_sourcesMutex;
// Holds the sources that are currently open. Handles are checked by looking up the pointer here,
// so one that is not in the set is refused without being dereferenced.
QSet<ScmEventSourceData*> g_sources;

QString escaped(QString text)
{
    // Backslashes must be doubled first, or those added by the later replacements would be doubled
    // too. For example a|b\c becomes a|b\\c here and a\|b\\c in the next step.
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('|'), QLatin1String("\\|"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return text;
}

QString typeName(ScmWord type)
{
    switch (type) {
    case EVENTLOG_SUCCESS:
        return QStringLiteral("success");
    case EVENTLOG_ERROR_TYPE:
        return QStringLiteral("error");
    case EVENTLOG_WARNING_TYPE:
        return QStringLiteral("warning");
    case EVENTLOG_INFORMATION_TYPE:
        return QStringLiteral("information");
    default:
        // An unknown type is logged as its number, such as "8", rather than rejected.
        return QString::number(type);
    }
}

} // namespace

extern "C" {

ScmEventSource RegisterEventSourceW(const char16_t* serverName, const char16_t* sourceName)
{
    const QString source = scm::fromWide(sourceName);
    // A named server is refused because entries go only to the local file.
    if (!scm::fromWide(serverName).isEmpty() || source.isEmpty()) {
        scm::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* handle = new ScmEventSourceData{source};
    std::lock_guard<std::mutex> locker(g_sourcesMutex);
    g_sources.insert(handle);
    scm::setLastError(0);
    return handle;
}

ScmBool ReportEventW(ScmEventSource source, ScmWord type, ScmWord category, ScmDword eventId, void*,
                     ScmWord numStrings, ScmDword dataSize, const char16_t** strings, void* data)
{
    QString sourceName;
    {
        std::lock_guard<std::mutex> locker(g_sourcesMutex);
        if (!source || !g_sources.contains(source))
            return scm::fail(ERROR_INVALID_HANDLE);
        // Copied under the lock, so that another thread closing the source cannot free the name
        // while the line is built and written.
        sourceName = source->source;
    }
    // Null arrays are allowed as long as their count is 0.
    if ((numStrings && !strings) || (dataSize && !data))
        return scm::fail(ERROR_INVALID_PARAMETER);
    QStringList texts;
    for (ScmWord i = 0; i < numStrings; ++i)
        texts.append(scm::fromWide(strings[i]));
    // The time is local and carries no UTC offset, so entries can appear out of order when the
    // clocks change.
    QString line = QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char('|') +
                   escaped(sourceName) + QLatin1Char('|') + typeName(type) + QLatin1Char('|') +
                   QString::number(category) + QLatin1Char('|') + QString::number(eventId) +
                   QLatin1Char('|') + escaped(texts.join(QLatin1String("; ")));
    // The bytes 01 AB add "|01ab". Hex digits need no escaping, and without data the separator is
    // left out as well.
    if (dataSize)
        line += QLatin1Char('|') +
                QString::fromLatin1(QByteArray(static_cast<const char*>(data), int(dataSize)).toHex());
    const QByteArray bytes = line.toUtf8() + '\n';
    // One write of one line in append mode, so entries from several processes never interleave.
    scm::ensureRoot();
    const int fd = ::open(QFile::encodeName(scm::eventLogPath()).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return scm::fail(ERROR_ACCESS_DENIED);
    // A partial write counts as a failure too.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok ? 1 : scm::fail(ERROR_ACCESS_DENIED);
}

ScmBool DeregisterEventSource(ScmEventSource source)
{
    std::lock_guard<std::mutex> locker(g_sourcesMutex);
    // Removal decides who may delete: if two threads close the same handle, only one finds it in
    // the set.
    if (!source || !g_sources.remove(source))
        return scm::fail(ERROR_INVALID_HANDLE);
    delete source;
    return 1;
}

} // extern "C"
