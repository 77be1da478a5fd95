// The QML bridge's receipt list against the recorder scene: the load from the
// result folders at construction, the table handed to "CupomManager" (queued)
// when the scene asks, and receipt updates (link message 89) that replace an
// entry and, once the scene has shown the table, refresh it.
#include "mainwindowhandler.h"
#include "scenekit.h"
#include "sefazreturntext.h"
#include "traykit.h"

#include <QtTest>

#include <memory>

using namespace quillmark;

namespace {

// Runs a MainWindowHandler against a scene that records the calls made into it, which takeCalls
// returns as text. A test writes its result files first, then calls makeBridge, because the
// folders are read when the handler is built; later changes come in through onCupomStatusUpdate.
// Calls into the scene are queued, so they show up only after the event loop has run. cleanup
// fails a test that left warnings behind.
const QString kKey1 = "CFe35181012345678000190599000040190001231234561";
// The number column of a row comes from inside the key: after the serial 900004019 stands 000456,
// shown as 456, and in kKey1 000123, shown as 123.
const QString kKey2 = "CFe35181012345678000190599000040190004561234562";

// Each arg call fills the lowest marker left, so the calls must stay in the order %1 to %4.
QByteArray result(const QString& key, int state, const QString& timestamp, int cancelled = 0)
{
    return QString("{\"CANCELLED\":%1,\"CFE_ID\":\"%2\",\"CNPJ\":\"12345678000190\","
                   "\"CREATION\":\"2018-10-10 09:00:00\",\"FOREIGN\":\"\",\"SAT\":\"900004019\","
                   "\"SEFAZSTATUS\":{\"MESSAGE\":\"\",\"VALID\":0},\"STATE\":%3,\"TIMESTAMP\":\"%4\"}")
        .arg(cancelled)
        .arg(key)
        .arg(state)
        .arg(timestamp)
        .toUtf8();
}

// The expected wording and outcome come from the tray's own functions, so a row checks the columns
// and their order, not the texts. A nonzero cancelled, such as 2, shows as "1".
QString row(const QString& number, const QString& date, int state, const QString& key, int cancelled = 0)
{
    return scenekit::jsonText(QVariant(QStringList{number, date, sefazReturnText(state), key,
                                                   sefazOutcomeName(sefazOutcome(state)),
                                                   cancelled ? "1" : "0"}));
}

// The cancelled value travels only in the file name, as the last part of "&100&1.json"; the
// message has no field for it. Key and state appear both in the path and in fields of their own.
QString update(const QString& key, int state, const QString& time, int cancelled = 0)
{
    return QString(R"({"CUPOM_KEY":"%1","CUPOM_PATH":"/d/Cupons/ResultsToSend/%1&%2&%4.json",)"
                   R"("CUPOM_SEFAZ_MSG":"Autorizado","CUPOM_SEFAZ_VALID":1,"CUPOM_STATE":%2,)"
                   R"("CUPOM_TIMESTAMP":"%3"})")
        .arg(key)
        .arg(state)
        .arg(time)
        .arg(cancelled);
}

} // namespace

class TestBridgeReceipts : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void loadedAtConstruction();
    void emptyListGivesEmptyTable();
    void updateReplacesEntry();
    void updateThatIsNotJson();
    void updatesFollowShownTable();

private:
    // Must be called before makeBridge, since files written later are not part of the load at
    // construction.
    void writeResult(const QString& folder, const QString& name, const QByteArray& content)
    {
        QVERIFY(QDir().mkpath(m_folder->dataFolder() + "Cupons/" + folder));
        testkit::writeFile(m_folder->dataFolder() + "Cupons/" + folder + "/" + name, content);
    }
    void makeBridge()
    {
        QFile::copy(QStringLiteral(ORVANE_TRAY_ICON), MessageManager::iconPath());
        m_scene = std::make_unique<scenekit::Scene>(QStringLiteral(RECORDER_SCENE));
        QVERIFY(m_scene->root());
        GuiConfig config;
        initConfigDefaults(config);
        m_handler = std::make_unique<MainWindowHandler>(nullptr, m_scene->root(), config);
        m_handler->connectQml(ResolutionChoice());
        // Delivers what was queued while connecting, and the next line discards it, so a test sees
        // only the calls it causes itself.
        QCoreApplication::processEvents();
        scenekit::takeCalls(m_scene->root());
    }
    // What the scene gets when it asks for the table: nothing before the event
    // loop runs (the calls are queued), then the calls.
    QStringList askForTable()
    {
        QMetaObject::invokeMethod(m_scene->root(), "cupomUIUpdate");
        QCoreApplication::processEvents(); // the queued slot
        QCoreApplication::processEvents(); // its queued call into the scene
        return scenekit::takeCalls(m_scene->root());
    }

    // Members are destroyed in reverse order, so the handler goes before the scene whose root it
    // was given, and the folder goes last.
    std::unique_ptr<traykit::TrayFolder> m_folder;
    std::unique_ptr<scenekit::WarningCatcher> m_catcher;
    std::unique_ptr<scenekit::Scene> m_scene;
    std::unique_ptr<MainWindowHandler> m_handler;
};

void TestBridgeReceipts::init()
{
    m_folder = std::make_unique<traykit::TrayFolder>();
    m_catcher = std::make_unique<scenekit::WarningCatcher>();
}

void TestBridgeReceipts::cleanup()
{
    // The handler goes before the scene it works on. Warnings are read once both are gone, so
    // those from the teardown count as well. The check comes last because a failing QVERIFY2
    // returns at once and would skip the resets.
    m_handler.reset();
    m_scene.reset();
    const QStringList warnings = m_catcher->warnings();
    m_catcher.reset();
    m_folder.reset();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

// Each key has two files. For the first, the later state 101 replaces the -1 from the other
// folder; for the second, the newer file is cut short, so the entry stays at -1.
void TestBridgeReceipts::loadedAtConstruction()
{
    writeResult("ResultsSent", kKey1 + "&-1&0.json", result(kKey1, -1, "2018-10-10 10:11:12"));
    writeResult("ResultsToSend", kKey1 + "&101&2.json", result(kKey1, 101, "2018-10-10 10:11:13", 2));
    writeResult("ResultsToSend", kKey2 + "&-1&0.json", result(kKey2, -1, "2018-10-11 08:00:00"));
    // Only the first 150 characters are written, which leaves JSON that cannot be parsed.
    writeResult("ResultsToSend", kKey2 + "&100&0.json", result(kKey2, 100, "2018-10-11 08:00:01").left(150));
    makeBridge();
    QCOMPARE(m_handler->cupomMap().keys(), (QStringList{kKey1, kKey2}));

    // Only on the scene's request, and queued.
    QMetaObject::invokeMethod(m_scene->root(), "cupomUIUpdate");
    QCOMPARE(scenekit::takeCalls(m_scene->root()), QStringList());
    const QString processed = row("123", "10/10/2018 10:11:13", 101, kKey1, 2);
    const QString inProcess = row("456", "11/10/2018 08:00:00", -1, kKey2);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // Newest first.
    QCOMPARE(
        scenekit::takeCalls(m_scene->root()),
        QStringList{QString("CupomManager.setTableContent([%1,%2],[%1],[%2])").arg(inProcess, processed)});
    QVERIFY(traykit::logMessages("[INF]").contains("Current cupom count is 2"));
    // The cut file was reported and left the older entry in place.
    QCOMPARE(traykit::logMessages("[ERR]").size(), 1);
}

void TestBridgeReceipts::emptyListGivesEmptyTable()
{
    makeBridge();
    // An empty list has a call of its own; the scene does not get setTableContent with empty
    // lists.
    QCOMPARE(askForTable(), QStringList{"CupomManager.setTableEmpty()"});
    QVERIFY(traykit::logMessages("[INF]").contains("Current cupom count is 0"));
}

void TestBridgeReceipts::updateReplacesEntry()
{
    writeResult("ResultsToSend", kKey1 + "&-1&0.json", result(kKey1, -1, "2018-10-10 10:11:12"));
    makeBridge();
    // The same key comes with a new state, so the entry is replaced and the map stays at one.
    m_handler->onCupomStatusUpdate(update(kKey1, 100, "2018-10-12 07:00:00"));
    QCoreApplication::processEvents();
    // The scene has not shown the table yet: nothing is pushed to it.
    QVERIFY(!m_handler->cupomRefreshPending());
    QCOMPARE(scenekit::takeCalls(m_scene->root()), QStringList());
    const CupomStatus entry = m_handler->cupomMap().value(kKey1);
    QCOMPARE(m_handler->cupomMap().size(), 1);
    QCOMPARE(entry.state, 100);
    QCOMPARE(entry.path, "/d/Cupons/ResultsToSend/" + kKey1 + "&100&0.json");
    QCOMPARE(entry.timestamp, QString("2018-10-12 07:00:00"));
    QVERIFY(entry.sefazValid);
    QCOMPARE(entry.sefazMessage, QString("Autorizado"));
    QVERIFY(traykit::logMessages("[INF]").contains("Got status 100 for " + kKey1));

    QCOMPARE(askForTable(), QStringList{QString("CupomManager.setTableContent([%1],[],[%1])")
                                            .arg(row("123", "12/10/2018 07:00:00", 100, kKey1))});
}

// Text that does not parse is treated as an update with no fields: it adds an entry under the
// empty key with state 0. Its row has number 0 and an empty date and stands among the finished
// ones.
void TestBridgeReceipts::updateThatIsNotJson()
{
    makeBridge();
    m_handler->onCupomStatusUpdate("not json");
    QCOMPARE(m_handler->cupomMap().keys(), QStringList{""});
    QCOMPARE(m_handler->cupomMap().value("").state, 0);
    QVERIFY(traykit::logMessages("[INF]").contains("Got status 0 for "));
    QCOMPARE(askForTable(),
             QStringList{QString("CupomManager.setTableContent([%1],[],[%1])").arg(row("0", "", 0, ""))});
}

void TestBridgeReceipts::updatesFollowShownTable()
{
    writeResult("ResultsToSend", kKey1 + "&-1&0.json", result(kKey1, -1, "2018-10-10 10:11:12"));
    makeBridge();
    // Asking for the table once is what makes the later updates refresh it without a request.
    QCOMPARE(askForTable(), QStringList{QString("CupomManager.setTableContent([%1],[%1],[])")
                                            .arg(row("123", "10/10/2018 10:11:12", -1, kKey1))});

    // A burst of updates while the table is shown: one refresh with all of them.
    m_handler->onCupomStatusUpdate(update(kKey1, 100, "2018-10-10 10:20:00", 1));
    // This key was not in the list, so the update adds an entry.
    m_handler->onCupomStatusUpdate(update(kKey2, 124, "2018-10-10 10:21:00"));
    // The event loop has not run since the updates, so both wait for the same refresh.
    QVERIFY(m_handler->cupomRefreshPending());
    QTRY_VERIFY(!m_handler->cupomRefreshPending());
    QCoreApplication::processEvents(); // the queued call into the scene
    const QString sale = row("123", "10/10/2018 10:20:00", 100, kKey1, 1);
    const QString postponed = row("456", "10/10/2018 10:21:00", 124, kKey2);
    // One call carries both changes, newest first: 10:21 before 10:20. State 124 is listed as
    // still in process, like -1, while the cancelled sale is in the finished list.
    QCOMPARE(scenekit::takeCalls(m_scene->root()),
             QStringList{QString("CupomManager.setTableContent([%1,%2],[%1],[%2])").arg(postponed, sale)});
}

QTEST_MAIN(TestBridgeReceipts)
#include "tst_bridgereceipts.moc"
