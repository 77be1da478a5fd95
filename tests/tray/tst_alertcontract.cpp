// The two programs agree on the alert list: status messages made by the
// service's own monitor (its alert evaluation and status-message builder, linked
// in) are read by the tray's alert raising, which must raise the alerts the
// service listed, in its order, with what their entries carry.
#include "alertcatalogue.h"
#include "alertraising.h"
#include "cloudconfig.h"
#include "config.h"
#include "globals.h"
#include "mfesettings.h"
#include "satmanager.h"
#include "serviceclock.h"
#include "statusanswer.h"
#include "testkit.h"
#include "trayalertcatalogue.h"
#include "util.h"
#include "validator.h"

#include <QJsonDocument>
#include <QtTest>

using testkit::StatusAnswer;

namespace {

// Takes one status message from service to tray in a single process: SatManager reads a device
// answer under a test clock, its lastStatusJson is parsed, and raiseInTray hands the object to an
// AlertRaising whose emitted messages are collected. Each side has its own clock: readAt sets the
// service's for each read, while the tray's stands at kTrayNow, ten minutes after kStart. That
// keeps the two halves of a stamp, raise time and start time, apart in the expected texts.
// Settings, catalogue and titles are process-wide, so init puts them back before each test.
const QDateTime kStart(QDate(2024, 1, 15), QTime(10, 30, 0));
const QDateTime kTrayNow(QDate(2024, 1, 15), QTime(10, 40, 0));
const QString kTimeFormat = QStringLiteral("dd-MM-yyyy hh:mm:ss");

// The pointer to member lets one helper change whichever int setting a test names. The write is
// done under configSaveMutex, which the locker holds until the function returns.
void setConfig(int ServiceConfigRecord::*field, int value)
{
    QMutexLocker locker(&configSaveMutex);
    ServiceConfig.*field = value;
}

// A healthy device read at `at`, in touch with SEFAZ a minute before.
StatusAnswer healthy(const QDateTime& at, bool mfe = false)
{
    StatusAnswer answer = mfe ? StatusAnswer::mfe() : StatusAnswer::sat();
    answer.deviceClock(at).lastSefazComm(at.addSecs(-60));
    return answer;
}

// The monitor reads `answer` at `at`; its status message, parsed.
QJsonObject readAt(SatManager& manager, const QDateTime& at, const StatusAnswer& answer)
{
    // The clock is set before the read because the start times the tests expect are these clock
    // values. A message that is not JSON parses to an empty object, so a test then fails on its
    // comparisons.
    setTestClock(at);
    manager.process_read(answer.text());
    return QJsonDocument::fromJson(manager.lastStatusJson().toUtf8()).object();
}

} // namespace

class TestAlertContract : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestAlertContract() : DataFolderTest(EnterFolder) {}

private slots:
    void init();
    void cleanup();

    void severalAlertsReachTray();
    void blockedDeviceByKind_data();
    void blockedDeviceByKind();
    void noAlertRaisesNothing();

private:
    // The tray's side: what its status view keeps and its alert raising emits.
    QList<quillmark::ErrMessage> raiseInTray(const QJsonObject& status);
    quillmark::GuiConfig m_trayConfig;
};

void TestAlertContract::init()
{
    DataFolderTest::init();
    initFilePaths();
    loadConfig();
    saveConfig();
    loadMqttSettings();
    saveMqttSettings();
    loadMfeSettings();
    saveMfeSettings();
    configureGateway();
    setTestClock(kStart);
    buildAlertIdMap();
    mqttConnectionState = 1;
    resetValidatorStates();
    // Raising writes into the shared definitions, so what an earlier test raised must not remain.
    // raiseInTray calls initAlertParameters to fill the catalogue again.
    quillmark::alertCatalogue = {};
    quillmark::alertTitles.clear();
    m_trayConfig = quillmark::GuiConfig();
}

void TestAlertContract::cleanup()
{
    resetValidatorStates();
    DataFolderTest::cleanup();
}

// Builds a new AlertRaising for each call. Sender and receiver live in one thread, so the lambda
// runs inside evaluateErrorRecords: the list is complete on return, and the captured local
// outlives the connection.
QList<quillmark::ErrMessage> TestAlertContract::raiseInTray(const QJsonObject& status)
{
    quillmark::AlertRaising raising(m_trayConfig);
    raising.setClock([] { return kTrayNow.toMSecsSinceEpoch(); });
    raising.initAlertParameters();
    // The status view keeps the operation state's title before the alerts are raised.
    m_trayConfig.operationState =
        quillmark::alertTitle(status["STT"].toObject()["STA"].toObject()["SST"].toInt());
    QList<quillmark::ErrMessage> raised;
    connect(&raising, &quillmark::AlertRaising::request_popup_message, this,
            [&raised](const quillmark::ErrMessage& message) { raised << message; });
    raising.evaluateErrorRecords(status);
    return raised;
}

// Three reads build up the case: healthy at 10:30:00, receipts pending at 10:31:00, and the
// remaining troubles added at 10:35:00. Only the last message goes to the tray, so a start time of
// 10:31 has to come from what the manager remembers between reads.
void TestAlertContract::severalAlertsReachTray()
{
    setConfig(&ServiceConfigRecord::MaxIntern, 1);
    setConfig(&ServiceConfigRecord::BatteryLevel, 2);
    setConfig(&ServiceConfigRecord::AlertSEFAZMessageActive, 1);
    // The quotation marks must be escaped in the status JSON and come back unchanged in the tray's
    // advice map.
    const QString sefazText = QStringLiteral("Contribuinte \"irregular\", procure a SEFAZ");
    SatManager manager;
    readAt(manager, kStart, healthy(kStart));
    const QDateTime held = kStart.addSecs(60);
    readAt(manager, held, healthy(held).pending(10, 19));
    const QDateTime at = kStart.addSecs(300);
    StatusAnswer answer = healthy(at);
    answer.pending(10, 19).linkDown().sefazMessage(sefazText).operationState("2");
    // Replaces the contact one minute old set by healthy() with one an hour before the read,
    // 09:35:00.
    answer.lastSefazComm(at.addSecs(-3600));
    const QJsonObject status = readAt(manager, at, answer);

    const QJsonObject errors = status["ERS"].toObject();
    QList<int> listed;
    // Entries are keyed ER0, ER1 and so on up to CNT. A missing one would read as code 0 here and
    // break the match with the raised types.
    for (int i = 0; i < errors["CNT"].toInt(); ++i)
        listed << errors["ER" + QString::number(i)].toObject()["IDS"].toInt();
    // Without this count two empty lists would match and the loop below would check nothing.
    QCOMPARE(listed.size(), 7); // receipts, transmission, network, communication, battery, message, blocked

    const QList<quillmark::ErrMessage> raised = raiseInTray(status);
    QList<int> types;
    for (const quillmark::ErrMessage& message : raised)
        types << message.type;
    QCOMPARE(types, listed);

    const QString now = kTrayNow.toString(kTimeFormat);
    for (const quillmark::ErrMessage& message : raised) {
        // The types were just found equal to the listed codes, so a type's position is also its ER
        // index. This relies on each code being listed once.
        const QJsonObject details =
            errors["ER" + QString::number(types.indexOf(message.type))].toObject()["INN"].toObject();
        switch (message.type) {
        case 6:
            QCOMPARE(message.adviceMap.value("Mensagem"), sefazText);
            // This alert has no start time: the half after "&&" is " - ", giving "15-01-2024
            // 10:40:00&& - ".
            QCOMPARE(message.timeText, now + "&& - ");
            break;
        case 8:
            QCOMPARE(message.title, QStringLiteral("Cuidado"));
            // Held since the read that first saw the receipts.
            QCOMPARE(message.timeText, now + "&&" + held.toString(kTimeFormat));
            break;
        case 10:
            QCOMPARE(message.text, QStringLiteral("SAT Bloqueado\nEstado: Bloqueado pelo Contribuinte"));
            // The block first appears in the third read, so its start is 10:35:00, not the
            // 10:31:00 of the receipts.
            QCOMPARE(message.timeText, now + "&&" + at.toString(kTimeFormat));
            break;
        default: {
            // Every timed alert carries a start time the tray can read.
            const QDateTime since =
                QDateTime::fromString(details["INT"].toString(), QStringLiteral("yyyy/MM/dd-hh:mm:ss"));
            // An invalid date formats as an empty text, which would match a stamp with an empty
            // start, so validity is checked first.
            QVERIFY2(since.isValid(), qPrintable(QString::number(message.type)));
            QCOMPARE(message.timeText, now + "&&" + since.toString(kTimeFormat));
        }
        }
    }
}

// The kind of device picks the code and the first line, 10 for SAT and 11 for MF-e; the state
// picks only the wording after "Estado: ".
void TestAlertContract::blockedDeviceByKind_data()
{
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::newRow("SAT by SEFAZ") << false << "1" << 10 << "SAT Bloqueado\nEstado: Bloqueado pela Sefaz";
    QTest::newRow("MF-e by SEFAZ") << true << "1" << 11 << "MFE Bloqueado\nEstado: Bloqueado pela Sefaz";
    QTest::newRow("SAT on its own") << false << "3" << 10 << "SAT Bloqueado\nEstado: Bloqueado Autonomamente";
    QTest::newRow("MF-e for deactivation")
        << true << "4" << 11 << QString::fromUtf8("MFE Bloqueado\nEstado: Bloqueado para Desativação");
}

void TestAlertContract::blockedDeviceByKind()
{
    QFETCH(bool, mfe);
    QFETCH(QString, state);
    QFETCH(int, type);
    QFETCH(QString, text);
    // Set before the manager is built and reads, so that the whole read runs under the device kind
    // of the row.
    mfeMode = mfe;
    SatManager manager;
    const QJsonObject status = readAt(manager, kStart, healthy(kStart, mfe).operationState(state));
    const QList<quillmark::ErrMessage> raised = raiseInTray(status);
    QCOMPARE(raised.size(), 1);
    QCOMPARE(raised.first().type, type);
    QCOMPARE(raised.first().text, text);
    QCOMPARE(raised.first().timeText, kTrayNow.toString(kTimeFormat) + "&&" + kStart.toString(kTimeFormat));
}

void TestAlertContract::noAlertRaisesNothing()
{
    SatManager manager;
    const QJsonObject status = readAt(manager, kStart, healthy(kStart));
    // Compares the whole object, so an ER entry left beside a zero count fails too.
    QCOMPARE(status["ERS"].toObject(), (QJsonObject{{"CNT", 0}}));
    QVERIFY(raiseInTray(status).isEmpty());
}

QTEST_GUILESS_MAIN(TestAlertContract)
#include "tst_alertcontract.moc"
