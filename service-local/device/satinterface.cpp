#include "satinterface.h"

#include "config.h"
#include "genericspcommhelper.h"
#include "globals.h"
#include "mfecommhelper.h"
#include "processlist.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "timer.h"
#include "util.h"

#include <QMutexLocker>

namespace {

constexpr int kDeviceKindSat = 0;
constexpr int kDeviceKindMfe = 1;
constexpr int kEmptyLogRetryMs = 30000;
// How often an MF-e start looks for the Integrador application. The device thread
// stays free meanwhile; a /proc scan is cheap but not free, hence not every 25 ms.
constexpr int kIntegradorCheckMs = 500;

// Set before any device thread starts (tests); read in the device thread.
QString integradorProcessName = QStringLiteral("Integrador.exe");
int mfeTimeoutMs = MFECommHelper::kDefaultTimeoutMs;

} // namespace

SatInterface::SatInterface(int deviceKind, QObject* parent) : QObject(parent), m_deviceKind(deviceKind)
{
    const ServiceConfigRecord config = copyServiceConfig();
    const int analysisMinutes = config.LogAnalyzeTimeout;
    const int scanMinutes = config.LogAnalyzeCuponTimeout;
    m_analysisIntervalMs = minutesToIntervalMs(analysisMinutes);
    m_scanIntervalMs = minutesToIntervalMs(scanMinutes);
    updateActivationCode();
    LOG_INF("Analitics time set to %d min fetch and %d min analysis", scanMinutes, analysisMinutes);
    m_started = false;
}

void SatInterface::setIntegradorProcessName(const QString& name)
{
    integradorProcessName = name;
}

void SatInterface::setMfeTimeoutMs(int timeoutMs)
{
    mfeTimeoutMs = timeoutMs;
}

SatInterface::~SatInterface()
{
    delete m_communicator;
    qDeleteAll(m_retired);
    delete m_integradorTimer;
    if (m_analysisTimer)
        m_analysisTimer->deleteLater();
}

void SatInterface::sendCommand(QString parameter, QVariant args)
{
    enum class Command { None, Status, Block, Network, Update, Log };
    Command command = Command::None;
    if (parameter == QLatin1String("ConsultarStatus"))
        command = Command::Status;
    else if (parameter == QLatin1String("BloquearSat"))
        command = Command::Block;
    else if (parameter == QLatin1String("ConfigurarInterfaceDeRede"))
        command = Command::Network;
    else if (parameter == QLatin1String("AtualizarSAT"))
        command = Command::Update;
    else if (parameter == QLatin1String("ExtrairLog"))
        command = Command::Log;
    if (command == Command::None)
        return;

    // Without a communicator (not started, or MF-e refused) the device counts as
    // unreachable: an empty answer, and no session number is spent.
    QString answer;
    if (Communicator* communicator = m_communicator) {
        const QByteArray code = m_activationCode.toUtf8();
        const int session = nextSessionNumber();
        // An MF-e command waits in a nested event loop, where a stop or a switch may
        // retire this communicator: it is released only once no command runs.
        ++m_commandsRunning;
        switch (command) {
        case Command::Status:
            answer = communicator->ConsultarStatusOperacional(session, code.constData());
            break;
        case Command::Block:
            answer = communicator->BloquearSAT(session, code.constData());
            break;
        case Command::Network: {
            const QByteArray configuration = args.toString().toUtf8();
            answer = communicator->ConfigurarInterfaceDeRede(session, code.constData(),
                                                               configuration.constData());
            break;
        }
        case Command::Update:
            answer = communicator->AtualizarSoftwareSAT(session, code.constData());
            break;
        case Command::Log:
            answer = communicator->ExtrairLogs(session, code.constData());
            break;
        case Command::None:
            break;
        }
        if (--m_commandsRunning == 0) {
            for (Communicator* retired : qAsConst(m_retired))
                retired->deleteLater();
            m_retired.clear();
        }
    }

    if (command == Command::Status)
        emit returnResult(answer);
    else if (command == Command::Log)
        m_lastLog = answer;
}

Communicator* SatInterface::createCommunicator(int kind)
{
    if (kind == kDeviceKindMfe)
        return new MFECommHelper(mfeTimeoutMs);
    return new GenericSPCommHelper;
}

void SatInterface::connectCommunicator()
{
    if (!m_communicator)
        return;
    connect(m_communicator, &Communicator::panic, this, &SatInterface::communicator_panic,
            Qt::QueuedConnection);
    connect(m_communicator, &Communicator::panicWithMessage, this,
            &SatInterface::communicator_panic_with_message, Qt::QueuedConnection);
}

void SatInterface::allowStart()
{
    // A repeated start (a new activation code while running) keeps what runs; the
    // code itself was already refreshed by updateActivationCode.
    if (m_started || m_integradorTimer)
        return;

    if (m_deviceKind == kDeviceKindMfe) {
        LOG_INF("MFE is defined. Waiting for Integrador application");
        // Polled on a timer rather than in a loop: the device thread keeps serving
        // (commands answer empty, as from an unreachable device) until it runs.
        m_integradorTimer = new Timer;
        connect(m_integradorTimer, &Timer::timeout, this, &SatInterface::checkIntegrador,
                Qt::QueuedConnection);
        checkIntegrador();
        return;
    }
    LOG_INF("Using generic communication tool");
    m_communicator = createCommunicator(kDeviceKindSat);
    completeStart();
}

void SatInterface::checkIntegrador()
{
    if (!m_integradorTimer)
        return;
    // A switch to SAT while waiting needs no application.
    if (m_deviceKind == kDeviceKindMfe && !isProcessRunning(integradorProcessName)) {
        m_integradorTimer->setSingleShot(true);
        m_integradorTimer->setInterval(kIntegradorCheckMs);
        m_integradorTimer->start();
        return;
    }
    m_integradorTimer->deleteLater();
    m_integradorTimer = nullptr;
    if (m_deviceKind == kDeviceKindMfe) {
        LOG_INF("Integrador ON");
        LOG_INF("Launching communicator helper");
    } else {
        LOG_INF("Using generic communication tool");
    }
    m_communicator = createCommunicator(m_deviceKind);
    completeStart();
}

void SatInterface::completeStart()
{
    m_analysisTimer = new Timer;
    // The receipt road adds here: the scan timer, the log analysis object with
    // its thread, the new receipt map, their connections, the analysis object's
    // set-up and the first scan 15000 ms from now.
    m_firstScan = true;

    connectCommunicator();
    connect(m_analysisTimer, &Timer::timeout, this, &SatInterface::runAnalitics, Qt::QueuedConnection);

    m_started = true;
}

void SatInterface::updateActivationCode()
{
    // The record is written in the start-up thread; the copy shares no data with it.
    QMutexLocker locker(&configSaveMutex);
    m_activationCode = deepCopy(ServiceConfig.CodigoAtivacao);
}

void SatInterface::runAnalitics()
{
    // While an analysis runs, it re-arms the analysis timer itself when it ends.
    if (!isAnaliticsRunning())
        emit request_threaded_log();
}

void SatInterface::onThreadedLogDeliver()
{
    if (m_lastLog.isEmpty()) {
        if (m_analysisTimer) {
            m_analysisTimer->setSingleShot(true);
            m_analysisTimer->setInterval(kEmptyLogRetryMs);
            m_analysisTimer->start();
        }
        return;
    }
    emit startAnalitics(m_lastLog);
}

void SatInterface::onMFESATSelection(int which)
{
    if (which != kDeviceKindSat && which != kDeviceKindMfe) {
        LOG_ERR("Unknwon device [%d]", which);
        return;
    }
    m_deviceKind = which;
    // Before the start only the kind changes: allowStart creates the communicator.
    if (!m_started)
        return;
    retireCommunicator();
    if (which == kDeviceKindSat)
        LOG_INF("Launching SAT Generic communication tool");
    else
        LOG_INF("Launching MFE communicator helper");
    m_communicator = createCommunicator(which);
    // The new communicator's panics restart the service as the first one's did.
    connectCommunicator();
}

void SatInterface::communicator_panic(int abort)
{
    emit request_service_restart(abort);
}

void SatInterface::communicator_panic_with_message(int abort, QString message, int servercode)
{
    emit request_server_write(message, servercode);
    emit request_service_restart(abort);
}

void SatInterface::endExecution()
{
    m_started = false;
    if (m_integradorTimer) {
        m_integradorTimer->deleteLater();
        m_integradorTimer = nullptr;
    }
    if (m_analysisTimer) {
        m_analysisTimer->stop();
        m_analysisTimer->deleteLater();
        m_analysisTimer = nullptr;
    }
    retireCommunicator();
}

void SatInterface::retireCommunicator()
{
    if (!m_communicator)
        return;
    // stop() ends the wait of a command that may still be on this thread's stack;
    // that command releases the object when it returns.
    m_communicator->stop();
    if (m_commandsRunning > 0)
        m_retired.append(m_communicator);
    else
        m_communicator->deleteLater();
    m_communicator = nullptr;
}
