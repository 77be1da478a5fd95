/*
 * Turns the split fields of a device status answer into display texts and counts, derives six LED
 * states from them, and assembles the JSON status message. New data enters through
 * refillStatusSnapshot, which fills the snapshot, stores the serial under mqttSettingsMutex and
 * then marks the read as good. updateLeds works on the stored link text, operation state, pending
 * count and certificate date, so it has to run after a refill and before a message is built, or
 * the message carries the previous LED word. buildStatusMessage gathers the process-wide settings
 * and passes them to functions that take everything as parameters.
 */
#include "statussnapshot.h"

#include "alertcatalogue.h"
#include "cloudconfig.h"
#include "config.h"
#include "configjson.h"
#include "globals.h"
#include "servicelog.h"
#include "util.h"

#include <QDate>
#include <QJsonDocument>
#include <QMutexLocker>

namespace {

// These texts are compared as well as shown: updateLeds tests for them here, and the checks in
// validator.cpp test for the same words as literals, so both places must change together.
const QString kUnblocked = QStringLiteral("Desbloqueado");
const QString kConnected = QStringLiteral("Conectado");

// In a 44-digit access key, the six characters from index 31 are the receipt number.
constexpr int kReceiptNumberIndex = 31;
constexpr int kReceiptNumberLength = 6;

constexpr qint64 kLedStaleMs = 10 * 60 * 1000;

// 0 stands for no usable number: the key has fewer than 37 characters, or its six characters do
// not convert. "000101" gives 101.
int receiptNumber(const QString& key)
{
    if (key.size() < kReceiptNumberIndex + kReceiptNumberLength)
        return 0;
    bool ok = false;
    const int number = key.mid(kReceiptNumberIndex, kReceiptNumberLength).toInt(&ok, 10);
    return ok ? number : 0;
}

int decimalOrZero(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// Padding first keeps the index inside the text, so a short or empty text still gets its separator
// in the expected column. An empty text with index 4 becomes four blanks and the separator.
void insertPadded(QString& text, int index, QChar separator)
{
    if (text.size() < index)
        text.append(QString(index - text.size(), QLatin1Char(' ')));
    text.insert(index, separator);
}

} // namespace

QString connectionStateText(const QString& text)
{
    return text == QLatin1String("NAO_CONECTADO") ? QStringLiteral("Desconectado") : kConnected;
}

QString formatSatTimestamp(const QString& text, bool withTime)
{
    QString result = text;
    // Separators go in from left to right, and each index counts those already inserted:
    // "20240115" becomes "2024/0115" at index 4 and "2024/01/15" at index 7. Another order would
    // need other indexes.
    insertPadded(result, 4, QLatin1Char('/'));
    insertPadded(result, 7, QLatin1Char('/'));
    if (withTime) {
        insertPadded(result, 10, QLatin1Char('-'));
        insertPadded(result, 13, QLatin1Char(':'));
        insertPadded(result, 16, QLatin1Char(':'));
    }
    return result;
}

QString operationStateText(const QString& text)
{
    // The position in this list is the device's state number, so the order must stay: "3" gives
    // "Bloqueado Autonomamente".
    static const QStringList states = {
        kUnblocked,
        QStringLiteral("Bloqueado pela Sefaz"),
        QStringLiteral("Bloqueado pelo Contribuinte"),
        QStringLiteral("Bloqueado Autonomamente"),
        QStringLiteral("Bloqueado para Desativação"),
    };
    // split returns at least one part even for an empty text, so first() has an element. An empty
    // or non-numeric part counts as 0 and thus yields "Desbloqueado".
    const int state = decimalOrZero(text.split(QLatin1Char(' ')).first());
    return state >= 0 && state < states.size() ? states.at(state) : QString();
}

int pendingCuponsFromLists(const QString& firstKey, const QString& lastKey)
{
    const int first = receiptNumber(firstKey);
    const int last = receiptNumber(lastKey);
    // Both ends belong to the list, hence the added one: 101 to 105 is five receipts. With two
    // empty keys both numbers are 0 and nothing is pending, so the one must not be added there.
    return first > 0 && last > 0 ? last - first + 1 : last - first;
}

bool fillStatusSnapshot(StatusSnapshot& snapshot, const QStringList& fields, const QDateTime& readTime,
                        bool mfe)
{
    using namespace StatusField;
    // Checked before the first assignment, so a short answer leaves the snapshot as it was. With
    // 28 fields, index 27 (OperationState), the highest one read outside the MF-e part, is valid
    // for at().
    if (fields.size() < kStatusFieldCount)
        return false;

    // The order inside the three lists is a contract: updateLeds, statusObjectFrom and the
    // validator checks pick values by position. The link text goes first although its field number
    // is 13, and the certificate expiry must stay at the end of fiscal, where it is read with
    // last().
    snapshot.network = QStringList{connectionStateText(fields.at(LanStatus)),
                                   fields.at(LanType),
                                   fields.at(LanIp),
                                   fields.at(LanMac),
                                   fields.at(LanMask),
                                   fields.at(LanGateway),
                                   fields.at(LanDns1),
                                   fields.at(LanDns2)};
    snapshot.device = QStringList{fields.at(MemoryTotal),
                                  fields.at(MemoryUsed),
                                  formatSatTimestamp(fields.at(DeviceClock), true),
                                  fields.at(SoftwareVersion),
                                  fields.at(LayoutVersion),
                                  fields.at(BatteryLevel)};
    snapshot.fiscal = QStringList{fields.at(LastReceipt),
                                  fields.at(ListFirst),
                                  fields.at(ListLast),
                                  formatSatTimestamp(fields.at(LastReceiptTime), true),
                                  formatSatTimestamp(fields.at(LastSefazComm), true),
                                  formatSatTimestamp(fields.at(CertIssued), false),
                                  formatSatTimestamp(fields.at(CertExpiry), false)};
    snapshot.sefazMessage = fields.at(SefazMessage);
    snapshot.pendingCupons = pendingCuponsFromLists(fields.at(ListFirst), fields.at(ListLast));
    snapshot.readTime = readTime.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    snapshot.operationState = operationStateText(fields.at(OperationState));

    if (mfe) {
        // An incomplete MF-e answer does not fail the read: the common values are already stored,
        // the MF-e ones keep their earlier contents, and the result is still true.
        if (fields.size() < kMfeStatusFieldCount) {
            LOG_INF("MFE status response does not match the expected size length [%d]", int(fields.size()));
        } else {
            snapshot.btt = decimalOrZero(fields.at(MfeBtt));
            snapshot.swp = decimalOrZero(fields.at(MfeSwp));
            snapshot.chn = fields.at(MfeChn);
            snapshot.vio = fields.at(MfeVio);
            snapshot.imp = fields.at(MfeImp);
            snapshot.gpp = fields.at(MfeGpp);
            snapshot.gpd = fields.at(MfeGpd);
            snapshot.gsn = fields.at(MfeGsn);
            snapshot.cfe = fields.at(MfeCfe);
        }
    }
    return true;
}

void updateLeds(StatusSnapshot& snapshot, const QDateTime& lastGoodReadTime, const QDateTime& now, bool mfe)
{
    auto& led = snapshot.led;
    // Zeroing first gives both early returns their all-off result and covers led[2], which is
    // assigned only while the link is up.
    led.fill(0);
    if (!snapshot.activeRead)
        return;
    // Whole milliseconds against the ten-minute mark: a read exactly ten minutes
    // old still lights the LEDs.
    if (lastGoodReadTime.msecsTo(now) > kLedStaleMs)
        return;

    const QString& state = snapshot.operationState;
    const QString link = snapshot.network.value(0);
    // last() needs a non-empty list, and fiscal is empty until the first fill.
    const QString certExpiry = snapshot.fiscal.isEmpty() ? QString() : snapshot.fiscal.last();
    // Tests only that the text is a real calendar date in this format, without comparing it with
    // today. An empty field, padded to blanks and slashes by formatSatTimestamp, does not parse.
    const bool certValid = QDate::fromString(certExpiry, QStringLiteral("yyyy/MM/dd")).isValid();

    // 2 needs both an unblocked device and a readable certificate date; if either is missing, the
    // state is 1.
    led[0] = state != kUnblocked || !certValid ? 1 : 2;
    led[1] = mfe ? 0 : 1;
    // With the link down this LED stays 0. With it up, an autonomous block also gives 0; otherwise
    // 1 means nothing pending and 2 means receipts waiting.
    if (link == kConnected)
        led[2] =
            state == QLatin1String("Bloqueado Autonomamente") ? 0 : (snapshot.pendingCupons <= 0 ? 1 : 2);
    led[3] = snapshot.pendingCupons > 0 ? 1 : 0;
    led[4] = state != kUnblocked ? 1 : 0;
    led[5] = link == kConnected ? 2 : 0;
}

void bitsInit(Bits& bits)
{
    bits.bits = 0;
    bits.highest = 0;
}

// Positions outside 0 to 30 are ignored, which keeps the shift within int and off the sign bit.
void bitsSet(Bits& bits, int position)
{
    if (position < 0 || position > 30)
        return;
    bits.bits |= 1 << position;
    bits.highest = qMax(bits.highest, position);
}

void bitsClear(Bits& bits, int position)
{
    if (position < 0 || position > 30)
        return;
    bits.bits &= ~(1 << position);
    // Clearing can move highest up as well, since it records positions touched, not bits set:
    // clearing bit 5 in a fresh set leaves bits at 0 and highest at 5.
    bits.highest = qMax(bits.highest, position);
}

void bitsSetPair(Bits& bits, int position, int state)
{
    switch (state) {
    case 0:
        bitsClear(bits, position);
        bitsClear(bits, position + 1);
        break;
    case 1:
        bitsSet(bits, position);
        bitsClear(bits, position + 1);
        break;
    case 2:
        bitsClear(bits, position);
        bitsSet(bits, position + 1);
        break;
    default:
        break;
    }
}

int ledWord(const std::array<int, 6>& led)
{
    Bits bits;
    bitsInit(bits);
    // LED i takes bits 2i and 2i+1. States {2, 1, 1, 0, 0, 2} give 2 + 4 + 16 + 2048 = 2070.
    for (int i = 0; i < int(led.size()); ++i)
        bitsSetPair(bits, 2 * i, led[i]);
    return bits.bits;
}

QJsonObject statusObjectFrom(const StatusSnapshot& snapshot, const QString& serial, bool transmitListStatus,
                             const QJsonObject& configShort, bool mfe)
{
    const QStringList& network = snapshot.network;
    const QStringList& device = snapshot.device;
    const QStringList& fiscal = snapshot.fiscal;

    // value() gives an empty text for a missing position where at() would assert, so a snapshot
    // that was never filled still yields these keys.
    const QJsonObject nnk{
        {QStringLiteral("STT"), alertIdForText(network.value(0))},
        {QStringLiteral("DHC"), network.value(1)},
        {QStringLiteral("IP"), network.value(2)},
        {QStringLiteral("MAC"), network.value(3)},
        {QStringLiteral("MAK"), network.value(4)},
        {QStringLiteral("GWY"), network.value(5)},
        {QStringLiteral("DS1"), network.value(6)},
        {QStringLiteral("DS2"), network.value(7)},
    };
    const QJsonObject itn{
        {QStringLiteral("MMT"), device.value(0)}, {QStringLiteral("MMU"), device.value(1)},
        {QStringLiteral("DTE"), device.value(2)}, {QStringLiteral("SWV"), device.value(3)},
        {QStringLiteral("LEI"), device.value(4)}, {QStringLiteral("BTL"), device.value(5)},
    };
    QJsonObject fsc{
        {QStringLiteral("TTM"), fiscal.value(3)},
        {QStringLiteral("CMM"), fiscal.value(4)},
        {QStringLiteral("CTE"), fiscal.value(5)},
        {QStringLiteral("CTV"), fiscal.value(6)},
    };
    // With the switch off the three keys are left out altogether rather than sent empty.
    if (transmitListStatus) {
        fsc.insert(QStringLiteral("LTC"), fiscal.value(0));
        fsc.insert(QStringLiteral("LTI"), fiscal.value(1));
        fsc.insert(QStringLiteral("LTF"), fiscal.value(2));
    }
    const QJsonObject sta{
        {QStringLiteral("LED"), ledWord(snapshot.led)},
        {QStringLiteral("STM"), snapshot.readTime},
        {QStringLiteral("SRE"), serial},
        {QStringLiteral("CPS"), snapshot.pendingCupons},
        {QStringLiteral("SST"), alertIdForText(snapshot.operationState)},
    };

    QJsonObject status{
        {QStringLiteral("NNK"), nnk}, {QStringLiteral("ITN"), itn},         {QStringLiteral("FSC"), fsc},
        {QStringLiteral("STA"), sta}, {QStringLiteral("CNF"), configShort},
    };
    // Depends on the mode alone: before a complete MF-e answer the group is still present, with
    // zeros and empty texts.
    if (mfe) {
        status.insert(QStringLiteral("Mfe"), QJsonObject{
                                                 {QStringLiteral("BTT"), snapshot.btt},
                                                 {QStringLiteral("SWP"), snapshot.swp},
                                                 {QStringLiteral("CHN"), snapshot.chn},
                                                 {QStringLiteral("VIO"), snapshot.vio},
                                                 {QStringLiteral("IMP"), snapshot.imp},
                                                 {QStringLiteral("GPP"), snapshot.gpp},
                                                 {QStringLiteral("GPD"), snapshot.gpd},
                                                 {QStringLiteral("GSN"), snapshot.gsn},
                                                 {QStringLiteral("CFE"), snapshot.cfe},
                                             });
    }
    return status;
}

QString statusMessageFrom(const QString& cnpj, const QJsonObject& errors, int count,
                          const QJsonObject& status)
{
    const QJsonObject message{
        {QStringLiteral("CNPJ"), cnpj},
        {QStringLiteral("ERS"), count < 1 ? QJsonObject{{QStringLiteral("CNT"), 0}} : errors},
        {QStringLiteral("STT"), status},
    };
    return compactJson(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Indented)));
}

namespace {

// The returned copy is made before the lock is released, so callers use the serial without holding
// the mutex.
QString cloudSerial()
{
    QMutexLocker lock(&mqttSettingsMutex);
    return CloudConfig.serial;
}

} // namespace

bool refillStatusSnapshot(StatusSnapshot& snapshot, const QStringList& fields, const QDateTime& readTime)
{
    // A short answer returns here before CloudConfig is touched; after a successful fill the
    // Serial field is sure to exist.
    if (!fillStatusSnapshot(snapshot, fields, readTime, mfeMode.load()))
        return false;
    {
        // Held for this one assignment; the block ends, and the mutex is free, before the flag
        // below is set.
        QMutexLocker lock(&mqttSettingsMutex);
        CloudConfig.serial = fields.at(StatusField::Serial);
    }
    // Last: the good read tells the MQTT client that the serial is in place.
    snapshot.activeRead = true;
    return true;
}

QJsonObject buildStatusObject(const StatusSnapshot& snapshot)
{
    // One copy serves both the list switch and the "CNF" group, so the two agree even if the
    // settings change meanwhile.
    const ServiceConfigRecord config = copyServiceConfig();
    return statusObjectFrom(snapshot, cloudSerial(), config.TransmitListStatus != 0,
                            buildConfigShortJson(config), mfeMode.load());
}

QString buildStatusMessage(const StatusSnapshot& snapshot, const QJsonObject& errors, int count)
{
    return statusMessageFrom(copyServiceConfig().CNPJ, errors, count, buildStatusObject(snapshot));
}
