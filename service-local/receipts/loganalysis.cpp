#include "loganalysis.h"

#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "sefazquery.h"
#include "serviceclock.h"
#include "servicelog.h"
#include "timer.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <array>
#include <cstring>
#include <vector>

// 44 digits packed four bits each into 176 bits: `high` holds the first twelve.
struct DeviceLogIndex::Term {
    quint64 high = 0;
    quint64 middle = 0;
    quint64 low = 0;

    void push(unsigned digit)
    {
        high = ((high << 4) | (middle >> 60)) & 0xFFFFFFFFFFFFull;
        middle = (middle << 4) | (low >> 60);
        low = (low << 4) | digit;
    }
    bool operator==(const Term& other) const
    {
        return low == other.low && middle == other.middle && high == other.high;
    }
    quint64 hash() const
    {
        quint64 h = low * 0x9E3779B97F4A7C15ull;
        h ^= (middle + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
        h ^= (high + (h >> 31)) * 0x165667B19E3779F9ull;
        return h ^ (h >> 32);
    }
};

using PackedTerm = DeviceLogIndex::Term;

namespace {

const QString kPlaceholderSecurityKey = QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
const QString kResultTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
constexpr int kLookupWindowSeconds = 3600;

// The access key's length: the search term of every receipt key.
constexpr int kTermLength = 44;

inline bool isAsciiDigit(char c)
{
    return unsigned(uchar(c) - '0') < 10u;
}

// The Base64 alphabet's values; -1 outside it.
constexpr std::array<signed char, 128> base64Values()
{
    std::array<signed char, 128> values{};
    for (int i = 0; i < 128; ++i)
        values[i] = -1;
    for (int i = 0; i < 26; ++i) {
        values['A' + i] = char(i);
        values['a' + i] = char(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        values['0' + i] = char(52 + i);
    values['+'] = 62;
    values['/'] = 63;
    return values;
}
constexpr std::array<signed char, 128> kBase64Values = base64Values();

// The first run of ASCII digits of the key: [start, start + length).
void findTerm(const QString& key, int* start, int* length)
{
    const QChar* chars = key.constData();
    const int size = key.size();
    int first = 0;
    while (first < size && !(chars[first].unicode() < 128 && isAsciiDigit(char(chars[first].unicode()))))
        ++first;
    int end = first;
    while (end < size && chars[end].unicode() < 128 && isAsciiDigit(char(chars[end].unicode())))
        ++end;
    *start = first;
    *length = end - first;
}

// The digits as bytes (they are ASCII).
QByteArray ascii(const QChar* digits, int length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        bytes[i] = char(digits[i].unicode());
    return bytes;
}

PackedTerm pack(const QChar* digits)
{
    PackedTerm packed;
    for (int i = 0; i < kTermLength; ++i)
        packed.push(unsigned(digits[i].unicode() - '0'));
    return packed;
}

} // namespace

void decodeDeviceLog(const QString& activelog64, QByteArray& into)
{
    const int needed = int(qint64(activelog64.size()) * 3 / 4) + 3;
    if (into.capacity() < needed) {
        into.clear(); // nothing of the old content is copied
        into.reserve(needed);
    }
    into.resize(needed);
    char* const begin = into.data();
    char* out = begin;
    const ushort* in = activelog64.utf16();
    const ushort* const end = in + activelog64.size();
    quint32 bits = 0;
    int count = 0;
    for (; in != end; ++in) {
        // Four characters of the alphabet at a group's start make three bytes at once.
        while (count == 0 && end - in >= 4 && (in[0] | in[1] | in[2] | in[3]) < 128) {
            const int v0 = kBase64Values[in[0]];
            const int v1 = kBase64Values[in[1]];
            const int v2 = kBase64Values[in[2]];
            const int v3 = kBase64Values[in[3]];
            if ((v0 | v1 | v2 | v3) < 0)
                break;
            const quint32 group = quint32(v0) << 18 | quint32(v1) << 12 | quint32(v2) << 6 | quint32(v3);
            const char b0 = char(group >> 16);
            const char b1 = char(group >> 8);
            const char b2 = char(group);
            if (!b0 || !b1 || !b2)
                break; // the zero byte ends the log: one character at a time below
            out[0] = b0;
            out[1] = b1;
            out[2] = b2;
            out += 3;
            in += 4;
        }
        if (in == end)
            break;
        const ushort c = *in;
        if (c >= 128)
            continue;
        const int value = kBase64Values[c];
        if (value < 0)
            continue;
        bits = (bits << 6) | quint32(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            const char byte = char(bits >> count);
            if (byte == 0)
                break;
            *out++ = byte;
            bits &= (1u << count) - 1;
        }
    }
    into.resize(int(out - begin));
}

QByteArray decodeDeviceLog(const QString& activelog64)
{
    QByteArray decoded;
    decodeDeviceLog(activelog64, decoded);
    return decoded;
}

struct DeviceLogIndex::Slot {
    PackedTerm term;
    int position = -1;
    bool used = false;
};

DeviceLogIndex::DeviceLogIndex() = default;
DeviceLogIndex::~DeviceLogIndex() = default;

size_t DeviceLogIndex::slotIndex(const PackedTerm& term) const
{
    size_t index = size_t(term.hash()) & m_mask;
    while (m_slots[index].used && !(m_slots[index].term == term))
        index = (index + 1) & m_mask;
    return index;
}

QVector<int> DeviceLogIndex::codes(const QByteArray& log, const QStringList& keys)
{
    QVector<int> found(keys.size(), -1);
    QVector<QPair<int, int>> terms(keys.size());
    int tracked = 0;
    for (int i = 0; i < keys.size(); ++i) {
        findTerm(keys.at(i), &terms[i].first, &terms[i].second);
        if (terms.at(i).second == kTermLength)
            ++tracked;
    }

    // The table: the tracked terms, then one pass over the log recording the last
    // position of each. A term occurs only inside a run of at least 44 digits, as
    // one of its 44-digit windows.
    size_t capacity = 16;
    while (capacity < size_t(tracked) * 2)
        capacity <<= 1;
    m_slots.assign(capacity, Slot());
    m_mask = capacity - 1;
    for (int i = 0; i < keys.size(); ++i) {
        if (terms.at(i).second != kTermLength)
            continue;
        const PackedTerm term = pack(keys.at(i).constData() + terms.at(i).first);
        Slot& slot = m_slots[slotIndex(term)];
        slot.used = true;
        slot.term = term;
    }
    const char* data = log.constData();
    const int size = log.size();
    PackedTerm window;
    int run = 0;
    for (int i = 0; i < size; ++i) {
        const unsigned digit = unsigned(uchar(data[i]) - '0');
        if (digit >= 10u) {
            run = 0;
            continue;
        }
        window.push(digit);
        if (++run < kTermLength)
            continue;
        Slot& slot = m_slots[slotIndex(window)];
        if (slot.used)
            slot.position = i - kTermLength + 1;
    }

    for (int i = 0; i < keys.size(); ++i) {
        const int length = terms.at(i).second;
        // A key without digits names nothing in the log.
        if (length == 0)
            continue;
        const QChar* digits = keys.at(i).constData() + terms.at(i).first;
        // Receipt keys carry 44 digits; any other term is looked for directly.
        const int position = length == kTermLength ? m_slots[slotIndex(pack(digits))].position
                                                   : log.lastIndexOf(ascii(digits, length));
        if (position >= 0)
            found[i] = segmentCode(log, position, ascii(digits, length));
    }
    return found;
}

int DeviceLogIndex::segmentCode(const QByteArray& log, int position, const QByteArray& term)
{
    // The segment: from the "|" before the term (or the text's start) to the line
    // feed after it (or the text's end), both included; the term removed from it.
    const char* data = log.constData();
    int start = position;
    while (start > 0 && data[start] != '|')
        --start;
    const void* feed = std::memchr(data + position, '\n', size_t(log.size() - position));
    const int end = feed ? int(static_cast<const char*>(feed) - data) + 1 : log.size();
    m_segment.clear();
    int from = start;
    while (from < end) {
        const void* hit = memmem(data + from, size_t(end - from), term.constData(), size_t(term.size()));
        if (!hit)
            break;
        const int at = int(static_cast<const char*>(hit) - data);
        m_segment.append(data + from, size_t(at - from));
        from = at + term.size();
    }
    m_segment.append(data + from, size_t(end - from));

    // Its codes: each run of digits valued 100 to 999.
    const std::string& rest = m_segment;
    const int restSize = int(rest.size());
    int code = -1;
    int codes = 0;
    int next = 0;
    while (codes < 2) {
        int first = next;
        while (first < restSize && !isAsciiDigit(rest[size_t(first)]))
            ++first;
        if (first == restSize)
            break;
        int after = first;
        while (after < restSize && isAsciiDigit(rest[size_t(after)]))
            ++after;
        // A segment that is nothing but one run of digits carries no code.
        if (first == next && after == restSize && next == 0)
            break;
        // Leading zeros count for nothing: a value from 100 to 999 has exactly three
        // digits after them (longer runs are larger, or too long for a number at all).
        int significant = first;
        while (significant < after && rest[size_t(significant)] == '0')
            ++significant;
        if (after - significant == 3) {
            code = (rest[size_t(significant)] - '0') * 100 + (rest[size_t(significant) + 1] - '0') * 10 +
                   (rest[size_t(significant) + 2] - '0');
            ++codes;
        }
        next = after;
    }
    return codes == 1 ? code : -1;
}

QVector<int> deviceLogCodes(const QByteArray& log, const QStringList& keys)
{
    DeviceLogIndex index;
    return index.codes(log, keys);
}

SATLogAnalitics::SATLogAnalitics(QObject* parent) : QObject(parent), m_protectedStates{-1, 124, 116, 600} {}

SATLogAnalitics::~SATLogAnalitics()
{
    endExecution();
}

void SATLogAnalitics::performSetup()
{
    m_timeoutsTimer = new Timer;
    m_cuponMapTimer = new Timer;
    connect(m_timeoutsTimer, &Timer::timeout, this, &SATLogAnalitics::processTimeouts, Qt::QueuedConnection);
    connect(m_cuponMapTimer, &Timer::timeout, this, &SATLogAnalitics::updateCuponMap, Qt::QueuedConnection);
    m_timeoutsTimer->setInterval(minutesToIntervalMs(kTimeoutsMinutes));
    m_cuponMapTimer->setInterval(kCuponMapIntervalMs);
    m_timeoutsTimer->setSingleShot(true);
    m_cuponMapTimer->setSingleShot(true);
    m_timeoutsTimer->start();
    m_cuponMapTimer->start();
}

void SATLogAnalitics::endExecution()
{
    for (Timer** timer : {&m_timeoutsTimer, &m_cuponMapTimer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
}

void SATLogAnalitics::runAnalitics(QString activelog64)
{
    setAnaliticsRunning();
    decodeDeviceLog(activelog64, m_log);

    // The map is held only to read the keys and, later, to update the records:
    // the log is indexed, and SEFAZ asked, without it.
    QStringList keys;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (cuponMap)
            keys = cuponMap->keys();
    }
    const QVector<int> codes = m_index.codes(m_log, keys);
    // Copied before cuponMapMutex is taken: no settings lock is taken under it.
    const ServiceConfigRecord config = copyServiceConfig();
    const bool lookups = config.securityKey != kPlaceholderSecurityKey;

    QVector<Lookup> wanted;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (cuponMap) {
            // In ascending key order, beside the map's own: each record is read afresh,
            // so a sale that its cancellation updated earlier in the pass keeps that.
            auto it = cuponMap->begin();
            for (int i = 0; i < keys.size() && it != cuponMap->end(); ++i) {
                const int code = codes.at(i);
                if (code < 0)
                    continue;
                const QString& key = keys.at(i);
                while (it != cuponMap->end() && it.key() < key)
                    ++it;
                if (it == cuponMap->end() || it.key() != key || it.value().state == code)
                    continue;
                CuponState record = it.value();
                record.changed = true;
                record.state = code;
                if (record.type == 1) {
                    const auto sale = cuponMap->find(record.foreign);
                    if (sale != cuponMap->end()) {
                        LOG_INF("Sell %s was cancelled", toCString(record.foreign).constData());
                        sale.value().changed = true;
                        sale.value().cancelled = 2;
                        sale.value().foreign = record.cfeId;
                    } else {
                        LOG_INF("Could not find Sell %s for update", toCString(record.foreign).constData());
                    }
                }
                it.value() = record;
            }
            for (auto record = cuponMap->cbegin(); lookups && record != cuponMap->cend(); ++record) {
                const bool due = record.value().changed || m_lookupDue.contains(record.key());
                if (due && record.value().state != -1)
                    wanted.append(Lookup{deepCopy(record.key()), record.value().creationTime});
            }
        }
    }
    // Each due record is in this pass's list, or gone from the map.
    if (lookups)
        m_lookupDue.clear();

    // The map is free while SEFAZ is asked: the receipt scan goes on meanwhile.
    setAnaliticsAskingSefaz(true);
    performWsLookup(config, wanted);
    setAnaliticsAskingSefaz(false);

    clearAnaliticsRunning();
    emit finished();
}

void SATLogAnalitics::performWsLookup(const ServiceConfigRecord& config, const QVector<Lookup>& wanted)
{
    if (config.securityKey == kPlaceholderSecurityKey) {
        LOG_INF("Not performing WS lookup because access key was not updated");
        return;
    }
    LOG_INF("Performing WS lookup");

    struct Answer {
        QString key;
        bool valid = false;
        QString message;
    };
    QVector<Answer> answers;
    for (int i = 0; i < wanted.size(); ++i) {
        const Lookup& lookup = wanted.at(i);
        if (m_stopping.load())
            break;
        bool ok = false;
        bool timedOut = false;
        const QMap<QString, QStringList> lots = consultarLotes(
            config.ufCode, config.SAT, config.securityKey, lookup.creationTime.addSecs(-kLookupWindowSeconds),
            nowLocal(), config.Version, ok, &timedOut);
        const bool leaveTheRest = timedOut && i + 1 < wanted.size();
        if (leaveTheRest) {
            // A silent SEFAZ costs a pass one bound: the others are asked in the next pass.
            LOG_WRN("SEFAZ did not answer in time, leaving the other %d receipts for the next analysis",
                    int(wanted.size() - i - 1));
            for (int j = i + 1; j < wanted.size(); ++j)
                m_lookupDue.insert(wanted.at(j).key);
        }
        Answer answer;
        answer.key = lookup.key;
        const auto found = lots.constFind(lookup.key);
        if (ok && found != lots.cend()) {
            answer.valid = true;
            answer.message = found.value().value(1);
        }
        answers.append(answer);
        if (leaveTheRest)
            break;
    }

    QMutexLocker locker(&cuponMapMutex);
    if (!cuponMap)
        return;
    for (const Answer& answer : qAsConst(answers)) {
        const auto found = cuponMap->find(answer.key);
        if (found == cuponMap->end())
            continue;
        CuponState& record = found.value();
        // A record asked about after an earlier pass left it is told again when
        // the answer changes what is known of it.
        if (!record.changed &&
            (record.sefazValid != answer.valid || (answer.valid && record.sefazMessage != answer.message)))
            record.changed = true;
        // A failed query, or one that does not list the receipt, keeps its message.
        record.sefazValid = answer.valid;
        if (answer.valid)
            record.sefazMessage = answer.message;
    }
}

void SATLogAnalitics::processTimeouts()
{
    const QStringList names = QDir(resultsSentFolder).entryList({QStringLiteral("*.json")}, QDir::Files);
    const QDateTime now = nowLocal();
    QSet<QString> corrupt;
    QStringList timedOut;
    for (const QString& name : names) {
        const QString path = resultsSentFolder + QLatin1Char('/') + name;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray bytes = file.readAll();
        file.close();
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (document.isNull()) {
            // Reported once per run: it stays, and is looked at every two minutes.
            if (!m_reportedCorrupt.contains(name))
                LOG_ERR("Possible file corruption in %s", toCString(path).constData());
            corrupt.insert(name);
            continue;
        }
        const QDateTime stamp = QDateTime::fromString(
            document.object().value(QStringLiteral("TIMESTAMP")).toString(), kResultTimeFormat);
        const double ageHours = stamp.isValid() ? double(stamp.msecsTo(now)) / 3600000.0 : 0.0;
        if (ageHours > kResultLifetimeHours)
            timedOut.append(path);
    }
    m_reportedCorrupt = corrupt;
    // Each file is the record of its announcement: the records still in
    // "Pending" hold it on disk before the file goes.
    for (const QString& path : recordResultsBeforeRemoval(timedOut)) {
        LOG_INF("Cupom %s timed out, removing it", toCString(QFileInfo(path).fileName()).constData());
        QFile::remove(path);
    }

    if (m_timeoutsTimer) {
        m_timeoutsTimer->setInterval(minutesToIntervalMs(kTimeoutsMinutes));
        m_timeoutsTimer->setSingleShot(true);
        m_timeoutsTimer->start();
    }
}

void SATLogAnalitics::updateCuponMap()
{
    QMutexLocker locker(&cuponMapMutex);
    // Compared as instants in whole seconds (as QDateTime::secsTo counts), with
    // the clock turned into one once: a local time's conversion is not free.
    const QDateTime now = nowLocal();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    if (cuponMap && now.isValid()) {
        QStringList expired;
        int waiting = 0;
        for (auto it = cuponMap->cbegin(); it != cuponMap->cend(); ++it) {
            const CuponState& record = it.value();
            // Records read back from "Pending" wait for an analysis pass first.
            if (record.tracked != 1)
                continue;
            if (m_protectedStates.contains(record.state))
                LOG_INF("Cupom %s is protected, preserving states", toCString(it.key()).constData());
            else if (record.expirationTime.isValid() &&
                     (record.expirationTime.toMSecsSinceEpoch() - nowMs) / 1000 < 0) {
                // Its last verdict leaves with it only once told, and an answer
                // still in "New" would make it anew.
                if (record.isAnnounced() && record.owedResults.isEmpty() && !record.changed &&
                    !record.answerWaiting)
                    expired.append(it.key());
                else
                    ++waiting;
            }
        }
        for (const QString& key : qAsConst(expired)) {
            QFile::remove(cuponMap->value(key).stateFile());
            cuponMap->remove(key);
        }
        if (waiting > 0)
            LOG_INF("%d expired cupons wait until their last state is announced", waiting);
    }
    if (m_cuponMapTimer) {
        m_cuponMapTimer->setSingleShot(true);
        m_cuponMapTimer->start();
    }
}
