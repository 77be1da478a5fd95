// The QML bridge against the recorder scene: its construction and scene wiring,
// the closing step, and a scene that lacks an object.
#include "bridgekit.h"

using namespace quillmark;

class TestMainWindowHandler : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void startupGetsTheGeometry();
    void constructorSendsNothingToTheScene();
    void closingLogsAndClosesTheTray();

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

QTEST_MAIN(TestMainWindowHandler)
#include "tst_mainwindowhandler.moc"
