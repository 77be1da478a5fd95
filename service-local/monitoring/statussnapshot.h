#pragma once
// The device status as last read (the status snapshot), the conversions that fill
// it from a status answer, the six LED states with their packing into one word,
// and the status message the monitor sends to the tray program and the cloud.
// The monitor owns its snapshot and alone writes and reads it, in its own thread
// (the start-up thread); others learn of the good read through its signal.

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>

// Field numbers of the status answer ("|"-separated, from 0). A good read has at
// least kStatusFieldCount fields; a complete MF-e answer at least kMfeStatusFieldCount.
namespace StatusField {
enum : int {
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
    // MF-e only
    MfeBtt = 30,
    MfeSwp = 31,
    MfeChn = 32,
    MfeVio = 43,
    MfeImp = 44,
    MfeGpp = 48,
    MfeGpd = 49,
    MfeGsn = 55,
    MfeCfe = 57,
};
}
inline constexpr int kStatusFieldCount = 28;
inline constexpr int kMfeStatusFieldCount = 58;

// The last good status read. Lists hold 8, 6 and 7 texts after a good read.
struct StatusSnapshot {
    bool activeRead = false;
    QStringList network; // link text, TIPO_LAN, IP, MAC, mask, gateway, DNS 1, DNS 2
    QStringList device;  // MT_TOTAL, MT_USADA, device clock, VER_SB, VER_LAYOUT, NIVEL_BATERIA
    QStringList fiscal;  // last key, list start, list end, DH_CFE, DH_ULTIMA, cert issued, cert expiry
    QString sefazMessage;
    QString readTime; // "yyyy-MM-dd hh:mm:ss"
    QString operationState;
    int pendingCupons = 0;
    std::array<int, 6> led{}; // each 0, 1 or 2
    // MF-e only; kept from the last complete MF-e answer
    int btt = 0;
    int swp = 0;
    QString chn;
    QString vio;
    QString imp;
    QString gpp;
    QString gpd;
    QString gsn;
    QString cfe;
};

// "Desconectado" for exactly "NAO_CONECTADO", "Conectado" for anything else.
QString connectionStateText(const QString& text);

// "yyyyMMdd" -> "yyyy/MM/dd"; with `withTime`, "yyyyMMddhhmmss" -> "yyyy/MM/dd-hh:mm:ss".
// A short text is padded with blanks up to each separator; nothing is rejected.
QString formatSatTimestamp(const QString& text, bool withTime);

// ESTADO_OPERACAO (its first blank-separated part, 0 when no number) as the
// operation-state text; empty outside 0 to 4.
QString operationStateText(const QString& text);

// Receipts held in the device, from the receipt numbers (six characters at index
// 31) of LISTA_INICIAL and LISTA_FINAL.
int pendingCuponsFromLists(const QString& firstKey, const QString& lastKey);

// Refills `snapshot` from a good answer split at "|" (28 fields or more), read at
// `readTime`; in MF-e mode also the MF-e values when the answer is complete. Does
// not touch activeRead. False, with nothing changed, for fewer than 28 fields.
bool fillStatusSnapshot(StatusSnapshot& snapshot, const QStringList& fields, const QDateTime& readTime,
                        bool mfe);

// Recomputes the six LED states from the snapshot: all 0 without a good read or
// when the last good read is more than ten minutes older than `now`.
void updateLeds(StatusSnapshot& snapshot, const QDateTime& lastGoodReadTime, const QDateTime& now, bool mfe);

// A small bit set: the bits and the highest position touched.
struct Bits {
    int bits = 0;
    int highest = 0;
};
void bitsInit(Bits& bits);
void bitsSet(Bits& bits, int position);
void bitsClear(Bits& bits, int position);
// State 0 clears position and position+1; 1 sets position only; 2 sets
// position+1 only; any other state leaves both as they were.
void bitsSetPair(Bits& bits, int position, int state);

// The six LED states packed two bits each: the sum of state_i * 4^i.
int ledWord(const std::array<int, 6>& led);

// The "STT" object: groups "NNK", "ITN", "FSC" (the list values only with
// `transmitListStatus`), "STA", "CNF" (`configShort`) and, in MF-e mode, "Mfe".
QJsonObject statusObjectFrom(const StatusSnapshot& snapshot, const QString& serial, bool transmitListStatus,
                             const QJsonObject& configShort, bool mfe);

// The compact status message {"CNPJ", "ERS", "STT"}; "ERS" is {"CNT":0} when
// `count` is below 1, else `errors` unchanged.
QString statusMessageFrom(const QString& cnpj, const QJsonObject& errors, int count,
                          const QJsonObject& status);

// Refills `snapshot` from a good answer read at `readTime` (the MF-e values in
// MF-e mode), stores the answer's device serial in CloudConfig, then sets the
// good-read flag. False, with nothing changed, for a short answer.
bool refillStatusSnapshot(StatusSnapshot& snapshot, const QStringList& fields, const QDateTime& readTime);

// "STT" of `snapshot` with the process-wide settings: CloudConfig's serial, a copy
// of ServiceConfig (list values switch, "CNF") and the device kind.
QJsonObject buildStatusObject(const StatusSnapshot& snapshot);

// The compact status message of `snapshot` with the process-wide settings, and
// the errors object and count of the alert evaluation.
QString buildStatusMessage(const StatusSnapshot& snapshot, const QJsonObject& errors, int count);
