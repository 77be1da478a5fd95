/*
 * Reads receipt results from disk into a map keyed by receipt, and turns that map into table rows.
 * During a load, a file passes the name, open and size checks, then readResult fills an entry from
 * its content, and isEarlier decides whether that entry may replace the one kept for the same key.
 * Both folders share one LoadedTimes, so a late result in the first folder is not overwritten by
 * an older one in the second. An entry from a link update is built separately and takes no part in
 * that comparison. cupomTable reads the finished map and sorts by time.
 */
#include "receiptlist.h"

#include "appdata.h"
#include "monitorlog.h"
#include "sefazreturntext.h"
#include "servicefiles.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>

#include <sys/stat.h>

namespace quillmark {

namespace {

// Result files are a few hundred bytes; anything this large is not one.
constexpr qint64 kMaxResultFileSize = 1024 * 1024;

int saturatedInt(double value)
{
    // Converting a double outside int's range is undefined behaviour in C++, so NaN and both ends
    // are handled before the cast. A value of 1e10 becomes 2147483647.
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(value); // truncates toward zero
}

int digitsAt(const QString& text, int from, int count, bool& ok)
{
    // The caller must make sure that `from + count` lies within the text. `ok` is cleared on a bad
    // character but never set to true, so one flag can collect the outcome of several calls.
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const ushort c = text.at(i).unicode();
        if (c < '0' || c > '9') {
            ok = false;
            return 0;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads "yyyy-MM-dd hh:mm:ss" exactly, a real date and time.
bool parseTimestamp(const QString& text, QDate& date, QTime& time)
{
    // The length test comes first because the at() calls after it, and those in digitsAt, need all
    // 19 characters to exist.
    if (text.size() != 19 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-') ||
        text.at(10) != QLatin1Char(' ') || text.at(13) != QLatin1Char(':') || text.at(16) != QLatin1Char(':'))
        return false;
    bool ok = true;
    date = QDate(digitsAt(text, 0, 4, ok), digitsAt(text, 5, 2, ok), digitsAt(text, 8, 2, ok));
    time = QTime(digitsAt(text, 11, 2, ok), digitsAt(text, 14, 2, ok), digitsAt(text, 17, 2, ok));
    // The digits alone do not make a date: "2024-02-30 10:00:00" passes the form but gives an
    // invalid QDate.
    return ok && date.isValid() && time.isValid();
}

// The written time as one number, for ordering the results of one receipt.
bool timestampSeconds(const QString& text, qint64& seconds)
{
    QDate date;
    QTime time;
    if (!parseTimestamp(text, date, time))
        return false;
    // Days times 86400 plus the seconds of the day, so one day's 23:59:59 and the next day's
    // 00:00:00 differ by exactly 1.
    seconds = date.toJulianDay() * 86400 + time.msecsSinceStartOfDay() / 1000;
    return true;
}

// "dd/MM/yyyy hh:mm:ss" for a timestamp in the result files' form; any other text unchanged.
QString shownDateTime(const QString& timestamp)
{
    QDate date;
    QTime time;
    if (!parseTimestamp(timestamp, date, time))
        return timestamp;
    // Moves the pieces without reformatting: "2024-05-01 10:20:30" gives "01", "05", "2024" and
    // then " 10:20:30" with its leading space.
    return timestamp.mid(8, 2) + QLatin1Char('/') + timestamp.mid(5, 2) + QLatin1Char('/') +
           timestamp.left(4) + timestamp.mid(10);
}

bool isEarlier(const ResultOrder& a, const ResultOrder& b)
{
    // The fields are compared by rank, a later one counting only when those before it are equal.
    // Two equal orders are not earlier than each other in either direction, which loadCuponFiles
    // relies on for ties.
    if (a.seconds != b.seconds)
        return a.seconds < b.seconds;
    if (a.writtenNs != b.writtenNs)
        return a.writtenNs < b.writtenNs;
    return a.progress < b.progress;
}

// Why the content of a result file cannot give an entry, or null when `entry` is filled.
const char* readResult(const QString& text, CupomStatus& entry, qint64& seconds)
{
    bool stateFound = false;
    bool timeFound = false;
    const QString state = extractQuotedValue(text, QStringLiteral("STATE"), stateFound);
    const QString timestamp = extractQuotedValue(text, QStringLiteral("TIMESTAMP"), timeFound);
    if (!stateFound)
        return "no \"STATE\"";
    bool isNumber = false;
    const double number = state.toDouble(&isNumber);
    if (!isNumber || !std::isfinite(number))
        return "\"STATE\" is not a number";
    if (!timeFound)
        return "no \"TIMESTAMP\"";
    if (!timestampSeconds(timestamp, seconds))
        return "\"TIMESTAMP\" is not a time \"yyyy-MM-dd hh:mm:ss\"";
    // The entry is written only after the required values have passed, so a refused file leaves it
    // as the caller set it up.
    entry.state = saturatedInt(number);
    entry.timestamp = timestamp;
    bool cancelledFound = false;
    // A "CANCELLED" that is present but not a whole number reads as 0 and still replaces the mark
    // from the name.
    const int cancelled = extractQuotedValue(text, QStringLiteral("CANCELLED"), cancelledFound).toInt();
    if (cancelledFound)
        entry.cancelled = cancelled; // else the mark of the file's name stays
    return nullptr;
}

} // namespace

void loadCupons(CupomMap& map)
{
    // Without the data folder the map keeps whatever it held.
    QString appData;
    if (!commonAppDataPath(appData)) {
        LOG_ERR("Critical Error: Could not locate writtable folder");
        return;
    }
    const QString cupons = appData + QStringLiteral("/Quillmark/Cupons/");
    LoadedTimes loadedTimes;
    loadCuponFolder(cupons + QStringLiteral("ResultsSent"), map, loadedTimes);
    loadCuponFolder(cupons + QStringLiteral("ResultsToSend"), map, loadedTimes);
}

void loadCuponFolder(const QString& folder, CupomMap& map, LoadedTimes& loadedTimes)
{
    loadCuponFiles(folder, QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Unsorted),
                   map, loadedTimes);
}

void loadCuponFiles(const QString& folder, const QStringList& names, CupomMap& map, LoadedTimes& loadedTimes)
{
    // Entries already in `map` before the load are not compared by time: a key missing from
    // `loadedTimes` is simply overwritten by its first readable file.
    QFile file;
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        // The service names each file after the receipt: its "CFE_ID", "&", its
        // state, "&", its cancellation mark and ".json".
        const int amp = name.indexOf(QLatin1Char('&'), 3);
        // The search starts at index 3, past the prefix, so an "&" within the first three
        // characters does not count.
        if (amp < 0) {
            LOG_ERR("Skipped receipt result %s: the name holds no receipt key", toCString(path).constData());
            continue;
        }
        // The prefix is written anew and the rest is taken up to the first "&":
        // "cfe123&6000&0.json" gives the key "CFe123", so the prefix's case cannot split one
        // receipt into two entries.
        const QString key = QStringLiteral("CFe") + name.midRef(3, amp - 3);

        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const qint64 size = file.size();
        if (size > kMaxResultFileSize) {
            file.close();
            LOG_ERR("Skipped receipt result %s: larger than 1 MiB", toCString(path).constData());
            continue;
        }
        // The writing time of the file read, even if the service renames another
        // over its name meanwhile.
        struct stat status {};
        // Asks the open handle, not the path, so that time and content belong to the same file. If
        // the call fails, 0 makes this file the earlier one among results with the same whole
        // second.
        const qint64 writtenNs = ::fstat(file.handle(), &status) == 0
                                     ? qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec
                                     : 0;
        // No more than the size seen: a file that grows meanwhile is read in part.
        QByteArray bytes = file.read(size);
        file.close();
        // Text from the first NUL on is dropped before parsing. An empty file, or one that starts
        // with NUL, then fails in readResult for want of "STATE".
        const int nul = bytes.indexOf('\0');
        if (nul >= 0)
            bytes.truncate(nul);

        CupomStatus entry;
        // Set before readResult, which overrides it when the content has its own "CANCELLED".
        entry.cancelled = cancelledFromFileName(name);
        qint64 seconds = 0;
        if (const char* why = readResult(QString::fromUtf8(bytes), entry, seconds)) {
            LOG_ERR("Skipped receipt result %s: %s", toCString(path).constData(), why);
            continue;
        }
        ResultOrder order;
        order.seconds = seconds;
        order.writtenNs = writtenNs;
        // Being out of processing weighs more than being cancelled: state -1 gives 0, or 1 with a
        // mark; any other state gives 2, or 3 with a mark.
        order.progress = (entry.state != -1 ? 2 : 0) + (entry.cancelled != 0 ? 1 : 0);
        const auto kept = loadedTimes.constFind(key);
        // Only a strictly earlier file is passed over, so of two files with equal orders the one
        // read last stays.
        if (kept != loadedTimes.constEnd() && isEarlier(order, kept.value()))
            continue;
        entry.key = key;
        entry.path = name;
        map.insert(key, entry);
        loadedTimes.insert(key, order);
    }
}

QString extractQuotedValue(const QString& text, const QString& key, bool& found)
{
    // The quotes are part of the search, so "STATE" does not match inside "CUPOM_STATE".
    const QString quoted = QLatin1Char('"') + key + QLatin1Char('"');
    const int p1 = text.indexOf(quoted);
    int p2 = -1;
    // Takes the first ":" after the key, so colons inside a time such as "10:20:30" stay in the
    // value.
    if (p1 >= 0)
        p2 = text.indexOf(QLatin1Char(':'), p1);
    else if (text.endsWith(QLatin1Char(':')))
        p2 = text.size() - 1;
    int p3 = -1;
    for (int i = p2 + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(',') || c == QLatin1Char('}')) {
            p3 = i;
            break;
        }
    }
    // Without the key the returned text may be an unrelated piece of the input, so callers must
    // check `found` before they use it.
    QString value = p3 >= 0 ? text.mid(p2 + 1, p3 - p2 - 1) : text.mid(p2 + 1);
    value.remove(QLatin1Char('"'));
    found = p1 >= 0 && p2 >= 0 && p3 >= 0;
    return value.trimmed();
}

CupomStatus cupomStatusFromUpdate(const QString& json)
{
    // Text that does not parse gives an empty object, whose missing members turn into empty
    // strings, 0 and false below.
    const QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
    CupomStatus entry;
    entry.key = object.value(QLatin1String("CUPOM_KEY")).toString();
    const QJsonValue state = object.value(QLatin1String("CUPOM_STATE"));
    entry.state = state.isDouble() ? saturatedInt(state.toDouble()) : 0;
    entry.path = object.value(QLatin1String("CUPOM_PATH")).toString();
    entry.timestamp = object.value(QLatin1String("CUPOM_TIMESTAMP")).toString();
    const QJsonValue valid = object.value(QLatin1String("CUPOM_SEFAZ_VALID"));
    entry.sefazValid = valid.isDouble() && valid.toDouble() != 0;
    entry.sefazMessage = object.value(QLatin1String("CUPOM_SEFAZ_MSG")).toString();
    entry.cancelled = cancelledFromFileName(entry.path);
    return entry;
}

int cancelledFromFileName(const QString& path)
{
    // With no separator both searches give -1, and mid(0) keeps the whole text. Both kinds of
    // slash are accepted.
    const int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(slash + 1);
    if (!name.endsWith(QLatin1String(".json")))
        return 0;
    // Cutting 5 characters removes ".json": "CFe123&6000&1.json" splits into "CFe123", "6000" and
    // "1", giving mark 1.
    const QVector<QStringRef> parts = name.leftRef(name.size() - 5).split(QLatin1Char('&'));
    if (parts.size() != 3)
        return 0;
    bool ok = false;
    const int cancelled = parts.at(2).toInt(&ok);
    return ok ? cancelled : 0;
}

CupomTable cupomTable(const CupomMap& map)
{
    // Newest first; times that do not read go last, each group in key order.
    struct Ordered {
        qint64 seconds;
        const CupomStatus* entry;
    };
    // Holds pointers into `map`, which stay valid because the map is not changed while the table
    // is built.
    QVector<Ordered> ordered;
    ordered.reserve(map.size());
    for (const CupomStatus& entry : map) {
        qint64 seconds = 0;
        // The smallest possible number puts unreadable times behind every real one in the
        // descending sort.
        if (!timestampSeconds(entry.timestamp, seconds))
            seconds = std::numeric_limits<qint64>::min();
        ordered.append({seconds, &entry});
    }
    // The map is walked in ascending key order and a stable sort keeps that order among equal
    // times.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Ordered& a, const Ordered& b) { return a.seconds > b.seconds; });

    CupomTable table;
    table.all.reserve(map.size());
    for (const Ordered& item : qAsConst(ordered)) {
        const CupomStatus& entry = *item.entry;
        // Characters 34 to 39 of the key: the receipt's number (nCF) in the access key.
        bool ok = false;
        // A key too short or with other characters there shows as number 0 instead of dropping the
        // row.
        const int number = entry.key.midRef(34, 6).toInt(&ok, 10);
        const SefazOutcome outcome = sefazOutcome(entry.state);
        const QStringList row{QString::number(ok ? number : 0),
                              shownDateTime(entry.timestamp),
                              sefazReturnText(entry.state),
                              entry.key,
                              sefazOutcomeName(outcome),
                              entry.cancelled != 0 ? QStringLiteral("1") : QStringLiteral("0")};
        table.all.append(QVariant(row));
        (outcome == SefazOutcome::InProcess ? table.processing : table.processed).append(QVariant(row));
    }
    return table;
}

} // namespace quillmark
