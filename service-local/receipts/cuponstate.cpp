/*
 * Keeps one record per receipt in a shared map and mirrors each in a small JSON state file, so
 * that the records survive a restart. On the way in, a folder is listed in steps, its files are
 * parsed into records, and sorted runs of them are merged into the map. On the way out, a record's
 * text is taken under cuponMapMutex, written to a temporary without the lock, and renamed into
 * place under the lock only if the record still gives the same text. The reload neither locks nor
 * creates the map: it must exist before records are placed.
 */
#include "cuponstate.h"

#include "filesync.h"
#include "globals.h"
#include "receiptfiles.h"
#include "servicelog.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Null while no receipts are loaded, so users test it before a lookup. It is owned here:
// resetCuponMap deletes it, after which no reference or iterator into it may be used.
CuponMap* cuponMap = nullptr;
// While this is true, a key that is not in the map may still have a state file that has not been
// placed, so absence proves nothing.
bool cuponMapReloading = false;

namespace {

const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");

// Numbers are truncated toward zero; a missing or non-numeric value counts as 0.
int jsonNumber(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Converting a double outside the range of int is undefined in C++, so the ends are clamped
    // first: 3000000000 gives 2147483647, while 2.9 passes and becomes 2.
    if (number >= 2147483647.0)
        return 2147483647;
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal
    // before its sign is applied.
    if (number <= -2147483648.0)
        return -2147483647 - 1;
    return int(number);
}

QString jsonText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// Only the first character, lower-cased, takes part in the main order, so "A1.sat" and "a2.sat"
// tie here and are told apart by other means. An empty name gives the null character, the lowest
// value.
QChar sortCharacter(const QString& name)
{
    return name.isEmpty() ? QChar() : name.at(0).toLower();
}

} // namespace

// A plain copy shares its string buffers with the map's record, because Qt strings are implicitly
// shared. Each text is therefore passed through deepCopy, and the copy can be used away from the
// map.
CuponState CuponState::detached() const
{
    CuponState copy = *this;
    for (QString* text : {&copy.otherStateFile, &copy.cfeId, &copy.sefazMessage, &copy.foreign})
        *text = deepCopy(*text);
    if (!owedResults.isEmpty()) {
        // The copy first gets a new vector, so the appends do not touch the shared one; the loop
        // reads this record's own entries, not the copy's.
        copy.owedResults = QVector<OwedResult>();
        for (const OwedResult& owed : owedResults)
            copy.owedResults.append(OwedResult{deepCopy(owed.file), owed.delivered, deepCopy(owed.content)});
    }
    return copy;
}

// otherStateFile is filled only when the file is not where its key puts it, so an empty value
// means that the path can be derived from cfeId.
QString CuponState::stateFile() const
{
    return otherStateFile.isEmpty() ? stateFilePath(cfeId) : otherStateFile;
}

void resetCuponMap()
{
    QMutexLocker locker(&cuponMapMutex);
    delete cuponMap;
    cuponMap = nullptr;
    cuponMapReloading = false;
}

QString stateFilePath(const QString& key)
{
    return pendingFolder + QLatin1Char('/') + key + QStringLiteral(".sat");
}

namespace {

// A state of -1 tells a file that could not be read from one that merely lacks "STATE", which
// jsonNumber turns into 0. recordFromJson also starts from this record, so fields that are not
// stored in the file keep these values.
CuponState unreadRecord()
{
    CuponState record;
    record.tracked = 0;
    record.state = -1;
    record.type = -1;
    record.cancelled = 0;
    record.changed = false;
    record.sefazValid = false;
    return record;
}

// The results owed of a state file's "OWED": only entries that name a file and hold its text.
QVector<OwedResult> owedResultsFromJson(const QJsonArray& array)
{
    QVector<OwedResult> owed;
    for (const QJsonValue& value : array) {
        const QJsonObject entry = value.toObject();
        const QString file = jsonText(entry, QStringLiteral("FILE"));
        const QString content = jsonText(entry, QStringLiteral("CONTENT"));
        // FILE is a bare name: recordResultsBeforeRemoval compares it with the last part of a
        // path, which never holds a slash. A faulty entry is dropped alone and the others are
        // kept.
        if (file.isEmpty() || content.isEmpty() || file.contains(QLatin1Char('/')))
            continue;
        owed.append(OwedResult{file, jsonNumber(entry, QStringLiteral("SENT")) != 0, content});
    }
    return owed;
}

// The record of a state file's object; where the file is, the caller says.
CuponState recordFromJson(const QJsonObject& object, LocalStampReader& stamps, const QString* key = nullptr)
{
    CuponState record = unreadRecord();
    record.state = jsonNumber(object, QStringLiteral("STATE"));
    record.cancelled = jsonNumber(object, QStringLiteral("CANCELLED"));
    record.foreign = jsonText(object, QStringLiteral("FOREIGN"));
    // A caller that has already taken the key from the object passes it in; otherwise "CFE_ID" is
    // read here, and a missing one leaves the key empty.
    record.cfeId = key ? *key : jsonText(object, QStringLiteral("CFE_ID"));
    record.changed = false;
    const int type = jsonNumber(object, QStringLiteral("Type"));
    // Only 0 and 1 are kept: a stored 5 becomes -1. A missing "Type" reads as 0, so it counts as
    // type 0 and not as unknown.
    record.type = type == 0 || type == 1 ? type : -1;
    record.creationTime = stamps.read(jsonText(object, QStringLiteral("CreationTime")));
    record.expirationTime = stamps.read(jsonText(object, QStringLiteral("ExpirationTime")));
    const QJsonObject sefaz = object.value(QStringLiteral("SEFAZSTATUS")).toObject();
    record.sefazMessage = jsonText(sefaz, QStringLiteral("MESSAGE"));
    record.sefazValid = jsonNumber(sefaz, QStringLiteral("VALID")) != 0;
    const QJsonValue announced = object.value(QStringLiteral("ANNOUNCED"));
    if (announced.isObject()) {
        const QJsonObject mark = announced.toObject();
        // Without a numeric "STATE" the mark is ignored as a whole, so a stray "CANCELLED" cannot
        // make half an announcement.
        if (mark.value(QStringLiteral("STATE")).isDouble()) {
            record.announcedState = jsonNumber(mark, QStringLiteral("STATE"));
            record.announcedCancelled = jsonNumber(mark, QStringLiteral("CANCELLED"));
        }
    }
    const QJsonValue owed = object.value(QStringLiteral("OWED"));
    if (owed.isArray())
        record.owedResults = owedResultsFromJson(owed.toArray());
    return record;
}

// Sorts by first character in descending order, and the stable sort keeps the incoming order among
// ties: "B.sat", "a.sat", "b1.sat" become "B.sat", "b1.sat", "a.sat". readsLater must follow the
// same order.
void sortAnswerNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return sortCharacter(a).unicode() > sortCharacter(b).unicode();
    });
}

} // namespace

// *ok becomes true once the file holds a JSON object, even if fields are missing from it; an
// unopened or unparsable file gives unreadRecord's values and false.
CuponState readCuponState(const QString& path, bool* ok)
{
    if (ok)
        *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadRecord();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return unreadRecord();
    if (ok)
        *ok = true;
    LocalStampReader stamps;
    CuponState record = recordFromJson(document.object(), stamps);
    // A file found elsewhere keeps its path, so that later writes replace that file instead of
    // creating a second one under the key's name.
    if (path != stateFilePath(record.cfeId))
        record.otherStateFile = path;
    return record;
}

// Equal stored fields must always give equal bytes, since the writers compare this text to see
// whether a record changed. QJsonObject keeps its keys sorted and the compact form adds no
// spacing, which makes that hold. Fields left out here, such as tracked and changed, do not count
// as a change.
QByteArray cuponStateText(const CuponState& record)
{
    QJsonObject sefaz;
    sefaz.insert(QStringLiteral("MESSAGE"), record.sefazMessage);
    // Stored as a number, because jsonNumber accepts only numbers and would read a JSON true as 0.
    sefaz.insert(QStringLiteral("VALID"), record.sefazValid ? 1 : 0);

    QJsonObject object;
    if (record.announcedState != CuponState::kNotAnnounced) {
        QJsonObject announced;
        announced.insert(QStringLiteral("CANCELLED"), record.announcedCancelled);
        announced.insert(QStringLiteral("STATE"), record.announcedState);
        object.insert(QStringLiteral("ANNOUNCED"), announced);
    }
    object.insert(QStringLiteral("CANCELLED"), record.cancelled);
    object.insert(QStringLiteral("CFE_ID"), record.cfeId);
    object.insert(QStringLiteral("CreationTime"), localTimeText(record.creationTime, kTimeFormat));
    object.insert(QStringLiteral("ExpirationTime"), localTimeText(record.expirationTime, kTimeFormat));
    object.insert(QStringLiteral("FOREIGN"), record.foreign);
    if (!record.owedResults.isEmpty()) {
        QJsonArray owed;
        for (const OwedResult& result : record.owedResults) {
            QJsonObject entry;
            entry.insert(QStringLiteral("CONTENT"), result.content);
            entry.insert(QStringLiteral("FILE"), result.file);
            // One digit for either value keeps the text's length the same when a result becomes
            // delivered; markOwedDeliveredInPlace depends on that.
            entry.insert(QStringLiteral("SENT"), result.delivered ? 1 : 0);
            owed.append(entry);
        }
        object.insert(QStringLiteral("OWED"), owed);
    }
    object.insert(QStringLiteral("SEFAZSTATUS"), sefaz);
    object.insert(QStringLiteral("STATE"), record.state);
    object.insert(QStringLiteral("Type"), record.type);

    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Takes no lock while it builds the text, so a record that lies in the map needs the lock held by
// the caller; a detached copy does not.
bool writeCuponState(const QString& path, const CuponState& record, QString* error, FolderSync folderSync)
{
    return bool(writeFileAtomic(path, cuponStateText(record), kStateFileModes, error, folderSync));
}

QStringList answerFileNames(const QString& folder)
{
    QDir dir(folder);
    // Name filters match without regard to letter case.
    QStringList names = dir.entryList({QStringLiteral("*.sat")}, QDir::Files, QDir::Name);
    sortAnswerNames(names);
    return names;
}

namespace {

// Accepts ASCII digits only, unlike QChar::isDigit, because number() subtracts '0' and would give
// nonsense for digits of other scripts.
bool isDigits(const QChar* text, int count)
{
    for (int i = 0; i < count; ++i) {
        if (text[i].unicode() < '0' || text[i].unicode() > '9')
            return false;
    }
    return true;
}

// Checks neither digits nor overflow: call it after isDigits and with few characters, as read()
// does with at most four.
int number(const QChar* text, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = value * 10 + (text[i].unicode() - '0');
    return value;
}

} // namespace

// Takes a local wall-clock stamp and returns the moment in UTC, or an invalid time when the text
// names none. The offsets found are kept in the reader, so one reader should serve a whole batch
// of files.
QDateTime LocalStampReader::read(const QString& text)
{
    // Anything but 14 digits naming a date and a time goes the general way.
    const QChar* digits = text.constData();
    if (text.size() != 14 || !isDigits(digits, 14))
        return QDateTime::fromString(text, kTimeFormat).toUTC();
    const int year = number(digits, 4);
    const int month = number(digits + 4, 2);
    const int day = number(digits + 6, 2);
    const int hour = number(digits + 8, 2);
    const int minute = number(digits + 10, 2);
    const int second = number(digits + 12, 2);
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return QDateTime::fromString(text, kTimeFormat).toUTC();
    const QDate date(year, month, day);

    // A zone's offset changes only on a whole minute: one conversion per minute.
    const qint64 minuteKey = ((((qint64(year) * 100 + month) * 100 + day) * 100 + hour) * 100) + minute;
    // The key is the stamp's first twelve digits as one number: 20240315143059 gives 202403151430,
    // so all seconds of that minute share one entry.
    auto found = m_offsets.constFind(minuteKey);
    if (found == m_offsets.constEnd()) {
        const QDateTime local(date, QTime(hour, minute), Qt::LocalTime);
        // A local time that Qt reports as invalid, as can happen in the hour skipped when clocks
        // go forward, is remembered too, so the costly conversion is not repeated for it.
        found = m_offsets.insert(minuteKey, local.isValid() ? local.offsetFromUtc() : kSkipped);
    }
    if (found.value() == kSkipped)
        return QDateTime();
    constexpr qint64 kUnixEpochJulianDay = 2440588;
    // Counts seconds as if the wall clock were UTC, then the offset is taken off. For 1970-01-02
    // 00:00:10 at offset -10800 this gives 86410, and 86410 + 10800 = 97210 seconds after the
    // epoch.
    const qint64 wallSeconds =
        (date.toJulianDay() - kUnixEpochJulianDay) * 86400 + hour * 3600 + minute * 60 + second;
    return QDateTime::fromMSecsSinceEpoch((wallSeconds - found.value()) * 1000, Qt::UTC);
}

// An invalid time gives an empty text, which LocalStampReader reads back as an invalid time, so a
// missing date survives a write and a read.
QString localTimeText(const QDateTime& time, const QString& format)
{
    return time.timeSpec() == Qt::LocalTime ? time.toString(format) : time.toLocalTime().toString(format);
}

namespace {

// Whether the state file `name` comes after `other` in the reload's order
// (answerFileNames'), so that its record replaces the other's.
bool readsLater(const QString& name, const QString& other)
{
    const ushort first = sortCharacter(name).unicode();
    const ushort otherFirst = sortCharacter(other).unicode();
    // A lower first character reads later, so "a.sat" replaces "b.sat"; with equal first
    // characters the greater name does, so "a2.sat" replaces "a1.sat".
    return first != otherFirst ? first < otherFirst : other < name;
}

} // namespace

// A folder that cannot be opened leaves the handle null, and readSome then finds nothing to list
// or to place. The comparison with pendingFolder is by text, so another spelling of that folder
// makes each record keep its full path.
PendingReload::PendingReload(const QString& folder)
    : m_folder(folder), m_inPendingFolder(folder == pendingFolder)
{
    // Listed as it is read, with plain calls: a restart may meet a large folder.
    m_folderHandle = ::opendir(QFile::encodeName(folder).constData());
}

// The handle is still open only when the reload is dropped before the listing ended; listAndRead
// closes it and sets it to null otherwise.
PendingReload::~PendingReload()
{
    if (m_folderHandle)
        ::closedir(static_cast<DIR*>(m_folderHandle));
}

// Call it repeatedly until it returns true. Each call handles up to count state files while the
// folder is being listed; the call that reaches the end goes straight on to merging.
bool PendingReload::readSome(int count)
{
    if (m_folderHandle) {
        listAndRead(count);
        if (m_folderHandle)
            return false;
    }
    // A merge step costs far less than a file's read: a small folder is done in one step.
    for (int placed = 0; placed < count * kMergesPerRead && !m_runs.empty(); ++placed)
        placeNext();
    // Assigning an empty vector gives the storage back, whereas clear() would keep the capacity of
    // a large reload.
    if (m_runs.empty())
        m_records = std::vector<CuponState>();
    return isDone();
}

void PendingReload::listAndRead(int count)
{
    const QLatin1String suffix(".sat");
    const size_t runStart = m_records.size();
    for (int listed = 0; listed < count;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and it
        // is not reset on success. After a failure the listing ends, and the records read so far
        // are still merged.
        errno = 0;
        const dirent* entry = ::readdir(static_cast<DIR*>(m_folderHandle));
        if (!entry) {
            if (errno != 0)
                LOG_ERR("Could not list %s: %s", toCString(m_folder).constData(),
                        toCString(qt_error_string(errno)).constData());
            ::closedir(static_cast<DIR*>(m_folderHandle));
            // The null handle is what tells readSome that listing is over, and what starts the
            // building of the heap below.
            m_folderHandle = nullptr;
            break;
        }
        // Whatever has a state file's name is looked at: a folder or a damaged
        // file in its place is moved aside.
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.endsWith(suffix, Qt::CaseInsensitive))
            continue;
        // Only names with the suffix count towards the limit, so a turn may pass over more entries
        // than count.
        ++listed;
        // The entry's name is valid only until the next readdir, so the file is read at once. Some
        // file systems do not report a type, so false means only that the entry is not known to be
        // a regular file.
        readFile(name, entry->d_name, entry->d_type == DT_REG);
    }
    // Each turn's records make a run in key order; once the folder is listed,
    // the runs are merged into the map, which then grows at its end only (no
    // walk down a large tree per record).
    const auto byKey = [](const CuponState& a, const CuponState& b) { return a.cfeId < b.cfeId; };
    // Only this turn's tail is sorted; earlier runs must stay as they are. Records with the same
    // key may land in either order, since placeNext picks the winner by file name.
    std::sort(m_records.begin() + runStart, m_records.end(), byKey);
    // A run holds indexes, not pointers, because m_records may move in memory as later turns add
    // to it.
    if (m_records.size() > runStart)
        m_runs.push_back(Run{runStart, m_records.size()});
    if (!m_folderHandle)
        std::make_heap(m_runs.begin(), m_runs.end(),
                       [this](const Run& a, const Run& b) { return after(a, b); });
}

// The standard heap puts its greatest element in front, so the comparison is reversed: with next
// keys "A" and "C", the run at "C" ranks lower and "A" is placed first.
bool PendingReload::after(const Run& a, const Run& b) const
{
    return m_records[b.next].cfeId < m_records[a.next].cfeId;
}

void PendingReload::placeNext()
{
    const auto order = [this](const Run& a, const Run& b) { return after(a, b); };
    // This moves the run with the smallest next key to the back. It must come before next is
    // advanced, because the heap's order depends on that value.
    std::pop_heap(m_runs.begin(), m_runs.end(), order);
    Run& run = m_runs.back();
    CuponState& record = m_records[run.next];
    // Records of one key meet here one after the other. Nothing of the map is
    // held between steps: it is found again.
    const auto placed = record.cfeId == m_lastKey ? cuponMap->find(m_lastKey) : cuponMap->end();
    if (placed != cuponMap->end()) {
        // Two files can name the same key. The winner is the one a fully sorted listing would read
        // last, whatever order readdir gave: "k1 copy.sat" replaces "K1.sat", since 'K' sorts
        // before 'k'.
        if (readsLater(stateFileName(record), stateFileName(placed.value())))
            placed.value() = std::move(record);
    } else {
        m_lastKey = record.cfeId;
        // The end position is a hint that makes ascending inserts cheap; a key that belongs
        // elsewhere is still put in its proper place.
        cuponMap->insert(cuponMap->constEnd(), m_lastKey, record);
    }
    // A run with records left rejoins the heap under its new key; an exhausted one already stands
    // at the back and is simply dropped.
    if (++run.next < run.end)
        std::push_heap(m_runs.begin(), m_runs.end(), order);
    else
        m_runs.pop_back();
}

QString PendingReload::stateFileName(const CuponState& record)
{
    const QString& path = record.otherStateFile;
    return path.isEmpty() ? record.cfeId + QStringLiteral(".sat")
                          : path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The file is named relative to the open folder handle, so the handle must still be open. An
// unsuccessful read adds no record but has already been counted in m_filesRead.
void PendingReload::readFile(const QString& name, const char* nativeName, bool listedAsFile)
{
    ++m_filesRead;
    const QString path = m_folder + QLatin1Char('/') + name;
    QJsonObject object;
    QString key;
    if (readReceiptFileAt(::dirfd(static_cast<DIR*>(m_folderHandle)), nativeName, path,
                          QStringLiteral("CFE_ID"), &object, &key, &m_buffer,
                          listedAsFile) != ReceiptFileRead::Ok)
        return;
    m_records.push_back(recordFromJson(object, m_stamps, &key));
    // A state file under its key's own name is found again from the key.
    const bool ownName = m_inPendingFolder && name.size() == key.size() + 4 && name.startsWith(key) &&
                         name.endsWith(QLatin1String(".sat"));
    // The length test makes the match exact: for key "K1" only "K1.sat" passes, while "K1.SAT" or
    // "K1 copy.sat" keeps its path.
    if (!ownName)
        m_records.back().otherStateFile = path;
    m_loaded = true;
}

// Runs the whole reload in one call, with 1024 only as the step size. An empty folder, or one
// where no file could be read, gives false.
bool loadPendingCupons(const QString& folder)
{
    PendingReload reload(folder);
    while (!reload.readSome(1024)) {
    }
    return reload.loaded();
}

// Returns the keys whose files could not be written, with the last reason in failure. A key
// without a record is not among them: there is nothing to keep for it, and
// recordResultsBeforeRemoval relies on that.
QStringList recordStateFiles(const QStringList& keys, QString* failure)
{
    QStringList notWritten;
    QStringList left = keys;
    // A record rewritten meanwhile by the scan or the analysis is taken again;
    // a few rounds at most, then it is left to the caller's next try.
    for (int round = 0; round < 3 && !left.isEmpty(); ++round) {
        struct Taken {
            QString key;
            QByteArray text;
        };
        QHash<QString, Taken> taken; // by state file
        {
            // The lock is held only while texts are taken; writing and flushing files can be slow
            // and would hold up other users of the map.
            QMutexLocker locker(&cuponMapMutex);
            if (!cuponMap) {
                notWritten += left;
                if (failure)
                    *failure = QStringLiteral("the receipts are not loaded");
                return notWritten;
            }
            for (const QString& key : qAsConst(left)) {
                const auto found = cuponMap->constFind(key);
                if (found != cuponMap->constEnd())
                    taken.insert(deepCopy(found.value().stateFile()),
                                 Taken{deepCopy(key), cuponStateText(found.value())});
            }
        }
        left.clear();
        AtomicFileBatch batch;
        for (auto it = taken.cbegin(); it != taken.cend(); ++it) {
            QString reason;
            if (!batch.add(it.key(), it.value().text, kStateFileModes, &reason)) {
                notWritten.append(it.value().key);
                if (failure)
                    *failure = reason;
            }
        }
        QVector<QPair<QString, QString>> failed = batch.flush();
        {
            QMutexLocker locker(&cuponMapMutex);
            failed += batch.rename([&](const QString& path) {
                const Taken& what = taken[path];
                if (!cuponMap)
                    return false;
                const auto found = cuponMap->constFind(what.key);
                if (found == cuponMap->constEnd())
                    return false; // gone from "Pending": nothing to record
                // The path is compared as well as the text, because the text does not contain it:
                // a record that moved to another file must not be written to the old one.
                if (found.value().stateFile() != path || cuponStateText(found.value()) != what.text) {
                    left.append(what.key);
                    return false;
                }
                return true;
            });
        }
        // A rename is lasting only once its folder is flushed too. This happens after the lock is
        // released, as it may wait for the disk.
        batch.syncFolders();
        for (const auto& file : qAsConst(failed)) {
            notWritten.append(taken.value(file.first).key);
            if (failure)
                *failure = file.second;
        }
    }
    if (!left.isEmpty() && failure)
        *failure = QStringLiteral("changed while it was written");
    return notWritten + left;
}

// Changes the delivered digit of each named result inside the existing file, which avoids writing
// a new one. The map's record is left as it is. If a later name fails, the marks already written
// for earlier ones stay.
bool markOwedDeliveredInPlace(const QString& key, const QStringList& files, QString* failure)
{
    const auto fail = [failure](const QString& reason) {
        if (failure)
            *failure = reason;
        return false;
    };
    int handle = -1;
    const auto closeHandle = qScopeGuard([&handle] {
        if (handle >= 0)
            ::close(handle);
    });
    bool changed = false;
    {
        // Under the lock, so that no state file is put in its place meanwhile.
        QMutexLocker locker(&cuponMapMutex);
        const auto found = cuponMap ? cuponMap->constFind(key) : CuponMap::const_iterator();
        if (!cuponMap || found == cuponMap->constEnd())
            return fail(QStringLiteral("no record"));
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
        // write cannot land in the file it points to.
        handle =
            ::open(QFile::encodeName(found.value().stateFile()).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0)
            return fail(QString::fromLocal8Bit(strerror(errno)));
        struct stat status {};
        if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_size > kMaxReceiptFileBytes)
            return fail(QStringLiteral("not a state file"));
        QByteArray text(int(status.st_size), '\0');
        if (::pread(handle, text.data(), size_t(text.size()), 0) != text.size())
            return fail(QStringLiteral("could not be read"));
        const QJsonDocument document = QJsonDocument::fromJson(text);
        if (!document.isObject())
            return fail(QStringLiteral("not a state file"));
        LocalStampReader stamps;
        CuponState onDisk = recordFromJson(document.object(), stamps);
        // The byte offset is computed from regenerated text, so it fits the file only if that text
        // equals the file byte for byte; extra spacing or an unknown field already rules it out.
        if (cuponStateText(onDisk) != text)
            return fail(QStringLiteral("not in its writer's form"));
        for (const QString& file : files) {
            const auto entry = std::find_if(onDisk.owedResults.begin(), onDisk.owedResults.end(),
                                            [&file](const OwedResult& owed) { return owed.file == file; });
            if (entry == onDisk.owedResults.end())
                return fail(QStringLiteral("%1 is not owed in it").arg(file));
            // A result marked earlier counts as success, so the same call can be repeated without
            // harm.
            if (entry->delivered)
                continue;
            entry->delivered = true;
            const QByteArray next = cuponStateText(onDisk);
            // Holds -1 while no difference is found and -2 once there are two. Going from "SENT":0
            // to "SENT":1 leaves one offset; texts of different lengths skip the loop and stay at
            // -1.
            int at = -1;
            for (int i = 0; i < text.size() && next.size() == text.size(); ++i) {
                if (next.at(i) == text.at(i))
                    continue;
                if (at >= 0) {
                    at = -2;
                    break;
                }
                at = i;
            }
            if (at < 0)
                return fail(QStringLiteral("its mark is not one byte"));
            if (::pwrite(handle, next.constData() + at, 1, at) != 1)
                return fail(QString::fromLocal8Bit(strerror(errno)));
            // Keeps the text equal to the file, so the next result is compared with what is now on
            // disk and again differs in one byte.
            text = next;
            changed = true;
        }
    }
    // Flushed without the lock.
    QString error;
    // The handle still refers to the file that was changed, even if another has since been renamed
    // over its path.
    if (changed && !syncFileData(handle, &error))
        return fail(error);
    return true;
}

// Like recordStateFiles, but it returns a reason per key and also reports keys without a record.
// folders must not be null: it gains the folder of each replaced file, and syncFolders is not
// called here. placed may be empty.
QHash<QString, QString>
writeStateFiles(const QStringList& keys,
                const std::function<void(const QString& key, CuponState& record)>& placed,
                QSet<QString>* folders)
{
    QHash<QString, QString> notWritten;
    QStringList left = keys;
    for (int round = 0; round < 3 && !left.isEmpty(); ++round) {
        struct Taken {
            QString key;
            QString path;
            QByteArray text;
        };
        std::vector<Taken> taken;
        {
            QMutexLocker locker(&cuponMapMutex);
            for (const QString& key : qAsConst(left)) {
                const auto found = cuponMap ? cuponMap->constFind(key) : CuponMap::const_iterator();
                if (!cuponMap || found == cuponMap->constEnd())
                    notWritten.insert(key, QStringLiteral("its record left the map while it was written"));
                else
                    taken.push_back(Taken{deepCopy(key), deepCopy(found.value().stateFile()),
                                          cuponStateText(found.value())});
            }
        }
        left.clear();
        // The temporaries are written and flushed without the lock.
        AtomicFileBatch batch;
        // Maps each path to its index in taken, which must not change from here on, as the rename
        // callback and the final loop use these indexes.
        QHash<QString, int> byPath;
        for (int i = 0; i < int(taken.size()); ++i) {
            QString reason;
            if (batch.add(taken[i].path, taken[i].text, kStateFileModes, &reason))
                byPath.insert(taken[i].path, i);
            else
                notWritten.insert(taken[i].key, reason);
        }
        QVector<QPair<QString, QString>> failed = batch.flush();
        // Held until the round ends, so that no record can change between its rename and the call
        // to placed, which therefore runs under this lock.
        QMutexLocker locker(&cuponMapMutex);
        QSet<int> wanted;
        failed += batch.rename([&](const QString& path) {
            const int index = byPath.value(path, -1);
            if (index < 0)
                return false;
            const Taken& what = taken[index];
            const auto found = cuponMap ? cuponMap->constFind(what.key) : CuponMap::const_iterator();
            if (!cuponMap || found == cuponMap->constEnd()) {
                notWritten.insert(what.key, QStringLiteral("its record left the map while it was written"));
                return false;
            }
            if (found.value().stateFile() != path || cuponStateText(found.value()) != what.text) {
                left.append(what.key); // moved on: its new text is taken in the next round
                return false;
            }
            // Noted before the rename is carried out; the loop over failed takes the index out
            // again if the rename did not succeed.
            wanted.insert(index);
            return true;
        });
        for (const auto& file : qAsConst(failed)) {
            const int index = byPath.value(file.first, -1);
            if (index >= 0) {
                wanted.remove(index);
                notWritten.insert(taken[index].key, file.second);
            }
        }
        for (int i = 0; i < int(taken.size()); ++i) {
            if (!wanted.contains(i))
                continue;
            folders->insert(QFileInfo(taken[i].path).absolutePath());
            // The map cannot be null here: an index stays in wanted only after its record was
            // found under this same lock.
            const auto found = cuponMap->find(taken[i].key);
            if (placed && found != cuponMap->end())
                placed(taken[i].key, found.value());
        }
    }
    // These records changed in each of the three rounds, so the caller has to try again.
    for (const QString& key : qAsConst(left))
        notWritten.insert(key, QStringLiteral("its record changed while it was written"));
    return notWritten;
}

namespace {

// The receipt key, state and cancel mark of a result file's name; false for another name.
bool parseResultFileName(const QString& name, QString* key, int* state, int* cancelled)
{
    if (!name.endsWith(QLatin1String(".json")))
        return false;
    // The five characters removed are ".json". "K1&2&0.json" splits into key "K1", state 2 and
    // cancel mark 0; the key must still pass isReceiptKey.
    const QStringList parts = name.left(name.size() - 5).split(QLatin1Char('&'));
    bool stateOk = false;
    bool cancelledOk = false;
    if (parts.size() != 3)
        return false;
    *state = parts.at(1).toInt(&stateOk);
    *cancelled = parts.at(2).toInt(&cancelledOk);
    *key = parts.at(0);
    return stateOk && cancelledOk && isReceiptKey(*key);
}

} // namespace

// Returns the paths that may be deleted: files with no record, and files whose record has been
// written with what they announced. Paths left out must stay, since they may hold the only lasting
// trace of an announcement.
QStringList recordResultsBeforeRemoval(const QStringList& paths)
{
    QHash<QString, QStringList> pathsOfKey;
    QStringList free; // no record to keep it
    {
        QMutexLocker locker(&cuponMapMutex);
        // Whether a record is in "Pending" is not known yet.
        if (cuponMapReloading)
            return QStringList();
        for (const QString& path : paths) {
            const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            QString key;
            int state = 0;
            int cancelled = 0;
            if (!cuponMap || !parseResultFileName(name, &key, &state, &cancelled)) {
                free.append(path);
                continue;
            }
            const auto found = cuponMap->find(key);
            if (found == cuponMap->end()) {
                free.append(path);
                continue;
            }
            CuponState& record = found.value();
            // The file was announced: when it holds the current state, that is
            // what its record must say once the file is gone.
            if (record.state == state && record.cancelled == cancelled) {
                record.announcedState = state;
                record.announcedCancelled = cancelled;
            }
            // A result owed with this name was written since.
            for (int i = record.owedResults.size() - 1; i >= 0; --i) {
                if (record.owedResults.at(i).file == name)
                    record.owedResults.remove(i);
            }
            // Several files of one receipt are gathered under its key, so its state file is
            // written once and they are all released or all kept.
            pathsOfKey[deepCopy(key)].append(path);
        }
    }
    if (pathsOfKey.isEmpty())
        return free;
    // Written even when the record seems to hold it already: what is on disk
    // may be older than the map (its announcements are kept in memory while
    // their result files stand).
    QString failure;
    const QStringList notWritten = recordStateFiles(pathsOfKey.keys(), &failure);
    for (const QString& key : notWritten) {
        LOG_ERR("Could not record in Pending what %s announced (%s); it stays",
                toCString(pathsOfKey.value(key).join(QStringLiteral(", "))).constData(),
                toCString(failure).constData());
        // Dropping the key withholds all its paths from the result, so the files outlive the
        // failed write and can be offered again later.
        pathsOfKey.remove(key);
    }
    for (const QStringList& kept : qAsConst(pathsOfKey))
        free += kept;
    return free;
}
