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

// MQTT link: 0 connected, 1 down, 2 connecting.
extern std::atomic<int> mqttConnectionState;
extern std::atomic<bool> analiticsRunning;
extern std::atomic<bool> mfeMode;

extern bool awaitingCredentials; // guarded by awaitingCredentialsMutex

extern QString candidateCnpj; // these three guarded by candidateCnpjMutex
extern bool candidateCnpjValid;
extern bool cnpjValidationPending;

extern QString integradorInputFolder; // these two guarded by mfeSettingsMutex
extern QString integradorOutputFolder;
