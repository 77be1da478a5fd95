/*
 * Feeds status answers to a SatManager and checks the alerts it reports and the events it stores.
 * All but two tests go through readAt(), which sets the clock, hands the answer to process_read()
 * and returns the alert section of the status JSON; the other two call checkErrors() directly. The
 * order of reads matters, because a condition's state carries over from one read to the next and
 * its duration follows the test clock. That state is kept outside the SatManager, so init() and
 * cleanup() reset it.
 */
#include "messageid.h"
#include "monitortest.h"
#include "satinterface.h"
#include "satsimulator.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "statussnapshot.h"

#include <QFile>
#include <QJsonArray>

#include <memory>

using monitortest::healthy;
using monitortest::kSerial;
using monitortest::setConfig;
using monitortest::startTime;
using testkit::LogReader;
using testkit::SatSimulator;
using testkit::StatusAnswer;

namespace {

// Reads `answer` at `at` and returns the "ERS" object of the status message.
QJsonObject readAt(SatManager& manager, const QDateTime& at, const StatusAnswer& answer)
{
    // The clock is set first because process_read() dates and times the conditions by it.
    setTestClock(at);
    manager.process_read(answer.text());
    return monitortest::jsonObject(manager.lastStatusJson())["ERS"].toObject();
}

// Alerts sit under ER0, ER1 and so on. An index past the last one gives an empty object, whose
// numbers read as 0, so a missing alert shows up as a failed comparison.
QJsonObject entry(const QJsonObject& errors, int index)
{
    return errors["ER" + QString::number(index)].toObject();
}

// Returns the alert codes in the order reported. The loop is bounded by CNT and not by the
// object's size, since CNT is itself one of the keys.
QList<int> codesOf(const QJsonObject& errors)
{
    QList<int> codes;
    for (int i = 0; i < errors["CNT"].toInt(); ++i)
        codes << entry(errors, i)["IDS"].toInt();
    return codes;
}

} // namespace

class TestAlertEvaluation : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestAlertEvaluation() : DataFolderTest(EnterFolder) {}

private slots:
    // The base call comes first because prepareProcess() writes the settings files and needs the
    // test's data folder. The validator states are cleared last, so that no condition from an
    // earlier test is standing at the first read.
    void init()
    {
        DataFolderTest::init();
        monitortest::prepareProcess();
        resetValidatorStates();
    }
    void cleanup()
    {
        resetValidatorStates();
        DataFolderTest::cleanup();
    }

    void firstReadStoresSerial();
    void changedSerialEvaluatesNothing();
    void noGoodReadEvaluatesNothing();
    void receiptsInMemory_data();
    void receiptsInMemory();
    void networkByDeviceKind_data();
    void networkByDeviceKind();
    void sefazMessageHasNoEvents_data();
    void sefazMessageHasNoEvents();
    void blockedDevice_data();
    void blockedDevice();
    void unparsableCertificateDateSkipsCondition();
    void severalAlertsInFixedOrder();
};

void TestAlertEvaluation::firstReadStoresSerial()
{
    SatManager manager;
    manager.process_read(healthy().text());
    // No serial was stored before, so the read adopts the device's, in memory and in the settings
    // file. Later evaluations are held against this stored value.
    QCOMPARE(copyServiceConfig().SAT, kSerial);
    QCOMPARE(readSettingsObject(configFilePath)["SAT"].toString(), kSerial);
    QVERIFY(LogReader(logFilePath).contains("[INF]", "First read of SAT/MFE 900004019"));
    // Evaluated in the same call: the first read of a blocked device already alerts.
    const QJsonObject errors = readAt(manager, startTime().addSecs(60), healthy().operationState("1"));
    QCOMPARE(codesOf(errors), QList<int>{10});
}

// The stored serial differs from the device's, and five receipts against a limit of one would
// raise an alert if anything were evaluated. Instead the result is -1, nothing is written, and the
// old serial stays.
void TestAlertEvaluation::changedSerialEvaluatesNothing()
{
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.SAT = QStringLiteral("900000001");
        ServiceConfig.MaxIntern = 1;
    }
    StatusSnapshot snapshot;
    fillStatusSnapshot(snapshot, healthy().pending(1, 5).fields(), startTime(), false);
    snapshot.activeRead = true;
    {
        QMutexLocker locker(&mqttSettingsMutex);
        CloudConfig.serial = kSerial;
    }
    SatManager manager;
    // The snapshot is put in place directly, so that checkErrors() runs alone and its return value
    // can be seen.
    manager.replaceStatusSnapshot(snapshot);
    // Starting from 7 and not 0 shows that the object and the count are left as they were, not
    // merely reset.
    QJsonObject errors{{"CNT", 7}};
    int count = 7;
    QCOMPARE(manager.checkErrors(errors, count), -1);
    QCOMPARE(errors, (QJsonObject{{"CNT", 7}}));
    QCOMPARE(count, 7);
    QVERIFY(monitortest::eventRows().isEmpty());
    QVERIFY(!QFile::exists(dataFolder + "validation.json"));
    QCOMPARE(copyServiceConfig().SAT, QStringLiteral("900000001"));
}

// Without a read the result is 0, which keeps this case apart from the -1 of a changed serial. No
// serial is stored either.
void TestAlertEvaluation::noGoodReadEvaluatesNothing()
{
    SatManager manager;
    QJsonObject errors{{"CNT", 3}};
    int count = 3;
    QCOMPARE(manager.checkErrors(errors, count), 0);
    QCOMPARE(count, 3);
    QCOMPARE(errors, (QJsonObject{{"CNT", 3}}));
    QCOMPARE(copyServiceConfig().SAT, QString());
}

void TestAlertEvaluation::receiptsInMemory_data()
{
    QTest::addColumn<int>("forced");
    QTest::addColumn<int>("title");
    // Titles as text codes: 13 is "Cuidado" and 12 is "Forçando Envio".
    QTest::newRow("forced sending off") << 0 << 13;
    QTest::newRow("forced sending on") << 1 << 12;
}

void TestAlertEvaluation::receiptsInMemory()
{
    QFETCH(int, forced);
    QFETCH(int, title);
    setConfig(&ServiceConfigRecord::AllowForcedSend, forced);
    setConfig(&ServiceConfigRecord::MaxIntern, 5);
    // Held receipts can also raise the transmission alert. With that switched off the count stays
    // at one and ER0 is the receipts alert.
    setConfig(&ServiceConfigRecord::AlertSEFAZTransActive, 0);

    // The answers reach process_read() as text; the simulator is needed for its journal of the
    // commands that the evaluation sends to the device.
    SatSimulator device;
    device.setActivationCode(monitortest::kActivationCode);
    SatManager manager;
    manager.setupInterface();
    QVERIFY(monitortest::startAndHoldPoll(manager));

    // Six receipts held (numbers 120 to 125), the limit is five.
    const QList<int> pending = {6, 6, 5};
    // Row 6 is written when the alert is raised, nothing is added while it stands, and row 27
    // marks the recovery.
    const QList<QStringList> rows = {{"6|" + kSerial}, {"6|" + kSerial}, {"6|" + kSerial, "27|" + kSerial}};
    for (int i = 0; i < pending.size(); ++i) {
        const QDateTime at = startTime().addSecs(60 * i);
        // Both ends count: 120 to 119 + 6 = 125 is six receipts, and the last read's 120 to 124 is
        // five. Five is not above the limit of five, so the alert ends there.
        const QJsonObject errors = readAt(manager, at, healthy(at).pending(120, 119 + pending.at(i)));
        QCOMPARE(monitortest::eventRows(), rows.at(i));
        if (pending.at(i) <= 5) {
            QCOMPARE(errors, (QJsonObject{{"CNT", 0}}));
            continue;
        }
        QCOMPARE(errors["CNT"].toInt(), 1);
        const QJsonObject alert = entry(errors, 0);
        // IDS is the record's code and ID its kind, TTL and BOD are the title and message as text
        // codes, and TYP is the priority. Code and kind are both 8 here; networkByDeviceKind()
        // shows them apart.
        QCOMPARE(alert["IDS"].toInt(), 8);
        QCOMPARE(alert["TTL"].toInt(), title);
        QCOMPARE(alert["BOD"].toInt(), 6);
        QCOMPARE(alert["TYP"].toInt(), 2);
        QCOMPARE(alert["ID"].toInt(), 8);
        const QJsonObject parameters = alert["INN"].toObject();
        QCOMPARE(parameters.keys(), (QStringList{"CPS", "INT", "LIM"}));
        QCOMPARE(parameters["CPS"].toInt(), 6);
        QCOMPARE(parameters["LIM"].toInt(), 5);
        // The second read comes 60 seconds later and still reports the start time: INT is when the
        // alert was raised, not when it was last seen.
        QCOMPARE(parameters["INT"].toString(), startTime().toString("yyyy/MM/dd-hh:mm:ss"));
    }
    // One block command per evaluation while the condition stands.
    monitortest::deliverAnswers(manager);
    // Commands run in the device thread, so the journal is complete only after deliverAnswers()
    // has waited for it. The first two reads are over the limit and the third is not, hence two
    // blocks when forced sending is on.
    const QVector<SatSimulator::Call> calls = device.journal();
    const int blocks = int(std::count_if(calls.cbegin(), calls.cend(), [](const SatSimulator::Call& c) {
        return c.operation == "BloquearSAT";
    }));
    QCOMPARE(blocks, forced ? 2 : 0);
}

void TestAlertEvaluation::networkByDeviceKind_data()
{
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("body");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("SAT") << false << 5 << 3 << QStringList{"3|" + kSerial, "25|" + kSerial};
    QTest::newRow("MF-e") << true << 13 << 36 << QStringList{"36|" + kSerial, "37|" + kSerial};
}

void TestAlertEvaluation::networkByDeviceKind()
{
    QFETCH(bool, mfe);
    QFETCH(int, code);
    QFETCH(int, body);
    QFETCH(QStringList, rows);
    // Set before the first read, because it selects the SAT or the MF-e record: codes 5 and 13,
    // with the same kind 5.
    mfeMode = mfe;
    // The last SEFAZ contact moves along, a minute behind each read, so that the communication
    // alert stays out of the count.
    const auto answerAt = [mfe](const QDateTime& at) {
        StatusAnswer answer = mfe ? StatusAnswer::mfe() : StatusAnswer::sat();
        answer.deviceClock(at).lastSefazComm(at.addSecs(-60));
        return answer;
    };
    SatManager manager;
    QCOMPARE(readAt(manager, startTime(), answerAt(startTime()))["CNT"].toInt(), 0);

    // Down for one minute: not yet more than "ConnDownTimeout"; two minutes: raised.
    QDateTime at = startTime().addSecs(60);
    QCOMPARE(readAt(manager, at, answerAt(at).linkDown())["CNT"].toInt(), 0);
    at = startTime().addSecs(121);
    const QJsonObject errors = readAt(manager, at, answerAt(at).linkDown());
    QCOMPARE(errors["CNT"].toInt(), 1);
    QCOMPARE(entry(errors, 0)["IDS"].toInt(), code);
    QCOMPARE(entry(errors, 0)["ID"].toInt(), 5);
    QCOMPARE(entry(errors, 0)["TYP"].toInt(), 0);
    QCOMPARE(entry(errors, 0)["BOD"].toInt(), body);
    QCOMPARE(entry(errors, 0)["INN"].toObject().keys(), QStringList{"INT"});
    // Only the raise may be recorded while the link is down; the second row appears with the read
    // that finds it up again.
    QCOMPARE(monitortest::eventRows(), rows.mid(0, 1));

    at = startTime().addSecs(180);
    QCOMPARE(readAt(manager, at, answerAt(at))["CNT"].toInt(), 0);
    QCOMPARE(monitortest::eventRows(), rows);
}

void TestAlertEvaluation::sefazMessageHasNoEvents_data()
{
    QTest::addColumn<int>("active");
    QTest::newRow("switch on") << 1;
    QTest::newRow("switch off") << 0;
}

// This alert follows the text in the current read: it is reported twice while the text is there
// and is gone on the third read, with no event row for its start or its end.
void TestAlertEvaluation::sefazMessageHasNoEvents()
{
    QFETCH(int, active);
    setConfig(&ServiceConfigRecord::AlertSEFAZMessageActive, active);
    const QString text = QStringLiteral("Contribuinte \"irregular\", procure a SEFAZ");
    SatManager manager;
    for (int i = 0; i < 2; ++i) {
        const QDateTime at = startTime().addSecs(60 * i);
        const QJsonObject errors = readAt(manager, at, healthy(at).sefazMessage(text));
        if (!active) {
            QCOMPARE(errors, (QJsonObject{{"CNT", 0}}));
            continue;
        }
        QCOMPARE(errors["CNT"].toInt(), 1);
        QCOMPARE(entry(errors, 0)["IDS"].toInt(), 6);
        QCOMPARE(entry(errors, 0)["TYP"].toInt(), 0);
        // The quotation marks have to come back unchanged, so the text must be escaped when the
        // status JSON is built.
        QCOMPARE(entry(errors, 0)["INN"].toObject(), (QJsonObject{{"MGS", text}}));
    }
    const QJsonObject errors = readAt(manager, startTime().addSecs(120), healthy(startTime().addSecs(120)));
    QCOMPARE(errors, (QJsonObject{{"CNT", 0}}));
    QVERIFY(monitortest::eventRows().isEmpty());
}

void TestAlertEvaluation::blockedDevice_data()
{
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("body");
    QTest::newRow("SAT") << false << 10 << 1;
    QTest::newRow("MF-e") << true << 11 << 28;
}

void TestAlertEvaluation::blockedDevice()
{
    QFETCH(bool, mfe);
    QFETCH(int, code);
    QFETCH(int, body);
    mfeMode = mfe;
    StatusAnswer answer = mfe ? StatusAnswer::mfe() : StatusAnswer::sat();
    // State 1 alerts on the very first read; this condition has no waiting time, unlike the
    // network one.
    answer.deviceClock(startTime()).lastSefazComm(startTime().addSecs(-60)).operationState("1");

    SatManager manager;
    const QJsonObject errors = readAt(manager, startTime(), answer);
    QCOMPARE(errors["CNT"].toInt(), 1);
    QCOMPARE(entry(errors, 0)["IDS"].toInt(), code);
    QCOMPARE(entry(errors, 0)["BOD"].toInt(), body);
    const QJsonObject parameters = entry(errors, 0)["INN"].toObject();
    QCOMPARE(parameters["MSG"].toInt(), 15); // "Bloqueado pela Sefaz"
    QCOMPARE(parameters["INT"].toString(), startTime().toString("yyyy/MM/dd-hh:mm:ss"));
    // Only the block condition changed: its state reached validation.json.
    const QJsonObject states = readSettingsObject(dataFolder + "validation.json");
    QCOMPARE(states["Block"].toObject()["ACTIVE"].toInt(), 1);
    // The event row has the message code and not the alert code: for a SAT unit 1, where the alert
    // itself is 10.
    QCOMPARE(monitortest::eventRows(), QStringList{QString::number(body) + "|" + kSerial});
}

void TestAlertEvaluation::unparsableCertificateDateSkipsCondition()
{
    // A limit of 100000 days is more than 270 years, so a certificate with an ordinary expiry date
    // falls under it. Only the empty date can keep the first read quiet.
    setConfig(&ServiceConfigRecord::MinCertTimeout, 100000);
    SatManager manager;
    QCOMPARE(readAt(manager, startTime(), healthy().set(StatusAnswer::CertExpiry, QString())),
             (QJsonObject{{"CNT", 0}}));
    QVERIFY(monitortest::eventRows().isEmpty());
    // The same threshold with a readable date raises it, with the days left.
    const QJsonObject errors = readAt(manager, startTime().addSecs(60), healthy(startTime().addSecs(60)));
    QCOMPARE(codesOf(errors), QList<int>{7});
    QVERIFY(entry(errors, 0)["INN"].toObject()["TME"].toDouble() > 1400.0);
    QCOMPARE(monitortest::eventRows().size(), 1);
}

// Seven conditions hold in one read, to pin the order of the report. It follows neither the codes
// nor the priorities, so a change in the order of evaluation shows here.
void TestAlertEvaluation::severalAlertsInFixedOrder()
{
    setConfig(&ServiceConfigRecord::MaxIntern, 1);
    setConfig(&ServiceConfigRecord::BatteryLevel, 2);
    SatManager manager;
    readAt(manager, startTime(), healthy());
    // Receipts held from the next read on: their transmission is timed from there.
    readAt(manager, startTime().addSecs(60), healthy(startTime().addSecs(60)).pending(10, 19));
    // By now the receipts have been held for 240 seconds, counted from the read at 60.
    const QDateTime at = startTime().addSecs(300);
    StatusAnswer answer = healthy(at);
    // Numbers 10 to 19 are ten receipts against a limit of one. State 2 counts as blocked just as
    // state 1 does.
    answer.pending(10, 19).linkDown().sefazMessage("Aviso").operationState("2");
    // Replaces the contact one minute ago that healthy() sets; an hour of silence raises the
    // communication alert, code 2.
    answer.lastSefazComm(at.addSecs(-3600));
    const QJsonObject errors = readAt(manager, at, answer);
    // Receipts, transmission, network, communication, battery, SEFAZ message, blocked.
    QCOMPARE(codesOf(errors), (QList<int>{8, 3, 5, 2, 4, 6, 10}));
    QCOMPARE(errors["CNT"].toInt(), 7);
    // ER0 to ER6 and CNT make eight keys, so no stray entry is left in the object.
    QCOMPARE(errors.size(), 8);
}

QTEST_GUILESS_MAIN(TestAlertEvaluation)
#include "tst_alertevaluation.moc"
