// The product scene with the real QML bridge over it: a live status message made
// by the service's own builder shows on the status view, a failed read shows the
// unreadable state, the credential popups follow the bridge's queue, the
// technician's area opens on the service's yes and closes with the link, the
// configuration window's values reach message 2, the receipt list fills from
// message 89, and the link of a service that serves another tray program is told as
// such until this one's turn comes. No QML warning along the way.
#include "alertcatalogue.h"
#include "bridgekit.h"
#include "clientmanager.h"
#include "configjson.h"
#include "globals.h"
#include "linkpeer.h"
#include "statusanswer.h"
#include "statussnapshot.h"

#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>

using namespace quillmark;

namespace {

// Read as local time, since no time zone is given. The status test expects the same moment back on
// the scene as 15/01/2024 10:30:07, so the two values change together.
const QDateTime kReadTime(QDate(2024, 1, 15), QTime(10, 30, 7));

// A status message as the service's monitor builds it from `answer` read at kReadTime.
QString statusMessage(const testkit::StatusAnswer& answer, bool mfe)
{
    buildAlertIdMap();
    mfeMode = mfe;
    ServiceConfigRecord config;
    config.MaxIntern = 120;
    config.CodigoAtivacao = QStringLiteral("code-1");
    StatusSnapshot snapshot;
    // An empty result marks an answer that could not be turned into a snapshot. The caller must
    // test for it, because empty text given to parseAndSetResponse is the unreadable-device case
    // and would blur the cause of a failure.
    if (!fillStatusSnapshot(snapshot, answer.fields(), kReadTime, mfe))
        return QString();
    const QJsonObject status = statusObjectFrom(snapshot, answer.field(testkit::StatusAnswer::Serial), false,
                                                buildConfigShortJson(config), mfe);
    mfeMode = false;
    return statusMessageFrom(QStringLiteral("11222333000181"), QJsonObject(), 0, status);
}

// Items and other objects take different routes: isVisible() of an item also counts hidden
// parents, while an object that is not an item, such as a Qt Quick Controls popup, is asked for
// its visible property. Null gives false.
bool isShown(QObject* object)
{
    if (auto* item = qobject_cast<QQuickItem*>(object))
        return item->isVisible();
    return object && object->property("visible").toBool();
}

// The texts shown by the items below `object`.
QStringList shownTexts(QObject* object)
{
    QStringList texts;
    auto* top = qobject_cast<QQuickItem*>(object);
    // Null, or an object that is not an item, gives an empty list.
    if (!top)
        return texts;
    // Walks the visual tree, parents before their children, so the joined texts follow that order.
    // The text of the starting object itself is not included.
    for (QQuickItem* item : top->childItems()) {
        const QVariant text = item->property("text");
        // An item with no text property returns an invalid QVariant, which the type check drops.
        if (item->isVisible() && text.type() == QVariant::String && !text.toString().isEmpty())
            texts << text.toString();
        // Hidden items are still descended into; their children report isVisible() as false too,
        // so none of their texts get in.
        texts << shownTexts(item);
    }
    return texts;
}

// The item named `name` in the window's item tree (delegates included).
QQuickItem* findItem(QQuickItem* item, const QString& name)
{
    // A null start returns null here, so callers need only one check on the result. With duplicate
    // names the first match, depth first, wins.
    if (!item || item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

bool click(QObject* button)
{
    // Emits the clicked signal instead of sending a mouse event, so neither position nor
    // visibility is tested. Handlers connected directly have run by the time it returns, which
    // lets the tests check their effects at once. False means a null button or no clicked without
    // arguments.
    return button && QMetaObject::invokeMethod(button, "clicked");
}

} // namespace

// Each test starts its own bridge with startBridge and looks objects up by name; cleanup then ends
// it, so no scene state passes from one test or data row to the next.
class TestProductSceneBridge : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after each test function and each data row, including failed ones, so a
    // QML warning fails the test that caused it.
    void cleanup()
    {
        if (m_bridge) {
            const QStringList warnings = m_bridge->warnings();
            // The warnings are copied first because they belong to the bridge. The bridge goes
            // before the check because a failing QVERIFY2 returns at once and would leave it alive
            // for the next test.
            m_bridge.reset();
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        }
    }

    void liveStatusAndUnreadableDevice_data()
    {
        QTest::addColumn<bool>("mfe");
        QTest::newRow("SAT") << false;
        QTest::newRow("MF-e") << true;
    }
    void liveStatusAndUnreadableDevice()
    {
        QFETCH(bool, mfe);
        startBridge(bridgekit::defaultConfig());
        MainWindowHandler& handler = m_bridge->handler();
        handler.onServiceStatusChange(1);
        handler.onPopupConfiguration(QStringLiteral("{\"MFE\":%1,\"CONSTATUS\":0}").arg(mfe ? 1 : 0));
        const testkit::StatusAnswer answer =
            mfe ? testkit::StatusAnswer::mfe() : testkit::StatusAnswer::sat();
        const QString message = statusMessage(answer, mfe);
        QVERIFY(!message.isEmpty());
        handler.parseAndSetResponse(message);
        bridgekit::Bridge::runQueued();

        QObject* root = m_bridge->root();
        QCOMPARE(root->property("serial").toString(), answer.field(testkit::StatusAnswer::Serial));
        QCOMPARE(root->property("statusTime").toString(), QStringLiteral("15/01/2024 10:30:07"));
        QVERIFY(root->property("cloudUp").toBool());
        QVERIFY(m_bridge->object(QStringLiteral("deviceLabel"))
                    ->property("text")
                    .toString()
                    .startsWith(mfe ? QLatin1String("MF-e") : QLatin1String("SAT")));
        QCOMPARE(isShown(m_bridge->object(QStringLiteral("mfeGroup"))), mfe);
        // The first two lists have 8 and 6 entries in both modes; only mfeValues depends on the
        // mode, with 9 entries for MF-e and none for SAT.
        QCOMPARE(scenekit::plain(root->property("networkValues")).toList().size(), 8);
        QCOMPARE(scenekit::plain(root->property("internValues")).toList().size(), 6);
        QCOMPARE(scenekit::plain(root->property("mfeValues")).toList().size(), mfe ? 9 : 0);
        QVERIFY(!isShown(m_bridge->object(QStringLiteral("unreadableTitle"))));

        handler.parseAndSetResponse(QString()); // message 13
        bridgekit::Bridge::runQueued();
        QVERIFY(isShown(m_bridge->object(QStringLiteral("unreadableTitle"))));
        // A failed read changes the view but keeps the serial of the last good read.
        QCOMPARE(root->property("serial").toString(), answer.field(testkit::StatusAnswer::Serial));
    }

    void credentialPopupsFollowTheQueue()
    {
        startBridge(bridgekit::defaultConfig());
        MainWindowHandler& handler = m_bridge->handler();
        QObject* cnpjPopup = m_bridge->object(QStringLiteral("cnpjPopup"));
        QObject* uacPopup = m_bridge->object(QStringLiteral("uacPopup"));
        // Both requests arrive before any popup is answered, so the second must wait: only the
        // CNPJ popup may show until it is closed.
        handler.onCNPJRequest(); // message 11
        handler.onUACRequest();  // message 14, while the CNPJ popup is open
        QVERIFY(isShown(cnpjPopup));
        QVERIFY(!isShown(uacPopup));

        // The user closes the CNPJ popup: the code popup comes next.
        QVERIFY(click(cnpjPopup->findChild<QObject*>(QStringLiteral("popupCloseButton"))));
        bridgekit::Bridge::runQueued();
        QVERIFY(isShown(uacPopup));
        QCOMPARE(handler.credentialMode(), 1);

        m_bridge->object(QStringLiteral("uacField"))->setProperty("text", QStringLiteral("demo-code"));
        QVERIFY(click(uacPopup->findChild<QObject*>(QStringLiteral("popupSubmitButton"))));
        // What goes to the service is a message number, a bar and the text. Sending does not close
        // the popup; it stays in its loading state until the service ends the exchange.
        QCOMPARE(m_bridge->writes(), QStringList{QStringLiteral("10|demo-code")});
        QVERIFY(uacPopup->property("loading").toBool());

        handler.endCredConfig(); // message 102
        bridgekit::Bridge::runQueued();
        QVERIFY(!isShown(uacPopup));
        QVERIFY(!handler.credentialPopupOpen());
    }

    void invalidCnpjAnswersInsideThePopup()
    {
        startBridge(bridgekit::defaultConfig());
        m_bridge->handler().onCNPJRequest();
        QObject* popup = m_bridge->object(QStringLiteral("cnpjPopup"));
        // This has five digits where a CNPJ has 14, so it is refused in the popup itself: the
        // message shows, loading stays off and nothing is written.
        m_bridge->object(QStringLiteral("cnpjField"))->setProperty("text", QStringLiteral("12-345"));
        QVERIFY(click(popup->findChild<QObject*>(QStringLiteral("popupSubmitButton"))));
        QCOMPARE(popup->property("message").toString(), QStringLiteral("CNPJ Inválido"));
        QVERIFY(!popup->property("loading").toBool());
        QVERIFY(isShown(popup));
        QCOMPARE(m_bridge->writes(), QStringList());
    }

    void technicianAreaOpensAndClosesWithTheService()
    {
        GuiConfig config = bridgekit::defaultConfig();
        config.codigoAtivacao = QStringLiteral("CODE-7");
        startBridge(config);
        MainWindowHandler& handler = m_bridge->handler();
        QObject* root = m_bridge->root();
        handler.onServiceStatusChange(1);
        // A QML function with untyped parameters takes QVariant, so the page number must be passed
        // as one for invokeMethod to find it.
        QVERIFY(QMetaObject::invokeMethod(root, "showPage", Q_ARG(QVariant, 3)));
        m_bridge->object(QStringLiteral("adminPasswordField"))->setProperty("text", QStringLiteral("s3nha"));
        QVERIFY(click(m_bridge->object(QStringLiteral("adminPasswordButton"))));
        QCOMPARE(m_bridge->writes(), QStringList{QStringLiteral("5|s3nha")});
        // Sending the password unlocks nothing by itself; the area stays shut until the reply with
        // 1 arrives.
        QVERIFY(!root->property("adminUnlocked").toBool());

        handler.onPasswordResponse(1); // message 200
        QVERIFY(root->property("adminUnlocked").toBool());
        // The configuration window asked for its values and shows the code masked.
        QObject* code = m_bridge->object(QStringLiteral("activationCodeField"));
        QCOMPARE(code->property("text").toString(), QStringLiteral("CODE-7"));
        // 2 is TextInput.Password: the property holds the real code while the screen shows it
        // masked.
        QCOMPARE(code->property("echoMode").toInt(), 2);

        m_bridge->object(QStringLiteral("maxInternField"))->setProperty("text", QStringLiteral("150"));
        QVERIFY(click(m_bridge->object(QStringLiteral("configSaveButton"))));
        const QStringList writes = m_bridge->writes();
        // One entry, although the password was written earlier: the test relies on writes() giving
        // just what was sent since it was last read.
        QCOMPARE(writes.size(), 1);
        QVERIFY(writes.first().startsWith(QLatin1String("2|")));
        // mid(2) drops the leading "2|" and leaves the JSON text.
        const QJsonObject sent = QJsonDocument::fromJson(writes.first().mid(2).toUtf8()).object();
        QCOMPARE(sent.value(QStringLiteral("MaxIntern")).toInt(), 150);
        // The masked code was not edited and must still be sent whole, not as mask characters.
        QCOMPARE(sent.value(QStringLiteral("CodigoAtivacao")).toString(), QStringLiteral("CODE-7"));
        QCOMPARE(sent.value(QStringLiteral("AlertCuponActive")).toInt(), 1);

        handler.onServiceStatusChange(0); // the link is lost
        QVERIFY(!root->property("adminUnlocked").toBool());
        QVERIFY(!isShown(m_bridge->object(QStringLiteral("adminArea"))));
    }

    void receiptListFillsFromTheUpdates()
    {
        startBridge(bridgekit::defaultConfig());
        MainWindowHandler& handler = m_bridge->handler();
        const QString key1 = QStringLiteral("CFe35240111222333000181599000040190000123456789");
        const QString key2 = QStringLiteral("CFe35240111222333000181599000040190000124456788");
        // The keys differ, so the updates make two rows. State -1 is the one expected under the
        // in-process tab; state 100 is not.
        handler.onCupomStatusUpdate(QStringLiteral("{\"CUPOM_KEY\":\"%1\",\"CUPOM_STATE\":-1,"
                                                   "\"CUPOM_TIMESTAMP\":\"2024-01-15 10:30:07\"}")
                                        .arg(key1));
        handler.onCupomStatusUpdate(QStringLiteral("{\"CUPOM_KEY\":\"%1\",\"CUPOM_STATE\":100,"
                                                   "\"CUPOM_TIMESTAMP\":\"2024-01-15 10:31:00\"}")
                                        .arg(key2));
        QVERIFY(QMetaObject::invokeMethod(m_bridge->root(), "showPage", Q_ARG(QVariant, 1)));
        bridgekit::Bridge::runQueued();
        QObject* list = m_bridge->object(QStringLiteral("cupomList"));
        QCOMPARE(list->property("count").toInt(), 2);
        m_bridge->object(QStringLiteral("cupomTabs"))->setProperty("currentIndex", 1);
        // The tab narrows the same list from 2 rows to 1.
        QCOMPARE(list->property("count").toInt(), 1);
        const QVariantList inProcess =
            scenekit::plain(m_bridge->root()->property("cupomProcessing")).toList();
        // A row is a list inside a list, so plain() is applied at both levels before toList().
        // Index 3 holds the key and index 2 the state text.
        QCOMPARE(scenekit::plain(inProcess.value(0)).toList().value(3).toString(), key1);
        QCOMPARE(scenekit::plain(inProcess.value(0)).toList().value(2).toString(),
                 QStringLiteral("Em processamento"));
    }

    // The service serves one tray program at a time and closes, without a word, the
    // connection of any other; this one keeps trying and is served once the other goes.
    void serviceServingAnotherTrayIsToldUntilItsTurn()
    {
        startBridge(bridgekit::defaultConfig());
        QObject* root = m_bridge->root();
        traykit::LinkPeer service;
        service.setOneClientAtATime(true);
        QVERIFY(service.listen());
        m_bridge->folder().writePort(service.port());
        QTcpSocket other;
        other.connectToHost(QHostAddress::LocalHost, quint16(service.port()));
        // The other program must hold the single place before the link starts; otherwise the link
        // could be served first and the banner would never be needed.
        QVERIFY(service.waitForConnections(1));

        ClientManager link;
        // Queued, so the handler's slots run from its event loop and not inside the link's emit;
        // the qWaitFor calls below keep that loop turning.
        connect(&link, &ClientManager::serviceStatusChange, &m_bridge->handler(),
                &MainWindowHandler::onServiceStatusChange, Qt::QueuedConnection);
        connect(&link, &ClientManager::cloudStatusChange, &m_bridge->handler(),
                &MainWindowHandler::onCloudStatusChange, Qt::QueuedConnection);
        link.startLink();
        QObject* banner = m_bridge->object(QStringLiteral("serviceDownBanner"));
        // Searched through the visual tree, because delegate items need not be found among the
        // window's QObject children.
        QQuickItem* indicator = findItem(qobject_cast<QQuickWindow*>(root)->contentItem(),
                                         QStringLiteral("serviceLinkIndicator"));
        QVERIFY(indicator);
        // The escapes are UTF-8 bytes, so the text needs fromUtf8; QStringLiteral would make a
        // separate character of each byte.
        const QString servingAnother =
            QString::fromUtf8("O servi\xc3\xa7o Orvane est\xc3\xa1 atendendo outro programa Quillmark, de "
                              "outra sess\xc3\xa3o; a "
                              "conex\xc3\xa3o volta sozinha quando ele for fechado.");
        QVERIFY(QTest::qWaitFor([&] { return shownTexts(banner).join(' ').startsWith(servingAnother); },
                                testkit::scaledTimeout(20000)));
        QVERIFY(shownTexts(indicator).contains(QString::fromUtf8("em outra sess\xc3\xa3o")));
        QVERIFY(!root->property("serviceUp").toBool());

        // Tried again every 5 seconds, and served once the other program has gone.
        QVERIFY(service.waitForRefused(2, 20000));
        QVERIFY(isShown(banner));
        other.disconnectFromHost();
        // The other program was connection 1, so a count of 2 means the link has now been
        // accepted.
        QVERIFY(service.waitForConnections(2, 20000));
        // The scene is expected to report the service as up after this frame, so it is sent before
        // the wait.
        service.sendFrame(QStringLiteral("99| "));
        QVERIFY(QTest::qWaitFor([&] { return root->property("serviceUp").toBool(); },
                                testkit::scaledTimeout(10000)));
        QVERIFY(!isShown(banner));
        QVERIFY(shownTexts(indicator).contains(QStringLiteral("conectado")));
        // Stopped while the peer and the bridge's handler still exist.
        link.stopLink();
    }

private:
    // The bridge over the product scene, wired as the program entry wires it.
    void startBridge(const GuiConfig& config)
    {
        m_bridge = std::make_unique<bridgekit::Bridge>(config, QStringLiteral(ORVANE_TRAY_SCENE), false);
        m_bridge->handler().connectQml(bridgekit::testResolution());
    }

    std::unique_ptr<bridgekit::Bridge> m_bridge;
};

// The class is declared in a .cpp file, so moc's file has to be included after it for its
// meta-object code to be built.
QTEST_MAIN(TestProductSceneBridge)
#include "tst_productscenebridge.moc"
