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
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <array>
#include <cstring>
#include <vector>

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

// 44 digits packed four bits each into 176 bits: `high` holds the first twelve.
struct PackedTerm {
    quint64 high = 0;
    quint64 middle = 0;
    quint64 low = 0;

    void push(unsigned digit)
    {
        high = ((high << 4) | (middle >> 60)) & 0xFFFFFFFFFFFFull;
        middle = (middle << 4) | (low >> 60);
        low = (low << 4) | digit;
    }
    bool operator==(const PackedTerm& other) const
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

// The last log position of each tracked term: an open-addressing table filled by
// one pass over the log, so a pass costs the log's length plus one look-up per
// record, whatever the number of records.
class TermIndex {
public:
    explicit TermIndex(int terms)
    {
        size_t capacity = 16;
        while (capacity < size_t(terms) * 2)
            capacity <<= 1;
        m_slots.resize(capacity);
        m_mask = capacity - 1;
    }

    void add(const PackedTerm& term)
    {
        Slot& slot = m_slots[slotIndex(term)];
        if (!slot.used) {
            slot.used = true;
            slot.term = term;
        }
    }

    // Records every occurrence of a tracked term in `log`; a later one replaces an
    // earlier one. A term occurs only inside a run of at least 44 digits, as one
    // of its 44-digit windows.
    void scan(const QByteArray& log)
    {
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
    }

    // The term's last position, -1 when the log does not hold it.
    int lastPosition(const PackedTerm& term) const
    {
        const Slot& slot = m_slots[slotIndex(term)];
        return slot.used ? slot.position : -1;
    }

private:
    struct Slot {
        PackedTerm term;
        int position = -1;
        bool used = false;
    };

    // The term's slot, or the free slot where it belongs.
    size_t slotIndex(const PackedTerm& term) const
    {
        size_t index = size_t(term.hash()) & m_mask;
        while (m_slots[index].used && !(m_slots[index].term == term))
            index = (index + 1) & m_mask;
        return index;
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
};

// The first run of digits of the key; empty when it has none.
QByteArray searchTerm(const QString& key)
{
    int start = 0;
    while (start < key.size() &&
           !(key.at(start).unicode() < 128 && isAsciiDigit(char(key.at(start).unicode()))))
        ++start;
    int end = start;
    while (end < key.size() && key.at(end).unicode() < 128 && isAsciiDigit(char(key.at(end).unicode())))
        ++end;
    return key.mid(start, end - start).toLatin1();
}

PackedTerm pack(const QByteArray& term)
{
    PackedTerm packed;
    for (char c : term)
        packed.push(unsigned(uchar(c) - '0'));
    return packed;
}

// The one code of the segment around the term's occurrence at `position`, -1
// when it holds none or more than one.
int segmentCode(const QByteArray& log, int position, const QByteArray& term)
{
    const char* data = log.constData();
    int start = position;
    while (start > 0 && data[start] != '|')
        --start;
    const void* feed = std::memchr(data + position, '\n', size_t(log.size() - position));
    const int end = feed ? int(static_cast<const char*>(feed) - data) : log.size() - 1;

    QByteArray rest = log.mid(start, end - start + 1);
    rest.replace(term, QByteArray());

    int code = -1;
    int codes = 0;
    int from = 0;
    const int size = rest.size();
    while (codes < 2) {
        int first = from;
        while (first < size && !isAsciiDigit(rest.at(first)))
            ++first;
        if (first == size)
            break;
        int after = first;
        while (after < size && isAsciiDigit(rest.at(after)))
            ++after;
        // A segment that is nothing but one run of digits carries no code.
        if (first == from && after == size)
            break;
        // Leading zeros count for nothing: a value from 100 to 999 has exactly three
        // digits after them (longer runs are larger, or too long for a number at all).
        int significant = first;
        while (significant < after && rest.at(significant) == '0')
            ++significant;
        if (after - significant == 3) {
            code = (rest.at(significant) - '0') * 100 + (rest.at(significant + 1) - '0') * 10 +
                   (rest.at(significant + 2) - '0');
            ++codes;
        }
        from = after;
    }
    return codes == 1 ? code : -1;
}

} // namespace

QByteArray decodeDeviceLog(const QString& activelog64)
{
    QByteArray decoded;
    decoded.resize(int(qint64(activelog64.size()) * 3 / 4) + 3);
    char* out = decoded.data();
    const ushort* in = activelog64.utf16();
    const ushort* const end = in + activelog64.size();
    quint32 bits = 0;
    int count = 0;
    for (; in != end; ++in) {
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
    decoded.truncate(int(out - decoded.data()));
    return decoded;
}

QHash<QString, int> deviceLogCodes(const QByteArray& log, const QStringList& keys)
{
    QVector<QByteArray> terms;
    terms.reserve(keys.size());
    int tracked = 0;
    for (const QString& key : keys) {
        terms.append(searchTerm(key));
        if (terms.last().size() == kTermLength)
            ++tracked;
    }

    TermIndex index(tracked);
    for (const QByteArray& term : qAsConst(terms)) {
        if (term.size() == kTermLength)
            index.add(pack(term));
    }
    index.scan(log);

    QHash<QString, int> codes;
    for (int i = 0; i < keys.size(); ++i) {
        const QByteArray& term = terms.at(i);
        // A key without digits names nothing in the log.
        if (term.isEmpty())
            continue;
        // Receipt keys carry 44 digits; any other term is looked for directly.
        const int position =
            term.size() == kTermLength ? index.lastPosition(pack(term)) : log.lastIndexOf(term);
        if (position < 0)
            continue;
        const int code = segmentCode(log, position, term);
        if (code >= 0)
            codes.insert(keys.at(i), code);
    }
    return codes;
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
    m_timeoutsTimer->setInterval(kTimeoutsIntervalMs);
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
    const QByteArray log = decodeDeviceLog(activelog64);

    // The map is held only to read the keys and, later, to update the records:
    // the log is indexed, and SEFAZ asked, without it.
    QStringList keys;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (cuponMap)
            keys = cuponMap->keys();
    }
    const QHash<QString, int> codes = deviceLogCodes(log, keys);

    QVector<Lookup> wanted;
    {
        QMutexLocker locker(&cuponMapMutex);
        if (cuponMap) {
            // In ascending key order, each record read afresh from the map: a sale that
            // its cancellation updated earlier in the pass keeps that update.
            for (const QString& key : qAsConst(keys)) {
                const auto code = codes.constFind(key);
                if (code == codes.cend())
                    continue;
                const auto found = cuponMap->find(key);
                if (found == cuponMap->end() || found.value().state == code.value())
                    continue;
                CuponState record = found.value();
                record.changed = true;
                record.state = code.value();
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
                cuponMap->insert(key, record);
            }
            for (auto it = cuponMap->cbegin(); it != cuponMap->cend(); ++it) {
                if (it.value().changed && it.value().state != -1)
                    wanted.append(Lookup{deepCopy(it.key()), it.value().creationTime});
            }
        }
    }

    performWsLookup(wanted);

    clearAnaliticsRunning();
    emit finished();
}

void SATLogAnalitics::performWsLookup(const QVector<Lookup>& wanted)
{
    // Copied before cuponMapMutex is taken: no settings lock is taken under it.
    const ServiceConfigRecord config = copyServiceConfig();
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
    for (const Lookup& lookup : wanted) {
        if (m_stopping.load())
            break;
        bool ok = false;
        const QMap<QString, QStringList> lots = consultarLotes(
            config.ufCode, config.SAT, config.securityKey, lookup.creationTime.addSecs(-kLookupWindowSeconds),
            nowLocal(), config.Version, ok);
        Answer answer;
        answer.key = lookup.key;
        const auto found = lots.constFind(lookup.key);
        if (ok && found != lots.cend()) {
            answer.valid = true;
            answer.message = found.value().value(1);
        }
        answers.append(answer);
    }

    QMutexLocker locker(&cuponMapMutex);
    if (!cuponMap)
        return;
    for (const Answer& answer : qAsConst(answers)) {
        const auto found = cuponMap->find(answer.key);
        if (found == cuponMap->end())
            continue;
        // A failed query, or one that does not list the receipt, keeps its message.
        found.value().sefazValid = answer.valid;
        if (answer.valid)
            found.value().sefazMessage = answer.message;
    }
}

void SATLogAnalitics::processTimeouts()
{
    const QStringList names = QDir(resultsSentFolder).entryList({QStringLiteral("*.json")}, QDir::Files);
    const QDateTime now = nowLocal();
    QSet<QString> corrupt;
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
        if (ageHours > kResultLifetimeHours) {
            LOG_INF("Cupom %s timed out, removing it", toCString(name).constData());
            QFile::remove(path);
        }
    }
    m_reportedCorrupt = corrupt;

    if (m_timeoutsTimer) {
        m_timeoutsTimer->setInterval(kTimeoutsIntervalMs);
        m_timeoutsTimer->setSingleShot(true);
        m_timeoutsTimer->start();
    }
}

void SATLogAnalitics::updateCuponMap()
{
    QMutexLocker locker(&cuponMapMutex);
    const QDateTime now = nowLocal();
    if (cuponMap) {
        QStringList expired;
        for (auto it = cuponMap->cbegin(); it != cuponMap->cend(); ++it) {
            const CuponState& record = it.value();
            // Records read back from "Pending" wait for an analysis pass first.
            if (record.tracked != 1)
                continue;
            if (m_protectedStates.contains(record.state))
                LOG_INF("Cupom %s is protected, preserving states", toCString(it.key()).constData());
            else if (now.secsTo(record.expirationTime) < 0)
                expired.append(it.key());
        }
        for (const QString& key : qAsConst(expired)) {
            QFile::remove(cuponMap->value(key).stateFile);
            cuponMap->remove(key);
        }
    }
    if (m_cuponMapTimer) {
        m_cuponMapTimer->setSingleShot(true);
        m_cuponMapTimer->start();
    }
}
