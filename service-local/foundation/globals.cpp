/*
 * Defines the process-wide state shared between threads, with the accessors that guard it. Single
 * flags are atomics; texts and values that belong together are read and written under their own
 * mutex, and texts cross that boundary as deep copies. The accessors hold one mutex at a time, so
 * they impose no lock order among themselves.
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

std::atomic<int> mqttConnectionState{0};
std::atomic<bool> analiticsRunning{false};
std::atomic<bool> analiticsAskingSefaz{false};
std::atomic<bool> mfeMode{false};

bool awaitingCredentials = false;

QString candidateCnpj;
bool candidateCnpjValid = false;
bool cnpjValidationPending = false;

QString integradorInputFolder = QStringLiteral(".");
QString integradorOutputFolder = QStringLiteral(".");

// Copies the characters into a new buffer, where plain assignment would share the data between
// threads through QString's reference count. A null text stays null, and an empty one stays empty
// but not null.
QString deepCopy(const QString& text)
{
    return text.isNull() ? QString() : QString(text.constData(), text.size());
}

// Both folders are copied under one lock, so a change made under the same mutex cannot leave the
// caller with one old and one new path.
void integradorFolders(QString& input, QString& output)
{
    QMutexLocker locker(&mfeSettingsMutex);
    input = deepCopy(integradorInputFolder);
    output = deepCopy(integradorOutputFolder);
}

void setAwaitingCredentials()
{
    QMutexLocker locker(&awaitingCredentialsMutex);
    awaitingCredentials = true;
}

void clearAwaitingCredentials()
{
    QMutexLocker locker(&awaitingCredentialsMutex);
    awaitingCredentials = false;
}

bool isAwaitingCredentials()
{
    QMutexLocker locker(&awaitingCredentialsMutex);
    return awaitingCredentials;
}

void setAnaliticsRunning()
{
    analiticsRunning.store(true);
}

void clearAnaliticsRunning()
{
    analiticsRunning.store(false);
}

bool isAnaliticsRunning()
{
    return analiticsRunning.load();
}

void setAnaliticsAskingSefaz(bool asking)
{
    analiticsAskingSefaz.store(asking);
}

// True only while an analysis runs and is not asking: running with asking set gives false. The two
// flags are loaded one after the other, so the answer is not a single snapshot of both.
bool analiticsHoldsScan()
{
    return analiticsRunning.load() && !analiticsAskingSefaz.load();
}

// Sets the three values in one locked step, so that a snapshot never pairs a number with another
// number's marks.
void setCandidateCnpj(const QString& cnpj, bool valid, bool pending)
{
    QMutexLocker locker(&candidateCnpjMutex);
    candidateCnpj = deepCopy(cnpj);
    candidateCnpjValid = valid;
    cnpjValidationPending = pending;
}

void dropCandidateCnpj()
{
    // "-1" marks a dropped candidate and differs from the null text that resetGlobals leaves.
    setCandidateCnpj(QStringLiteral("-1"), false, false);
}

void clearCnpjValidationPending()
{
    QMutexLocker locker(&candidateCnpjMutex);
    cnpjValidationPending = false;
}

CandidateCnpj candidateCnpjSnapshot()
{
    QMutexLocker locker(&candidateCnpjMutex);
    // The copies are made before the locker is destroyed, so the result is complete when the mutex
    // is released.
    return CandidateCnpj{deepCopy(candidateCnpj), candidateCnpjValid, cnpjValidationPending};
}

// Each group is reset under its own mutex, released before the next is taken; another thread can
// therefore see some groups reset and others not yet.
void resetGlobals()
{
    mqttConnectionState.store(0);
    analiticsRunning.store(false);
    analiticsAskingSefaz.store(false);
    mfeMode.store(false);
    {
        QMutexLocker locker(&awaitingCredentialsMutex);
        awaitingCredentials = false;
    }
    {
        QMutexLocker locker(&candidateCnpjMutex);
        candidateCnpj.clear();
        candidateCnpjValid = false;
        cnpjValidationPending = false;
    }
    QMutexLocker locker(&mfeSettingsMutex);
    integradorInputFolder = QStringLiteral(".");
    integradorOutputFolder = QStringLiteral(".");
}
