// The tray program Quillmark: one copy per user, the environment checks, then
// the application, the link manager, the scene loaded from the working folder, the
// QML bridge wired to the link manager, the link started and the event loop. On
// the way out the link thread is joined before the application object goes.
#include "clientmanager.h"
#include "desktop.h"
#include "errmessage.h"
#include "guiconfig.h"
#include "mainwindowhandler.h"
#include "monitorlog.h"
#include "resolution.h"
#include "sceneseam.h"
#include "servicefiles.h"
#include "singleinstanceguard.h"
#include "startup.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

#include <memory>

using namespace quillmark;

namespace {

// A failed probe setup is logged but does not stop the start; the three strings are logged either
// way.
void logGraphics()
{
    const desktop::GraphicsStrings graphics = desktop::probeGraphics();
    if (graphics.setupFailed)
        LOG_ERR("Critical Error: Could not register a win class");
    LOG_INF("Graphics Vendor: %s", toCString(graphics.vendor).constData());
    LOG_INF("Graphics OpenGL support: %s", toCString(graphics.version).constData());
    LOG_INF("Graphics Renderer: %s", toCString(graphics.renderer).constData());
}

// A screen that fits no size is logged as an error, yet a choice still comes back: 640 x 480 gets
// an 800 x 600 window.
ResolutionChoice chooseAndLogResolution()
{
    bool fitted = true;
    const ResolutionChoice choice = chooseResolution(desktop::primaryScreenSize(), &fitted);
    if (!fitted)
        LOG_ERR("Critical Error: Could not find a compatible resolution");
    LOG_INF("Monitor resolution: %d x %d, choose %d x %d", choice.screenWidth, choice.screenHeight,
            choice.windowWidth, choice.windowHeight);
    return choice;
}

// The connections go by signature text, so a wrong signature compiles and shows only at run time,
// as an error line from connectChecked; the start goes on without that connection.
void wireBridge(const QApplication* application, const MainWindowHandler* bridge, const ClientManager* link)
{
    connectChecked(application, SIGNAL(lastWindowClosed()), bridge, SLOT(onClosing()));
    // Queued, so write() runs from the event loop after the bridge's emitting code has returned.
    connectChecked(bridge, SIGNAL(request_client_write(QString, int)), link, SLOT(write(QString, int)),
                   Qt::QueuedConnection);
    struct Wire {
        const char* signal;
        const char* slot;
    };
    // Queued calls to one receiver keep the order of emission, so a code_refusal emitted before a
    // request for the activation code also reaches the bridge before it. The arguments are copied
    // into events, so a new row needs argument types known to Qt's meta-type system.
    static const Wire fromLink[] = {
        {SIGNAL(received_data(QString)), SLOT(parseAndSetResponse(QString))},
        {SIGNAL(request_cnpj()), SLOT(onCNPJRequest())},
        {SIGNAL(end_cred_request()), SLOT(endCredConfig())},
        {SIGNAL(cred_unnable_test()), SLOT(onCredUnnableTest())},
        {SIGNAL(cred_rejected()), SLOT(onCredRejected())},
        {SIGNAL(password_response(int)), SLOT(onPasswordResponse(int))},
        {SIGNAL(password_changed()), SLOT(onPasswordChanged())},
        {SIGNAL(update_cupom(QString)), SLOT(onCupomStatusUpdate(QString))},
        {SIGNAL(flags_configuration(QString)), SLOT(onPopupConfiguration(QString))},
        {SIGNAL(code_refusal(QString)), SLOT(onCodeRefusal(QString))},
        {SIGNAL(service_notice(QString)), SLOT(onServiceNotice(QString))},
        {SIGNAL(request_cnpj_sat_code()), SLOT(onCNPJUACRequest())},
        {SIGNAL(request_sat_code()), SLOT(onUACRequest())},
        {SIGNAL(mfe_selection(QString)), SLOT(onMFEConfigurationResponse(QString))},
        {SIGNAL(configuration_update(QString)), SLOT(onConfigurationFromSW(QString))},
        {SIGNAL(serviceStatusChange(int)), SLOT(onServiceStatusChange(int))},
        {SIGNAL(cloudStatusChange(int)), SLOT(onCloudStatusChange(int))},
    };
    for (const Wire& wire : fromLink)
        connectChecked(link, wire.signal, bridge, wire.slot, Qt::QueuedConnection);
}

} // namespace

int main(int argc, char** argv)
{
    // Held until the end of main; a second copy leaves quietly with 0.
    auto guard = std::make_unique<SingleInstanceGuard>(kInstanceKey);
    if (!guard->tryAcquireInstance())
        return 0;

    if (!desktop::isElevated()) {
        // Released first, so that the new copy finds the machine free.
        guard.reset();
        // A started elevated copy ends this one with 1, the other outcomes with 0.
        switch (desktop::relaunchElevated()) {
        case desktop::Relaunch::Started:
            return 1;
        case desktop::Relaunch::Declined:
            LOG_ERR("Critical error: Initialization without admin rights");
            LOG_ERR("Critical error: User did not allowed elevation");
            return 0;
        case desktop::Relaunch::Failed:
            return 0;
        }
        return 0;
    }

    // The graphics probe and the screen size need the application object.
    auto application = std::make_unique<QApplication>(argc, argv);
    logGraphics();
    const ResolutionChoice resolution = chooseAndLogResolution();

    auto linkManager = std::make_unique<ClientManager>();
    // The echo is switched on here, so the graphics and resolution lines above reach the log file
    // but not the debug output.
    if (debugOptionGiven(argc, argv))
        debugEcho = true;

    auto engine = std::make_unique<QQmlApplicationEngine>();
    LOG_INF("Loading %s", kScenePath);
    engine->load(QUrl::fromLocalFile(QString::fromLatin1(kScenePath)));

    std::unique_ptr<MainWindowHandler> bridge;
    std::unique_ptr<SceneSeam> seam;
    // Stays -1 as the exit code when the scene does not load; otherwise the event loop's result
    // replaces it.
    int result = -1;
    // load() returns nothing, so the number of root objects tells whether the scene came up: a
    // failed load leaves none.
    if (engine->rootObjects().size() != 1) {
        LOG_ERR("Critical: Could not load Monitor!");
        showSceneFailureBox();
    } else {
        QObject* root = engine->rootObjects().constFirst();
        registerErrMessageType();
        GuiConfig config;
        initConfigDefaults(config);
        bridge = std::make_unique<MainWindowHandler>(nullptr, root, config);
        wireBridge(application.get(), bridge.get(), linkManager.get());
        bridge->connectQml(resolution);
        seam.reset(SceneSeam::createFromEnvironment(root));
        // Started after the wiring and connectQml, so that no signal of the link is emitted before
        // the bridge is there to receive it.
        linkManager->startLink();
        result = application->exec();
    }

    // The link thread ends before anything it talks to, the bridge before the scene.
    linkManager->stopLink();
    seam.reset();
    bridge.reset();
    // Left to themselves the pointers would go in reverse order of declaration, the engine before
    // the link manager; the explicit resets put the link manager first. The guard goes last, so a
    // new copy cannot take the instance while this one is still closing down.
    linkManager.reset();
    engine.reset();
    application.reset();
    guard.reset();
    return result;
}
