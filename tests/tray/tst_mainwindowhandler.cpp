// The QML bridge against the recorder scene: its construction and scene wiring,
// the closing step, a scene that lacks an object, the status view over status
// messages made by the service's own builder, and the configuration window.
#include "alertcatalogue.h"
#include "bridgekit.h"
#include "configjson.h"
#include "globals.h"
#include "statusanswer.h"
#include "statussnapshot.h"
#include "trayalertcatalogue.h"

#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlExpression>

using namespace quillmark;

namespace {

// Drives MainWindowHandler from both of its sides and checks what comes out on the other. Messages
// from the service are handed to its slots, and signals of the QML scene are raised as the window
// would raise them. A recorder scene notes each call made to it as text, and the bridge collects
// the messages meant for the service. Reading calls() also empties the record, so a later
// comparison sees just what happened since. Most tests keep their bridge in m_bridge, and cleanup
// then fails the test if the scene produced a warning.
const QDateTime kReadTime(QDate(2024, 1, 15), QTime(10, 30, 7));

// The service's settings behind the status messages of these tests.
ServiceConfigRecord serviceSettings()
{
    // The numbers differ from the tray's defaults, such as 120 against 100 and 45 against 200, and
    // the flags alternate. A setting that is not taken over, or lands in the wrong field,
    // therefore shows.
    ServiceConfigRecord config;
    config.MaxIntern = 120;
    config.MinCertTimeout = 15;
    config.ConnDownTimeout = 3;
    config.BatteryLevel = 1;
    config.TransTimeout = 45;
    config.CommTimeout = 50;
    config.AlertBatteryLevelActive = 0;
    config.AlertCertActive = 1;
    config.AlertConnectionActive = 0;
    config.AlertCuponActive = 1;
    config.AlertSEFAZMessageActive = 0;
    config.AlertSEFAZTransActive = 1;
    config.AlertSEFAZCommActive = 0;
    config.CodigoAtivacao = QStringLiteral("code-1");
    return config;
}

// A status message as the service's monitor builds it from `answer` read at kReadTime.
QString statusMessage(const testkit::StatusAnswer& answer, bool mfe, bool transmitListStatus,
                      ServiceConfigRecord config = serviceSettings())
{
    buildAlertIdMap();
    mfeMode = mfe;
    // The record came by value, so setting the switch here leaves the caller's copy alone.
    config.TransmitListStatus = transmitListStatus ? 1 : 0;
    StatusSnapshot snapshot;
    // An empty text reports that the answer could not be read. Since the tray treats an empty
    // message as an unreadable device, a test should check for it before use.
    if (!fillStatusSnapshot(snapshot, answer.fields(), kReadTime, mfe))
        return QString();
    const QJsonObject status = statusObjectFrom(snapshot, answer.field(testkit::StatusAnswer::Serial),
                                                transmitListStatus, buildConfigShortJson(config), mfe);
    // The global is back to false before the tray code under test sees the message.
    mfeMode = false;
    return statusMessageFrom(QStringLiteral("11222333000181"), QJsonObject(), 0, status);
}

// Runs `script` inside the scene as `object`'s own code would.
QVariant runInScene(QObject* object, const QString& script)
{
    // With the object's own QML context and the object as scope, its signals and properties can be
    // named without a prefix, as in "request_config_data()".
    QQmlExpression expression(qmlContext(object), object, script);
    const QVariant result = expression.evaluate();
    // A script error does not stop the test by itself. It is printed as a warning and the result
    // is an invalid value, so a mistyped signal shows there first.
    if (expression.hasError())
        qWarning("%s", qPrintable(expression.error().toString()));
    return result;
}

// Message 2 as sent ("2|<json>"): its JSON object.
QJsonObject configurationSent(const QStringList& writes)
{
    // Anything but exactly one message of kind 2 yields an object with the single member
    // "unexpected", holding the messages seen. The caller's comparison then fails and the received
    // text is at hand.
    if (writes.size() != 1 || !writes.first().startsWith(QLatin1String("2|")))
        return {{QStringLiteral("unexpected"), writes.join(QLatin1Char('\n'))}};
    // Skips the two characters "2|" and parses the rest.
    return QJsonDocument::fromJson(writes.first().mid(2).toUtf8()).object();
}

// The window's list for the default configuration record.
// The record's blank start code is no code: the window gets an empty text.
const char* const kDefaultWindowValues = "[100,1,1,1,200,1,200,1,0,1,1,1,1,0,\"\",1]";

} // namespace

// QtTest pairs each _data method with the test of the same name and runs the test once per row,
// with cleanup after every row.
class TestMainWindowHandler : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void startupGetsTheGeometry();
    void constructorSendsNothingToTheScene();
    void closingLogsAndClosesTheTray();
    void sceneWithoutGatewayHandler();
    void sceneObjectWithoutASignal();
    void linkIcons_data();
    void linkIcons();
    void statusView_data();
    void statusView();
    void statusSettings();
    void statusKeepsTheCodeWithoutOne_data();
    void statusKeepsTheCodeWithoutOne();
    void unreadableDevice_data();
    void unreadableDevice();
    void statusWithKeysMissing();
    void configurationWindowRoundTrip();
    void windowEntries_data();
    void windowEntries();
    void shortListFromTheWindow();
    void standardValues();
    void configurationMessage_data();
    void configurationMessage();
    void flagsMessage_data();
    void flagsMessage();
    void drivesTheProductScene();

private:
    // The bridge of the running test, made by the test itself because the start record differs. It
    // stays null in a test that keeps a bridge of its own.
    std::unique_ptr<bridgekit::Bridge> m_bridge;
};

void TestMainWindowHandler::cleanup()
{
    if (m_bridge) {
        // The warnings are copied and the bridge destroyed before the check. QVERIFY2 leaves the
        // method when it fails, and a bridge left behind would reach into the next test.
        const QStringList warnings = m_bridge->warnings();
        m_bridge.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }
}

void TestMainWindowHandler::startupGetsTheGeometry()
{
    GuiConfig config = bridgekit::defaultConfig();
    // An unusual value, so that it can be recognised as the second entry of the startup list.
    config.maxIntern = 37;
    // With false as the last argument the test makes the connectQml call itself, which lets it
    // look at that step alone.
    m_bridge = std::make_unique<bridgekit::Bridge>(config, QStringLiteral(RECORDER_SCENE), false);
    m_bridge->handler().connectQml(bridgekit::testResolution());
    QCOMPARE(m_bridge->calls(), QStringList{QStringLiteral("root.startup([0,37,1276,695,12,1366,768,1])")});
    QCOMPARE(m_bridge->writes(), QStringList());
}

void TestMainWindowHandler::constructorSendsNothingToTheScene()
{
    // The same construction without the connectQml call: building the handler must leave the scene
    // untouched, since the startup call is the first thing it should get.
    m_bridge = std::make_unique<bridgekit::Bridge>(bridgekit::defaultConfig(), QStringLiteral(RECORDER_SCENE),
                                                   false);
    QCOMPARE(m_bridge->calls(), QStringList());
    QVERIFY(!m_bridge->handler().credentialTimerActive());
    // As a QObject child of the scene's root the message manager is destroyed together with it.
    QCOMPARE(m_bridge->handler().messageManager()->parent(), m_bridge->root());
}

void TestMainWindowHandler::closingLogsAndClosesTheTray()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    // The icon must exist first, or its absence at the end would prove nothing.
    QVERIFY(m_bridge->handler().messageManager()->trayIcon());
    m_bridge->handler().onClosing();
    QCOMPARE(traykit::logMessages(QStringLiteral("[INF]")).count(QStringLiteral("Closing Quillmark")), 1);
    // Objects given to deleteLater go when their deferred delete event is delivered. No event loop
    // runs here, so the test delivers those events itself.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!m_bridge->handler().messageManager()->trayIcon());
}

void TestMainWindowHandler::sceneWithoutGatewayHandler()
{
    traykit::TrayFolder folder;
    QString scene = QString::fromUtf8(testkit::readFile(QStringLiteral(RECORDER_SCENE)));
    // Just the name changes. The object and its signals stay in the scene, but a lookup by the old
    // name finds nothing, which is how the handler meets a scene without it.
    scene.replace(QStringLiteral("objectName: \"GatewayHandler\""),
                  QStringLiteral("objectName: \"Elsewhere\""));
    const QString path = folder.appData() + QStringLiteral("/no_gateway.qml");
    testkit::writeFile(path, scene.toUtf8());

    m_bridge = std::make_unique<bridgekit::Bridge>(bridgekit::defaultConfig(), path);
    // Finding the new name and missing the old one proves that the replacement took place; if the
    // text in the scene had changed, the test would otherwise run on the full scene.
    QObject* elsewhere = m_bridge->object(QStringLiteral("Elsewhere"));
    QVERIFY(elsewhere);
    QVERIFY(!m_bridge->object(QStringLiteral("GatewayHandler")));
    // Both signals are raised for real, so the empty lists below mean that nobody listens, not
    // that nothing was sent.
    QVERIFY(QMetaObject::invokeMethod(elsewhere, "requestConfiguration", Q_ARG(int, 1),
                                      Q_ARG(QString, QStringLiteral("192.168.0.10"))));
    QVERIFY(QMetaObject::invokeMethod(m_bridge->root(), "triggerGWConfigUpdate"));
    QCOMPARE(m_bridge->writes(), QStringList());
    QCOMPARE(m_bridge->calls(), QStringList());
    // The rest works on.
    m_bridge->handler().onServiceStatusChange(1);
    // Called directly, the slot still produces its message: kind 21, then the two values joined by
    // "&". What the missing object takes away is the wiring, not the function.
    m_bridge->handler().onGatewayConfiguration(1, QStringLiteral("192.168.0.10"));
    QCOMPARE(m_bridge->calls(), QStringList{QStringLiteral("root.trigger_icon_status(0,1)")});
    QCOMPARE(m_bridge->writes(), QStringList{QStringLiteral("21|1&192.168.0.10")});
}

void TestMainWindowHandler::sceneObjectWithoutASignal()
{
    traykit::TrayFolder folder;
    QString scene = QString::fromUtf8(testkit::readFile(QStringLiteral(RECORDER_SCENE)));
    // Makes sure there is something to remove. Otherwise the scene would stay whole and the
    // failure would appear further down, far from its cause.
    QVERIFY(scene.contains(QLatin1String("signal updateStdConfig()")));
    scene.remove(QStringLiteral("signal updateStdConfig()"));
    const QString path = folder.appData() + QStringLiteral("/no_standard_values.qml");
    testkit::writeFile(path, scene.toUtf8());

    // A local bridge instead of m_bridge: this test expects warnings, and cleanup accepts none.
    bridgekit::Bridge bridge(bridgekit::defaultConfig(), path);
    QCOMPARE(traykit::logMessages(QStringLiteral("[ERR]")),
             QStringList{QStringLiteral("Could not connect the scene's updateStdConfig()")});
    // Qt says so too (the signal, then the sender's name), and nothing else goes wrong.
    const QStringList warnings = bridge.warnings();
    // The filtered list equals the full one only if every warning comes from a failed connect.
    QCOMPARE(warnings.filter(QStringLiteral("QObject::connect:")), warnings);
    QCOMPARE(warnings.filter(QStringLiteral("updateStdConfig()")).size(), 1);
    // The window's other signals still arrive.
    QVERIFY(QMetaObject::invokeMethod(bridge.object(QStringLiteral("DataManager")), "request_config_data"));
    QCOMPARE(bridge.calls(),
             QStringList{QStringLiteral("DataManager.updateConfigData(%1)").arg(kDefaultWindowValues)});
}

// The first number of the call selects the link, 0 for the service and 1 for the cloud; the second
// is the state passed on unchanged.
void TestMainWindowHandler::linkIcons_data()
{
    QTest::addColumn<bool>("cloud");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("call");
    QTest::newRow("service up") << false << 1 << "root.trigger_icon_status(0,1)";
    QTest::newRow("service down") << false << 0 << "root.trigger_icon_status(0,0)";
    QTest::newRow("cloud up") << true << 1 << "root.trigger_icon_status(1,1)";
    QTest::newRow("cloud down") << true << 0 << "root.trigger_icon_status(1,0)";
}

void TestMainWindowHandler::linkIcons()
{
    QFETCH(bool, cloud);
    QFETCH(int, status);
    QFETCH(QString, call);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    if (cloud)
        m_bridge->handler().onCloudStatusChange(status);
    else
        m_bridge->handler().onServiceStatusChange(status);
    // Comparing the whole list also proves that a link change touches nothing else in the scene.
    QCOMPARE(m_bridge->calls(), QStringList{call});
}

void TestMainWindowHandler::statusView_data()
{
    // trayDevice is the device kind in the tray's record before the message arrives; calls lists
    // every scene call in the order expected.
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<bool>("transmitListStatus");
    QTest::addColumn<int>("trayDevice");
    QTest::addColumn<QStringList>("calls");

    // All three rows share this call, as the network part is the same for both device kinds.
    const QString network =
        QStringLiteral("root.update_network([\"Conectado\",\"DHCP\",\"192.168.0.50\",\"00:11:22:33:44:55\","
                       "\"255.255.255.0\",\"192.168.0.1\",\"8.8.8.8\",\"8.8.4.4\"])");
    // The end of an update_fisco call, closing brackets included. Each row supplies the opening
    // and the entries that come before the four times.
    const QString fiscalTimes =
        QStringLiteral("\"15/01/2024-10:20:00\",\"15/01/2024-10:25:00\",\"01/03/2023\",\"01/03/2028\"])");
    // The leading "0" in update_fisco says that no receipt lists follow, so the times come
    // directly after it.
    QTest::newRow("SAT")
        << false << false << 0
        << QStringList{
               network,
               "root.update_intern([\"4 GB\",\"26 MB\",\"15/01/2024-10:30:00\",\"01.05.00\",\"00.07\","
               "\"ALTO\"])",
               "root.update_fisco([\"0\"," + fiscalTimes,
               "root.update_information([\"900004019\",\"01.05.00\",\"15/01/2024 10:30:07\","
               "\"Desbloqueado\",0,\"ALTO\"])",
               "HeaderManager.setDevice(0)",
               "root.setDevice(0)"};
    // The expected receipt key, which has to match the one in the prepared answers. It appears in
    // the receipt list here and in the MF-e call below.
    const QString key = testkit::accessKey(119);
    // With the lists switched on the first entry is "1" and three more stand before the times: one
    // key and two empty ones.
    QTest::newRow("SAT with the receipt lists")
        << false << true << 0
        << QStringList{
               network,
               "root.update_intern([\"4 GB\",\"26 MB\",\"15/01/2024-10:30:00\",\"01.05.00\",\"00.07\","
               "\"ALTO\"])",
               "root.update_fisco([\"1\",\"" + key + "\",\"\",\"\"," + fiscalTimes,
               "root.update_information([\"900004019\",\"01.05.00\",\"15/01/2024 10:30:07\","
               "\"Desbloqueado\",0,\"ALTO\"])",
               "HeaderManager.setDevice(0)",
               "root.setDevice(0)"};
    // The update_mfe call depends on the message, while setDevice repeats the tray's record. That
    // record is still -1 here, so a status message alone does not settle the device kind.
    QTest::newRow("MF-e before the first flags message")
        << true << false << -1
        << QStringList{
               "root.update_mfe([\"Removida\",\"" + key +
                   "\",\"Ethernet\",\"00/00/0000-00:00:00\",\"00/00/0000-00:00:00\",\"Fonte Externa\","
                   "\"2\",\"15/01/2024-09:30:00\",\"89550000000000000001\"])",
               network,
               "root.update_intern([\"4 GB\",\"26 MB\",\"15/01/2024-10:30:00\",\"01.00.05\",\"00.08\","
               "\"ALTO\"])",
               "root.update_fisco([\"0\"," + fiscalTimes,
               "root.update_information([\"900004019\",\"01.00.05\",\"15/01/2024 10:30:07\","
               "\"Desbloqueado\",0,\"ALTO\"])",
               "HeaderManager.setDevice(-1)",
               "root.setDevice(-1)"};
}

void TestMainWindowHandler::statusView()
{
    QFETCH(bool, mfe);
    QFETCH(bool, transmitListStatus);
    QFETCH(int, trayDevice);
    QFETCH(QStringList, calls);
    GuiConfig config = bridgekit::defaultConfig();
    config.mfe = trayDevice;
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    const testkit::StatusAnswer answer = mfe ? testkit::StatusAnswer::mfe() : testkit::StatusAnswer::sat();
    const QString message = statusMessage(answer, mfe, transmitListStatus);
    // Stops here if the answer could not be turned into a message, instead of testing the
    // unreadable case by accident.
    QVERIFY(!message.isEmpty());
    // The spy has to be attached before the message is handled, since it does not see earlier
    // signals.
    QSignalSpy alerts(&m_bridge->handler(), &MainWindowHandler::request_popup_message);
    m_bridge->handler().parseAndSetResponse(message);
    QCOMPARE(m_bridge->calls(), calls);
    QCOMPARE(alerts.count(), 0);
    // Showing a status is one-way: nothing goes back to the service.
    QCOMPARE(m_bridge->writes(), QStringList());
}

void TestMainWindowHandler::statusSettings()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    // The last argument switches the receipt lists on, which is why transmitListStatus is expected
    // to be 1 although serviceSettings leaves it unset.
    m_bridge->handler().parseAndSetResponse(statusMessage(testkit::StatusAnswer::sat(), false, true));
    const GuiConfig& config = m_bridge->handler().guiConfig();
    QCOMPARE(config.maxIntern, 120);
    QCOMPARE(config.minCertTimeout, 15);
    QCOMPARE(config.connDownTimeout, 3);
    QCOMPARE(config.batteryLevel, 1);
    QCOMPARE(config.transTimeout, 45);
    QCOMPARE(config.commTimeout, 50);
    QCOMPARE(config.transmitListStatus, 1);
    // The service keeps its flags as 0 and 1, the tray as bool. The alternating values also catch
    // two flags taken over in each other's place.
    QCOMPARE(config.alertBatteryLevelActive, false);
    QCOMPARE(config.alertCertActive, true);
    QCOMPARE(config.alertConnectionActive, false);
    QCOMPARE(config.alertCuponActive, true);
    QCOMPARE(config.alertSEFAZMessageActive, false);
    QCOMPARE(config.alertSEFAZTransActive, true);
    // Not carried by the status message: keeps the tray's value.
    QCOMPARE(config.alertSEFAZCommActive, true);
    QCOMPARE(config.codigoAtivacao, QStringLiteral("code-1"));
    QCOMPARE(config.serialNumber, QStringLiteral("900004019"));
    // The record keeps the time in the order of the message. The view shows the same moment as
    // 15/01/2024 10:30:07, so the conversion happens on the way to the scene.
    QCOMPARE(config.statusTime, QStringLiteral("2024-01-15 10:30:07"));
    QCOMPARE(config.operationState, QStringLiteral("Desbloqueado"));
}

// A start code replaces the stored one only when it is a text with content. Absent, empty and
// numeric values leave the old code, so an incomplete message cannot erase it.
void TestMainWindowHandler::statusKeepsTheCodeWithoutOne_data()
{
    QTest::addColumn<QByteArray>("cnf");
    QTest::addColumn<QString>("code");
    QTest::newRow("a code") << QByteArray("{\"CAT\":\"new-code\"}") << "new-code";
    QTest::newRow("no code") << QByteArray("{}") << "old-code";
    QTest::newRow("an empty code") << QByteArray("{\"CAT\":\"\"}") << "old-code";
    QTest::newRow("a number") << QByteArray("{\"CAT\":5}") << "old-code";
}

void TestMainWindowHandler::statusKeepsTheCodeWithoutOne()
{
    QFETCH(QByteArray, cnf);
    QFETCH(QString, code);
    GuiConfig config = bridgekit::defaultConfig();
    config.codigoAtivacao = QStringLiteral("old-code");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    // The smallest message that carries settings: STT holds CNF, and every other key is absent.
    m_bridge->handler().parseAndSetResponse(QString::fromUtf8("{\"STT\":{\"CNF\":" + cnf + "}}"));
    QCOMPARE(m_bridge->handler().guiConfig().codigoAtivacao, code);
}

void TestMainWindowHandler::unreadableDevice_data()
{
    QTest::addColumn<int>("trayDevice");
    QTest::addColumn<QString>("text");
    // The alert number depends on the tray's record: 9 for a SAT (0), 16 for an MF-e (1) and also
    // for a device not yet known (-1).
    QTest::addColumn<int>("alertType");
    QTest::newRow("SAT, message 13") << 0 << "" << 9;
    QTest::newRow("MF-e, message 13") << 1 << "" << 16;
    QTest::newRow("unknown device, message 13") << -1 << "" << 16;
    // A single character is too short to be a status and counts as unreadable, like the empty
    // text. Two characters already take the normal path, as statusWithKeysMissing shows.
    QTest::newRow("SAT, one character") << 0 << "{" << 9;
}

void TestMainWindowHandler::unreadableDevice()
{
    QFETCH(int, trayDevice);
    QFETCH(QString, text);
    QFETCH(int, alertType);
    GuiConfig config = bridgekit::defaultConfig();
    config.mfe = trayDevice;
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    // A good status comes first and fills the lists. Without it the comparisons at the end would
    // hold between empty lists and prove nothing.
    m_bridge->handler().parseAndSetResponse(statusMessage(testkit::StatusAnswer::sat(), false, false));
    // Throws away the calls of the good status, so that the next reading holds those of the
    // unreadable one.
    m_bridge->calls();
    // A copy, not a reference, because the handler's record might change under the next call.
    const GuiConfig before = m_bridge->handler().guiConfig();

    QSignalSpy alerts(&m_bridge->handler(), &MainWindowHandler::request_popup_message);
    m_bridge->handler().parseAndSetResponse(text);
    // The raised alert also reaches the alarm table, through the tray manager.
    QStringList calls = m_bridge->calls();
    // Exactly one table row is required before such rows are dropped from the list.
    QCOMPARE(calls.filter(QStringLiteral("root.updateTableData(")).size(), 1);
    // The negative lookahead keeps every call that does not begin with updateTableData, leaving
    // just the view's reaction to compare.
    calls = calls.filter(QRegularExpression(QStringLiteral("^(?!root\\.updateTableData\\()")));
    QCOMPARE(calls, QStringList{QStringLiteral("root.update_monitor_unnable_read()")});
    QCOMPARE(alerts.count(), 1);
    // The first index picks the signal, the second its argument: the alert itself.
    QCOMPARE(alerts.at(0).at(0).value<ErrMessage>().type, alertType);
    const GuiConfig& after = m_bridge->handler().guiConfig();
    // An unreadable device must not wipe what was last read, so lists and settings stay as they
    // were.
    QCOMPARE(after.networkList, before.networkList);
    QCOMPARE(after.deviceList, before.deviceList);
    QCOMPARE(after.fiscalList, before.fiscalList);
    QCOMPARE(after.maxIntern, before.maxIntern);
}

void TestMainWindowHandler::statusWithKeysMissing()
{
    // Two characters that are no JSON take the full path with every key absent.
    GuiConfig config = bridgekit::defaultConfig();
    // Shows up again in both setDevice calls, as the text brings no device kind.
    config.mfe = 0;
    // This value and the serial number differ from the defaults, so finding 55 and "kept"
    // afterwards proves that absent keys neither clear nor reset them.
    config.maxIntern = 55;
    config.serialNumber = QStringLiteral("kept");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    m_bridge->handler().parseAndSetResponse(QStringLiteral("xx"));
    // Absent texts become empty entries, with two exceptions: the network state falls back to the
    // title of alert 0, and the device state to the word shown here.
    QCOMPARE(
        m_bridge->calls(),
        (QStringList{QStringLiteral("root.update_network([\"%1\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"])")
                         .arg(alertTitle(0)),
                     QStringLiteral("root.update_intern([\"\",\"\",\"\",\"\",\"\",\"\"])"),
                     QStringLiteral("root.update_fisco([\"0\",\"\",\"\",\"\",\"\"])"),
                     QStringLiteral("root.update_information([\"kept\",\"\",\"\",\"Atenção\",0,\"\"])"),
                     QStringLiteral("HeaderManager.setDevice(0)"), QStringLiteral("root.setDevice(0)")}));
    QCOMPARE(m_bridge->handler().guiConfig().maxIntern, 55);
}

void TestMainWindowHandler::configurationWindowRoundTrip()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    // The window's object in the scene. Raising its signals stands for the user's actions, and the
    // calls recorded for it are what the user would see.
    QObject* window = m_bridge->object(QStringLiteral("DataManager"));
    // The window opens and asks for its values.
    runInScene(window, QStringLiteral("request_config_data()"));
    QCOMPARE(m_bridge->calls(),
             QStringList{QStringLiteral("DataManager.updateConfigData(%1)").arg(kDefaultWindowValues)});

    // The user saves: a JavaScript array of sixteen values, flags as 0 and 1, the code as text.
    runInScene(window, QStringLiteral(
                           "updateConfig([7, 0, 2, 1, 300, 0, 15, 1, 2, 0, 30, 1, 5, 1, \"ABC-123\", 0])"));
    // Parsed before comparing, so the order of the members and the layout of the text do not
    // matter here.
    const QJsonObject sent = configurationSent(m_bridge->writes());
    // Listed in the order of the window's array: position 0 is MaxIntern, 1 AlertCuponActive, and
    // so on to 15, AlertSEFAZMessageActive. The list carries no names, so moving an entry on one
    // side alone would assign values to the wrong settings.
    const QJsonObject expected{{"MaxIntern", 7},
                               {"AlertCuponActive", 0},
                               {"ConnDownTimeout", 2},
                               {"AlertConnectionActive", 1},
                               {"CommTimeout", 300},
                               {"AlertSEFAZCommActive", 0},
                               {"TransTimeout", 15},
                               {"AlertSEFAZTransActive", 1},
                               {"BatteryLevel", 2},
                               {"AlertBatteryLevelActive", 0},
                               {"MinCertTimeout", 30},
                               {"AlertCertActive", 1},
                               {"PopupTimeout", 5},
                               {"AllowPopups", 1},
                               {"CodigoAtivacao", "ABC-123"},
                               {"AlertSEFAZMessageActive", 0}};
    QCOMPARE(sent, expected);
    // Saving does not refresh the window; the service's answer does.
    QCOMPARE(m_bridge->calls(), QStringList());

    // The service answers with message 500, made by its own writer from what it stored.
    ServiceConfigRecord stored;
    // Repeats what was saved, except PopupTimeout and AllowPopups, which are left unset because
    // this answer does not bring them to the tray.
    stored.MaxIntern = 7;
    stored.AlertCuponActive = 0;
    stored.ConnDownTimeout = 2;
    stored.AlertConnectionActive = 1;
    stored.CommTimeout = 300;
    stored.AlertSEFAZCommActive = 0;
    stored.TransTimeout = 15;
    stored.AlertSEFAZTransActive = 1;
    stored.BatteryLevel = 2;
    stored.AlertBatteryLevelActive = 0;
    stored.MinCertTimeout = 30;
    stored.AlertCertActive = 1;
    stored.AlertSEFAZMessageActive = 0;
    stored.CodigoAtivacao = QStringLiteral("ABC-123");
    m_bridge->handler().onConfigurationFromSW(
        QString::fromUtf8(QJsonDocument(buildConfigJson(stored)).toJson(QJsonDocument::Indented)));
    // The 5 and 1 at positions 12 and 13 come from the tray's own record, where saving had put
    // them. The other values come from the answer.
    QCOMPARE(m_bridge->calls(),
             QStringList{QStringLiteral(
                 "DataManager.updateConfigData([7,0,2,1,300,0,15,1,2,0,30,1,5,1,\"ABC-123\",0])")});
}

void TestMainWindowHandler::windowEntries_data()
{
    // Each row puts one entry at one position of an otherwise unchanged list. Where the entry is
    // refused, the expected value is the one already stored.
    QTest::addColumn<int>("position");
    QTest::addColumn<QVariant>("entry");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("sent");
    // A text is accepted if it holds a whole number in range. Here 0 is below the minimum of 1, so
    // the stored 100 is sent.
    QTest::newRow("MaxIntern 0 refused") << 0 << QVariant("0") << "MaxIntern" << QJsonValue(100);
    QTest::newRow("MaxIntern 1") << 0 << QVariant(1) << "MaxIntern" << QJsonValue(1);
    QTest::newRow("MaxIntern empty") << 0 << QVariant("") << "MaxIntern" << QJsonValue(100);
    QTest::newRow("MaxIntern no number") << 0 << QVariant("12a") << "MaxIntern" << QJsonValue(100);
    // Not rounded or cut, unlike a number in JSON: a text that is no whole number is refused as a
    // whole.
    QTest::newRow("MaxIntern fraction") << 0 << QVariant("2.5") << "MaxIntern" << QJsonValue(100);
    QTest::newRow("ConnDownTimeout 0 refused") << 2 << QVariant(0) << "ConnDownTimeout" << QJsonValue(1);
    QTest::newRow("CommTimeout 0 refused") << 4 << QVariant(0) << "CommTimeout" << QJsonValue(200);
    // The lower limit differs by setting. This one, MinCertTimeout and PopupTimeout accept 0,
    // while MaxIntern, ConnDownTimeout and CommTimeout start at 1.
    QTest::newRow("TransTimeout 0") << 6 << QVariant(0) << "TransTimeout" << QJsonValue(0);
    QTest::newRow("TransTimeout -1 refused") << 6 << QVariant(-1) << "TransTimeout" << QJsonValue(200);
    QTest::newRow("BatteryLevel 2") << 8 << QVariant(2) << "BatteryLevel" << QJsonValue(2);
    QTest::newRow("MinCertTimeout 0") << 10 << QVariant(0) << "MinCertTimeout" << QJsonValue(0);
    QTest::newRow("PopupTimeout 0") << 12 << QVariant(0) << "PopupTimeout" << QJsonValue(0);
    // Any other number than 0 means on and is sent as 1, negative ones included.
    QTest::newRow("flag 2 is on") << 1 << QVariant(2) << "AlertCuponActive" << QJsonValue(1);
    QTest::newRow("flag 0 is off") << 1 << QVariant(0) << "AlertCuponActive" << QJsonValue(0);
    QTest::newRow("flag -3 is on") << 13 << QVariant(-3) << "AllowPopups" << QJsonValue(1);
    // Flags have to arrive as numbers. A boolean false is not taken as 0, so the flag keeps its
    // stored 1; the scene must send 0 to switch it off.
    QTest::newRow("flag false changes nothing")
        << 1 << QVariant(false) << "AlertCuponActive" << QJsonValue(1);
    QTest::newRow("flag empty") << 15 << QVariant("") << "AlertSEFAZMessageActive" << QJsonValue(1);
    QTest::newRow("code") << 14 << QVariant("NEW-CODE") << "CodigoAtivacao" << QJsonValue("NEW-CODE");
    // Clearing the field does not delete the code. Empty and all-blank entries both send the
    // stored one.
    QTest::newRow("code emptied") << 14 << QVariant("") << "CodigoAtivacao" << QJsonValue("stored");
    QTest::newRow("code blank") << 14 << QVariant("   ") << "CodigoAtivacao" << QJsonValue("stored");
    // The letters EOM end a frame on the link, so a code that contains them needs a different
    // spelling in the raw text and must still read back as typed.
    QTest::newRow("code with EOM") << 14 << QVariant("xEOMy") << "CodigoAtivacao" << QJsonValue("xEOMy");
}

void TestMainWindowHandler::windowEntries()
{
    QFETCH(int, position);
    QFETCH(QVariant, entry);
    QFETCH(QString, key);
    QFETCH(QJsonValue, sent);
    GuiConfig config = bridgekit::defaultConfig();
    // Popups on and the code "stored" make the record agree with the list below, so the replaced
    // entry is the one difference.
    config.allowPopups = true;
    config.codigoAtivacao = QStringLiteral("stored");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    // The values stand in the window's order, flags as 0 and 1; position 14 is the code.
    QVariantList values{100, 1, 1, 1, 200, 1, 200, 1, 0, 1, 1, 1, 1, 1, QStringLiteral("stored"), 1};
    values[position] = entry;
    m_bridge->handler().updateConfig(values);
    const QStringList writes = m_bridge->writes();
    QCOMPARE(writes.size(), 1);
    // The link's frame end never appears in the text; the JSON still reads the same.
    QVERIFY(!writes.first().contains(QLatin1String("EOM")));
    const QJsonObject message = configurationSent(writes);
    // A refused entry is not left out. The message carries all sixteen settings, and a refused one
    // goes with its stored value.
    QCOMPARE(message.size(), 16);
    QCOMPARE(message.value(key), sent);
}

void TestMainWindowHandler::shortListFromTheWindow()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    // Two entries fill positions 0 and 1. The other fourteen are filled from the record, so the
    // message is still complete.
    m_bridge->handler().updateConfig(QVariantList{5, 0});
    const QJsonObject message = configurationSent(m_bridge->writes());
    QCOMPARE(message.size(), 16);
    QCOMPARE(message.value("MaxIntern"), QJsonValue(5));
    QCOMPARE(message.value("AlertCuponActive"), QJsonValue(0));
    // The last position, far past the end of the short list: the 1 is the default record's flag.
    QCOMPARE(message.value("AlertSEFAZMessageActive"), QJsonValue(1));
    QCOMPARE(
        traykit::logMessages(QStringLiteral("[WRN]")),
        QStringList{QStringLiteral(
            "Configuration window sent 2 values instead of 16; the missing ones are left as they were")});
}

void TestMainWindowHandler::standardValues()
{
    GuiConfig config = bridgekit::defaultConfig();
    // Three settings are moved away from the standard so that the reset is visible; the code is
    // set to see that it is not reset.
    config.maxIntern = 3;
    config.commTimeout = 9;
    config.alertCertActive = false;
    config.codigoAtivacao = QStringLiteral("kept");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    runInScene(m_bridge->object(QStringLiteral("DataManager")), QStringLiteral("updateStdConfig()"));
    const QStringList writes = m_bridge->writes();
    QCOMPARE(writes.size(), 1);
    // These are not quite the start values of the record: popups are on with an interval of 10,
    // where initConfigDefaults has them off with 1. The start code is kept. QJsonObject sorts its
    // members, so the order written here does not affect the text compared below.
    const QJsonObject expected{{"MaxIntern", 100},         {"AlertCuponActive", 1},
                               {"ConnDownTimeout", 1},     {"AlertConnectionActive", 1},
                               {"CommTimeout", 200},       {"AlertSEFAZCommActive", 1},
                               {"TransTimeout", 200},      {"AlertSEFAZTransActive", 1},
                               {"BatteryLevel", 0},        {"AlertBatteryLevelActive", 1},
                               {"MinCertTimeout", 1},      {"AlertCertActive", 1},
                               {"PopupTimeout", 10},       {"AllowPopups", 1},
                               {"CodigoAtivacao", "kept"}, {"AlertSEFAZMessageActive", 1}};
    // Indented, four blanks, a line break at the end.
    QCOMPARE(writes.first(), QStringLiteral("2|") + QString::fromUtf8(QJsonDocument(expected).toJson()));
    // The new popup settings reach the message manager at once, without waiting for an answer from
    // the service.
    QVERIFY(m_bridge->handler().messageManager()->popupsAllowed());
    // The setting counts minutes and the timer milliseconds: 10 * 60000 = 600000.
    QCOMPARE(m_bridge->handler().messageManager()->popupInterval(), 10 * 60000);
    QVERIFY(traykit::logMessages(QStringLiteral("[INF]"))
                .contains(QStringLiteral("Bringing configuration to standard values")));
    // The window shows at once what was set.
    QCOMPARE(m_bridge->calls(),
             QStringList{"DataManager.updateConfigData([100,1,1,1,200,1,200,1,0,1,1,1,10,1,\"kept\",1])"});
}

void TestMainWindowHandler::configurationMessage_data()
{
    // calls holds what the window is shown, code what the record contains afterwards.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("code");
    // Text that does not parse is ignored altogether: no call to the window and no change to the
    // code.
    QTest::newRow("no JSON") << "not json" << QStringList() << "stored";
    // The message counts as complete, so absent numbers and flags become 0 instead of keeping
    // their values. 2.5 is cut to 2, which is not 0, so position 11 is 1. The popup interval, the
    // popup switch and the code are exceptions and come from the record.
    QTest::newRow("members missing")
        << "{\"MaxIntern\":9,\"AlertCertActive\":2.5}"
        << QStringList{"DataManager.updateConfigData([9,0,0,0,0,0,0,0,0,0,0,1,1,0,\"stored\",0])"}
        << "stored";
    // An array parses but has no members, so it acts like an empty object, unlike the unparsable
    // text above.
    QTest::newRow("an array")
        << "[1,2]" << QStringList{"DataManager.updateConfigData([0,0,0,0,0,0,0,0,0,0,0,0,1,0,\"stored\",0])"}
        << "stored";
    QTest::newRow("a code")
        << "{\"CodigoAtivacao\":\"new\"}"
        << QStringList{"DataManager.updateConfigData([0,0,0,0,0,0,0,0,0,0,0,0,1,0,\"new\",0])"} << "new";
    // An empty code counts as none, the same rule as for a status message.
    QTest::newRow("an empty code")
        << "{\"CodigoAtivacao\":\"\"}"
        << QStringList{"DataManager.updateConfigData([0,0,0,0,0,0,0,0,0,0,0,0,1,0,\"stored\",0])"}
        << "stored";
}

void TestMainWindowHandler::configurationMessage()
{
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    QFETCH(QString, code);
    GuiConfig config = bridgekit::defaultConfig();
    config.codigoAtivacao = QStringLiteral("stored");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    m_bridge->handler().onConfigurationFromSW(text);
    QCOMPARE(m_bridge->calls(), calls);
    QCOMPARE(m_bridge->handler().guiConfig().codigoAtivacao, code);
    // Taking over the service's configuration must not send it back, or the two sides would keep
    // answering each other.
    QCOMPARE(m_bridge->writes(), QStringList());
}

void TestMainWindowHandler::flagsMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");
    // Here an array is ignored, while onConfigurationFromSW treats it as an object without
    // members.
    QTest::newRow("not an object") << "[1]" << QStringList();
    // The default record's popup settings (interval 1, popups off) come again.
    QTest::newRow("no cloud state") << "{\"MFE\":0,\"PopupTimeout\":1}"
                                    << QStringList{"root.trigger_icon_status(1,0)",
                                                   "HeaderManager.setDevice(0)", "root.setDevice(0)"};
    // The cloud state is inverted on the way: 0 in the message means connected and gives icon
    // state 1. Any other value in this table, or none, gives 0. The popup settings are unchanged,
    // so the configuration window is not refreshed.
    QTest::newRow("cloud up, MF-e") << "{\"MFE\":1,\"CONSTATUS\":0,\"PopupTimeout\":1}"
                                    << QStringList{"root.trigger_icon_status(1,1)",
                                                   "HeaderManager.setDevice(1)", "root.setDevice(1)"};
    QTest::newRow("cloud connecting")
        << "{\"MFE\":0,\"CONSTATUS\":2,\"PopupTimeout\":1}"
        << QStringList{"root.trigger_icon_status(1,0)", "HeaderManager.setDevice(0)", "root.setDevice(0)"};
    // Only this message carries them: the configuration window follows.
    QTest::newRow("popup settings changed")
        << "{\"MFE\":0,\"CONSTATUS\":0,\"PopupTimeout\":10,\"AllowPopups\":1}"
        << QStringList{"root.trigger_icon_status(1,1)",
                       "DataManager.updateConfigData([100,1,1,1,200,1,200,1,0,1,1,1,10,1,\"\",1])",
                       "HeaderManager.setDevice(0)", "root.setDevice(0)"};
}

void TestMainWindowHandler::flagsMessage()
{
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    // Starts from the default record, against which the handler decides whether the popup settings
    // have changed.
    m_bridge = std::make_unique<bridgekit::Bridge>();
    m_bridge->handler().onPopupConfiguration(text);
    QCOMPARE(m_bridge->calls(), calls);
}

void TestMainWindowHandler::drivesTheProductScene()
{
    // Everything the bridge sends the product scene, once each way: not one warning.
    m_bridge =
        std::make_unique<bridgekit::Bridge>(bridgekit::defaultConfig(), QStringLiteral(ORVANE_TRAY_SCENE));
    // Everything below depends on the scene having loaded.
    QVERIFY(m_bridge->root());
    // Confirms that this is the product scene; against the recorder, the calls would prove nothing
    // about the names and parameters of the real QML functions.
    QVERIFY(!m_bridge->isRecorder());
    MainWindowHandler& handler = m_bridge->handler();
    // From here on no result is compared. The test lives on cleanup, which fails it if any call
    // leads to a QML warning, such as a missing function.
    handler.onServiceStatusChange(1);
    handler.onPopupConfiguration(
        QStringLiteral("{\"MFE\":0,\"CONSTATUS\":0,\"UseGateway\":0,\"GatewayIP\":\"\"}"));
    handler.onConfigurationFromSW(
        QString::fromUtf8(QJsonDocument(buildConfigJson(serviceSettings())).toJson(QJsonDocument::Indented)));
    handler.onCloudStatusChange(1);
    // One status of each device kind, with the receipt lists on and then off, so that both forms
    // of the view's calls reach the scene.
    handler.parseAndSetResponse(statusMessage(testkit::StatusAnswer::sat(), false, true));
    handler.parseAndSetResponse(statusMessage(testkit::StatusAnswer::mfe(), true, false));
    // The empty text takes the path of the unreadable device.
    handler.parseAndSetResponse(QString());
    handler.onConfigWindowOpen();
    handler.onCNPJRequest();
    handler.onCNPJRegisterRequest(QStringLiteral("12-345"));
    handler.onCredRejected();
    handler.onCredUnnableTest();
    handler.onUACRequest();
    handler.onCNPJUACRequest();
    handler.onValidateUACCNPJ(QStringLiteral("1"), QStringLiteral("A"), 0, 0, QString());
    handler.credentialTimeout();
    handler.endCredConfig();
    handler.onPasswordResponse(1);
    handler.onMFEConfigUpdateRequested();
    handler.onGWConfigUpdateRequested();
    handler.onMFEConfiguration(QStringLiteral("/nowhere"), QStringLiteral("/nowhere"), 1);
    handler.onMFEConfigurationResponse(QStringLiteral("1"));
    handler.onGatewayConfiguration(1, QStringLiteral("::1"));
    handler.onCupomUIUpdate();
    handler.onPasswordChangeRequested(QStringLiteral("curta"));
    handler.onPasswordChangeRequested(QStringLiteral("Nova-senha-2026"));
    handler.onPasswordResponse(0);
    handler.onPasswordRestoreRequested();
    handler.onPasswordChanged();
    handler.configureNetwork(QVariantList{QStringLiteral("ETHE")}, {}, {}, {});
    handler.onCredentialPopupClosed();
    handler.onCredentialReopenRequested();
    handler.onValidateUAC(QStringLiteral(" "));
    handler.onServiceStatusChange(0);
    // Work that was merely queued has to run now, while the bridge still exists, so that its
    // warnings are recorded before cleanup reads them.
    bridgekit::Bridge::runQueued();
    QCoreApplication::processEvents();
}

// Unlike the record tests, these need a GUI application for the QML scene and the tray icon.
QTEST_MAIN(TestMainWindowHandler)
#include "tst_mainwindowhandler.moc"
