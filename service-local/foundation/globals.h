#pragma once
// Process-wide state of the service and the locks that guard it, defined once.
// Everything starts empty (numbers zero, flags false, texts empty) before the
// service's entry runs; the loaders and components named beside each fill it.
//
// Lock order (all non-recursive):
//   adminMutex -> configLoadMutex | mqttSettingsMutex -> configSaveMutex
//   cuponMapMutex -> logMutex
//   candidateCnpjMutex, awaitingCredentialsMutex, mfeSettingsMutex: taken with
//   no other lock held except logMutex. logMutex is always the innermost.
//   The MQTT wrapper's own (apimqtt.h): its client-set-up lock -> mqttSettingsMutex;
//   pendingPublicationsMutex -> logMutex, and no settings lock under it.

#include <QMutex>
#include <QString>

#include <atomic>

extern QMutex configLoadMutex;          // loading settingsConfig.ini
extern QMutex configSaveMutex;          // saving it; the fields of ServiceConfig, AdminData, SefazConfig
extern QMutex mqttSettingsMutex;        // settingsMQTT.ini, messaging.pem, CloudConfig
extern QMutex awaitingCredentialsMutex; // awaitingCredentials
extern QMutex candidateCnpjMutex;       // candidateCnpj and its two flags
extern QMutex mfeSettingsMutex;         // the two Integrador folder texts
extern QMutex adminMutex;               // the administrator credential
extern QMutex cuponMapMutex;            // the receipt map and its state files

// The codes of a restart the service asks for itself.
namespace RestartCode {
// A changed device serial: settingsConfig.ini is erased.
inline constexpr int Misconfiguration = 1;
// A new gateway setting: every setting is kept.
inline constexpr int ConnectionType = 2;
// The refused code is forgotten already: every other setting is kept.
inline constexpr int ActivationRefused = 3;
} // namespace RestartCode

// MQTT link: 0 connected, 1 down, 2 connecting.
extern std::atomic<int> mqttConnectionState;
extern std::atomic<bool> analiticsRunning;
extern std::atomic<bool> analiticsAskingSefaz;
extern std::atomic<bool> mfeMode;

extern bool awaitingCredentials; // guarded by awaitingCredentialsMutex

extern QString candidateCnpj; // these three guarded by candidateCnpjMutex
extern bool candidateCnpjValid;
extern bool cnpjValidationPending;

extern QString integradorInputFolder; // these two guarded by mfeSettingsMutex
extern QString integradorOutputFolder;

// A copy of the text that shares no data with it. Texts that leave a guarded
// record for another thread go out this way, so no character buffer is counted
// by two threads at once (ThreadSanitizer cannot follow the count inside Qt).
QString deepCopy(const QString& text);

// The two Integrador folders, copied together under mfeSettingsMutex.
void integradorFolders(QString& input, QString& output);

// The link's hold-back flag, under awaitingCredentialsMutex. The start-up object
// may set the variable directly before the link server's thread exists.
void setAwaitingCredentials();
void clearAwaitingCredentials();
bool isAwaitingCredentials();

// A device log analysis is running (atomic).
void setAnaliticsRunning();
void clearAnaliticsRunning();
bool isAnaliticsRunning();
// The running analysis has let go of the receipt map and waits for SEFAZ (atomic).
void setAnaliticsAskingSefaz(bool asking);
// An analysis is running and still works on the receipt map: the receipt scan
// waits for it. A pass that waits for SEFAZ holds no scan back.
bool analiticsHoldsScan();

// The CNPJ under cloud registration; each call is one hold of candidateCnpjMutex.
struct CandidateCnpj {
    QString cnpj;
    bool valid = false;
    bool pending = false;
};
// Sets all three values at once.
void setCandidateCnpj(const QString& cnpj, bool valid, bool pending);
// Drops the CNPJ under registration: "-1", not valid, not pending.
void dropCandidateCnpj();
// The registration's verdict arrived: clears only the pending flag.
void clearCnpjValidationPending();
// A copy of the three values.
CandidateCnpj candidateCnpjSnapshot();

// Puts the flags, the CNPJ under registration, the device kind, the Integrador
// folders and the MQTT link state back to their process-start values. Tests only.
void resetGlobals();
