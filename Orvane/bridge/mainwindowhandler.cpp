// The QML bridge's construction, the scene wiring and the calls into the scene.
#include "mainwindowhandler.h"

#include "alertraising.h"
#include "messagemanager.h"
#include "monitorlog.h"

#include <QJSValue>
#include <QMetaObject>

namespace quillmark {

namespace {

// Searches the whole tree below the root, not just its direct children, and gives null when no
// object has that name.
QObject* findSceneObject(QObject* root, const char* name)
{
    return root ? root->findChild<QObject*>(QLatin1String(name)) : nullptr;
}

} // namespace

// Scene objects are looked up first, then timers, alerts and the tray manager are set up. Scene
// signals are not wired here; that waits for connectQml.
MainWindowHandler::MainWindowHandler(QObject* parent, QObject* rootObject, const GuiConfig& config)
    : QObject(parent), m_rootObject(rootObject), m_guiConfig(config)
{
    // Each of these pointers stays null if the scene lacks the object. invokeScene and
    // connectScene accept that, so a partial scene or none at all still works.
    m_dataManager = findSceneObject(rootObject, "DataManager");
    m_headerManager = findSceneObject(rootObject, "HeaderManager");
    m_cnpjHandler = findSceneObject(rootObject, "CNPJHandler");
    m_passwordRequester = findSceneObject(rootObject, "PasswordRequester");
    m_cupomManager = findSceneObject(rootObject, "CupomManager");
    m_uacCnpjRequester = findSceneObject(rootObject, "UACCNPJRequester");
    m_uacHandler = findSceneObject(rootObject, "UACHandler");
    m_mfeHandler = findSceneObject(rootObject, "MFEHandler");
    m_gatewayHandler = findSceneObject(rootObject, "GatewayHandler");

    m_credentialMode = 0;
    m_credentialPopupOpen = false;
    m_credentialTimer.setSingleShot(true);
    // One refresh per start: starting the timer again while it runs moves the deadline instead of
    // adding a second refresh.
    m_cupomRefreshTimer.setSingleShot(true);
    m_cupomRefreshTimer.setInterval(kCupomRefreshMs);
    connect(&m_cupomRefreshTimer, &QTimer::timeout, this, &MainWindowHandler::onCupomUIUpdate);

    registerErrMessageType();
    m_alertRaising = new AlertRaising(m_guiConfig, this);
    // Signal to signal: an alert is emitted again by this object. It reaches the tray manager only
    // after connectQml has made the second half of the connection.
    connect(m_alertRaising, &AlertRaising::request_popup_message, this,
            &MainWindowHandler::request_popup_message);
    m_alertRaising->initAlertParameters();

    // The scene's root owns the manager, so it can be destroyed before this object. That is why it
    // is held in a QPointer and tested before use; without a root, this object becomes the owner.
    m_messageManager = new MessageManager(m_guiConfig.popupTimeout, m_guiConfig.allowPopups, rootObject);
    if (!rootObject)
        m_messageManager->setParent(this);

    // Last, once the tray manager exists: the receipts the service left in its result folders.
    loadCupons(m_cupomMap);
}

MainWindowHandler::~MainWindowHandler() = default;

// The connections are not made unique, so a second call would run every slot twice per signal. The
// scene's startup comes last, when its signals already have receivers.
void MainWindowHandler::connectQml(const ResolutionChoice& resolution)
{
    connectScene(m_dataManager, SIGNAL(updateStdConfig()), SLOT(updateConfigStd()), Qt::AutoConnection);
    connectScene(m_dataManager, SIGNAL(updateConfig(QVariant)), SLOT(updateConfig(QVariant)),
                 Qt::AutoConnection);
    connectScene(m_dataManager, SIGNAL(request_config_data()), SLOT(onConfigWindowOpen()),
                 Qt::AutoConnection);

    // Queued, so a popup is handled from the event loop after the code that raised the alert has
    // returned.
    if (m_messageManager) {
        connect(this, &MainWindowHandler::request_popup_message, m_messageManager.data(),
                &MessageManager::requestMessage, Qt::QueuedConnection);
    }

    connectScene(m_cnpjHandler, SIGNAL(validateCNPJ(QString)), SLOT(onCNPJRegisterRequest(QString)),
                 Qt::AutoConnection);
    // Most scene requests are queued: the QML handler that emitted the signal finishes before the
    // slot runs and calls back into the scene. The configuration window and the CNPJ registration
    // use AutoConnection, which in one thread runs the slot at once.
    connectScene(m_rootObject, SIGNAL(configureNetwork(QVariant, QVariant, QVariant, QVariant)),
                 SLOT(configureNetwork(QVariant, QVariant, QVariant, QVariant)), Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(updateSATRequested()), SLOT(onSATUpdateRequested()),
                 Qt::QueuedConnection);
    connectScene(m_passwordRequester, SIGNAL(validate_password(QString)), SLOT(onPasswordRequested(QString)),
                 Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(userSwapPassword(QString)), SLOT(onPasswordChangeRequested(QString)),
                 Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(userRestorePassword()), SLOT(onPasswordRestoreRequested()),
                 Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(credentialPopupClosed()), SLOT(onCredentialPopupClosed()),
                 Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(reopenCredentialPopup()), SLOT(onCredentialReopenRequested()),
                 Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(cupomUIUpdate()), SLOT(onCupomUIUpdate()), Qt::QueuedConnection);
    connectScene(m_uacCnpjRequester, SIGNAL(requestValidation(QString, QString, int, int, QString)),
                 SLOT(onValidateUACCNPJ(QString, QString, int, int, QString)), Qt::QueuedConnection);
    connectScene(m_uacHandler, SIGNAL(validateUAC(QString)), SLOT(onValidateUAC(QString)),
                 Qt::QueuedConnection);
    connectScene(m_mfeHandler, SIGNAL(requestConfiguration(QString, QString, int)),
                 SLOT(onMFEConfiguration(QString, QString, int)), Qt::QueuedConnection);
    connectScene(m_gatewayHandler, SIGNAL(requestConfiguration(int, QString)),
                 SLOT(onGatewayConfiguration(int, QString)), Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(triggerMFEConfigUpdate()), SLOT(onMFEConfigUpdateRequested()),
                 Qt::QueuedConnection);
    connectScene(m_rootObject, SIGNAL(triggerGWConfigUpdate()), SLOT(onGWConfigUpdateRequested()),
                 Qt::QueuedConnection);

    connect(&m_credentialTimer, &QTimer::timeout, this, &MainWindowHandler::credentialTimeout,
            Qt::QueuedConnection);

    // The scene reads these by position, so the order must match its startup function.
    const QVariantList startup{0,
                               m_guiConfig.maxIntern,
                               resolution.windowWidth,
                               resolution.windowHeight,
                               resolution.sizeClass,
                               resolution.screenWidth,
                               resolution.screenHeight,
                               1};
    // The explicit QVariant makes the eight values one argument. A bare list in braces could be
    // taken as the argument list itself, which invokeScene would cut to six.
    invokeScene(m_rootObject, "startup", Qt::AutoConnection, {QVariant(startup)});
}

void MainWindowHandler::onClosing()
{
    LOG_INF("Closing Quillmark");
    // The manager belongs to the scene's root and may already be gone at this point.
    if (m_messageManager)
        m_messageManager->closeTray();
}

// The function is found by name at run time, so a misspelt name compiles and simply has no effect
// on the scene. The call's success is not reported back.
void MainWindowHandler::invokeScene(QObject* target, const char* function, Qt::ConnectionType type,
                                    const QVariantList& args)
{
    if (!target)
        return;
    // Unused arguments stay empty, so the call carries exactly args.size() values.
    QGenericArgument a[6];
    // Arguments beyond the sixth are dropped silently; a longer set has to be packed into one
    // list.
    const int count = qMin(args.size(), 6);
    for (int i = 0; i < count; ++i)
        a[i] = Q_ARG(QVariant, args.at(i));
    // The generic arguments only point at the values in args, which outlive this call. For a
    // queued call Qt copies them before returning.
    QMetaObject::invokeMethod(target, function, type, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Signatures are matched as text at run time, so a renamed signal or slot shows up as a log line
// and not as a compile error.
void MainWindowHandler::connectScene(QObject* sender, const char* signal, const char* slot,
                                     Qt::ConnectionType type)
{
    if (!sender)
        return;
    // SIGNAL() puts a one-digit code before the signature; the + 1 leaves it out of the log.
    if (!connect(sender, signal, this, slot, type))
        LOG_ERR("Could not connect the scene's %s", signal + 1);
}

// A value that is no list gives an empty list, so callers must check the size before they index.
QVariantList MainWindowHandler::sceneList(const QVariant& value)
{
    // A wrapped JavaScript array is not a list to QVariant itself and needs to be unwrapped
    // through QJSValue first.
    if (value.userType() == qMetaTypeId<QJSValue>())
        return value.value<QJSValue>().toVariant().toList();
    return value.toList();
}

// Only emits, so nothing is sent unless a receiver is connected. The signal takes the text first
// and the number second, the reverse of this function.
void MainWindowHandler::sendToService(int id, const QString& data)
{
    emit request_client_write(data, id);
}

} // namespace quillmark
