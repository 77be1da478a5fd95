// The start-up object, and the one map of the service's threads.
//
// main (the process's first thread)
//   lives:   the host framework, AgentService, the termination-signal notifier; under the service manager
//            also its dispatcher's control events
//   start:   the process                  end: main's return
// starterThread
//   lives:   Starter; SatManager (the monitor) with its status and event-post timers; ServerManager with its
//            hold-back timer; the MQTTManager object (its slots run here)
//   start:   AgentService::start          end: AgentService::stop or its destructor, after the end step below
// satThread
//   lives:   SatInterface (the device command front), its communicator, its receipt scan and analysis
//            timers and, while an MF-e start waits for the Integrador application, the timer that looks for
//            it; an MF-e command waits here in a nested event loop, so this thread's other events run meanwhile
//   start:   SatManager::startManager     end: SatManager::stopManager, from endComponents
// analiticsThread
//   lives:   SATLogAnalitics (the device-log analysis): its passes, the SEFAZ lookups of the receipts they
//            changed, its result-file and record-expiry timers
//   start:   SatInterface::allowStart, in satThread
//   end:     SatInterface::endExecution, in satThread (the front's end), which joins it (bounded)
// mfeInputWatch, mfeOutputWatch (MF-e only)
//   runs:    one folder watch each (Win32DirectoryNotifier::WatchDirectory), and in it the receiver's reading
//            and the communicator's answer matching and saving into "New"
//   start:   the MF-e communicator's constructor, in satThread
//   end:     MFECommHelper::stop, in satThread (the device switch or the front's end), which joins them
// serverThread
//   lives:   Server, its listener and the client socket
//   start:   ServerManager::runManager    end: ServerManager::stopManager, from endComponents
// mqttThread
//   runs:    MQTTManager::run: the MQTT loop, the cloud registration and every libmosquitto call
//   start:   createComponents, step 12    end: MQTTManager::stopLoop (its pause woken, a registration
//            request cut short) and wait, from endComponents
// eventUpload
//   lives:   EventUploader: the event posts of the monitor's upload passes
//   start:   SatManager, at its first pass end: SatManager::stopManager, from endComponents
// receiptResend
//   lives:   QueuedPostSender: the monitor's passes over the queued receipt posts of "DataToSend"
//   start:   SatManager, at its first pass end: SatManager::stopManager (the post under way cut short)
// (dispatcher), under the service manager only
//   runs:    the host framework's dispatcher and control handler
//   start:   the host framework           end: the end of the dispatch
//
// The end step runs in starterThread in this order: the link server first (no new
// requests), then the monitor (its timers, its upload and resend threads, then the device thread, which first
// ends the analysis thread), then the MQTT
// loop; each wait is bounded, and a thread that does not end keeps its objects
// until the process ends. A thread that may have made an HTTP exchange or a TLS
// connection releases its network state as it finishes, before the wait for it
// returns (endThreadNetworking).
#include "starter.h"

#include "alertcatalogue.h"
#include "cloudconfig.h"
#include "config.h"
#include "cuponstate.h"
#include "globals.h"
#include "mfesettings.h"
#include "mqttmanager.h"
#include "satmanager.h"
#include "selfrestart.h"
#include "servermanager.h"
#include "servicelog.h"
#include "util.h"

#include <QDir>
#include <QFile>
#include <QThread>

namespace {

const char* roleName(Starter::Role role)
{
    switch (role) {
    case Starter::Role::Monitor:
        return "monitor";
    case Starter::Role::MqttClient:
        return "MQTT client";
    case Starter::Role::LinkManager:
        return "link-server manager";
    case Starter::Role::StartUp:
        return "start-up object";
    }
    return "";
}

// Loads one settings file, writing it with its defaults when it could not be opened.
template <typename Save> bool loadOrCreate(const QString& path, bool (*load)(), Save save)
{
    LOG_INF("Loading %s", toCString(path).constData());
    if (load())
        return true;
    LOG_INF("Could not find configuration file %s, creating one now.", toCString(path).constData());
    save();
    return false;
}

} // namespace

Starter::Starter(QObject* parent) : QObject(parent) {}

Starter::~Starter() = default;

const std::vector<Starter::Connection>& Starter::connectionTable()
{
    using R = Role;
    static const std::vector<Connection> table = {
        {R::Monitor, "request_publish(QString,QString,QString)", R::MqttClient,
         "publish(QString,QString,QString)"},
        {R::Monitor, "request_republish(QString,QString,QString)", R::MqttClient,
         "republish(QString,QString,QString)"},
        {R::Monitor, "request_server_write(QString,int)", R::LinkManager, "write(QString,int)"},
        {R::Monitor, "request_subscribe(QString)", R::MqttClient, "subscribe(QString)"},
        {R::LinkManager, "cnpjConfigure(QString)", R::Monitor, "cnpjConfigure(QString)"},
        {R::LinkManager, "onMFESATSelection(QString)", R::Monitor, "onMFESATSelection(QString)"},
        {R::LinkManager, "jsonConfigure(QString,bool)", R::Monitor, "jsonConfigure(QString,bool)"},
        {R::MqttClient, "request_server_write(QString,int)", R::LinkManager, "write(QString,int)"},
        {R::MqttClient, "inform_conn_up()", R::Monitor, "onConnect()"},
        {R::MqttClient, "inform_conn_down()", R::Monitor, "onDisconnect()"},
        {R::MqttClient, "inform_sub_msg(QString)", R::Monitor, "jsonMQTTConfigure(QString)"},
        {R::LinkManager, "networkConfigure(QString)", R::Monitor, "networkConfigure(QString)"},
        {R::LinkManager, "updateSAT()", R::Monitor, "updateSAT()"},
        {R::LinkManager, "updategGW(QString)", R::Monitor, "onUpdateGW(QString)"},
        {R::LinkManager, "onUACReceived(QString)", R::Monitor, "onUACReceived(QString)"},
        {R::LinkManager, "onUACCNPJReceived(QString)", R::Monitor, "onUACCNPJReceived(QString)"},
        {R::LinkManager, "trayReady()", R::Monitor, "onTrayReady()"},
        {R::MqttClient, "inform_mqtt_msg(QString)", R::Monitor, "mqttMessageResponse(QString)"},
        {R::Monitor, "request_forget_confirmation(QString)", R::MqttClient, "forgetConfirmation(QString)"},
        {R::MqttClient, "inform_cnpj_validated()", R::Monitor, "onCnpjValidated()"},
        {R::Monitor, "requestServiceRestart(int)", R::StartUp, "restartComponents(int)"},
    };
    return table;
}

bool Starter::waitUntilInitialised(int timeoutMs)
{
    if (!m_initialised.tryAcquire(1, timeoutMs))
        return false;
    m_initialised.release();
    return true;
}

bool Starter::waitUntilEnded(int timeoutMs)
{
    if (!m_endDone.tryAcquire(1, timeoutMs))
        return false;
    m_endDone.release();
    return true;
}

void Starter::initComponents()
{
    // Receipt records travel in queued signals between the device front and the monitor.
    qRegisterMetaType<CuponState>("CuponState");
    initFilePaths();
    LOG_INF("Service Initing");
    // A process killed while replacing a file leaves its temporary file behind
    // (those of the receipt folders go once mfe.ini tells whose "New" is).
    removeLeftoverTempFiles(dataFolder);
    if (QDir(dataFolder) != QDir::current())
        removeLeftoverTempFiles(QDir::currentPath());
    createComponents();
    m_initialised.release();
}

void Starter::createComponents()
{
    satManager = new SatManager;
    mqttManager = new MQTTManager;
    mqttManager->setObjectName(QStringLiteral("mqttThread"));
    serverManager = new ServerManager;

    loadOrCreate(configFilePath, loadConfig, saveConfig);
    loadOrCreate(mqttSettingsFilePath, loadMqttSettings, saveMqttSettings);
    LOG_INF("Loading %s", toCString(mfeSettingsFilePath).constData());
    if (!loadMfeSettings()) {
        LOG_INF("Could not find configuration file %s, creating one now.",
                toCString(mfeSettingsFilePath).constData());
        LOG_INF("If you are using MFE you might want to exit the service, configure and start again...");
        saveMfeSettings();
    }
    // initFilePaths has made the receipt folders, and nothing writes there yet.
    removeLeftoverReceiptTempFiles(copyMfeSettings().mfeMode != 0);

    configureGateway();

    setAwaitingCredentials();
    const ServiceConfigRecord config = copyServiceConfig();
    setCandidateCnpj(config.CNPJ, config.cnpjValid, candidateCnpjSnapshot().pending);

    buildAlertIdMap();
    satManager->setupInterface();
    connectComponents();

    mqttManager->start(QThread::InheritPriority);
    satManager->startOrWaitForActivation();
    serverManager->runManager();
}

QObject* Starter::component(Role role)
{
    switch (role) {
    case Role::Monitor:
        return satManager;
    case Role::MqttClient:
        return mqttManager;
    case Role::LinkManager:
        return serverManager;
    case Role::StartUp:
        return this;
    }
    return nullptr;
}

void Starter::connectComponents()
{
    int failed = 0;
    for (const Connection& c : connectionTable()) {
        // The text forms that SIGNAL() and SLOT() give.
        const QByteArray signal = QByteArray("2") + c.signal;
        const QByteArray slot = QByteArray("1") + c.slot;
        if (!connect(component(c.sender), signal.constData(), component(c.receiver), slot.constData(),
                     Qt::QueuedConnection)) {
            LOG_ERR("Could not connect %s of the %s to %s of the %s", c.signal, roleName(c.sender), c.slot,
                    roleName(c.receiver));
            ++failed;
        }
    }
    // Both live in this thread: a direct call, so that the MQTT client's copy of the
    // good-read flag changes with the monitor's own.
    connect(satManager, &SatManager::goodReadChanged, mqttManager, &MQTTManager::setGoodRead,
            Qt::DirectConnection);
    m_failedConnections = failed;
}

void Starter::restartComponents(int reason)
{
    // One restart per process: a request already queued behind this one finds the flag.
    if (m_restartRequested)
        return;
    m_restartRequested = true;
    const QObject* requester = sender();
    const QString requesterName = requester ? requester->objectName() : QString();
    if (satManager)
        disconnect(satManager, SIGNAL(requestServiceRestart(int)), this, SLOT(restartComponents(int)));
    LOG_INF("A clean-up request was made by %s with code [%d]", toCString(requesterName).constData(), reason);

    // Every component ends first, so none writes settingsConfig.ini after it is erased.
    endComponents();

    switch (reason) {
    case RestartCode::Misconfiguration:
        LOG_INF("Missconfiguration, erasing configuriton and exiting...");
        eraseConfig();
        break;
    case RestartCode::ConnectionType:
        LOG_INF("Change in connection type, exiting...");
        break;
    case RestartCode::ActivationRefused:
        // The monitor has saved the settings without the refused code already.
        LOG_INF("Activation code refused by the device, keeping the other settings and exiting...");
        break;
    default:
        LOG_INF("Unknown reason, erasing configuration and exiting...");
        eraseConfig();
        break;
    }
    restartService();
}

void Starter::endComponents()
{
    if (m_ended)
        return;
    m_ended = true;
    LOG_INF("Stopping components");

    if (serverManager) {
        serverManager->stopManager();
        delete serverManager;
        serverManager = nullptr;
    }
    if (satManager) {
        satManager->stopManager();
        delete satManager;
        satManager = nullptr;
    }
    if (mqttManager) {
        mqttManager->stopLoop();
        if (mqttManager->wait(kMqttStopWaitMs)) {
            delete mqttManager;
        } else {
            LOG_ERR("MQTT loop did not end within %d ms", kMqttStopWaitMs); // left to the process end
        }
        mqttManager = nullptr;
    }

    // The port file names a link that no longer listens.
    QFile::remove(socketFilePath);
    LOG_INF("Components stopped");
    m_endDone.release();
}
