/*
 * Builds a complete device reply as a list of texts whose index is the field number, then lets a
 * test change single fields. sat() fills the whole list, and mfe() takes that result and extends
 * it. The named setters turn their argument into text and go through set(), which returns the
 * object so that calls can be chained. Times and keys start from fixed values, so the text does
 * not depend on when a test runs.
 */
#include "statusanswer.h"

namespace testkit {

namespace {

const QDateTime kDeviceClock(QDate(2024, 1, 15), QTime(10, 30, 0));

// Weights run from 2 to 9 starting at the rightmost digit, then begin again at 2. For "35" the sum
// is 5*2 + 3*3 = 19, the rest is 8 and the result is 3. The input must hold decimal digits only.
int checkDigit(const QString& digits)
{
    int sum = 0;
    int weight = 2;
    for (int i = digits.size() - 1; i >= 0; --i) {
        sum += digits.at(i).digitValue() * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int rest = sum % 11;
    // A rest of 0 or 1 would give 11 or 10, so both become 0 and the result stays one digit.
    return rest < 2 ? 0 : 11 - rest;
}

} // namespace

QString accessKey(int receiptNumber, const QString& serial)
{
    // The parts add up to 43 digits. Padding followed by right() holds the receipt to six: 119
    // becomes 000119, and so does 1000119.
    const QString body = QStringLiteral("35") + QStringLiteral("2401") + QStringLiteral("12345678000190") +
                         QStringLiteral("59") + serial.rightJustified(9, QLatin1Char('0')).right(9) +
                         QString::number(receiptNumber).rightJustified(6, QLatin1Char('0')).right(6) +
                         QStringLiteral("512345");
    return body + QString::number(checkDigit(body));
}

QString StatusAnswer::deviceTime(const QDateTime& time)
{
    return time.toString(QStringLiteral("yyyyMMddhhmmss"));
}

StatusAnswer StatusAnswer::sat()
{
    StatusAnswer answer;
    // Entries stand in the order of Field, one for each index from 0 to 27; inserting or dropping
    // one shifts those after it.
    answer.m_fields = QStringList{
        QStringLiteral("123456"),
        QStringLiteral("10000"),
        QStringLiteral("Resposta com Sucesso"),
        QString(),
        QString(),
        QStringLiteral("900004019"),
        QStringLiteral("DHCP"),
        QStringLiteral("192.168.0.50"),
        QStringLiteral("00:11:22:33:44:55"),
        QStringLiteral("255.255.255.0"),
        QStringLiteral("192.168.0.1"),
        QStringLiteral("8.8.8.8"),
        QStringLiteral("8.8.4.4"),
        QStringLiteral("CONECTADO"),
        QStringLiteral("ALTO"),
        QStringLiteral("4 GB"),
        QStringLiteral("26 MB"),
        deviceTime(kDeviceClock),
        QStringLiteral("01.05.00"),
        QStringLiteral("00.07"),
        accessKey(119),
        QString(),
        QString(),
        deviceTime(kDeviceClock.addSecs(-10 * 60)),
        deviceTime(kDeviceClock.addSecs(-5 * 60)),
        QStringLiteral("20230301"),
        QStringLiteral("20280301"),
        QStringLiteral("0"),
    };
    return answer;
}

StatusAnswer StatusAnswer::mfe()
{
    StatusAnswer answer = sat();
    answer.set(SoftwareVersion, QStringLiteral("01.00.05"));
    answer.set(LayoutVersion, QStringLiteral("00.08"));
    // The zeros must go in before the named values below, which overwrite some of them.
    for (int i = kSatFieldCount; i < kMfeFieldCount; ++i)
        answer.set(i, QStringLiteral("0"));
    answer.set(MfeBattery, QStringLiteral("100"));
    answer.set(MfePowerSource, QStringLiteral("1"));
    answer.set(MfeChannel, QStringLiteral("ETHE"));
    answer.set(MfeVio, QStringLiteral("0"));
    answer.set(MfeImp, QStringLiteral("1"));
    answer.set(MfeGpp, QStringLiteral("2"));
    answer.set(MfeGpd, deviceTime(kDeviceClock.addSecs(-60 * 60)));
    answer.set(MfeGsn, QStringLiteral("89550000000000000001"));
    answer.set(MfeCfe, accessKey(119));
    return answer;
}

StatusAnswer& StatusAnswer::set(int field, const QString& value)
{
    // With 28 fields, setting field 30 appends indexes 28, 29 and 30, then fills the last. The
    // index must not be negative.
    while (m_fields.size() <= field)
        m_fields.append(QString());
    m_fields[field] = value;
    return *this;
}

StatusAnswer& StatusAnswer::truncate(int fieldCount)
{
    while (m_fields.size() > fieldCount)
        m_fields.removeLast();
    return *this;
}

StatusAnswer& StatusAnswer::session(int number)
{
    return set(Session, QString::number(number));
}

StatusAnswer& StatusAnswer::serial(const QString& serial)
{
    return set(Serial, serial);
}

StatusAnswer& StatusAnswer::linkDown()
{
    return set(LanStatus, QStringLiteral("NAO_CONECTADO"));
}

StatusAnswer& StatusAnswer::battery(const QString& level)
{
    return set(BatteryLevel, level);
}

StatusAnswer& StatusAnswer::deviceClock(const QDateTime& time)
{
    return set(DeviceClock, deviceTime(time));
}

StatusAnswer& StatusAnswer::lastSefazComm(const QDateTime& time)
{
    return set(LastSefazComm, deviceTime(time));
}

StatusAnswer& StatusAnswer::certificateExpiry(const QDate& date)
{
    return set(CertExpiry, date.toString(QStringLiteral("yyyyMMdd")));
}

StatusAnswer& StatusAnswer::operationState(const QString& state)
{
    return set(OperationState, state);
}

StatusAnswer& StatusAnswer::sefazMessage(const QString& message)
{
    return set(SefazMessage, message);
}

StatusAnswer& StatusAnswer::pending(int first, int last)
{
    // Only two zeros clear the lists; pending(0, 5) writes a key for receipt 0. The keys carry the
    // default serial, whatever serial() has set.
    if (first == 0 && last == 0)
        return set(ListFirst, QString()).set(ListLast, QString());
    return set(ListFirst, accessKey(first)).set(ListLast, accessKey(last));
}

} // namespace testkit
