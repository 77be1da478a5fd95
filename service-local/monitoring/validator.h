#pragma once
// The device's seven alert conditions. For each status read it tells whether
// each condition holds and whether that changed, and remembers since when, in
// "validation.json" across restarts. Only the monitor's thread (the start-up
// thread) loads, reads and writes the states, without a lock.

#include "config.h"
#include "statussnapshot.h"

#include <QDateTime>
#include <QString>

// What a condition operation found; reset at the start of every call.
struct ConditionResult {
    bool raised = false;
    QString since; // the state's TIME ("yyyy/MM/dd-hh:mm:ss") when raised
};

struct BlockConditionResult : ConditionResult {
    QString stateText; // the operation-state text when raised
};

struct CertificateConditionResult : ConditionResult {
    double daysLeft = 99999.0; // days until the certificate expires when raised
};

// Loads the states from "validation.json" (defaults for what is missing), once
// per process.
void initValidatorStates();

// Replaces "validation.json" with the states; nothing before the states are loaded.
void saveValidationStates();

// Each returns true exactly when this call raised a condition that was clear or
// cleared one that was raised. Thresholds: TransTimeout, ConnDownTimeout and
// CommTimeout in minutes, MinCertTimeout in days, MaxIntern in receipts,
// BatteryLevel as a level code ("BAIXO" 0, "MEDIO" 1, any other 2).
bool checkCupons(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out);
bool checkSefazTrans(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out);
bool checkNetwork(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out);
bool checkCertificate(ServiceConfigRecord config, StatusSnapshot snapshot, CertificateConditionResult& out);
bool checkSefazComm(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out);
bool checkBattery(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out);
bool checkBlock(ServiceConfigRecord config, StatusSnapshot snapshot, BlockConditionResult& out);

// Elapsed time from `from` to `to` (negative when `to` is earlier); 0 when
// either is invalid.
double elapsedMinutes(const QDateTime& from, const QDateTime& to);
double elapsedDays(const QDateTime& from, const QDateTime& to);

// Forgets the loaded states, as a new process would. Tests only.
void resetValidatorStates();
