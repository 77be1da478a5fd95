#pragma once
// The alert catalogue: the seventeen alert records the monitor can raise and the
// table that turns alert texts, operation states and link states into the numbers
// that travel instead of the texts. Filled once by buildAlertIdMap in the start-up
// thread; read afterwards in the monitor's thread (the start-up thread), no lock.

#include <QHash>
#include <QString>
#include <QVariantMap>

// One alert. A value type: every raise works on a copy that carries its own
// parameters. The status message sends title and message as alertIdMap codes.
struct AlertDefinition {
    QString title;
    QString message;
    QString recoveryMessage; // empty when the alert has no clearing
    QString raisedTime;      // "yyyy-MM-dd hh:mm:ss", set when raised
    int priority = 0;        // 0 low, 1 medium, 2 high
    int kind = 0;            // shared by the SAT and MF-e variants of one condition
    int code = 0;            // definition number, 1 to 16
    bool hasParameters = false;
    QVariantMap parameters; // sent as "INN" when hasParameters; ordered by key
};

extern AlertDefinition alertSerialChanged; // 1
extern AlertDefinition alertSatSefazComm;  // 2
extern AlertDefinition alertSatSefazTrans; // 3
extern AlertDefinition alertSatBattery;    // 4
extern AlertDefinition alertSatNetwork;    // 5
extern AlertDefinition alertSefazMessage;  // 6
extern AlertDefinition alertCertificate;   // 7
extern AlertDefinition alertCuponsHigh;    // 8, forced sending disabled
extern AlertDefinition alertCuponsForced;  // 8, forced sending enabled
extern AlertDefinition alertSatUnreadable; // 9
extern AlertDefinition alertSatBlocked;    // 10
extern AlertDefinition alertMfeBlocked;    // 11
extern AlertDefinition alertMfeBattery;    // 12
extern AlertDefinition alertMfeNetwork;    // 13
extern AlertDefinition alertMfeSefazTrans; // 14
extern AlertDefinition alertMfeSefazComm;  // 15
extern AlertDefinition alertMfeUnreadable; // 16

// Text -> code, 38 entries with codes 1 to 38; exact, case-sensitive keys.
extern QHash<QString, int> alertIdMap;

// The code of "Atenção", which every text outside the table travels as.
inline constexpr int kUnknownAlertTextId = 11;

// Fills alertIdMap and the seventeen records (raise times and parameters empty).
void buildAlertIdMap();

// The code of `text`, or 11 when it is not in the table (the empty text included).
int alertIdForText(const QString& text);

// A copy of `mfeVariant` in MF-e mode, else a copy of `satVariant`.
AlertDefinition pickByDeviceKind(const AlertDefinition& mfeVariant, const AlertDefinition& satVariant);

// Empties the table and the records, as at process start. Tests only.
void resetAlertCatalogue();
