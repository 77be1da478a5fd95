/*
 * Decides whether each monitored condition holds by comparing the snapshot with configured limits,
 * and remembers since when. The checks share one record of states, loaded once from
 * validation.json by initValidatorStates and written back by saveValidationStates, so changes
 * between saves live in memory alone. A check resets its result first and, once it has a verdict,
 * ends in raise or clear; the return value tells the caller that the condition has just changed,
 * while the result carries the raised mark and its start. checkSefazComm and checkBattery do not
 * load the states themselves, so initValidatorStates or a check that calls it must come before
 * them.
 */
#include "validator.h"

#include "serviceclock.h"
#include "servicelog.h"
#include "settingsfile.h"
#include "util.h"

#include <QJsonObject>
#include <QStringList>

namespace {

const QString kTimeFormat = QStringLiteral("yyyy/MM/dd-hh:mm:ss");
const QString kDateFormat = QStringLiteral("yyyy/MM/dd");
const QString kFileName = QStringLiteral("validation.json");

constexpr int kDefaultCuponMax = 99999;

struct ConditionState {
    bool active = false; // "ACTIVE"
    QString time;        // "TIME": the last raise
};

// Each ConditionState is one section of the file, and the plain values that follow it are stored
// in that same section.
struct ValidatorStates {
    ConditionState batt;
    int battLevel = 0;
    ConditionState network;
    QString networkLast; // the link last seen "Conectado"
    ConditionState commSefaz;
    ConditionState block;
    ConditionState cupon;
    int cuponCount = 0; // carried through the file unchanged
    int cuponMax = kDefaultCuponMax;
    ConditionState sefazTrans;
    bool sefazTransAny = false; // pending receipts are being timed
    QString sefazTransCTime;    // the device clock when they were first seen
    ConditionState certi;
};

// Only the monitor's thread loads, reads and writes the states.
ValidatorStates states;
// Guards both directions: the file is read once, and nothing is written until that has been done.
bool statesInitialised = false;

QString nowText()
{
    return nowLocal().toString(kTimeFormat);
}

// Reads what nowText writes and also the device times, which formatSatTimestamp puts in this same
// layout. Text that does not fit, an empty one included, gives an invalid time, which the elapsed
// functions turn into 0.
QDateTime parseTime(const QString& text)
{
    return QDateTime::fromString(text, kTimeFormat);
}

// The time is taken only on the change from inactive to active, so later calls keep reporting the
// first moment: raised at 10:00 and again at 10:05, since still says 10:00, and only the first
// call returns true.
bool raise(ConditionState& state, ConditionResult& out)
{
    const bool changed = !state.active;
    if (changed) {
        state.active = true;
        state.time = nowText();
    }
    out.raised = true;
    out.since = state.time;
    return changed;
}

// Leaves the time as it is; the next change to active overwrites it. A caller sees true once, when
// an active condition ends.
bool clear(ConditionState& state)
{
    const bool changed = state.active;
    state.active = false;
    return changed;
}

void readState(const QJsonObject& section, ConditionState& state)
{
    state.active = jsonInt(QStringLiteral("ACTIVE"), 0, section) != 0;
    state.time = jsonString(QStringLiteral("TIME"), QString(), section);
}

QJsonObject stateObject(const ConditionState& state)
{
    return QJsonObject{{QStringLiteral("ACTIVE"), state.active ? 1 : 0},
                       {QStringLiteral("TIME"), state.time}};
}

} // namespace

void initValidatorStates()
{
    if (statesInitialised)
        return;

    LOG_INF("Initing validator states");
    states = ValidatorStates();
    // Without a stored file the link counts as last seen now, so the connection time-out runs from
    // this first load instead of from an empty time.
    states.networkLast = nowText();

    bool opened = false;
    const QJsonObject root = readSettingsObject(dataFolder + kFileName, &opened);
    if (opened) {
        // A section that is absent or not an object reads as empty: every key
        // takes its default, and "Last" becomes empty rather than the start time.
        const auto section = [&root](const char* name) { return root.value(QLatin1String(name)).toObject(); };

        const QJsonObject batt = section("Batt");
        readState(batt, states.batt);
        states.battLevel = jsonInt(QStringLiteral("Level"), 0, batt);

        const QJsonObject network = section("Network");
        readState(network, states.network);
        states.networkLast = jsonString(QStringLiteral("Last"), QString(), network);

        readState(section("CommSefaz"), states.commSefaz);
        readState(section("Block"), states.block);

        const QJsonObject cupon = section("Cupon");
        readState(cupon, states.cupon);
        states.cuponCount = jsonInt(QStringLiteral("Count"), 0, cupon);
        states.cuponMax = jsonInt(QStringLiteral("Max"), kDefaultCuponMax, cupon);

        const QJsonObject sefazTrans = section("SefazTrans");
        readState(sefazTrans, states.sefazTrans);
        states.sefazTransAny = jsonInt(QStringLiteral("Any"), 0, sefazTrans) != 0;
        states.sefazTransCTime = jsonString(QStringLiteral("CTime"), QString(), sefazTrans);

        readState(section("Certi"), states.certi);
    }

    // Set even when the file could not be opened: the defaults then stand, and later checks do not
    // try to read it again.
    statesInitialised = true;
}

void saveValidationStates()
{
    // Saving before a load would replace the stored states with defaults.
    if (!statesInitialised)
        return;

    // Section and key names must match those initValidatorStates reads, otherwise a value falls
    // back to its default after a restart.
    QJsonObject batt = stateObject(states.batt);
    batt.insert(QStringLiteral("Level"), states.battLevel);
    QJsonObject network = stateObject(states.network);
    network.insert(QStringLiteral("Last"), states.networkLast);
    QJsonObject cupon = stateObject(states.cupon);
    cupon.insert(QStringLiteral("Count"), states.cuponCount);
    cupon.insert(QStringLiteral("Max"), states.cuponMax);
    QJsonObject sefazTrans = stateObject(states.sefazTrans);
    sefazTrans.insert(QStringLiteral("Any"), states.sefazTransAny ? 1 : 0);
    sefazTrans.insert(QStringLiteral("CTime"), states.sefazTransCTime);

    const QJsonObject root{
        {QStringLiteral("Batt"), batt},
        {QStringLiteral("Network"), network},
        {QStringLiteral("CommSefaz"), stateObject(states.commSefaz)},
        {QStringLiteral("Block"), stateObject(states.block)},
        {QStringLiteral("Cupon"), cupon},
        {QStringLiteral("SefazTrans"), sefazTrans},
        {QStringLiteral("Certi"), stateObject(states.certi)},
    };
    // Replaced whole through the atomic writer: a failed write keeps the previous
    // states on disk (and logs); the next save tries again.
    writeSettingsFile(dataFolder + kFileName, root);
}

// Keeps fractions and the sign: 90 seconds are 1.5 minutes, and a negative result means that the
// second time is the earlier one. The 0 for an invalid time exceeds no limit of 0 or more, so an
// unreadable time raises no time-out alert.
double elapsedMinutes(const QDateTime& from, const QDateTime& to)
{
    if (!from.isValid() || !to.isValid())
        return 0.0;
    return double(from.msecsTo(to)) / 60000.0;
}

double elapsedDays(const QDateTime& from, const QDateTime& to)
{
    if (!from.isValid() || !to.isValid())
        return 0.0;
    return double(from.msecsTo(to)) / 86400000.0;
}

bool checkCupons(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out)
{
    initValidatorStates();
    out = ConditionResult();
    // With the switch off a raised state stays raised, reporting no change.
    if (!snapshot.activeRead || config.AlertCuponActive == 0)
        return false;
    // The limit itself is still allowed: with MaxIntern 10, ten pending receipts clear the state
    // and eleven raise it.
    if (snapshot.pendingCupons > config.MaxIntern)
        return raise(states.cupon, out);
    return clear(states.cupon);
}

bool checkSefazTrans(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out)
{
    initValidatorStates();
    out = ConditionResult();
    if (snapshot.pendingCupons <= 0) {
        // Ends the timing, so that the next pending receipt starts a new period.
        states.sefazTransAny = false;
        return clear(states.sefazTrans);
    }
    // Drops the alert but keeps a start time already taken, so switching the alert on again
    // measures from that start if receipts stayed pending throughout.
    if (config.AlertSEFAZTransActive == 0)
        return clear(states.sefazTrans);

    // Timed on the device's own clock, from the first read that showed receipts pending.
    const QString deviceClock = snapshot.device.value(2);
    if (!states.sefazTransAny) {
        states.sefazTransCTime = deviceClock;
        states.sefazTransAny = true;
    }
    // With TransTimeout 30 and a start at 10:00:00, a device clock of 10:30:00 is not yet enough,
    // while 10:30:01 raises.
    if (elapsedMinutes(parseTime(states.sefazTransCTime), parseTime(deviceClock)) > config.TransTimeout)
        return raise(states.sefazTrans, out);
    return clear(states.sefazTrans);
}

bool checkNetwork(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out)
{
    initValidatorStates();
    out = ConditionResult();
    if (snapshot.network.value(0) == QLatin1String("Conectado")) {
        const bool changed = clear(states.network);
        // Renewed whenever a check finds the link up, so an outage is measured from the last such
        // check, on the service's clock and not the device's.
        states.networkLast = nowText();
        return changed;
    }
    if (elapsedMinutes(parseTime(states.networkLast), nowLocal()) > config.ConnDownTimeout &&
        config.AlertConnectionActive != 0)
        return raise(states.network, out);
    return clear(states.network);
}

bool checkCertificate(ServiceConfigRecord config, StatusSnapshot snapshot, CertificateConditionResult& out)
{
    initValidatorStates();
    out = CertificateConditionResult();
    if (config.AlertCertActive == 0)
        return clear(states.certi);

    const QString expiry = snapshot.fiscal.isEmpty() ? QString() : snapshot.fiscal.last();
    // A date without a time means midnight at its start: at noon on the 10th, an expiry on the
    // 15th is 4.5 days away, and a past date is negative. An empty or unreadable expiry counts as
    // 0 days and so raises the alert whenever MinCertTimeout is 0 or more.
    const double days = elapsedDays(nowLocal(), QDateTime::fromString(expiry, kDateFormat));
    if (days <= config.MinCertTimeout) {
        const bool changed = raise(states.certi, out);
        out.daysLeft = days;
        return changed;
    }
    return clear(states.certi);
}

bool checkSefazComm(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out)
{
    // No load here: the evaluation always runs checkCupons first.
    out = ConditionResult();
    if (config.AlertSEFAZCommActive == 0)
        return clear(states.commSefaz);
    // Both times on the device's clock: its last SEFAZ contact and its current time.
    const double elapsed =
        elapsedMinutes(parseTime(snapshot.fiscal.value(4)), parseTime(snapshot.device.value(2)));
    if (elapsed > config.CommTimeout)
        return raise(states.commSefaz, out);
    return clear(states.commSefaz);
}

bool checkBattery(ServiceConfigRecord config, StatusSnapshot snapshot, ConditionResult& out)
{
    out = ConditionResult();
    if (config.AlertBatteryLevelActive == 0)
        return clear(states.batt);
    const QString level = snapshot.device.value(5);
    // Text other than these two words, an empty one included, ranks as 2.
    const int code = level == QLatin1String("BAIXO") ? 0 : level == QLatin1String("MEDIO") ? 1 : 2;
    // Stores the configured threshold, not the level the device reported.
    states.battLevel = config.BatteryLevel;
    // BatteryLevel is the highest rank that still alerts: 0 raises for BAIXO only, 1 for BAIXO and
    // MEDIO, 2 for whatever the device reports.
    if (config.BatteryLevel >= code)
        return raise(states.batt, out);
    return clear(states.batt);
}

// The configuration is ignored, so no switch turns this check off. Without a good read the state
// stays as it was and no change is reported.
bool checkBlock(ServiceConfigRecord /*config*/, StatusSnapshot snapshot, BlockConditionResult& out)
{
    initValidatorStates();
    out = BlockConditionResult();
    if (!snapshot.activeRead)
        return false;
    // Anything else counts as blocked, including the empty text that operationStateText gives for
    // a state number outside 0 to 4.
    if (snapshot.operationState == QLatin1String("Desbloqueado"))
        return clear(states.block);
    // Comes before the log line, which prints the time that raise has just set or kept. That line
    // is written on each call while the block lasts, not only at its start.
    const bool changed = raise(states.block, out);
    LOG_ERR("Error detected: SAT is blocked : %s at %s", toCString(snapshot.operationState).constData(),
            toCString(states.block.time).constData());
    out.stateText = snapshot.operationState;
    return changed;
}

void resetValidatorStates()
{
    // Drops the states in memory without touching the file, so unsaved changes are lost and the
    // next initValidatorStates reads the file again.
    states = ValidatorStates();
    statesInitialised = false;
}
