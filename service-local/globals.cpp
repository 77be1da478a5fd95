/*
 * Gives the process's shared locks and variables their single storage and their initial values.
 */
#include "globals.h"

QMutex configLoadMutex;
QMutex configSaveMutex;
QMutex mqttSettingsMutex;
QMutex awaitingCredentialsMutex;
QMutex candidateCnpjMutex;
QMutex mfeSettingsMutex;
QMutex adminMutex;
QMutex cuponMapMutex;

// Reads as connected until the AgentService constructor sets it to 1.
std::atomic<int> mqttConnectionState{0};
std::atomic<bool> analiticsRunning{false};
std::atomic<bool> mfeMode{false};

bool awaitingCredentials = false;

QString candidateCnpj;
bool candidateCnpjValid = false;
bool cnpjValidationPending = false;

QString integradorInputFolder = QStringLiteral(".");
QString integradorOutputFolder = QStringLiteral(".");
