/*
 * Feeds configuration texts from the tray and the cloud into a SatManager that talks to a
 * simulated device, then checks what each one did to the settings files, the recorded output
 * messages and the service log. init() builds a new simulator, manager and recorder before each
 * test function and each data row; a test then calls one or more handlers and compares the outcome
 * with expectations that often come from the _data() function of the same name. Part of the state
 * lives outside these objects: ServiceConfig, the candidate CNPJ, mfeMode and the injected sync
 * failure are global, so a test that injects a failure has to switch it off again. Tests that poll
 * by hand first let the front start and hold the status timer, then call onTimeout() themselves.
 */
#include "configjson.h"
#include "filesync.h"
#include "messageid.h"
#include "monitortest.h"
#include "satinterface.h"
#include "satsimulator.h"
#include "servicelog.h"
#include "settingsfile.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <climits>
#include <memory>

using monitortest::Outputs;
using testkit::LogReader;
using testkit::SatSimulator;

namespace {

// Held as plain int because m_out->ids() returns a QList<int>: a whole expected sequence, order
// included, can then be compared in one step.
constexpr int kConfiguration = toInt(MessageId::ConfigurationUpdate);
constexpr int kFlags = toInt(MessageId::LatestConfigurationFlags);
// The text under this id depends on the command. After onUACCNPJReceived() on a started front it
// is the kind now in force, "1" for MF-e and "0" for SAT. After onMFESATSelection() it tells
// whether the selection was applied, so a SAT selection that succeeds is answered with "1".
constexpr int kMfeAnswer = toInt(MessageId::MfeConfiguration);

QJsonObject savedConfig()
{
    // Read from disk at each call, so a comparison with this object is about what was saved;
    // copyServiceConfig() is the counterpart for what is in force in memory.
    return readSettingsObject(configFilePath);
}

QString indented(const QJsonObject& object)
{
    // QJsonObject keeps its keys sorted, so equal objects give equal text and the answers to the
    // tray can be compared character by character.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

LogReader serviceLog()
{
    return LogReader(logFilePath);
}

// Every line the front logged that tells which communicator it launched.
QStringList launchLines()
{
    // The order of the log is kept and repeated lines are not merged, so comparing with an
    // expected list shows both the order of the launches and that nothing was launched twice.
    QStringList lines;
    for (const QString& line : serviceLog().messages("[INF]")) {
        if (line.startsWith("Using generic") || line.startsWith("Launching"))
            lines << line;
    }
    return lines;
}

} // namespace

// QtTest runs the private slots in the order of their declaration and pairs each test with the
// slot of the same name ending in _data. init() and cleanup() call their DataFolderTest
// counterparts explicitly; leaving out one of these calls would drop the base's part of the set-up
// or clean-up.
class TestConfigCommands : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestConfigCommands() : DataFolderTest(EnterFolder) {}

private slots:
    void init()
    {
        // The base is set up first and cleaned up last, so the simulator, the manager and the
        // recorder exist only in between.
        DataFolderTest::init();
        monitortest::prepareProcess();
        m_device = std::make_unique<SatSimulator>();
        m_manager = std::make_unique<SatManager>();
        m_manager->setupInterface();
        // Made after setupInterface() and from a reference to the manager, which therefore has to
        // outlive it.
        m_out = std::make_unique<Outputs>(*m_manager);
    }
    void cleanup()
    {
        // Taken down in the reverse order of init(): the recorder before the manager it refers to,
        // and the manager before the simulated device it talks to.
        m_out.reset();
        m_manager.reset();
        m_device.reset();
        DataFolderTest::cleanup();
    }

    void trayForm();
    void formValues_data();
    void formValues();
    void notJson_data();
    void notJson();
    void cloudCommand_data();
    void cloudCommand();
    void unsavedChangeIsNoSuccess_data();
    void unsavedChangeIsNoSuccess();
    void cnpj_data();
    void cnpj();
    void activationCode();
    void activationCodeWithCnpj_data();
    void activationCodeWithCnpj();
    void activationCodeRefused_data();
    void activationCodeRefused();
    void settingsWithRefusedCode_data();
    void settingsWithRefusedCode();
    void cnpjKeptAfterRefusedCode();
    void deviceKindSwitchOfStartedFront();
    void deviceSelection_data();
    void deviceSelection();
    void deviceSelectionOfStartedFront();
    void gateway_data();
    void gateway();

private:
    // Declared in the order in which they depend on each other. Members are destroyed in reverse
    // order, so the recorder still goes first if a test object is destroyed without cleanup().
    std::unique_ptr<SatSimulator> m_device;
    std::unique_ptr<SatManager> m_manager;
    std::unique_ptr<Outputs> m_out;
};

void TestConfigCommands::trayForm()
{
    // The tray form carries JSON numbers, not text. MaxIntern 50, CommTimeout 25 and AllowPopups 1
    // differ from the defaults 100, 2 and 0, so a field that was not applied would show in the
    // saved file.
    const QJsonObject form{{"MaxIntern", 50},
                           {"MinCertTimeout", 30},
                           {"ConnDownTimeout", 15},
                           {"BatteryLevel", 1},
                           {"TransTimeout", 20},
                           {"CommTimeout", 25},
                           {"AlertCuponActive", 0},
                           {"AlertCertActive", 0},
                           {"AlertSEFAZMessageActive", 0},
                           {"AlertConnectionActive", 0},
                           {"AlertBatteryLevelActive", 0},
                           {"AlertSEFAZTransActive", 0},
                           {"AlertSEFAZCommActive", 0},
                           {"AllowPopups", 1},
                           {"PopupTimeout", 45},
                           {"CodigoAtivacao", "novo-codigo"}};
    // A spy counts only the signals sent after it was made, so it has to exist before
    // jsonConfigure() runs.
    QSignalSpy codeUpdates(m_manager.get(), &SatManager::update_activation_code);
    m_manager->jsonConfigure(QString::fromUtf8(QJsonDocument(form).toJson()), true);

    const QJsonObject saved = savedConfig();
    // Compares QJsonValue with QJsonValue, so the type counts too: a 50 saved as the text "50"
    // would fail.
    for (auto it = form.constBegin(); it != form.constEnd(); ++it)
        QCOMPARE(saved.value(it.key()), it.value());
    QCOMPARE(codeUpdates.size(), 1);
    QCOMPARE(m_out->ids(), QList<int>{kConfiguration});
    // The answer has to be the settings in force, in full. The check of the code that follows is
    // still needed: if the new code had reached neither the memory nor the answer, these two texts
    // would agree all the same.
    QCOMPARE(m_out->text(kConfiguration), indented(buildConfigJson(copyServiceConfig())));
    QCOMPARE(monitortest::jsonObject(m_out->text(kConfiguration))["CodigoAtivacao"].toString(),
             "novo-codigo");
}

void TestConfigCommands::formValues_data()
{
    // The source decides which JSON type is accepted: the tray form gives its thresholds as
    // numbers, the cloud form as text that holds a number. A value of the other type leaves the
    // setting as it was. AllowPopups and CodigoAtivacao in the cloud form change nothing.
    QTest::addColumn<bool>("fromQML");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("expected"); // in settingsConfig.ini afterwards

    // Defaults: MaxIntern 100, CommTimeout 2, AllowPopups 0, CodigoAtivacao the test's code.
    QTest::newRow("tray number truncated") << true << R"({"MaxIntern": 12.7})"
                                           << "MaxIntern" << QJsonValue(12);
    // The fraction is cut towards zero: -3.9 becomes -3, where rounding or a floor would give -4.
    // In the same way 12.7 becomes 12 and not 13.
    QTest::newRow("tray negative truncated") << true << R"({"MaxIntern": -3.9})"
                                             << "MaxIntern" << QJsonValue(-3);
    // 1e12 does not fit an int, and converting such a double directly is undefined behaviour in
    // C++. The expected result is the nearest limit, here INT_MAX; the cloud row with "-1e12"
    // expects INT_MIN.
    QTest::newRow("tray huge saturates") << true << R"({"MaxIntern": 1e12})"
                                         << "MaxIntern" << QJsonValue(INT_MAX);
    // No conversion from text on this path: "12" is not read as 12, and the default 100 stays.
    QTest::newRow("tray text ignored") << true << R"({"MaxIntern": "12"})"
                                       << "MaxIntern" << QJsonValue(100);
    QTest::newRow("tray missing key") << true << R"({"CommTimeout": 9})"
                                      << "MaxIntern" << QJsonValue(100);
    QTest::newRow("cloud text truncated") << false << R"({"MaxIntern": "12.7"})"
                                          << "MaxIntern" << QJsonValue(12);
    QTest::newRow("cloud huge saturates") << false << R"({"MaxIntern": "-1e12"})"
                                          << "MaxIntern" << QJsonValue(INT_MIN);
    QTest::newRow("cloud no number") << false << R"({"MaxIntern": "abc"})"
                                     << "MaxIntern" << QJsonValue(100);
    QTest::newRow("cloud nan") << false << R"({"MaxIntern": "nan"})"
                               << "MaxIntern" << QJsonValue(100);
    // The mirror image of the tray row with text: a real JSON number is passed over when it comes
    // from the cloud.
    QTest::newRow("cloud number ignored") << false << R"({"MaxIntern": 12})"
                                          << "MaxIntern" << QJsonValue(100);
    QTest::newRow("cloud leaves popups") << false << R"({"AllowPopups": "1"})"
                                         << "AllowPopups" << QJsonValue(0);
    QTest::newRow("tray code") << true << R"({"CodigoAtivacao": "abc"})"
                               << "CodigoAtivacao" << QJsonValue("abc");
    // Inside the raw string the \t is an escape for the JSON parser, which turns it into a tab.
    // Blanks and tabs at both ends are cut before the code is stored.
    QTest::newRow("tray code with blanks at its ends") << true << R"({"CodigoAtivacao": " abc\t "})"
                                                       << "CodigoAtivacao" << QJsonValue("abc");
    // An empty, blank or missing code and one of the wrong type all mean "no change", so a tray
    // form saved with an empty field cannot wipe the code that is in use.
    QTest::newRow("tray empty code kept")
        << true << R"({"CodigoAtivacao": ""})"
        << "CodigoAtivacao" << QJsonValue(QString::fromLatin1(monitortest::kActivationCode));
    QTest::newRow("tray blank code kept")
        << true << R"({"CodigoAtivacao": " "})"
        << "CodigoAtivacao" << QJsonValue(QString::fromLatin1(monitortest::kActivationCode));
    QTest::newRow("tray code missing")
        << true << R"({"MaxIntern": 5})"
        << "CodigoAtivacao" << QJsonValue(QString::fromLatin1(monitortest::kActivationCode));
    QTest::newRow("tray code number")
        << true << R"({"CodigoAtivacao": 5})"
        << "CodigoAtivacao" << QJsonValue(QString::fromLatin1(monitortest::kActivationCode));
    QTest::newRow("cloud leaves code")
        << false << R"({"CodigoAtivacao": "abc"})"
        << "CodigoAtivacao" << QJsonValue(QString::fromLatin1(monitortest::kActivationCode));
}

void TestConfigCommands::formValues()
{
    QFETCH(bool, fromQML);
    QFETCH(QString, json);
    QFETCH(QString, key);
    QFETCH(QJsonValue, expected);
    m_manager->jsonConfigure(json, fromQML);
    QCOMPARE(savedConfig().value(key), expected);
    // Holds for the rows where nothing was taken over as well: any valid JSON form in this table
    // is answered once with the configuration.
    QCOMPARE(m_out->ids(), QList<int>{kConfiguration});
}

void TestConfigCommands::notJson_data()
{
    QTest::addColumn<int>("path"); // 0 tray form, 1 cloud form, 2 cloud command
    QTest::newRow("tray") << 0;
    QTest::newRow("cloud form") << 1;
    QTest::newRow("cloud command") << 2;
}

void TestConfigCommands::notJson()
{
    QFETCH(int, path);
    // The raw bytes are kept, so that even a rewrite with the same settings in another layout
    // would be noticed. A failed open gives an empty array here; the QVERIFY on the second open
    // keeps two empty results from passing as equal.
    const QByteArray before = [] {
        QFile file(configFilePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // The closing brace is missing. A reader that took over what it could parse would store
    // MaxIntern 5 and change the file.
    const QString text = QStringLiteral("{\"MaxIntern\": 5");
    // Path 2 has its own entry point. The other two share jsonConfigure(), where path == 0 gives
    // true for the tray and false for the cloud form.
    if (path == 2)
        m_manager->jsonMQTTConfigure(text);
    else
        m_manager->jsonConfigure(text, path == 0);
    QVERIFY(serviceLog().contains("[ERR]", "Configuration is not a valid JSON"));
    // Text that does not parse gets no answer at all, unlike valid JSON with unusable values,
    // which is still answered with the configuration.
    QVERIFY(m_out->writes.isEmpty());
    QFile file(configFilePath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

void TestConfigCommands::cloudCommand_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("maxIntern");
    QTest::addColumn<int>("commTimeout");
    // The command wraps the cloud form in a "STATUS" object and its values are text, so "40" and
    // "7" end up as 40 and 7. The expected 100 and 2 in the other rows are the defaults.
    QTest::newRow("status object") << R"({"STATUS": {"MaxIntern": "40", "CommTimeout": "7"}})" << 40 << 7;
    // Without "STATUS" nothing changes: the thresholds do not drop to 0.
    QTest::newRow("no status") << R"({"OTHER": {"MaxIntern": "40"}})" << 100 << 2;
    QTest::newRow("status not an object") << R"({"STATUS": "MaxIntern=40"})" << 100 << 2;
}

void TestConfigCommands::cloudCommand()
{
    QFETCH(QString, json);
    QFETCH(int, maxIntern);
    QFETCH(int, commTimeout);
    m_manager->jsonMQTTConfigure(json);
    QCOMPARE(savedConfig()["MaxIntern"].toInt(), maxIntern);
    QCOMPARE(savedConfig()["CommTimeout"].toInt(), commTimeout);
    // The configuration goes out once even when the command had no usable "STATUS", so the
    // sender's view is refreshed although nothing changed.
    QCOMPARE(m_out->ids(), QList<int>{kConfiguration});
}

void TestConfigCommands::unsavedChangeIsNoSuccess_data()
{
    QTest::addColumn<bool>("fromQML");
    QTest::addColumn<QString>("json");
    // The values follow the type rule of their source, numbers for the tray and text for the
    // cloud. Both rows ask for MaxIntern 7, which lets the second half of the test check them
    // alike.
    QTest::newRow("tray form") << true << R"({"MaxIntern": 7, "AllowPopups": 1, "CodigoAtivacao": "novo"})";
    QTest::newRow("cloud command") << false << R"({"MaxIntern": "7", "CommTimeout": "9"})";
}

void TestConfigCommands::unsavedChangeIsNoSuccess()
{
    QFETCH(bool, fromQML);
    QFETCH(QString, json);
    // Taken before the failed save, as the picture of memory that has to come back unchanged.
    const QByteArray configJsonBefore = QJsonDocument(buildConfigJson(copyServiceConfig())).toJson();
    // A folder in the file's place: settingsConfig.ini cannot be replaced.
    QVERIFY(QFile::remove(configFilePath));
    // mkpath() cannot make a folder where a file stands, hence the removal first. The child
    // "inside" also keeps the new folder from being empty.
    QVERIFY(QDir().mkpath(configFilePath + "/inside"));
    QSignalSpy codeUpdates(m_manager.get(), &SatManager::update_activation_code);
    m_manager->jsonConfigure(json, fromQML);

    // The tray gets the settings in force, which are the ones before.
    QCOMPARE(m_out->ids(), QList<int>{kConfiguration});
    // The answer is parsed and written again before the comparison, so only its content counts and
    // not its layout.
    QCOMPARE(QJsonDocument::fromJson(m_out->text(kConfiguration).toUtf8()).toJson(), configJsonBefore);
    QCOMPARE(QJsonDocument(buildConfigJson(copyServiceConfig())).toJson(), configJsonBefore);
    // The code from the tray row is not in force after the failed save, so nobody may be told of
    // it.
    QCOMPARE(codeUpdates.size(), 0);
    QVERIFY(serviceLog().contains("[ERR]",
                                  "Configuration not changed: " + configFilePath + " could not be saved"));

    // With the file writable again the same change goes through.
    QVERIFY(QDir(configFilePath).removeRecursively());
    // The very same text is sent again. It must be applied in full, which also shows that the
    // failed attempt left nothing behind that would make the second one look like no change.
    m_manager->jsonConfigure(json, fromQML);
    QCOMPARE(savedConfig()["MaxIntern"].toInt(), 7);
    QCOMPARE(copyServiceConfig().MaxIntern, 7);
    // The signal belongs to the tray path; the cloud row changes MaxIntern and stays silent about
    // the code.
    QCOMPARE(codeUpdates.size(), fromQML ? 1 : 0);
}

void TestConfigCommands::cnpj_data()
{
    // A candidate of "-1" stands for a refused text. The first five characters of the log line are
    // its level tag, which cnpj() splits off.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("goodRead");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QString>("line");
    const QList<int> none;
    // Without a good read the number is still held as the candidate; only its validation waits,
    // and the user is asked nothing.
    QTest::newRow("before a good read")
        << "12345678000190" << false << "12345678000190" << none
        << "[INF]Cannot validate CNPJ 12345678000190, lack of SAT serial number, "
           "delaying...";
    // Punctuation is removed before the check: 12.345.678/0001-90 is held and logged as the 14
    // digits 12345678000190.
    QTest::newRow("after a good read, punctuated") << "12.345.678/0001-90" << true << "12345678000190" << none
                                                   << "[INF]CNPJ 12345678000190 passing forward";
    // The 11 digits of a CPF pass through the same path, and the log line still says CNPJ.
    QTest::newRow("CPF punctuated, blanks around")
        << " 529.982.247-25 " << true << "52998224725" << none << "[INF]CNPJ 52998224725 passing forward";
    // Two messages in a fixed order: first that the number is not valid, then the request to enter
    // another.
    QTest::newRow("rejected") << "1234" << true << "-1"
                              << QList<int>{toInt(MessageId::CnpjNotValid),
                                            toInt(MessageId::RequestCnpjFromUser)}
                              << "[WRN]Rejecting CNPJ 1234 by Regex";
    // A client's long text costs the log a bounded line.
    QTest::newRow("rejected, long") << QString(9000, 'x') << true << "-1"
                                    << QList<int>{toInt(MessageId::CnpjNotValid),
                                                  toInt(MessageId::RequestCnpjFromUser)}
                                    << "[WRN]Rejecting CNPJ " + QString(100, 'x') +
                                           "... (9000 characters) by Regex";
}

void TestConfigCommands::cnpj()
{
    QFETCH(QString, text);
    QFETCH(bool, goodRead);
    QFETCH(QString, candidate);
    QFETCH(QList<int>, answers);
    QFETCH(QString, line);
    // An earlier candidate that differs from every expected one. A good text has to replace it,
    // and a refused text has to leave "-1" and not the old number.
    setCandidateCnpj(QStringLiteral("99999999000199"), true, false);
    StatusSnapshot snapshot;
    // This flag of the snapshot chooses the branch: true passes the CNPJ forward, false logs the
    // delay.
    snapshot.activeRead = goodRead;
    m_manager->replaceStatusSnapshot(snapshot);
    m_manager->cnpjConfigure(text);
    const CandidateCnpj now = candidateCnpjSnapshot();
    QCOMPARE(now.cnpj, candidate);
    // An accepted number is valid and pending at once, whether or not a good read has happened; a
    // refused one is neither.
    QCOMPARE(now.valid, candidate != "-1");
    QCOMPARE(now.pending, candidate != "-1");
    QCOMPARE(m_out->ids(), answers);
    // These messages carry a single blank as their text. qAsConst() keeps the loop from detaching
    // the shared list.
    for (const QVariantList& call : qAsConst(m_out->writes))
        QCOMPARE(call.at(0).toString(), QStringLiteral(" "));
    // Splits the expected line as contains() takes it: "[INF]" or "[WRN]" from the left five
    // characters, the message from the rest.
    QVERIFY(serviceLog().contains(line.left(5), line.mid(5)));
}

void TestConfigCommands::activationCode()
{
    m_manager->onUACReceived(QString());            // nothing at all
    m_manager->onUACReceived(QStringLiteral("  ")); // blanks are no code
    QVERIFY(m_out->writes.isEmpty());
    // Besides sending nothing, a missing code must not start the manager or mark the device as
    // bound.
    QVERIFY(!m_manager->isRunning());
    QCOMPARE(savedConfig()["UserBound"].toInt(), 0);

    m_manager->onUACReceived(QStringLiteral(" codigo-1 ")); // stored without its blanks
    QCOMPARE(savedConfig()["UserBound"].toInt(), 1);
    QCOMPARE(savedConfig()["CodigoAtivacao"].toString(), QStringLiteral("codigo-1"));
    QVERIFY(m_manager->deviceThread()->isRunning());
    QCOMPARE(m_out->ids(), QList<int>{kConfiguration});
    QCOMPARE(monitortest::jsonObject(m_out->text(kConfiguration))["CodigoAtivacao"].toString(), "codigo-1");
    // The saving and the answer are done when onUACReceived() returns, but the front starts later,
    // so its state is waited for and not compared at once.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->satInterface()->isStarted(), testkit::scaledTimeout(5000));

    // A second code while running reaches the front; nothing starts twice.
    m_manager->statusTimer()->stop();
    // The simulator has to expect the new code before the manager sends it, or the read below
    // would be refused.
    m_device->setActivationCode("codigo-2");
    m_manager->onUACReceived(QStringLiteral("codigo-2"));
    QCOMPARE(m_out->ids(), (QList<int>{kConfiguration, kConfiguration}));
    QVERIFY(!m_manager->statusTimer()->isActive()); // the poll was not started afresh
    // With the timer stopped this is the only poll, so the journal must hold exactly one entry,
    // and its answer tells which code the front used.
    m_manager->onTimeout();
    monitortest::deliverAnswers(*m_manager);
    QCOMPARE(m_device->journal().size(), 1);
    QCOMPARE(m_device->journal().first().code, QStringLiteral("10000")); // the new code was accepted
    QCOMPARE(launchLines(), QStringList{"Using generic communication tool"});
    // This line is logged for each of the two codes, while the launch line above appears once: the
    // second code goes through the same handler without a second start.
    QCOMPARE(serviceLog().messages("[INF]").count("Running SAT Manager"), 2);
}

void TestConfigCommands::activationCodeRefused_data()
{
    QTest::addColumn<bool>("unwritable"); // settingsConfig.ini cannot be written (a full disk)
    QTest::newRow("saved") << false;
    QTest::newRow("settingsConfig.ini cannot be written") << true;
}

// The device refusing the code costs the shop the code and the binding only.
void TestConfigCommands::activationCodeRefused()
{
    QFETCH(bool, unwritable);
    // The device accepts only this code; the test later gives the manager "codigo-errado" to
    // provoke the refusal.
    m_device->setActivationCode("codigo-certo");
    saveValidCnpj(QStringLiteral("12345678000190"));
    {
        // ServiceConfig is changed under its mutex. The block ends before saveConfig(), so the
        // lock is not held across the save.
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.AlertCuponActive = 0;
        // AlertCuponActive, MaxIntern and the CNPJ are the bystanders here: they must come through
        // the refusal untouched, in memory and on disk.
        ServiceConfig.MaxIntern = 7;
    }
    QVERIFY(saveConfig());
    m_manager->onUACReceived(QStringLiteral("codigo-errado"));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->satInterface()->isStarted(), testkit::scaledTimeout(5000));
    m_manager->statusTimer()->stop();
    // Taken once the wrong code is stored and bound, so it is the state from which the refusal
    // starts. Clearing the recorder afterwards drops the answer to onUACReceived().
    QJsonObject before = savedConfig();
    m_out->clear();

    // The failure is switched on only now, because the saves of the set-up above have to succeed.
    if (unwritable)
        failSyncsForTesting(SyncKind::FileData, ENOSPC);
    // A failed check returns from the function at once. The guard switches the failure off on that
    // path too; otherwise the following tests would meet ENOSPC in their own saves.
    const auto restore = qScopeGuard([] { failSyncsForTesting(SyncKind::FileData, 0); });
    // Two reads, both refused: one outcome.
    m_manager->onTimeout();
    m_manager->onTimeout();
    const int notice = toInt(MessageId::InterruptPopupAndTriggerMessage);
    QTRY_VERIFY_WITH_TIMEOUT(m_out->ids().contains(notice), testkit::scaledTimeout(5000));
    // The remaining answers and queued events are worked off before counting, so a second notice,
    // if there were one, would be on record by then.
    monitortest::deliverAnswers(*m_manager);
    QCoreApplication::processEvents();
    QCOMPARE(m_out->ids().count(notice), 1);
    QCOMPARE(m_out->text(notice), kActivationRefusedNotice);

    // Forgotten in memory either way: never used again by this process.
    const ServiceConfigRecord inForce = copyServiceConfig();
    // A single blank is the stored form of "no code", in memory as well as in the file.
    QCOMPARE(inForce.CodigoAtivacao, QStringLiteral(" "));
    QCOMPARE(inForce.UserBound, 0);
    QCOMPARE(inForce.CodigoAtivacaoRecusado, 1);
    QCOMPARE(inForce.CNPJ, QStringLiteral("12345678000190"));
    QCOMPARE(inForce.MaxIntern, 7);
    QVERIFY(serviceLog().contains("[ERR]", "The device refused the activation code: the code and the binding "
                                           "are forgotten, every other setting stays"));

    // Not const, since take() below pulls out each key that the refusal changes. What is left can
    // then be compared with the earlier state as a whole, which also catches changes to settings
    // the test does not name.
    QJsonObject after = savedConfig();
    if (unwritable) {
        // A restart would load the refused code again: none is asked for.
        QCOMPARE(after, before);
        QVERIFY(m_out->restarts.isEmpty());
        QVERIFY(serviceLog().contains("[ERR]", configFilePath +
                                                   " could not be saved: the refused code is "
                                                   "forgotten until the service ends; no restart, a "
                                                   "new code is awaited"));
        return;
    }
    QCOMPARE(m_out->restarts.size(), 1);
    QCOMPARE(m_out->restarts.first().at(0).toInt(), int(RestartCode::ActivationRefused));
    // On disk: the code and the binding gone, the refusal noted, all else as it was.
    QCOMPARE(after.take("CodigoAtivacao").toString(), QStringLiteral(" "));
    QCOMPARE(after.take("UserBound").toInt(), 0);
    QCOMPARE(after.take("CodigoAtivacaoRecusado").toInt(), 1);
    // The refused code is known again by its salted digest, never kept in the clear.
    const QString salt = after.take("CodigoAtivacaoRecusadoSalt").toString();
    const QString hash = after.take("CodigoAtivacaoRecusadoHash").toString();
    // Lower-case hexadecimal with exactly 32 digits, that is 16 bytes.
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(salt).hasMatch());
    // The digest is computed again from the code and the salt just read, which shows that the
    // saved pair is enough to recognise the code after a restart.
    QCOMPARE(hash, refusedCodeDigest(QStringLiteral("codigo-errado"), salt));
    // Searches the raw file, so the code is not allowed under any key.
    QVERIFY(!testkit::readFile(configFilePath).contains("codigo-errado"));
    QCOMPARE(before["CodigoAtivacao"].toString(), QStringLiteral("codigo-errado"));
    // The same five keys are dropped from the earlier state, so both objects are compared over the
    // same remaining settings.
    for (const QString& key : {"CodigoAtivacao", "UserBound", "CodigoAtivacaoRecusado",
                               "CodigoAtivacaoRecusadoSalt", "CodigoAtivacaoRecusadoHash"})
        before.remove(key);
    QCOMPARE(after, before);

    // A new code clears the mark and the digest.
    m_manager->onUACReceived(QStringLiteral("codigo-certo"));
    QCOMPARE(savedConfig()["CodigoAtivacaoRecusado"].toInt(), 0);
    QCOMPARE(savedConfig()["CodigoAtivacaoRecusadoHash"].toString(), QString());
    // Only the row with a writable file gets this far. Giving a new code binds the device again.
    QCOMPARE(savedConfig()["UserBound"].toInt(), 1);
}

void TestConfigCommands::settingsWithRefusedCode_data()
{
    QTest::addColumn<QString>("code");       // "CodigoAtivacao" of message 2
    QTest::addColumn<bool>("withoutDigest"); // the refusal noted by a version that kept no digest
    QTest::addColumn<QString>("stored");     // "CodigoAtivacao" afterwards
    // A stored value of " " means that the code of the message was left out. Blanks at its ends do
    // not hide the refused code, while a difference in case makes it another code.
    QTest::newRow("the refused code") << "codigo-errado" << false << " ";
    QTest::newRow("the refused code with blanks") << " codigo-errado\t" << false << " ";
    QTest::newRow("another code") << "codigo-novo" << false << "codigo-novo";
    QTest::newRow("a code differing in case") << "CODIGO-ERRADO" << false << "CODIGO-ERRADO";
    QTest::newRow("no code") << "" << false << " ";
    // Without salt and digest there is nothing to compare with, so even a code that differs from
    // the refused one is left out of the settings.
    QTest::newRow("refusal without a digest") << "codigo-novo" << true << " ";
}

// The tray's settings window sends back the code it last knew with every save:
// the refused one is left out, everything else the message carries applied.
void TestConfigCommands::settingsWithRefusedCode()
{
    QFETCH(QString, code);
    QFETCH(bool, withoutDigest);
    QFETCH(QString, stored);
    {
        QMutexLocker locker(&configSaveMutex);
        ServiceConfig.CodigoAtivacao = QStringLiteral("codigo-errado");
        // Has to follow the assignment above, because the mark and the digest are made from the
        // code that the record holds at that moment.
        markRefusedCode(ServiceConfig);
        if (withoutDigest) {
            // Leaves the refusal flag set but removes salt and digest together, which is the
            // record of a refusal that does not say which code it was.
            ServiceConfig.refusedCodeSalt.clear();
            ServiceConfig.refusedCodeHash.clear();
        }
    }
    QVERIFY(saveConfig());
    const QJsonObject before = savedConfig();
    QSignalSpy codeUpdates(m_manager.get(), &SatManager::update_activation_code);

    m_manager->jsonConfigure(QStringLiteral("{\"CodigoAtivacao\": \"%1\", \"AlertCuponActive\": 0, "
                                            "\"MaxIntern\": 9}")
                                 .arg(code),
                             true);
    const QJsonObject after = savedConfig();
    QCOMPARE(after["AlertCuponActive"].toInt(), 0);
    QCOMPARE(after["MaxIntern"].toInt(), 9);
    QCOMPARE(after["CodigoAtivacao"].toString(), stored);
    QCOMPARE(copyServiceConfig().CodigoAtivacao, stored);
    // A code that arrives with the settings is stored but does not bind the device; in the other
    // tests the binding comes with onUACReceived().
    QCOMPARE(after["UserBound"].toInt(), 0);
    const bool taken = stored != " ";
    // A new code is no longer the refused one; the refused one stays noted.
    QCOMPARE(after["CodigoAtivacaoRecusado"].toInt(), taken ? 0 : 1);
    // The digest goes when another code is taken and otherwise stays exactly as it was. Were it
    // computed afresh with a new salt, this comparison would fail.
    QCOMPARE(after["CodigoAtivacaoRecusadoHash"].toString(),
             taken ? QString() : before["CodigoAtivacaoRecusadoHash"].toString());
    QCOMPARE(after["CodigoAtivacaoRecusadoSalt"].toString(),
             taken ? QString() : before["CodigoAtivacaoRecusadoSalt"].toString());
    // The warning is expected only when a real code was left out. In the row "no code" there is
    // nothing to refuse, so the log stays quiet although the stored code is " " there too.
    QCOMPARE(serviceLog().contains("[WRN]", "The activation code in the configuration is the one the device "
                                            "refused: the other settings are applied, the code is left out"),
             !taken && !code.trimmed().isEmpty());
    // Answered with the settings in force; nothing restarts.
    QCOMPARE(m_out->ids(), QList<int>{kConfiguration});
    QCOMPARE(monitortest::jsonObject(m_out->text(kConfiguration))["CodigoAtivacao"].toString(), stored);
    QVERIFY(m_out->restarts.isEmpty());
    // Sent once per applied tray form, even in the rows where the code itself was left out.
    QCOMPARE(codeUpdates.size(), 1);
}

// A CNPJ typed with a code that the device refuses outlives the refusal: kept as
// its digits until it is registered, shown to the tray, and sent to
// registration by the next run once a code alone binds the device.
void TestConfigCommands::cnpjKeptAfterRefusedCode()
{
    const QString cnpj = QStringLiteral("11222333000181");
    m_device->setActivationCode("codigo-certo");
    // Five parts joined by "&": CNPJ, code, device kind, gateway flag and gateway address. The
    // last "&" is needed even when the address is empty, as it makes the fifth part.
    m_manager->onUACCNPJReceived(QStringLiteral("11.222.333/0001-81&codigo-errado&0&0&"));
    // Kept before the device has judged the code, so the refusal that follows has something to
    // leave in place.
    QCOMPARE(savedConfig()["CNPJInformado"].toString(), cnpj);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->satInterface()->isStarted(), testkit::scaledTimeout(5000));
    m_manager->statusTimer()->stop();
    m_manager->onTimeout();
    // The restart is the sign that the refusal was handled to its end; only then is the file worth
    // checking.
    QTRY_COMPARE_WITH_TIMEOUT(m_out->restarts.size(), 1, testkit::scaledTimeout(5000));
    QCOMPARE(savedConfig()["CNPJInformado"].toString(), cnpj);
    // The typed number has not been registered, so the registered one is still the "-1" that
    // stands for none.
    QCOMPARE(savedConfig()["CNPJ"].toString(), QStringLiteral("-1"));
    QCOMPARE(savedConfig()["UserBound"].toInt(), 0);

    // The next run: the tray is shown the kept CNPJ with the settings.
    m_out.reset();
    m_manager.reset();
    // The old recorder and manager are gone before the global records are emptied. loadConfig()
    // then fills them from disk, so a CNPJ found below can only come from the file.
    resetGlobals();
    resetConfigRecords();
    QVERIFY(loadConfig());
    QCOMPARE(buildConfigJson(copyServiceConfig())["CNPJInformado"].toString(), cnpj);
    m_manager = std::make_unique<SatManager>();
    m_manager->setupInterface();
    m_out = std::make_unique<Outputs>(*m_manager);
    // Only a code is given this time. The candidate checked next has to come from the kept CNPJ,
    // and being pending it waits for registration.
    m_manager->onUACReceived(QStringLiteral("codigo-certo"));
    const CandidateCnpj candidate = candidateCnpjSnapshot();
    QCOMPARE(candidate.cnpj, cnpj);
    QVERIFY(candidate.valid);
    QVERIFY(candidate.pending);

    // Registered: no longer kept apart.
    saveValidCnpj(cnpj);
    QCOMPARE(savedConfig()["CNPJ"].toString(), cnpj);
    QCOMPARE(savedConfig()["CNPJInformado"].toString(), QString());
    // The key is left out altogether once the number is registered, not sent with an empty value.
    QVERIFY(!buildConfigJson(copyServiceConfig()).contains("CNPJInformado"));
}

void TestConfigCommands::activationCodeWithCnpj_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("useGateway");
    QTest::addColumn<QString>("gatewayIp");
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QString>("error");

    QTest::newRow("SAT, no gateway") << "12345678000190&cod&0&0&" << 0 << "127.0.0.1" << false << QString();
    QTest::newRow("gateway") << "12345678000190&cod&0&1&10.0.0.7" << 1 << "10.0.0.7" << false << QString();
    QTest::newRow("CNPJ punctuated, code with blanks")
        << "12.345.678/0001-90& cod &0&0&" << 0 << "127.0.0.1" << false << QString();
    // A bad address costs only the gateway part: the error is logged, but the code and the CNPJ of
    // the same text are still stored and the manager starts.
    QTest::newRow("gateway address not valid") << "12345678000190&cod&0&1&gw.example/x" << 0 << "127.0.0.1"
                                               << false << "Gateway configuration failed, IP not valid";
    QTest::newRow("MF-e before the start")
        << "12345678000190&cod&1&0&" << 0 << "127.0.0.1" << true << QString();
    // An unknown kind is handled in the same way: logged, the kind left at SAT, the rest applied.
    QTest::newRow("unknown kind") << "12345678000190&cod&2&0&" << 0 << "127.0.0.1" << false
                                  << "Unknown device [2]";
    // The missing last "&" leaves four parts, and the text is refused as a whole.
    QTest::newRow("four parts") << "12345678000190&cod&0&0" << 0 << "127.0.0.1" << false
                                << "Error parsing User Access Code and CNPJ";
}

void TestConfigCommands::activationCodeWithCnpj()
{
    QFETCH(QString, text);
    QFETCH(int, useGateway);
    QFETCH(QString, gatewayIp);
    QFETCH(bool, mfe);
    QFETCH(QString, error);
    // Only the error about parsing stops the command. The other errors concern one part of it, so
    // those rows go on to the checks of a started manager.
    const bool parsed = !error.startsWith("Error parsing");
    // No Integrador application runs under this name: an MF-e front keeps waiting for it.
    SatInterface::setIntegradorProcessName(QStringLiteral("NoIntegrador"));

    m_manager->onUACCNPJReceived(text);
    if (!error.isEmpty())
        QVERIFY(serviceLog().contains("[ERR]", error));
    const QJsonObject mqtt = readSettingsObject(mqttSettingsFilePath);
    QCOMPARE(mqtt["UseGateway"].toInt(), useGateway);
    QCOMPARE(mqtt["GatewayIP"].toString(), gatewayIp);
    // The gateway must agree in both places, the settings file read above and the cloud settings
    // in memory.
    QCOMPARE(copyCloudConfig().gatewayActive, useGateway == 1);
    QCOMPARE(bool(mfeMode), mfe);
    QCOMPARE(readSettingsObject(mfeSettingsFilePath)["MFE"].toInt(), mfe ? 1 : 0);
    // The front had not started: no switch to answer, only the configuration.
    QCOMPARE(m_out->ids(), parsed ? QList<int>{kConfiguration} : QList<int>{});
    QCOMPARE(m_manager->isRunning(), parsed);
    // After a text that does not parse the candidate is empty and not "-1": it was never touched,
    // whereas "-1" would mean that a number was looked at and refused.
    QCOMPARE(candidateCnpjSnapshot().cnpj, parsed ? QStringLiteral("12345678000190") : QString());
    if (!parsed)
        return;
    QCOMPARE(savedConfig()["CodigoAtivacao"].toString(), QStringLiteral("cod"));
    QCOMPARE(savedConfig()["CNPJInformado"].toString(), QStringLiteral("12345678000190"));
    if (mfe) {
        QTRY_VERIFY_WITH_TIMEOUT(
            serviceLog().contains("[INF]", "MFE is defined. Waiting for Integrador application"),
            testkit::scaledTimeout(5000));
        // Waiting for the log line first matters: directly after the call a front that has simply
        // not got going yet would pass this check as well.
        QVERIFY(!m_manager->satInterface()->isStarted());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->satInterface()->isStarted(), testkit::scaledTimeout(5000));
    }
    // The front launches a communicator only when it starts, so an MF-e front that still waits has
    // logged no launch.
    QCOMPARE(launchLines(), mfe ? QStringList{} : QStringList{"Using generic communication tool"});
}

void TestConfigCommands::deviceKindSwitchOfStartedFront()
{
    // The front has to be up before the command; the same text on a front that has not started
    // gets only the configuration as its answer.
    QVERIFY(monitortest::startAndHoldPoll(*m_manager));
    m_manager->onUACCNPJReceived(QStringLiteral("12345678000190&cod&1&0&"));
    // The order is part of the check: the configuration with the new code, then the kind, then the
    // flags.
    QCOMPARE(m_out->ids(), (QList<int>{kConfiguration, kMfeAnswer, kFlags}));
    QCOMPARE(m_out->text(kMfeAnswer), QStringLiteral("1"));
    QCOMPARE(monitortest::jsonObject(m_out->text(kFlags))["MFE"].toInt(), 1);
    QCOMPARE(m_out->text(kFlags), buildConfigFlagsJson());
    QVERIFY(mfeMode);
    QCOMPARE(launchLines(),
             (QStringList{"Using generic communication tool", "Launching MFE communicator helper"}));
    // Which line appears depends on whether a good read has taken place by this time, so either
    // one is accepted.
    QVERIFY(serviceLog().contains("[INF]", "CNPJ 12345678000190 passing forward") ||
            serviceLog().contains("[INF]", "Cannot validate CNPJ 12345678000190, lack of SAT serial number, "
                                           "delaying..."));

    // And back to SAT: "0" under 600.
    m_out->clear();
    m_manager->onUACCNPJReceived(QStringLiteral("12345678000190&cod&0&0&"));
    QCOMPARE(m_out->ids(), (QList<int>{kConfiguration, kMfeAnswer, kFlags}));
    QCOMPARE(m_out->text(kMfeAnswer), QStringLiteral("0"));
    QVERIFY(!mfeMode);
}

void TestConfigCommands::deviceSelection_data()
{
    // The text has three parts, kind, input folder and output folder, joined by "&". fill() puts
    // the real paths in, both here and in the expected errors.
    QTest::addColumn<QString>("text");    // {in} and {out}: existing folders, written with "/"
    QTest::addColumn<bool>("unwritable"); // mfe.ini cannot be written (a full disk)
    QTest::addColumn<bool>("applied");
    QTest::addColumn<bool>("mfe");
    QTest::addColumn<QStringList>("errors"); // {mfe}: the path of mfe.ini

    QTest::newRow("MF-e, both folders") << "1&{in}&{out}" << false << true << true << QStringList();
    // SAT needs no folders, so empty ones are accepted with kind 0, while the same text with kind
    // 1 is refused as a whole.
    QTest::newRow("SAT, empty folders") << "0&&" << false << true << false << QStringList();
    QTest::newRow("MF-e, input missing") << "1&{in}/nope&{out}" << false << false << false
                                         << QStringList{"Directory {in}/nope does not exists"};
    // Both folders are checked and both errors logged; the first missing one does not end the
    // check.
    QTest::newRow("MF-e, both missing")
        << "1&/nope/a&/nope/b" << false << false << false
        << QStringList{"Directory /nope/a does not exists", "Directory /nope/b does not exists"};
    QTest::newRow("MF-e, empty folders")
        << "1&&" << false << false << false << QStringList{"Configuration failed unknown arg 1&&"};
    // A number that is no known kind and a kind that is no number give different errors: the first
    // names the kind, the second repeats the whole text.
    QTest::newRow("kind 2") << "2&{in}&{out}" << false << false << false << QStringList{"Unknown device [2]"};
    QTest::newRow("kind not a number") << "x&{in}&{out}" << false << false << false
                                       << QStringList{"Configuration failed unknown arg x&{in}&{out}"};
    QTest::newRow("two parts") << "1&{in}" << false << false << false
                               << QStringList{"Configuration failed unknown arg 1&{in}"};
    // Two lines for one failure: the first gives the reason from the system, the second says that
    // the selection was dropped because of it.
    QTest::newRow("MF-e, mfe.ini cannot be written")
        << "1&{in}&{out}" << true << false << false
        << QStringList{"Could not write {mfe}: No space left on device",
                       "MFE/SAT configuration not changed: {mfe} could not be saved"};
}

void TestConfigCommands::deviceSelection()
{
    QFETCH(QString, text);
    QFETCH(bool, applied);
    QFETCH(bool, mfe);
    QFETCH(QStringList, errors);
    QTemporaryDir folders;
    QVERIFY(QDir(folders.path()).mkpath("Input") && QDir(folders.path()).mkpath("Output"));
    // The text is taken by value because replace() changes the string it is called on.
    const auto fill = [&folders](QString s) {
        return s.replace("{in}", folders.path() + "/Input").replace("{out}", folders.path() + "/Output");
    };
    QFETCH(bool, unwritable);
    QString input, output;
    // The folders in force before the command. A refused selection must leave both as they are,
    // and a SAT selection must keep the input folder.
    integradorFolders(input, output);

    if (unwritable)
        failSyncsForTesting(SyncKind::FileData, ENOSPC);
    m_manager->onMFESATSelection(fill(text));
    // Switched off straight after the call and ahead of the first comparison, since a failed
    // comparison leaves the function. With nothing injected the call changes nothing.
    failSyncsForTesting(SyncKind::FileData, 0);
    QCOMPARE(bool(mfeMode), mfe);
    QStringList logged = serviceLog().messages("[ERR]");
    for (const QString& error : errors) {
        const QString expected = fill(error).replace("{mfe}", mfeSettingsFilePath);
        QVERIFY2(logged.contains(expected), qPrintable(expected));
    }
    // Together with the search above this rules out extra errors: the log holds the expected lines
    // and no others.
    QCOMPARE(logged.size(), errors.size());
    if (!applied) {
        // Told as not done, with the flags in force; nothing changed in memory or on disk.
        QCOMPARE(m_out->ids(), (QList<int>{kMfeAnswer, kFlags}));
        QCOMPARE(m_out->text(kMfeAnswer), QStringLiteral("0"));
        QCOMPARE(m_out->text(kFlags), buildConfigFlagsJson());
        // toInt() also gives 0 for a missing key, so this holds whether or not mfe.ini has an
        // entry yet.
        QCOMPARE(readSettingsObject(mfeSettingsFilePath)["MFE"].toInt(), 0);
        QString inputNow, outputNow;
        integradorFolders(inputNow, outputNow);
        QCOMPARE(inputNow, input);
        QCOMPARE(outputNow, output);
        // The front must not have been told of a kind that was refused or could not be saved.
        QCOMPARE(m_manager->satInterface()->deviceKind(), 0);
        return;
    }
    QCOMPARE(m_out->ids(), (QList<int>{kMfeAnswer, kFlags}));
    // Here "1" means that the selection was applied, for SAT as well; the kind itself is read from
    // the saved file.
    QCOMPARE(m_out->text(kMfeAnswer), QStringLiteral("1"));
    const QJsonObject saved = readSettingsObject(mfeSettingsFilePath);
    QCOMPARE(saved["MFE"].toInt(), mfe ? 1 : 0);
    if (mfe) {
        QCOMPARE(saved["INPUT"].toString(), folders.path() + "/Input");
        QCOMPARE(saved["OUTPUT"].toString(), folders.path() + "/Output");
    } else {
        QCOMPARE(saved["INPUT"].toString(), input); // SAT keeps the folders
    }
    // The front had not started: it takes the kind when it starts.
    QCOMPARE(m_manager->satInterface()->deviceKind(), mfe ? 1 : 0);
}

void TestConfigCommands::deviceSelectionOfStartedFront()
{
    QTemporaryDir folders;
    QVERIFY(QDir(folders.path()).mkpath("Input") && QDir(folders.path()).mkpath("Output"));
    QVERIFY(monitortest::startAndHoldPoll(*m_manager));
    m_manager->onMFESATSelection("1&" + folders.path() + "/Input&" + folders.path() + "/Output");
    QCOMPARE(m_out->ids(), (QList<int>{kMfeAnswer, kFlags}));
    // On a started front the switch takes effect at once: the helper is launched after the generic
    // tool, without a restart of the service.
    QCOMPARE(launchLines(),
             (QStringList{"Using generic communication tool", "Launching MFE communicator helper"}));
}

void TestConfigCommands::gateway_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("unwritable"); // settingsMQTT.ini cannot be written (a full disk)
    QTest::addColumn<int>("useGateway");
    QTest::addColumn<QString>("gatewayIp");
    QTest::addColumn<QString>("error");
    QTest::newRow("on") << "1&192.168.0.10" << false << 1 << "192.168.0.10" << QString();
    // Switching the gateway off still stores the address that came with it, with the flag at 0.
    QTest::newRow("off") << "0&192.168.0.10" << false << 0 << "192.168.0.10" << QString();
    QTest::newRow("three groups") << "1&192.168.0" << false << 0 << "127.0.0.1"
                                  << "Gateway configuration failed, IP not valid";
    QTest::newRow("flag not a number") << "x&192.168.0.10" << false << 0 << "127.0.0.1"
                                       << "Gateway configuration failed, flag is not a number";
    QTest::newRow("one part")
        << "192.168.0.10" << false << 0 << "127.0.0.1"
        << "Gateway configuration failed, wrong number of parameters. Expected 2, got 1";
    // {mqtt} is replaced in gateway(), where the path of the settings file is known.
    QTest::newRow("settingsMQTT.ini cannot be written")
        << "1&192.168.0.10" << true << 0 << "127.0.0.1"
        << "Gateway configuration not changed: {mqtt} could not be saved";
}

void TestConfigCommands::gateway()
{
    QFETCH(QString, text);
    QFETCH(int, useGateway);
    QFETCH(QString, gatewayIp);
    QFETCH(QString, error);
    QFETCH(bool, unwritable);
    if (unwritable)
        failSyncsForTesting(SyncKind::FileData, ENOSPC);
    m_manager->onUpdateGW(text);
    // Reset before any check can leave the function, so that the failure does not reach the next
    // row.
    failSyncsForTesting(SyncKind::FileData, 0);
    const QJsonObject mqtt = readSettingsObject(mqttSettingsFilePath);
    QCOMPARE(mqtt["UseGateway"].toInt(), useGateway);
    QCOMPARE(mqtt["GatewayIP"].toString(), gatewayIp);
    // What is in force is what is on disk.
    QCOMPARE(copyCloudConfig().useGateway, useGateway);
    QCOMPARE(copyCloudConfig().gatewayIp, gatewayIp);
    if (error.isEmpty()) {
        // An accepted change is followed by one restart request and no message to the tray; a
        // refused one must not ask for a restart.
        QCOMPARE(m_out->restarts.size(), 1);
        QCOMPARE(m_out->restarts.first().at(0).toInt(), 2);
    } else {
        QVERIFY(m_out->restarts.isEmpty());
        QVERIFY(serviceLog().contains("[ERR]", QString(error).replace("{mqtt}", mqttSettingsFilePath)));
    }
    if (unwritable) {
        // The tray is told it was not done, and gets the flags in force.
        QVERIFY(serviceLog().contains("[ERR]", "Could not write " + mqttSettingsFilePath +
                                                   ": No space left on device"));
        // A notice for the user comes first, then the flags, so the tray shows the state that
        // really holds. Only the word "gateway" is required of the notice, which leaves its
        // wording free.
        QCOMPARE(m_out->ids(), (QList<int>{toInt(MessageId::InterruptPopupAndTriggerMessage), kFlags}));
        QVERIFY(m_out->text(toInt(MessageId::InterruptPopupAndTriggerMessage)).contains("gateway"));
    } else {
        // Texts with a wrong form are only logged; a message goes out just for the change that was
        // valid but could not be saved.
        QVERIFY(m_out->writes.isEmpty());
    }
}

// Runs the tests with a QCoreApplication, so timers and queued signals work without a display. The
// .moc include below is needed because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestConfigCommands)
#include "tst_configcommands.moc"
