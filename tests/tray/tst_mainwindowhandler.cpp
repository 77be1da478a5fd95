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

using namespace quillmark;

namespace {

const QDateTime kReadTime(QDate(2024, 1, 15), QTime(10, 30, 7));

// The service's settings behind the status messages of these tests.
ServiceConfigRecord serviceSettings()
{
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
    config.TransmitListStatus = transmitListStatus ? 1 : 0;
    StatusSnapshot snapshot;
    if (!fillStatusSnapshot(snapshot, answer.fields(), kReadTime, mfe))
        return QString();
    const QJsonObject status = statusObjectFrom(snapshot, answer.field(testkit::StatusAnswer::Serial),
                                                transmitListStatus, buildConfigShortJson(config), mfe);
    mfeMode = false;
    return statusMessageFrom(QStringLiteral("11222333000181"), QJsonObject(), 0, status);
}

} // namespace

class TestMainWindowHandler : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void startupGetsTheGeometry();
    void constructorSendsNothingToTheScene();
    void closingLogsAndClosesTheTray();
    void sceneWithoutGatewayHandler();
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

private:
    std::unique_ptr<bridgekit::Bridge> m_bridge;
};

void TestMainWindowHandler::cleanup()
{
    if (m_bridge) {
        const QStringList warnings = m_bridge->warnings();
        m_bridge.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }
}

void TestMainWindowHandler::startupGetsTheGeometry()
{
    GuiConfig config = bridgekit::defaultConfig();
    config.maxIntern = 37;
    m_bridge = std::make_unique<bridgekit::Bridge>(config, QStringLiteral(RECORDER_SCENE), false);
    m_bridge->handler().connectQml(bridgekit::testResolution());
    QCOMPARE(m_bridge->calls(), QStringList{QStringLiteral("root.startup([0,37,1276,695,12,1366,768,1])")});
    QCOMPARE(m_bridge->writes(), QStringList());
}

void TestMainWindowHandler::constructorSendsNothingToTheScene()
{
    m_bridge = std::make_unique<bridgekit::Bridge>(bridgekit::defaultConfig(), QStringLiteral(RECORDER_SCENE),
                                                   false);
    QCOMPARE(m_bridge->calls(), QStringList());
    QVERIFY(!m_bridge->handler().credentialTimerActive());
    QCOMPARE(m_bridge->handler().messageManager()->parent(), m_bridge->root());
}

void TestMainWindowHandler::closingLogsAndClosesTheTray()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    QVERIFY(m_bridge->handler().messageManager()->trayIcon());
    m_bridge->handler().onClosing();
    QCOMPARE(traykit::logMessages(QStringLiteral("[INF]")).count(QStringLiteral("Closing Quillmark")), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!m_bridge->handler().messageManager()->trayIcon());
}

void TestMainWindowHandler::sceneWithoutGatewayHandler()
{
    traykit::TrayFolder folder;
    QString scene = QString::fromUtf8(testkit::readFile(QStringLiteral(RECORDER_SCENE)));
    scene.replace(QStringLiteral("objectName: \"GatewayHandler\""),
                  QStringLiteral("objectName: \"Elsewhere\""));
    const QString path = folder.appData() + QStringLiteral("/no_gateway.qml");
    testkit::writeFile(path, scene.toUtf8());

    m_bridge = std::make_unique<bridgekit::Bridge>(bridgekit::defaultConfig(), path);
    QObject* elsewhere = m_bridge->object(QStringLiteral("Elsewhere"));
    QVERIFY(elsewhere);
    QVERIFY(!m_bridge->object(QStringLiteral("GatewayHandler")));
    QVERIFY(QMetaObject::invokeMethod(elsewhere, "requestConfiguration", Q_ARG(int, 1),
                                      Q_ARG(QString, QStringLiteral("192.168.0.10"))));
    QVERIFY(QMetaObject::invokeMethod(m_bridge->root(), "triggerGWConfigUpdate"));
    QCOMPARE(m_bridge->writes(), QStringList());
    QCOMPARE(m_bridge->calls(), QStringList());
    // The rest works on.
    m_bridge->handler().onServiceStatusChange(1);
    m_bridge->handler().onGatewayConfiguration(1, QStringLiteral("192.168.0.10"));
    QCOMPARE(m_bridge->calls(), QStringList{QStringLiteral("root.trigger_icon_status(0,1)")});
    QCOMPARE(m_bridge->writes(), QStringList{QStringLiteral("21|1&192.168.0.10")});
}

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
    QCOMPARE(m_bridge->calls(), QStringList{call});
}

void TestMainWindowHandler::statusView_data()
{
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<bool>("transmitListStatus");
    QTest::addColumn<int>("trayDevice");
    QTest::addColumn<QStringList>("calls");

    const QString network =
        QStringLiteral("root.update_network([\"Conectado\",\"DHCP\",\"192.168.0.50\",\"00:11:22:33:44:55\","
                       "\"255.255.255.0\",\"192.168.0.1\",\"8.8.8.8\",\"8.8.4.4\"])");
    const QString fiscalTimes =
        QStringLiteral("\"15/01/2024-10:20:00\",\"15/01/2024-10:25:00\",\"01/03/2023\",\"01/03/2028\"])");
    QTest::newRow("SAT")
        << false << false << 0
        << QStringList{
               network,
               "root.update_intern([\"4 GB\",\"26 MB\",\"15/01/2024-10:30:00\",\"01.05.00\",\"00.07\","
               "\"ALTO\"])",
               "root.update_fisco([\"0\"," + fiscalTimes,
               "root.update_information([\"900004019\",\"01.05.00\",\"15/01/2024 10:30\","
               "\"Desbloqueado\",0,\"ALTO\"])",
               "HeaderManager.setDevice(0)",
               "root.setDevice(0)"};
    const QString key = testkit::accessKey(119);
    QTest::newRow("SAT with the receipt lists")
        << false << true << 0
        << QStringList{
               network,
               "root.update_intern([\"4 GB\",\"26 MB\",\"15/01/2024-10:30:00\",\"01.05.00\",\"00.07\","
               "\"ALTO\"])",
               "root.update_fisco([\"1\",\"" + key + "\",\"\",\"\"," + fiscalTimes,
               "root.update_information([\"900004019\",\"01.05.00\",\"15/01/2024 10:30\","
               "\"Desbloqueado\",0,\"ALTO\"])",
               "HeaderManager.setDevice(0)",
               "root.setDevice(0)"};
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
               "root.update_information([\"900004019\",\"01.00.05\",\"15/01/2024 10:30\","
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
    QVERIFY(!message.isEmpty());
    QSignalSpy alerts(&m_bridge->handler(), &MainWindowHandler::request_popup_message);
    m_bridge->handler().parseAndSetResponse(message);
    QCOMPARE(m_bridge->calls(), calls);
    QCOMPARE(alerts.count(), 0);
    QCOMPARE(m_bridge->writes(), QStringList());
}

void TestMainWindowHandler::statusSettings()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    m_bridge->handler().parseAndSetResponse(statusMessage(testkit::StatusAnswer::sat(), false, true));
    const GuiConfig& config = m_bridge->handler().guiConfig();
    QCOMPARE(config.maxIntern, 120);
    QCOMPARE(config.minCertTimeout, 15);
    QCOMPARE(config.connDownTimeout, 3);
    QCOMPARE(config.batteryLevel, 1);
    QCOMPARE(config.transTimeout, 45);
    QCOMPARE(config.commTimeout, 50);
    QCOMPARE(config.transmitListStatus, 1);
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
    QCOMPARE(config.statusTime, QStringLiteral("2024-01-15 10:30:07"));
    QCOMPARE(config.operationState, QStringLiteral("Desbloqueado"));
}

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
    m_bridge->handler().parseAndSetResponse(QString::fromUtf8("{\"STT\":{\"CNF\":" + cnf + "}}"));
    QCOMPARE(m_bridge->handler().guiConfig().codigoAtivacao, code);
}

void TestMainWindowHandler::unreadableDevice_data()
{
    QTest::addColumn<int>("trayDevice");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("alertType");
    QTest::newRow("SAT, message 13") << 0 << "" << 9;
    QTest::newRow("MF-e, message 13") << 1 << "" << 16;
    QTest::newRow("unknown device, message 13") << -1 << "" << 16;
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
    m_bridge->handler().parseAndSetResponse(statusMessage(testkit::StatusAnswer::sat(), false, false));
    m_bridge->calls();
    const GuiConfig before = m_bridge->handler().guiConfig();

    QSignalSpy alerts(&m_bridge->handler(), &MainWindowHandler::request_popup_message);
    m_bridge->handler().parseAndSetResponse(text);
    // The raised alert also reaches the alarm table, through the tray manager.
    QStringList calls = m_bridge->calls();
    QCOMPARE(calls.filter(QStringLiteral("root.updateTableData(")).size(), 1);
    calls = calls.filter(QRegularExpression(QStringLiteral("^(?!root\\.updateTableData\\()")));
    QCOMPARE(calls, QStringList{QStringLiteral("root.update_monitor_unnable_read()")});
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.at(0).at(0).value<ErrMessage>().type, alertType);
    const GuiConfig& after = m_bridge->handler().guiConfig();
    QCOMPARE(after.networkList, before.networkList);
    QCOMPARE(after.deviceList, before.deviceList);
    QCOMPARE(after.fiscalList, before.fiscalList);
    QCOMPARE(after.maxIntern, before.maxIntern);
}

void TestMainWindowHandler::statusWithKeysMissing()
{
    // Two characters that are no JSON take the full path with every key absent.
    GuiConfig config = bridgekit::defaultConfig();
    config.mfe = 0;
    config.maxIntern = 55;
    config.serialNumber = QStringLiteral("kept");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    m_bridge->handler().parseAndSetResponse(QStringLiteral("xx"));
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

QTEST_MAIN(TestMainWindowHandler)
#include "tst_mainwindowhandler.moc"
