/*
 * Turns the device's answer files into receipt records in cuponMap and sends each receipt's
 * content to the receipt endpoint, or queues it as a file. processNewCupons fills a ScanWork with
 * the changed records, their earlier values, the input files and the posts to make. Once the
 * caller has tried to save the records, takeBackUnsaved undoes those that failed, and must run
 * before postOrQueueCupons, since it also strikes their posts. HandledAnswers remembers, in memory
 * and in a list file, the answers dealt with but still in the folder, so that a later scan passes
 * over them. The functions that touch cuponMap take no lock themselves.
 */
#include "receiptscan.h"

#include "debugger.h"
#include "globals.h"
#include "networking.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSaleCode = QStringLiteral("06000");
const QString kCancellationCode = QStringLiteral("07000");
// The highest position read is kKeyField, 8, so an answer needs at least 9 fields before the
// positions below may be used.
constexpr int kMinimumAnswerFields = 9;

// Field positions of a sale or cancellation answer.
constexpr int kCodeField = 1;
constexpr int kDocumentField = 6;
constexpr int kTimeField = 7;
constexpr int kKeyField = 8;

// What tells the file at `path` from another put under its name; size -1 when
// it cannot be read.
HandledAnswers::Identity identityOf(const QString& path)
{
    HandledAnswers::Identity identity;
    struct stat status {};
    // lstat looks at the entry itself, so a link put in the file's place has an identity of its
    // own, not that of its target.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return identity;
    identity.inode = quint64(status.st_ino);
    identity.size = qint64(status.st_size);
    identity.seconds = qint64(status.st_mtim.tv_sec);
    identity.nanoseconds = qint64(status.st_mtim.tv_nsec);
    return identity;
}

// The list's members of one answer; numbers as texts, as a JSON number cannot
// hold every inode or time in nanoseconds.
QJsonObject listEntry(const QString& path, const QString& key, const HandledAnswers::Identity& identity)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("PATH"), path);
    entry.insert(QStringLiteral("KEY"), key);
    entry.insert(QStringLiteral("INODE"), QString::number(identity.inode));
    entry.insert(QStringLiteral("SIZE"), QString::number(identity.size));
    // The nanoseconds are padded to nine digits, so that the text reads as a decimal fraction: 12
    // s and 5000000 ns give "12.005000000". readListEntry splits at the dot and gets 12 and
    // 5000000 back.
    entry.insert(
        QStringLiteral("MTIME"),
        QStringLiteral("%1.%2").arg(identity.seconds).arg(identity.nanoseconds, 9, 10, QLatin1Char('0')));
    return entry;
}

// The outputs are written even when the entry turns out not to be whole, so they may be used only
// after a true result. A negative size is refused: an answer that could not be identified when it
// was listed is not taken over from the list.
bool readListEntry(const QJsonObject& entry, QString* path, QString* key, HandledAnswers::Identity* identity)
{
    *path = entry.value(QStringLiteral("PATH")).toString();
    *key = entry.value(QStringLiteral("KEY")).toString();
    bool inodeOk = false;
    bool sizeOk = false;
    bool secondsOk = false;
    bool nanosecondsOk = false;
    identity->inode = entry.value(QStringLiteral("INODE")).toString().toULongLong(&inodeOk);
    identity->size = entry.value(QStringLiteral("SIZE")).toString().toLongLong(&sizeOk);
    const QStringList time = entry.value(QStringLiteral("MTIME")).toString().split(QLatin1Char('.'));
    if (time.size() == 2) {
        identity->seconds = time.at(0).toLongLong(&secondsOk);
        identity->nanoseconds = time.at(1).toLongLong(&nanosecondsOk);
    }
    return !path->isEmpty() && isReceiptKey(*key) && inodeOk && sizeOk && identity->size >= 0 && secondsOk &&
           nanosecondsOk;
}

// Another program may still be writing a file changed this recently.
bool isSettling(const QString& path)
{
    // The absolute value matters after the clock was set back: a file dated an hour ahead counts
    // as settled, instead of being held up until the clock catches up.
    const qint64 age = QFileInfo(path).lastModified().msecsTo(QDateTime::currentDateTime());
    return qAbs(age) < kAnswerSettleMs;
}

void removeAnswer(const QString& path)
{
    // A failed removal is reported only if the file is still there; one that vanished in between
    // is as good as removed.
    if (!QFile::remove(path) && QFile::exists(path))
        LOG_ERR("Could not delete %s", toCString(path).constData());
}

// Builds the record of an answer seen for the first time, with type 0 for a sale and 1 for a
// cancellation. The lifetime counts from the time in the answer, not from the scan, so an answer
// found late expires correspondingly sooner.
CuponState newRecord(const QString& key, int type, const QString& timeStamp)
{
    CuponState record;
    record.tracked = 1;
    record.cfeId = key;
    record.state = -1;
    record.sefazValid = false;
    record.type = type;
    record.cancelled = 0;
    record.changed = false;
    LocalStampReader stamps;
    record.creationTime = stamps.read(timeStamp);
    record.expirationTime = record.creationTime.addSecs(kCuponLifetimeSeconds);
    return record;
}

// Keeps the record under `key` as it was before this scan's first change to it.
void remember(ScanWork* work, const QString& key)
{
    // Only the first value counts. A sale taken in this scan and then marked by its cancellation
    // keeps the "no record" remembered first, so undoing it removes the record rather than
    // restoring a half-way one.
    if (work->previous.contains(key))
        return;
    const auto found = cuponMap->constFind(key);
    work->previous.insert(key, found != cuponMap->constEnd() ? std::optional<CuponState>(found.value())
                                                             : std::nullopt);
}

void take(ScanWork* work, const QString& path, const CuponState& record, const QString& content)
{
    // This has to come before the insert; afterwards the map would give the new record as the
    // earlier one, and takeBackUnsaved would have nothing to go back to.
    remember(work, record.cfeId);
    cuponMap->insert(record.cfeId, record);
    work->updates.append(qMakePair(record.cfeId, record));
    work->touchedCupons.insert(record.cfeId, record);
    work->inputFiles[record.cfeId].append(path);
    work->posts.append(CuponPost{record.cfeId, content});
}

// An answer whose key has a record: only its post is still to be made.
void keep(ScanWork* work, const QString& path, const QString& key, const QString& content)
{
    // A key already in touchedCupons got its record in this very scan, so it does not count as one
    // whose record was there before.
    if (!work->touchedCupons.contains(key))
        work->kept.insert(key);
    work->inputFiles[key].append(path);
    work->posts.append(CuponPost{key, content});
}

} // namespace

void HandledAnswers::load(const QString& file)
{
    m_file = file;
    // Set even if the list cannot be opened below, since save writes nothing until load has run.
    m_loaded = true;
    bool opened = false;
    const QJsonObject root = readSettingsObject(file, &opened);
    if (!opened)
        return;
    const QJsonArray list = root.value(QStringLiteral("ANSWERS")).toArray();
    int leftOut = 0;
    for (const QJsonValue& value : list) {
        Answer answer;
        QString path;
        // The limit is tested first, so entries beyond it are counted as left out without being
        // read.
        if (m_answers.size() >= kMaxListed ||
            !readListEntry(value.toObject(), &path, &answer.key, &answer.identity)) {
            ++leftOut;
            continue;
        }
        answer.listed = true;
        m_answers.insert(path, answer);
    }
    if (leftOut > 0) {
        LOG_ERR("%d entries of %s left out (not whole, or beyond %d)", leftOut, toCString(file).constData(),
                kMaxListed);
        // Makes the next save rewrite the list without the entries left out here.
        m_changed = true;
    }
}

// Returns true only for a path not marked before. A known path whose key or file has changed is
// stored anew and becomes unlisted again, but gives false; an unchanged one is left as it is, with
// its listed flag.
bool HandledAnswers::mark(const QString& path, const QString& key)
{
    const auto found = m_answers.constFind(path);
    const bool first = found == m_answers.constEnd();
    const Identity identity = identityOf(path);
    if (!first && found.value().key == key && found.value().identity == identity)
        return false;
    m_answers.insert(path, Answer{key, identity, false});
    m_changed = true;
    return first;
}

// An entry of size -1 never skips: its file could not be identified, and two failed look-ups would
// compare equal without saying anything about the file.
bool HandledAnswers::skips(const QString& path) const
{
    const auto found = m_answers.constFind(path);
    return found != m_answers.constEnd() && found.value().identity.size >= 0 &&
           found.value().identity == identityOf(path);
}

// Forgets answers that are gone from the folder or were replaced under the same name. A replaced
// file thus loses its entry and is read as a new answer in the same scan.
void HandledAnswers::keepOnly(const QSet<QString>& present)
{
    for (auto it = m_answers.begin(); it != m_answers.end();) {
        if (present.contains(it.key()) && it.value().identity == identityOf(it.key())) {
            ++it;
        } else {
            it = m_answers.erase(it);
            m_changed = true;
        }
    }
}

// True only when each remembered answer is in the list on disk. After a failed write m_changed
// stays set, so the next call tries again; answers beyond kMaxListed also make the result false,
// though the write went well.
bool HandledAnswers::save()
{
    if (m_loaded && m_changed) {
        // Those listed already go first, so that a full list keeps them.
        QStringList listed;
        // The first pass collects the answers listed already, the second the new ones while there
        // is room. With room for three, two listed and two new answers give both listed ones and
        // one new one.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto it = m_answers.cbegin(); it != m_answers.cend() && listed.size() < kMaxListed; ++it) {
                if (it.value().listed == (pass == 0))
                    listed << it.key();
            }
        }
        QJsonArray list;
        for (const QString& path : qAsConst(listed)) {
            const Answer answer = m_answers.value(path);
            list.append(listEntry(path, answer.key, answer.identity));
        }
        QJsonObject root;
        root.insert(QStringLiteral("ANSWERS"), list);
        QString error;
        if (!writeFileAtomic(m_file, settingsBytes(root), kReadableByAll, &error)) {
            LOG_ERR(
                "Could not write %s (%s); the answers left in New are kept in memory until it can be written",
                toCString(m_file).constData(), toCString(error).constData());
            return false;
        }
        // The flags follow what was really written, and only after the write succeeded, because
        // isListed and takeSettled rely on them.
        const QSet<QString> written(listed.cbegin(), listed.cend());
        for (auto it = m_answers.begin(); it != m_answers.end(); ++it)
            it.value().listed = written.contains(it.key());
        m_changed = false;
        if (m_answers.size() > kMaxListed && !m_fullReported) {
            m_fullReported = true;
            LOG_ERR("%d answers in New cannot be removed; %s lists %d of them, the others are kept in memory "
                    "only",
                    int(m_answers.size()), toCString(m_file).constData(), kMaxListed);
        }
    }
    for (const Answer& answer : qAsConst(m_answers)) {
        if (!answer.listed)
            return false;
    }
    return true;
}

bool HandledAnswers::isListed(const QString& path) const
{
    const auto found = m_answers.constFind(path);
    return found != m_answers.constEnd() && found.value().listed;
}

// Gives the keys that had an unlisted answer at the previous call and have none now, because it
// was listed or forgotten meanwhile. If {A, B} were unlisted then and {B, C} are now, it returns
// {A} and keeps {B, C} for the next call. Each change is therefore reported once.
QSet<QString> HandledAnswers::takeSettled()
{
    QSet<QString> unlisted;
    for (const Answer& answer : qAsConst(m_answers)) {
        if (!answer.listed)
            unlisted.insert(answer.key);
    }
    QSet<QString> settled = m_unlistedKeys - unlisted;
    m_unlistedKeys = unlisted;
    return settled;
}

// True means that nothing is left under the name, also when the file was gone already. The reason
// is set only on failure.
bool removeAnswerFile(const QString& path, QString* reason)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    if (reason)
        *reason = qt_error_string(errno);
    return false;
}

// Returns whether at least one answer was taken, new or again. Without a serial no file is
// touched, so the answers wait for a later scan. Files that cannot be opened, or are unfinished
// and still settling, are left in place too; settled ones that make no valid sale or cancellation
// are deleted.
bool processNewCupons(const QString& folder, const QString& serial, ScanWork* work, HandledAnswers* handled)
{
    const QStringList names = answerFileNames(folder);
    if (serial.isEmpty()) {
        LOG_INF("Nao e possivel tratar vendas pois o equipamento nao esta credenciado.");
        return false;
    }
    if (handled && !handled->isEmpty()) {
        QSet<QString> present;
        for (const QString& name : names)
            present.insert(folder + QLatin1Char('/') + name);
        // Must run before the loop asks skips, so that entries of vanished or replaced files no
        // longer take part.
        handled->keepOnly(present);
    }

    bool taken = false;
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        // Posted or queued already, and left where it is: not posted again.
        if (handled && !handled->isEmpty() && handled->skips(path))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray bytes = file.readAll();
        file.close();
        const int end = bytes.indexOf('\0');
        if (end >= 0)
            bytes.truncate(end);
        const QStringList fields = QString::fromUtf8(bytes).split(QLatin1Char('|'));
        const QByteArray printableName = toCString(name);

        // Guards the read of field 1 below. A file that is still being written may look like this,
        // so it is deleted only once it has settled.
        if (fields.size() < 2) {
            if (isSettling(path))
                continue;
            LOG_ERR("Found an corrupted cupom in %s", printableName.constData());
            removeAnswer(path);
            continue;
        }

        const bool sale = fields.at(kCodeField) == kSaleCode && fields.size() >= kMinimumAnswerFields;
        const bool cancellation =
            fields.at(kCodeField) == kCancellationCode && fields.size() >= kMinimumAnswerFields;
        QString key;
        QString saleKey;
        bool keysValid = true;
        if (sale) {
            key = fields.at(kKeyField);
            keysValid = isReceiptKey(key);
        } else if (cancellation) {
            // A sale carries its key in a field of its own, while a cancellation's keys are read
            // from its Base64 document: "Id" is its own key and "chCanc" that of the sale it
            // cancels.
            const QString document =
                QString::fromUtf8(QByteArray::fromBase64(fields.at(kDocumentField).toUtf8()));
            key = xmlAttributeValue(QStringLiteral("Id"), document);
            saleKey = xmlAttributeValue(QStringLiteral("chCanc"), document);
            keysValid = isReceiptKey(key) && isReceiptKey(saleKey);
        }

        if ((!sale && !cancellation) || !keysValid) {
            if (isSettling(path))
                continue;
            if (!keysValid)
                LOG_ERR("Found an invalid receipt key in %s", printableName.constData());
            LOG_WRN("Found a failed cupom in %s", printableName.constData());
            removeAnswer(path);
            continue;
        }

        const QString& content = fields.at(kDocumentField);
        // A second file with the same key in one scan also ends up here, as take has put the first
        // one's record in the map by then; both paths then stand under that key in inputFiles.
        if (cuponMap->contains(key)) {
            // Left in "New" after its state was saved (a post that could be
            // neither made nor queued, or a stop before the answer went): the
            // record in "Pending" may have moved on since, and stays.
            LOG_INF("Found %s %s (%s) again, its record is kept", sale ? "sell" : "cancell",
                    printableName.constData(), toCString(key).constData());
            keep(work, path, key, content);
            taken = true;
            continue;
        }
        if (sale) {
            const CuponState record = newRecord(key, 0, fields.at(kTimeField));
            LOG_INF("Found sell %s (%s)", printableName.constData(), toCString(key).constData());
            take(work, path, record, content);
        } else {
            CuponState record = newRecord(key, 1, fields.at(kTimeField));
            record.foreign = saleKey;
            LOG_INF("Found cancell %s (%s)", printableName.constData(), toCString(key).constData());
            const auto found = cuponMap->find(saleKey);
            // The test is for 1 or more because the mark may have gone higher since; going through
            // the branch below would set it back to 1.
            if (found != cuponMap->end() && found.value().foreign == key && found.value().cancelled >= 1) {
                // The same cancellation again (its answer left in "New" by a
                // scan that could not save it): the sale is marked already.
                LOG_INF("Sell %s is marked as cancelled already", toCString(saleKey).constData());
            } else if (found != cuponMap->end()) {
                LOG_INF("Updating sell %s", toCString(saleKey).constData());
                remember(work, saleKey);
                CuponState sold = found.value();
                sold.foreign = key;
                sold.cancelled = 1;
                // The sale is changed through the iterator before take inserts the cancellation's
                // record, since an insert into the map can invalidate it.
                found.value() = sold;
                // Ties the cancellation to its sale, so that takeBackUnsaved can withdraw the
                // cancellation when only the sale's mark failed to be saved.
                work->cancelledSales.insert(key, saleKey);
                work->updates.append(qMakePair(saleKey, sold));
                work->touchedCupons.insert(saleKey, sold);
            } else {
                // The cancellation is still recorded and posted; only the mark on the sale is left
                // out.
                LOG_WRN("Could not locate sell %s", toCString(saleKey).constData());
            }
            take(work, path, record, content);
        }
        taken = true;
    }
    return taken;
}

// Returns the keys whose answers have to be taken again in a later scan. If cancellation C was
// saved but the mark on its sale S failed, both go back to their earlier values and C is returned.
// If only C failed, S keeps its saved mark, and the next scan finds it marked already.
QSet<QString> takeBackUnsaved(ScanWork* work, const QSet<QString>& failed)
{
    QSet<QString> unsaved;
    for (auto it = work->inputFiles.cbegin(); it != work->inputFiles.cend(); ++it) {
        const QString& key = it.key();
        // A cancellation whose sale could not be marked is taken again whole.
        if (failed.contains(key) || failed.contains(work->cancelledSales.value(key)))
            unsaved.insert(key);
    }
    QSet<QString> takeBack = unsaved;
    // Adds the failed records that were changed without an answer file of their own in this scan,
    // such as a sale from an earlier scan that was marked as cancelled.
    for (const QString& key : failed) {
        if (work->previous.contains(key))
            takeBack.insert(key);
    }
    for (const QString& key : qAsConst(takeBack)) {
        const std::optional<CuponState> before = work->previous.value(key);
        if (before)
            cuponMap->insert(key, *before);
        else
            cuponMap->remove(key);
        work->touchedCupons.remove(key);
    }
    // Nothing of them is posted or signalled in this scan.
    QVector<QPair<QString, CuponState>> updates;
    for (const auto& update : qAsConst(work->updates)) {
        if (!takeBack.contains(update.first))
            updates.append(update);
    }
    work->updates = updates;
    QVector<CuponPost> posts;
    // Testing against unsaved is enough here: a key that is only in takeBack has no input file in
    // this scan, and take and keep add a post only along with an input file.
    for (const CuponPost& post : qAsConst(work->posts)) {
        if (!unsaved.contains(post.key))
            posts.append(post);
    }
    work->posts = posts;
    return unsaved;
}

bool queueCuponPost(const QString& content, const QString& deviceId, const QString& cnpj, const QString& key)
{
    // Only a receipt key may name a file.
    if (!isReceiptKey(key)) {
        LOG_ERR("Could not queue a post without a receipt key");
        return false;
    }
    QJsonObject object;
    object.insert(QStringLiteral("CFe"), key);
    object.insert(QStringLiteral("CNPJ"), cnpj);
    object.insert(QStringLiteral("CONTENT"), content);
    object.insert(QStringLiteral("DEVICEID"), deviceId);
    // The name depends on the key alone, so queueing the same receipt again goes to the same file
    // instead of adding a second one.
    const QString path = dataToSendFolder + QLatin1Char('/') + key + QStringLiteral(".json");
    return bool(writeFileAtomic(path, QJsonDocument(object).toJson(QJsonDocument::Indented), kReadableByAll));
}

// Whatever the reason for a failed post, the content goes to the queue; Unqueued means that
// neither worked and the caller must keep the answer. *timedOut is left untouched when the post
// succeeds, so the caller sets it to false beforehand.
PostOutcome postOrQueueCupon(const QString& content, const QString& deviceId, const QString& cnpj,
                             const QString& key, const QString& url, bool tryPost, bool* timedOut)
{
    bool expired = false;
    if (tryPost) {
        LOG_INF("POST request by [%d]", int(Debugger::threadNumber()));
        LOG_INF("Trying to POST for %s", toCString(key).constData());
        if (postCupom(content, url, deviceId, cnpj, key, &expired))
            return PostOutcome::Posted;
    }
    if (timedOut)
        *timedOut = expired;
    return queueCuponPost(content, deviceId, cnpj, key) ? PostOutcome::Queued : PostOutcome::Unqueued;
}

// Returns the number posted, not counting those queued. handled is called with the position of
// each post right after it was posted or queued, and not for one where both failed, so its answer
// file can be kept.
int postOrQueueCupons(const QVector<CuponPost>& posts, const QString& deviceId, const QString& cnpj,
                      const QString& url, const std::function<void(int)>& handled)
{
    int posted = 0;
    bool endpointSilent = false;
    for (int i = 0; i < posts.size(); ++i) {
        const CuponPost& post = posts.at(i);
        bool timedOut = false;
        const PostOutcome outcome =
            postOrQueueCupon(post.content, deviceId, cnpj, post.key, url, !endpointSilent, &timedOut);
        if (outcome == PostOutcome::Posted)
            ++posted;
        // Only a time-out stops further attempts, which would each wait as long again; after
        // another failure the next post is still tried. If the second of five posts times out, it
        // is queued itself and 5 - 1 - 1 = 3 others are queued untried.
        if (timedOut && !endpointSilent) {
            endpointSilent = true;
            if (i + 1 < posts.size())
                LOG_WRN(
                    "Receipt endpoint did not answer in time, queueing the other %d receipts of this scan",
                    int(posts.size() - i - 1));
        }
        if (handled && outcome != PostOutcome::Unqueued)
            handled(i);
    }
    return posted;
}
