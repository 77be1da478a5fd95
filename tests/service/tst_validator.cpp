/*
 * Checks how each alert condition is raised, kept, cleared and stored in validation.json. A test
 * describes a device answer with StatusAnswer, snapshotOf() turns it into a snapshot, and a check
 * function weighs it against the configuration; it returns whether the state changed and fills a
 * result with the present state and its start. The validator keeps its states for the whole
 * process, so cleanup() resets them between tests, and restart() uses the same reset to act as a
 * new process. Two clocks are in play: the service clock, set with setTestClock(), and the device
 * clock carried in the answer. Conditions differ in which of them they measure by, so a test has
 * to move the right one.
 */
#include "config.h"
#include "serviceclock.h"
#include "statusanswer.h"
#include "statussnapshot.h"
#include "testkit.h"
#include "util.h"
#include "validator.h"

#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

using testkit::LogReader;
using testkit::StatusAnswer;

namespace {

// The service's clock at the start of every test; the device's clock in the
// default answer is the same moment.
const QDateTime kStart(QDate(2024, 1, 15), QTime(10, 30, 0));
// The same moment as kStart in the form the validator writes to its results and its file; change
// the two together.
const QString kStartText = QStringLiteral("2024/01/15-10:30:00");

// The thresholds are low enough for raisingAnswer() to cross them and for one three-minute tick to
// pass the timeouts of 2 and 1 minutes. Raising a value here can stop persistsAcrossRestart() from
// raising its conditions.
ServiceConfigRecord alertConfig()
{
    ServiceConfigRecord config;
    config.TransTimeout = 2;
    config.BatteryLevel = 0;
    config.MinCertTimeout = 1;
    config.MaxIntern = 100;
    config.CommTimeout = 2;
    config.ConnDownTimeout = 1;
    config.AlertBatteryLevelActive = 1;
    config.AlertSEFAZTransActive = 1;
    config.AlertCuponActive = 1;
    config.AlertConnectionActive = 1;
    config.AlertSEFAZCommActive = 1;
    config.AlertSEFAZMessageActive = 1;
    config.AlertCertActive = 1;
    return config;
}

StatusSnapshot snapshotOf(const StatusAnswer& answer, bool goodRead = true)
{
    StatusSnapshot snapshot;
    fillStatusSnapshot(snapshot, answer.fields(), nowLocal(), false);
    // Set after the fill so that the caller's choice stands. With false the checks see a snapshot
    // without a good read and must leave their stored states alone.
    snapshot.activeRead = goodRead;
    return snapshot;
}

// A new process: the states come back from validation.json.
void restart()
{
    // Drops what is in memory without saving, so a test that wants a state to survive must call
    // saveValidationStates() first. The file is read at the next load, not here.
    resetValidatorStates();
}

// What one check gave: `changed` is its return value, the other two come from the result it
// filled. `since` is empty while the condition is not raised.
struct Outcome {
    bool changed = false;
    bool raised = false;
    QString since;
};

// Runs the check for one condition, chosen by the name of its section in validation.json, so the
// same text serves for looking up the saved state. An unknown name gives an outcome with nothing
// changed or raised.
Outcome evaluate(const QString& condition, const ServiceConfigRecord& config, const StatusSnapshot& snapshot)
{
    Outcome outcome;
    ConditionResult result;
    if (condition == QLatin1String("Cupon")) {
        outcome.changed = checkCupons(config, snapshot, result);
    } else if (condition == QLatin1String("SefazTrans")) {
        outcome.changed = checkSefazTrans(config, snapshot, result);
    } else if (condition == QLatin1String("Network")) {
        outcome.changed = checkNetwork(config, snapshot, result);
    } else if (condition == QLatin1String("Certi")) {
        CertificateConditionResult certificate;
        outcome.changed = checkCertificate(config, snapshot, certificate);
        // The certificate and block checks fill results of their own types; just the part they
        // share with the others is passed on.
        result = certificate;
    } else if (condition == QLatin1String("CommSefaz")) {
        initValidatorStates(); // the evaluation's first check loads the states
        outcome.changed = checkSefazComm(config, snapshot, result);
    } else if (condition == QLatin1String("Batt")) {
        // As with the communication check, the states must be loaded beforehand. Calling this at
        // every evaluation does no harm, since loadsOnce() shows that a second call does not load
        // again.
        initValidatorStates();
        outcome.changed = checkBattery(config, snapshot, result);
    } else if (condition == QLatin1String("Block")) {
        BlockConditionResult block;
        outcome.changed = checkBlock(config, snapshot, block);
        result = block;
    }
    outcome.raised = result.raised;
    outcome.since = result.since;
    return outcome;
}

// The answers that raise and clear each condition under alertConfig(), for a
// device clock at `clock`.
StatusAnswer raisingAnswer(const QString& condition, const QDateTime& clock)
{
    // The last contact lies 60 seconds before the device clock, inside the two-minute limit, so
    // the communication condition stays quiet unless its own branch below moves the contact back
    // to ten minutes.
    StatusAnswer answer = StatusAnswer::sat().deviceClock(clock).lastSefazComm(clock.addSecs(-60));
    if (condition == QLatin1String("Cupon"))
        answer.pending(1, 101);
    else if (condition == QLatin1String("SefazTrans"))
        answer.pending(1, 3);
    else if (condition == QLatin1String("Network"))
        answer.linkDown();
    else if (condition == QLatin1String("Certi"))
        answer.certificateExpiry(clock.date());
    else if (condition == QLatin1String("CommSefaz"))
        answer.lastSefazComm(clock.addSecs(-10 * 60));
    else if (condition == QLatin1String("Batt"))
        answer.battery(QStringLiteral("BAIXO"));
    else if (condition == QLatin1String("Block"))
        answer.operationState(QStringLiteral("1"));
    return answer;
}

// A missing or unreadable file gives an empty object. Looking up a section in it then yields an
// undefined value, so the comparison in the test fails without a crash.
QJsonObject savedStates(const QString& folder)
{
    QFile file(folder + QStringLiteral("validation.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Has to be called before the states are loaded: they are read once, and a file written later
// would go unnoticed until the next reset.
void writeStates(const QString& folder, const QByteArray& text)
{
    QFile file(folder + QStringLiteral("validation.json"));
    // A failed check returns from this helper alone; the test is marked as failed, but its caller
    // runs on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

class TestValidator : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestValidator() : DataFolderTest(InitFilePaths) {}

private slots:
    // QtTest calls init() and cleanup() around each test function and each data row. These
    // versions take the place of those in the base class, which therefore have to be called by
    // hand.
    void init()
    {
        DataFolderTest::init();
        setTestClock(kStart);
    }
    void cleanup()
    {
        // Without this a condition raised in one row would still stand in the next, and the next
        // test's validation.json would not be read.
        resetValidatorStates();
        DataFolderTest::cleanup();
    }

    void thresholds_data();
    void thresholds();
    void persistsAcrossRestart_data();
    void persistsAcrossRestart();

    void cupons();
    void sefazTransTiming();
    void networkDownFromTheStart();
    void networkWithoutLastInFile();
    void certificateDays_data();
    void certificateDays();
    void sefazCommWithUnreadableTimes();
    void battery_data();
    void battery();
    void blockLogsAtEveryEvaluation();

    void fileFormat();
    void unreadableFileGivesDefaults();
    void saveBeforeLoadWritesNothing();
    void failedSaveKeepsPreviousFile();
    void loadsOnce();
};

void TestValidator::thresholds_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("elapsedSeconds");
    QTest::addColumn<bool>("raised");

    // Strictly longer than the threshold raises; exactly the threshold does not.
    QTest::newRow("network, 1 min") << "Network" << 1 << 60 << false;
    QTest::newRow("network, 1 min 1 s") << "Network" << 1 << 61 << true;
    // With a threshold of zero a single second is already too long.
    QTest::newRow("network, 0 min, 1 s") << "Network" << 0 << 1 << true;
    QTest::newRow("transmission, 2 min") << "SefazTrans" << 2 << 120 << false;
    QTest::newRow("transmission, 2 min 1 s") << "SefazTrans" << 2 << 121 << true;
    QTest::newRow("transmission, 60 min") << "SefazTrans" << 60 << 3600 << false;
    QTest::newRow("transmission, 60 min 1 s") << "SefazTrans" << 60 << 3601 << true;
    QTest::newRow("communication, 2 min") << "CommSefaz" << 2 << 120 << false;
    QTest::newRow("communication, 2 min 1 s") << "CommSefaz" << 2 << 121 << true;
    QTest::newRow("communication, 1440 min") << "CommSefaz" << 1440 << 86400 << false;
    QTest::newRow("communication, 1440 min 1 s") << "CommSefaz" << 1440 << 86401 << true;
    // Days left: exactly the threshold raises; one second more does not.
    QTest::newRow("certificate, 30 days") << "Certi" << 30 << 30 * 86400 << true;
    QTest::newRow("certificate, 30 days 1 s") << "Certi" << 30 << 30 * 86400 + 1 << false;
    QTest::newRow("certificate, 1 day") << "Certi" << 1 << 86400 << true;
    QTest::newRow("certificate, 1 day 1 s") << "Certi" << 1 << 86401 << false;
}

// The seconds mean something else for each condition: the service clock moves on for Network, the
// device clock moves on for SefazTrans, the last contact moves back for CommSefaz, and for Certi
// they are the time left until expiry.
void TestValidator::thresholds()
{
    QFETCH(QString, condition);
    QFETCH(int, threshold);
    QFETCH(int, elapsedSeconds);
    QFETCH(bool, raised);

    ServiceConfigRecord config = alertConfig();
    Outcome outcome;
    if (condition == QLatin1String("Network")) {
        config.ConnDownTimeout = threshold;
        // Must come before the clock is moved. There is no file, so loading notes the present time
        // as the last time the link was up; loaded later, no time would have passed.
        initValidatorStates(); // the link was last seen up at the start
        setTestClock(kStart.addSecs(elapsedSeconds));
        outcome = evaluate(condition, config, snapshotOf(StatusAnswer::sat().linkDown()));
    } else if (condition == QLatin1String("SefazTrans")) {
        config.TransTimeout = threshold;
        // The first read with receipts just starts the timing. The second one, with a later device
        // clock, is then measured against it: 121 seconds is over two minutes, 120 is not.
        QVERIFY(!evaluate(condition, config, snapshotOf(StatusAnswer::sat().pending(1, 3))).raised);
        outcome = evaluate(
            condition, config,
            snapshotOf(StatusAnswer::sat().pending(1, 3).deviceClock(kStart.addSecs(elapsedSeconds))));
    } else if (condition == QLatin1String("CommSefaz")) {
        config.CommTimeout = threshold;
        outcome = evaluate(condition, config,
                           snapshotOf(StatusAnswer::sat().lastSefazComm(kStart.addSecs(-elapsedSeconds))));
    } else if (condition == QLatin1String("Certi")) {
        config.MinCertTimeout = threshold;
        const QDate expiry(2024, 2, 20);
        // A certificate runs out at midnight at the start of its expiry day. For 30 days and one
        // second the clock is put at 23:59:59 on 20 January, just too early for the alert.
        setTestClock(QDateTime(expiry, QTime(0, 0)).addSecs(-elapsedSeconds));
        outcome = evaluate(condition, config, snapshotOf(StatusAnswer::sat().certificateExpiry(expiry)));
    }
    QCOMPARE(outcome.raised, raised);
    // The row starts with the condition not raised, so a change is reported exactly when it is
    // raised.
    QCOMPARE(outcome.changed, raised);
    // The start comes from the service clock even for SefazTrans, whose waiting time is measured
    // by the device clock.
    QCOMPARE(outcome.since, raised ? nowLocal().toString("yyyy/MM/dd-hh:mm:ss") : QString());
}

void TestValidator::persistsAcrossRestart_data()
{
    QTest::addColumn<QString>("condition");
    for (const char* name : {"Cupon", "SefazTrans", "Network", "Certi", "CommSefaz", "Batt", "Block"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestValidator::persistsAcrossRestart()
{
    QFETCH(QString, condition);
    const ServiceConfigRecord config = alertConfig();
    QDateTime clock = kStart;
    // Moves the service clock; the answers take their device clock from the same variable, so both
    // advance together. Three minutes is longer than any timeout in alertConfig().
    const auto tick = [&clock] {
        clock = clock.addSecs(3 * 60);
        setTestClock(clock);
    };

    // Raise it (the transmission condition needs a second read to time its receipts).
    Outcome first = evaluate(condition, config, snapshotOf(raisingAnswer(condition, clock)));
    // Network needs the second try as well: at the first one the link counts as last up at this
    // very moment, so no time has passed yet.
    if (!first.raised) {
        tick();
        first = evaluate(condition, config, snapshotOf(raisingAnswer(condition, clock)));
    }
    QVERIFY(first.raised);
    QVERIFY(first.changed);
    QCOMPARE(first.since, clock.toString("yyyy/MM/dd-hh:mm:ss"));
    saveValidationStates();
    QCOMPARE(savedStates(m_data->dataFolder()).value(condition).toObject().value("ACTIVE"), QJsonValue(1));

    // Still standing after a restart: no new raise, the old since-time.
    restart();
    // The clock moves on so that the old start differs from the present time. A condition raised
    // anew after the restart would show the later time and be caught.
    tick();
    Outcome again = evaluate(condition, config, snapshotOf(raisingAnswer(condition, clock)));
    QVERIFY(again.raised);
    QVERIFY(!again.changed);
    QCOMPARE(again.since, first.since);

    // Cleared, and the clearing survives a restart too.
    tick();
    const StatusAnswer healthy = StatusAnswer::sat().deviceClock(clock).lastSefazComm(clock.addSecs(-60));
    Outcome cleared = evaluate(condition, config, snapshotOf(healthy));
    QVERIFY(!cleared.raised);
    QVERIFY(cleared.changed);
    QCOMPARE(cleared.since, QString());
    saveValidationStates();
    const QJsonObject section = savedStates(m_data->dataFolder()).value(condition).toObject();
    QCOMPARE(section.value("ACTIVE"), QJsonValue(0));
    QCOMPARE(section.value("TIME"), QJsonValue(first.since)); // kept when cleared

    restart();
    tick();
    // The same answer is used again although the service clock is three minutes further. It still
    // counts as healthy, because the time since the last contact is measured by the device clock
    // in the answer, which leaves it at 60 seconds.
    Outcome still = evaluate(condition, config, snapshotOf(healthy));
    QVERIFY(!still.raised);
    QVERIFY(!still.changed);
}

void TestValidator::cupons()
{
    ServiceConfigRecord config = alertConfig();
    ConditionResult result;
    QVERIFY(!checkCupons(config, snapshotOf(StatusAnswer::sat().pending(1, 100)), result)); // equal: no alert
    QVERIFY(!result.raised);
    QVERIFY(checkCupons(config, snapshotOf(StatusAnswer::sat().pending(1, 101)), result));
    QVERIFY(result.raised);
    QCOMPARE(result.since, kStartText);

    // Switched off, or without a good read: left as it stands, no change reported.
    config.AlertCuponActive = 0;
    // While the switch is off the result says not raised, but the stored state remains raised.
    // That is why 200 receipts further down bring no new change and still show the first start
    // time.
    QVERIFY(!checkCupons(config, snapshotOf(StatusAnswer::sat()), result));
    QVERIFY(!result.raised);
    config.AlertCuponActive = 1;
    QVERIFY(!checkCupons(config, snapshotOf(StatusAnswer::sat(), false), result));
    QVERIFY(!checkCupons(config, snapshotOf(StatusAnswer::sat().pending(1, 200)), result));
    QVERIFY(result.raised); // still the first raise
    QCOMPARE(result.since, kStartText);
    // The first good read below the limit with the switch on is what clears the stored state.
    QVERIFY(checkCupons(config, snapshotOf(StatusAnswer::sat()), result));
    QVERIFY(!result.raised);
}

void TestValidator::sefazTransTiming()
{
    ServiceConfigRecord config = alertConfig();
    ConditionResult result;
    // The minute sets the device clock alone; the service clock stands still throughout, so any
    // waiting time seen here comes from the answers.
    const auto read = [&](int minute, bool pending) {
        StatusAnswer answer = StatusAnswer::sat().deviceClock(kStart.addSecs(minute * 60));
        if (pending)
            answer.pending(5, 7);
        return checkSefazTrans(config, snapshotOf(answer), result);
    };

    // Timed from the device clock of the first read that showed receipts.
    QVERIFY(!read(0, true));
    QVERIFY(read(3, true));
    QVERIFY(result.raised);
    // None pending: cleared and the timing starts afresh at the next receipts.
    QVERIFY(read(4, false));
    // The timing starts again at minute 10. Minute 12 is exactly the two allowed minutes and stays
    // quiet; minute 13 is over them. Timing from the earlier receipts at minute 0 would have
    // raised at once.
    QVERIFY(!read(10, true));
    QVERIFY(!read(12, true));
    QVERIFY(read(13, true));

    // Switched off: cleared, and receipts seen meanwhile are not timed.
    config.AlertSEFAZTransActive = 0;
    QVERIFY(read(14, false));
    QVERIFY(!read(20, true));
    saveValidationStates();
    // No receipts are on record although the read at minute 20 showed some, so the time spent
    // switched off cannot count later.
    QCOMPARE(savedStates(m_data->dataFolder()).value("SefazTrans").toObject().value("Any"), QJsonValue(0));
    config.AlertSEFAZTransActive = 1;
    QVERIFY(!read(30, true)); // the first timed read
    QVERIFY(!result.raised);
    saveValidationStates();
    // Start time plus 30 minutes gives 11:00:00, the device clock of the first read after
    // switching on again.
    QCOMPARE(savedStates(m_data->dataFolder()).value("SefazTrans").toObject().value("CTime"),
             QJsonValue("2024/01/15-11:00:00"));
}

void TestValidator::networkDownFromTheStart()
{
    // No validation.json: the start time counts as the last time the link was up.
    ServiceConfigRecord config = alertConfig();
    config.ConnDownTimeout = 5;
    ConditionResult result;
    // One snapshot serves for several checks while the service clock moves: the time the link has
    // been down is measured when the check runs, not when the snapshot was made.
    const StatusSnapshot down = snapshotOf(StatusAnswer::sat().linkDown());
    QVERIFY(!checkNetwork(config, down, result));
    setTestClock(kStart.addSecs(5 * 60));
    QVERIFY(!checkNetwork(config, down, result));
    setTestClock(kStart.addSecs(5 * 60 + 1));
    QVERIFY(checkNetwork(config, down, result));
    QCOMPARE(result.since, QStringLiteral("2024/01/15-10:35:01"));

    // The switch off clears it; the link up clears it and restarts the count.
    config.AlertConnectionActive = 0;
    QVERIFY(checkNetwork(config, down, result));
    config.AlertConnectionActive = 1;
    // Raised again at once: switching off cleared the alert but not the last time the link was up,
    // which is still 10:30:00.
    QVERIFY(checkNetwork(config, down, result));
    setTestClock(kStart.addSecs(10 * 60));
    // The link is up at 10:40:00, which becomes the new starting point. At 10:45:00 exactly five
    // minutes have passed, so the next check stays quiet.
    QVERIFY(checkNetwork(config, snapshotOf(StatusAnswer::sat()), result));
    setTestClock(kStart.addSecs(15 * 60));
    QVERIFY(!checkNetwork(config, down, result));
    saveValidationStates();
    QCOMPARE(savedStates(m_data->dataFolder()).value("Network").toObject().value("Last"),
             QJsonValue("2024/01/15-10:40:00"));
}

void TestValidator::networkWithoutLastInFile()
{
    // The file exists but has no Last value, which leaves it empty and does not fall back to the
    // start time. With nothing to count from, even three days without a link raise no alert.
    writeStates(m_data->dataFolder(), R"({"Network": {"ACTIVE": 0, "TIME": ""}})");
    ServiceConfigRecord config = alertConfig();
    ConditionResult result;
    const StatusSnapshot down = snapshotOf(StatusAnswer::sat().linkDown());
    setTestClock(kStart.addDays(3));
    QVERIFY(!checkNetwork(config, down, result));
    QVERIFY(!result.raised);
    // Seen up once, the count starts.
    QVERIFY(!checkNetwork(config, snapshotOf(StatusAnswer::sat()), result));
    setTestClock(kStart.addDays(3).addSecs(61));
    QVERIFY(checkNetwork(config, down, result));
}

void TestValidator::certificateDays_data()
{
    QTest::addColumn<QString>("expiry"); // CERT_VENCIMENTO
    QTest::addColumn<int>("minDays");
    QTest::addColumn<bool>("raised");
    QTest::addColumn<double>("daysLeft");
    // The service clock stands at 2024-01-15 10:30:00.
    QTest::newRow("in 10 days 13.5 h") << "20240126" << 11 << true << 10.5625;
    // The same 10.5625 days as above are now more than the threshold of 10, so nothing is raised
    // and the result holds 99999, the value given when there is no alert.
    QTest::newRow("in 10 days 13.5 h, 10 days") << "20240126" << 10 << false << 99999.0;
    // From midnight on 14 January to 10:30 on the 15th is 1 day and 10.5 hours, so the days left
    // go below zero: -1.4375.
    QTest::newRow("expired") << "20240114" << 1 << true << -1.4375;
    QTest::newRow("expired, negative threshold") << "20240114" << -1 << true << -1.4375;
    // A date that cannot be read counts as 0 days left. That raises at a threshold of 0, but not
    // at -1, as the next row shows.
    QTest::newRow("unreadable") << "" << 0 << true << 0.0;
    QTest::newRow("unreadable, negative threshold") << "2024" << -1 << false << 99999.0;
}

void TestValidator::certificateDays()
{
    QFETCH(QString, expiry);
    QFETCH(int, minDays);
    QFETCH(bool, raised);
    QFETCH(double, daysLeft);
    ServiceConfigRecord config = alertConfig();
    config.MinCertTimeout = minDays;
    CertificateConditionResult result;
    QCOMPARE(checkCertificate(config, snapshotOf(StatusAnswer::sat().set(StatusAnswer::CertExpiry, expiry)),
                              result),
             raised);
    QCOMPARE(result.raised, raised);
    QCOMPARE(result.daysLeft, daysLeft);

    config.AlertCertActive = 0;
    // Switching off clears the condition, which is a change just for the rows that had raised it;
    // the days left go back to the value for no alert.
    QCOMPARE(checkCertificate(config, snapshotOf(StatusAnswer::sat()), result), raised);
    QCOMPARE(result.daysLeft, 99999.0);
}

void TestValidator::sefazCommWithUnreadableTimes()
{
    // Times that do not parse count as no time elapsed: the condition clears.
    initValidatorStates();
    ServiceConfigRecord config = alertConfig();
    ConditionResult result;
    // A contact one day old raises the condition first, so that the unreadable time in the next
    // check has something to clear.
    QVERIFY(
        checkSefazComm(config, snapshotOf(StatusAnswer::sat().lastSefazComm(kStart.addDays(-1))), result));
    QVERIFY(
        checkSefazComm(config, snapshotOf(StatusAnswer::sat().set(StatusAnswer::LastSefazComm, "")), result));
    QVERIFY(!result.raised);
    // Now the device clock is the text cut short. The condition was cleared before, so no change
    // is reported this time.
    QVERIFY(!checkSefazComm(config, snapshotOf(StatusAnswer::sat().set(StatusAnswer::DeviceClock, "2024011")),
                            result));
    QVERIFY(!result.raised);
}

void TestValidator::battery_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("raised");
    // The levels rank BAIXO 0, MEDIO 1 and ALTO 2, and the alert is raised when the rank is not
    // above the threshold. A threshold of -1 lies below the lowest rank and so raises nothing.
    QTest::newRow("low, 0") << "BAIXO" << 0 << true;
    QTest::newRow("medium, 0") << "MEDIO" << 0 << false;
    QTest::newRow("medium, 1") << "MEDIO" << 1 << true;
    QTest::newRow("high, 1") << "ALTO" << 1 << false;
    QTest::newRow("high, 2") << "ALTO" << 2 << true;
    // Case matters: lower-case text is not taken as the low level, so a threshold of 1 leaves it
    // quiet. The empty text below is raised at 2, as ALTO is.
    QTest::newRow("lower case low, 1") << "baixo" << 1 << false;
    QTest::newRow("empty, 2") << "" << 2 << true;
    QTest::newRow("low, -1") << "BAIXO" << -1 << false;
}

void TestValidator::battery()
{
    QFETCH(QString, level);
    QFETCH(int, threshold);
    QFETCH(bool, raised);
    initValidatorStates();
    ServiceConfigRecord config = alertConfig();
    config.BatteryLevel = threshold;
    ConditionResult result;
    QCOMPARE(checkBattery(config, snapshotOf(StatusAnswer::sat().battery(level)), result), raised);
    QCOMPARE(result.raised, raised);
    saveValidationStates();
    // The check also notes the threshold it used, and it does so whether or not the alert was
    // raised.
    QCOMPARE(savedStates(m_data->dataFolder()).value("Batt").toObject().value("Level"),
             QJsonValue(threshold));

    config.AlertBatteryLevelActive = 0;
    QCOMPARE(checkBattery(config, snapshotOf(StatusAnswer::sat().battery(level)), result), raised);
    QVERIFY(!result.raised);
}

void TestValidator::blockLogsAtEveryEvaluation()
{
    const ServiceConfigRecord config = alertConfig();
    BlockConditionResult result;
    const StatusSnapshot blocked = snapshotOf(StatusAnswer::sat().operationState("2"));
    QVERIFY(checkBlock(config, blocked, result));
    QCOMPARE(result.stateText, QStringLiteral("Bloqueado pelo Contribuinte"));
    setTestClock(kStart.addSecs(60));
    // The second evaluation is no change and keeps the first start time, but it still writes a log
    // line, which the end of the test counts.
    QVERIFY(!checkBlock(config, blocked, result));
    QVERIFY(result.raised);
    QCOMPARE(result.since, kStartText);
    // Without a good read the result says not raised while the stored state stays blocked; the
    // next good read is therefore the one that reports the change.
    QVERIFY(!checkBlock(config, snapshotOf(StatusAnswer::sat(), false), result)); // no good read: untouched
    QVERIFY(!result.raised);
    QVERIFY(checkBlock(config, snapshotOf(StatusAnswer::sat()), result));
    QCOMPARE(result.stateText, QString());

    const QString line =
        QStringLiteral("Error detected: SAT is blocked : Bloqueado pelo Contribuinte at 2024/01/15-10:30:00");
    // One line for each of the two evaluations that saw the block. Both carry the time of the
    // first raise, although the second ran a minute later.
    QCOMPARE(LogReader(m_data->dataFolder() + "service_log.txt").messages("[ERR]"),
             (QStringList{line, line}));
}

void TestValidator::fileFormat()
{
    // Carried values come back unchanged; every key is written.
    writeStates(m_data->dataFolder(), R"({"Cupon": {"ACTIVE": 0, "TIME": "", "Count": 7, "Max": 250}})");
    initValidatorStates();
    saveValidationStates();
    QFile file(m_data->dataFolder() + "validation.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte for byte, including indentation, sorted keys and the final newline, so a key
    // added to the saved states needs a line here too. Network's Last is empty because a file was
    // present without it.
    const QByteArray expected = R"({
    "Batt": {
        "ACTIVE": 0,
        "Level": 0,
        "TIME": ""
    },
    "Block": {
        "ACTIVE": 0,
        "TIME": ""
    },
    "Certi": {
        "ACTIVE": 0,
        "TIME": ""
    },
    "CommSefaz": {
        "ACTIVE": 0,
        "TIME": ""
    },
    "Cupon": {
        "ACTIVE": 0,
        "Count": 7,
        "Max": 250,
        "TIME": ""
    },
    "Network": {
        "ACTIVE": 0,
        "Last": "",
        "TIME": ""
    },
    "SefazTrans": {
        "ACTIVE": 0,
        "Any": 0,
        "CTime": "",
        "TIME": ""
    }
}
)";
    QCOMPARE(file.readAll(), expected);
}

void TestValidator::unreadableFileGivesDefaults()
{
    writeStates(m_data->dataFolder(), "{ not json");
    initValidatorStates();
    saveValidationStates();
    const QJsonObject saved = savedStates(m_data->dataFolder());
    // A file that cannot be parsed gives the built-in defaults, and these are then saved over it.
    QCOMPARE(saved.value("Cupon").toObject().value("Max"), QJsonValue(99999));
    QCOMPARE(saved.value("Network").toObject().value("Last"), QJsonValue("")); // not the start time

    // Wrong types: numbers read as 0, texts as empty.
    restart();
    // ACTIVE is a number written as text, TIME a number where text belongs, and Batt an array in
    // place of an object. None of them is converted: each reads as if it had no value.
    writeStates(m_data->dataFolder(), R"({"Block": {"ACTIVE": "1", "TIME": 5}, "Batt": [1]})");
    initValidatorStates();
    saveValidationStates();
    QCOMPARE(savedStates(m_data->dataFolder()).value("Block").toObject(),
             (QJsonObject{{"ACTIVE", 0}, {"TIME", ""}}));
}

void TestValidator::saveBeforeLoadWritesNothing()
{
    // Nothing has been loaded since the last reset. If saving wrote anyway, a process that stops
    // early would replace the stored alerts with defaults.
    saveValidationStates();
    QVERIFY(!QFile::exists(m_data->dataFolder() + "validation.json"));

    // Without a file, the link's last time up is the start time.
    initValidatorStates();
    saveValidationStates();
    QCOMPARE(savedStates(m_data->dataFolder()).value("Network").toObject().value("Last"),
             QJsonValue(kStartText));
}

void TestValidator::failedSaveKeepsPreviousFile()
{
    ConditionResult result;
    QVERIFY(checkCupons(alertConfig(), snapshotOf(StatusAnswer::sat().pending(1, 101)), result));
    saveValidationStates();
    const auto content = [this] {
        QFile file(m_data->dataFolder() + "validation.json");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray before = content();
    // Makes sure there is something to lose; otherwise the comparison after the failed save could
    // pass on two empty texts.
    QVERIFY(!before.isEmpty());

    // A device clock text long enough that the file outgrows the size limit.
    const QString longClock(32 * 1024, '9');
    // The device clock is stored as it came, without being parsed, so this read puts 32 KiB of
    // text into the states, twice the limit set below.
    QVERIFY(!checkSefazTrans(
        alertConfig(),
        snapshotOf(StatusAnswer::sat().pending(1, 3).set(StatusAnswer::DeviceClock, longClock)), result));
    {
        // The limit holds for this block alone, so the later save can succeed.
        testkit::FailingWrites full(16 * 1024);
        saveValidationStates();
    }
    QCOMPARE(content(), before);
    QVERIFY(!LogReader(m_data->dataFolder() + "service_log.txt")
                 .messages("[ERR]")
                 .filter("validation.json")
                 .isEmpty());

    // The next save tries again.
    saveValidationStates();
    // The receipts were noted before the failed save, so finding them in the file shows that the
    // failure did not drop the unsaved states from memory.
    QCOMPARE(savedStates(m_data->dataFolder()).value("SefazTrans").toObject().value("Any"), QJsonValue(1));
}

void TestValidator::loadsOnce()
{
    initValidatorStates();
    initValidatorStates();
    // Loading logs this line once. A second load would put the file's content over changes not yet
    // saved, and evaluate() depends on repeated calls not doing that.
    QCOMPARE(LogReader(m_data->dataFolder() + "service_log.txt")
                 .messages("[INF]")
                 .count("Initing validator states"),
             1);
}

QTEST_GUILESS_MAIN(TestValidator)
#include "tst_validator.moc"
