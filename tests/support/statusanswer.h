#pragma once
// Builds device status answers ("|"-separated fields, as the status query
// returns them) with realistic values: a healthy SAT unit (28 fields) or MF-e
// unit (58 fields) to start from, and setters for the cases a test needs.
// Depends on Qt Core only, so the simulated devices can link it too.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace testkit {

// A 44-digit CF-e access key of the default shop (São Paulo, CNPJ
// 12345678000190, model 59, January 2024) with its check digit; the receipt
// number sits at index 31 as six digits.
QString accessKey(int receiptNumber, const QString& serial = QStringLiteral("900004019"));

class StatusAnswer {
public:
    enum Field : int {
        Session = 0,
        ResultCode = 1,
        ResultMessage = 2,
        Code = 3,
        SefazMessage = 4,
        Serial = 5,
        LanType = 6,
        LanIp = 7,
        LanMac = 8,
        LanMask = 9,
        LanGateway = 10,
        LanDns1 = 11,
        LanDns2 = 12,
        LanStatus = 13,
        BatteryLevel = 14,
        MemoryTotal = 15,
        MemoryUsed = 16,
        DeviceClock = 17,
        SoftwareVersion = 18,
        LayoutVersion = 19,
        LastReceipt = 20,
        ListFirst = 21,
        ListLast = 22,
        LastReceiptTime = 23,
        LastSefazComm = 24,
        CertIssued = 25,
        CertExpiry = 26,
        OperationState = 27,
        MfeBattery = 30,     // "BTT"
        MfePowerSource = 31, // "SWP": external supply, battery or USB
        MfeChannel = 32,     // "CHN"
        MfeVio = 43,
        MfeImp = 44,
        MfeGpp = 48,
        MfeGpd = 49,
        MfeGsn = 55,
        MfeCfe = 57,
    };

    static constexpr int kSatFieldCount = 28;
    static constexpr int kMfeFieldCount = 58;

    // Connected, unblocked, battery "ALTO", no receipts pending, clock at
    // 2024-01-15 10:30:00, last SEFAZ contact five minutes before, certificate
    // valid until 2028-03-01.
    static StatusAnswer sat();
    // The same device data as an MF-e unit, with its fields 28 to 57.
    static StatusAnswer mfe();

    // Sets one field, adding empty fields up to it when the answer is shorter.
    StatusAnswer& set(int field, const QString& value);
    // Keeps only the first `fieldCount` fields.
    StatusAnswer& truncate(int fieldCount);

    StatusAnswer& session(int number);
    StatusAnswer& serial(const QString& serial);
    StatusAnswer& linkDown(); // STATUS_LAN "NAO_CONECTADO"
    StatusAnswer& battery(const QString& level);
    StatusAnswer& deviceClock(const QDateTime& time);
    StatusAnswer& lastSefazComm(const QDateTime& time);
    StatusAnswer& certificateExpiry(const QDate& date);
    StatusAnswer& operationState(const QString& state);
    StatusAnswer& sefazMessage(const QString& message);
    // Receipts `first` to `last` held in the device (LISTA_INICIAL and LISTA_FINAL
    // as access keys); with both 0 the lists are empty.
    StatusAnswer& pending(int first, int last);

    QString field(int field) const { return m_fields.value(field); }
    int fieldCount() const { return m_fields.size(); }
    QStringList fields() const { return m_fields; }
    QString text() const { return m_fields.join(QLatin1Char('|')); }

    static QString deviceTime(const QDateTime& time); // "yyyyMMddhhmmss"

private:
    QStringList m_fields;
};

} // namespace testkit
