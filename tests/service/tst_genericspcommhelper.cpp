/*
 * Runs the GenericSPCommHelper operations against a simulated device and compares four things: the
 * answer returned, the device's journal of calls, the panic signals and the log. A test first sets
 * up m_device, by script or by its state, then calls the helper, which loads the device library
 * for the call and unloads it again. Answers are fields separated by '|', with the session number
 * first and the result code second. The simulator must exist before the helper is called, so init
 * makes it, and cleanup undoes any library override.
 */
#include "config.h"
#include "dynamiclibrary.h"
#include "genericspcommhelper.h"
#include "satsimulator.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "statussnapshot.h"
#include "testkit.h"
#include "util.h"
#include "validator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using testkit::SatSimulator;

namespace {

// The device is set to this code in init; a call with another one is rejected.
const QByteArray kCode = "123456789";

using Operation = std::function<QString(GenericSPCommHelper&, int, const char*)>;

// Gives the five operations one signature, so that a data row can pick one by name. A name that
// matches none of the tests gets the network configuration.
Operation operation(const QString& name)
{
    if (name == QLatin1String("ConsultarStatusOperacional"))
        return
            [](GenericSPCommHelper& c, int s, const char* a) { return c.ConsultarStatusOperacional(s, a); };
    if (name == QLatin1String("BloquearSAT"))
        return [](GenericSPCommHelper& c, int s, const char* a) { return c.BloquearSAT(s, a); };
    if (name == QLatin1String("ExtrairLogs"))
        return [](GenericSPCommHelper& c, int s, const char* a) { return c.ExtrairLogs(s, a); };
    if (name == QLatin1String("AtualizarSoftwareSAT"))
        return [](GenericSPCommHelper& c, int s, const char* a) { return c.AtualizarSoftwareSAT(s, a); };
    return [](GenericSPCommHelper& c, int s, const char* a) {
        // This operation takes a third argument, which is fixed here because the shared tests only
        // look at the result code.
        return c.ConfigurarInterfaceDeRede(s, a, "<config><ipInfo>DHCP</ipInfo></config>");
    };
}

// Pairs each operation with its success code. The code for a rejected activation is one higher,
// which rejectedActivationPanics relies on.
void addOperationRows()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("success");
    QTest::newRow("status") << "ConsultarStatusOperacional"
                            << "10000";
    QTest::newRow("block") << "BloquearSAT"
                           << "16000";
    QTest::newRow("log") << "ExtrairLogs"
                         << "15000";
    QTest::newRow("update") << "AtualizarSoftwareSAT"
                            << "14000";
    QTest::newRow("network") << "ConfigurarInterfaceDeRede"
                             << "12000";
}

// Gives an empty array for a missing file as well, so a comparison with real content fails and
// does not crash.
QByteArray stateFile()
{
    QFile file(QString::fromLatin1(kSessionStateFileName));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The simulator is made anew for each data row, so journals, scripts and settings do not carry
// over.
class TestGenericSPCommHelper : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestGenericSPCommHelper() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    void init();
    void cleanup();

    void operationsAnswer_data();
    void operationsAnswer();
    void networkConfigurationReachesDevice();
    void defaultStatusIsHealthy_data();
    void defaultStatusIsHealthy();
    void rejectedActivationPanics_data();
    void rejectedActivationPanics();
    void staleSessionRetriesOnce_data();
    void staleSessionRetriesOnce();
    void extractedLog_data();
    void extractedLog();
    void nullAndEmptyAnswers_data();
    void nullAndEmptyAnswers();
    void scriptedDelayHoldsTheCall();
    void missingExportOnlyAffectsItsOperation();
    void missingLibrary();

private:
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }

    std::unique_ptr<SatSimulator> m_device;
};

void TestGenericSPCommHelper::init()
{
    DataFolderTest::init();
    m_device = std::make_unique<SatSimulator>();
    m_device->setActivationCode(kCode);
}

void TestGenericSPCommHelper::cleanup()
{
    // The override is static and would still hold in the next test, which would then load the
    // wrong library or none.
    DynamicLibrary::setFileOverride(QString());
    m_device.reset();
    DataFolderTest::cleanup();
}

void TestGenericSPCommHelper::operationsAnswer_data()
{
    addOperationRows();
}

void TestGenericSPCommHelper::operationsAnswer()
{
    QFETCH(QString, name);
    QFETCH(QString, success);
    GenericSPCommHelper helper;
    QSignalSpy panics(&helper, &Communicator::panic);

    const QString answer = operation(name)(helper, 4242, kCode.constData());

    // The library must be unloaded again as soon as the call is over, not when the helper is
    // destroyed.
    QVERIFY(!SatSimulator::isLibraryLoaded());
    QCOMPARE(panics.count(), 0);
    const QVector<SatSimulator::Call> calls = m_device->journal();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).operation, name);
    QCOMPARE(calls.at(0).session, 4242);
    QCOMPARE(calls.at(0).code, success);
    // The other operations hand back the device's whole answer; this one takes the log out of it,
    // so there are no fields to split.
    if (name == QLatin1String("ExtrairLogs")) {
        // Only the log itself comes back.
        QVERIFY(!answer.isEmpty());
        QVERIFY(!answer.contains(QLatin1Char('|')));
        QVERIFY(!QByteArray::fromBase64(answer.toLatin1()).isEmpty());
        return;
    }
    const QStringList fields = answer.split(QLatin1Char('|'));
    // value() gives an empty string for a field that is missing, so a short answer fails the
    // comparison instead of stopping the program.
    QCOMPARE(fields.value(0), QStringLiteral("4242"));
    QCOMPARE(fields.value(1), success);
    if (name == QLatin1String("ConsultarStatusOperacional")) {
        QCOMPARE(fields.size(), 28);
        QCOMPARE(fields.at(13), QStringLiteral("CONECTADO"));
        QCOMPARE(fields.at(27), QStringLiteral("0"));
    }
}

void TestGenericSPCommHelper::networkConfigurationReachesDevice()
{
    GenericSPCommHelper helper;
    // Holds a line break and a letter outside ASCII, which must both reach the device unchanged.
    const QByteArray xml =
        "<?xml version=\"1.0\"?>\n<config><ipInfo>ESTATICO</ipInfo><nome>Lojão</nome></config>";
    const QString answer = helper.ConfigurarInterfaceDeRede(77, kCode.constData(), xml.constData());
    QVERIFY(answer.startsWith(QLatin1String("77|12000|")));
    QCOMPARE(m_device->journal().value(0).configuration, QString::fromUtf8(xml));
}

void TestGenericSPCommHelper::defaultStatusIsHealthy_data()
{
    QTest::addColumn<int>("pending");
    QTest::newRow("nothing pending") << 0;
    QTest::newRow("three pending") << 3;
}

void TestGenericSPCommHelper::defaultStatusIsHealthy()
{
    QFETCH(int, pending);
    // With 0 the device is left as it was made, which tests its own default.
    if (pending)
        m_device->setPending(pending);
    GenericSPCommHelper helper;
    const QStringList fields =
        helper.ConsultarStatusOperacional(1, kCode.constData()).split(QLatin1Char('|'));
    QCOMPARE(fields.size(), 28);

    // A good read that raises no alert under the default settings.
    loadConfig();
    // Copied after loadConfig has run, so the checks below see the loaded settings.
    const ServiceConfigRecord config = copyServiceConfig();
    StatusSnapshot snapshot;
    QVERIFY(fillStatusSnapshot(snapshot, fields, QDateTime::currentDateTime(), false));
    // Set by the test itself, so that the checks judge the snapshot as an active read.
    snapshot.activeRead = true;
    QCOMPARE(snapshot.pendingCupons, pending);
    // The snapshot holds display text: the device's "CONECTADO" has become "Conectado".
    QCOMPARE(snapshot.network.value(0), QStringLiteral("Conectado"));
    QCOMPARE(snapshot.operationState, QStringLiteral("Desbloqueado"));
    QVERIFY(snapshot.sefazMessage.isEmpty());
    // One result serves several checks, so it is tested after each call, before the next one can
    // change it.
    ConditionResult result;
    checkCupons(config, snapshot, result);
    QVERIFY(!result.raised);
    checkSefazTrans(config, snapshot, result);
    QVERIFY(!result.raised);
    checkNetwork(config, snapshot, result);
    QVERIFY(!result.raised);
    CertificateConditionResult certificate;
    checkCertificate(config, snapshot, certificate);
    QVERIFY(!certificate.raised);
    checkSefazComm(config, snapshot, result);
    QVERIFY(!result.raised);
    checkBattery(config, snapshot, result);
    QVERIFY(!result.raised);
    BlockConditionResult block;
    checkBlock(config, snapshot, block);
    QVERIFY(!block.raised);
}

void TestGenericSPCommHelper::rejectedActivationPanics_data()
{
    addOperationRows();
}

void TestGenericSPCommHelper::rejectedActivationPanics()
{
    QFETCH(QString, name);
    QFETCH(QString, success);
    GenericSPCommHelper helper;
    QSignalSpy panics(&helper, &Communicator::panic);

    const QString answer = operation(name)(helper, 5, "wrong code");

    // For the status operation, 10000 gives 10001.
    const QString rejection = QString::number(success.toInt() + 1);
    QCOMPARE(m_device->journal().value(0).code, rejection);
    QCOMPARE(panics.count(), 1);
    // The signal must come once for the call and carry 1.
    QCOMPARE(panics.at(0).at(0).toInt(), 1);
    // A rejected log request has no log to give, so its result is empty; the others still return
    // the answer with the rejection code in it.
    if (name == QLatin1String("ExtrairLogs"))
        QVERIFY(answer.isEmpty());
    else
        QCOMPARE(answer.split(QLatin1Char('|')).value(1), rejection);
    QVERIFY(!SatSimulator::isLibraryLoaded());
}

void TestGenericSPCommHelper::staleSessionRetriesOnce_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("expectedCode");
    // One script line answers one call. The first call gets 10099, and the retry finds the script
    // used up and gets the normal 10000.
    QTest::newRow("stale session") << QStringList{"ConsultarStatusOperacional code=10099"} << 2 << "10000";
    // The retry's 0099 is handed back as it is; testing it again would lead to a third call.
    QTest::newRow("second answer not retested")
        << QStringList{"ConsultarStatusOperacional code=10099", "ConsultarStatusOperacional code=0099"} << 2
        << "0099";
    // Only the second field is tested, so the same digits further on cause no retry.
    QTest::newRow("0099 in another field")
        << QStringList{"ConsultarStatusOperacional answer={session}|10000|0099|x"} << 1 << "10000";
    // Without a second field there is no code to test, even though the text is 10099; the expected
    // code is therefore empty.
    QTest::newRow("single field") << QStringList{"ConsultarStatusOperacional answer=10099"} << 1 << "";
}

void TestGenericSPCommHelper::staleSessionRetriesOnce()
{
    QFETCH(QStringList, script);
    QFETCH(int, calls);
    QFETCH(QString, expectedCode);
    QFile file(QString::fromLatin1(kSessionStateFileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Sequence index 100 and offset 5. It is written before the helper is used, so a draw that
    // merely went on from here would leave 101 and 5.
    file.write("100\n5");
    file.close();
    m_device->script(script);
    GenericSPCommHelper helper;
    QSignalSpy panics(&helper, &Communicator::panic);

    const QString answer = helper.ConsultarStatusOperacional(31, kCode.constData());

    const QVector<SatSimulator::Call> journal = m_device->journal();
    QCOMPARE(journal.size(), calls);
    QCOMPARE(journal.last().code, expectedCode);
    QCOMPARE(answer.split(QLatin1Char('|')).value(1), expectedCode);
    // The log line must be there exactly when a retry took place.
    QCOMPARE(log().contains(QStringLiteral("[INF]"), QStringLiteral("Re-initing PRNG for safety")),
             calls == 2);
    QCOMPARE(panics.count(), 0);
    QVERIFY(!SatSimulator::isLibraryLoaded());
    if (calls == 2) {
        // The retry drew from a clock seeding, not from the state file's sequence.
        const SessionNumberGenerator state = sessionNumberState();
        QVERIFY(stateFile() != QByteArray("101\n5"));
        // The file must match the generator's state in memory, index first and offset second.
        QCOMPARE(stateFile(),
                 QByteArray::number(state.sequenceIndex) + '\n' + QByteArray::number(state.sequenceOffset));
        // The index has already moved past the number drawn, so the retry's session belongs to the
        // index before it.
        QCOMPARE(journal.at(1).session, sessionNumberAt(state.sequenceIndex - 1, state.sequenceOffset));
        // The first call still used the session number it was given.
        QCOMPARE(journal.at(0).session, 31);
    } else {
        // Without a retry no number is drawn, and the file stays as it was written.
        QCOMPARE(stateFile(), QByteArray("100\n5"));
    }
}

void TestGenericSPCommHelper::extractedLog_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<int>("panics");
    // The same text is given to the device in the test body, and the two must stay equal; the
    // answer carries it in Base64.
    const QByteArray log = "20240105100001|SAT|CFe35240111222333000181590009000040001231234565|124\n";
    QTest::newRow("log") << QString() << QString::fromLatin1(log.toBase64()) << false << 0;
    // Five fields are too few to hold a log: a warning but no panic, since the code itself was not
    // a rejection.
    QTest::newRow("five fields") << "ExtrairLogs fields=5" << QString() << true << 0;
    QTest::newRow("rejected code") << "ExtrairLogs code=15001" << QString() << true << 1;
    // The log is taken from the seventh field and handed back as it stands, here without being
    // valid Base64 for any log.
    QTest::newRow("seven fields") << "ExtrairLogs answer={session}|15000|a|b|c|d|LAST"
                                  << "LAST" << false << 0;
    // With no answer there is no code to judge, so there is a warning but no panic.
    QTest::newRow("null answer") << "ExtrairLogs null" << QString() << true << 0;
}

void TestGenericSPCommHelper::extractedLog()
{
    QFETCH(QString, script);
    QFETCH(QString, expected);
    QFETCH(bool, warned);
    QFETCH(int, panics);
    m_device->setLog("20240105100001|SAT|CFe35240111222333000181590009000040001231234565|124\n");
    // An empty script means that the device answers by itself with the log set above.
    if (!script.isEmpty())
        m_device->script({script});
    GenericSPCommHelper helper;
    QSignalSpy panicSpy(&helper, &Communicator::panic);

    QCOMPARE(helper.ExtrairLogs(9, kCode.constData()), expected);
    QCOMPARE(log().contains(QStringLiteral("[WRN]"), QStringLiteral("Could not extract log from SAT")),
             warned);
    QCOMPARE(panicSpy.count(), panics);
}

void TestGenericSPCommHelper::nullAndEmptyAnswers_data()
{
    QTest::addColumn<QString>("script");
    // The star applies to whichever operation is called next.
    QTest::newRow("null") << "* null";
    QTest::newRow("empty") << "* empty";
}

void TestGenericSPCommHelper::nullAndEmptyAnswers()
{
    QFETCH(QString, script);
    m_device->script({script});
    GenericSPCommHelper helper;
    QSignalSpy panics(&helper, &Communicator::panic);
    // A null answer and an empty one both come back as an empty string, which QCOMPARE does not
    // tell apart from a null QString.
    QCOMPARE(helper.ConsultarStatusOperacional(1, kCode.constData()), QString());
    QCOMPARE(panics.count(), 0);
    // One-shot: the next call answers normally.
    QVERIFY(helper.ConsultarStatusOperacional(2, kCode.constData()).startsWith(QLatin1String("2|10000|")));
    // The line was used up by the first call, which is why the second one succeeded.
    QVERIFY(m_device->scriptLines().isEmpty());
}

void TestGenericSPCommHelper::scriptedDelayHoldsTheCall()
{
    // The delay is in milliseconds and the call must last at least that long, as the answer is
    // returned from the call itself.
    m_device->script({QStringLiteral("BloquearSAT delay=150 code=16000")});
    GenericSPCommHelper helper;
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(helper.BloquearSAT(8, kCode.constData()).startsWith(QLatin1String("8|16000|")));
    QVERIFY(elapsed.elapsed() >= 150);
    QVERIFY(m_device->scriptLines().isEmpty());
}

void TestGenericSPCommHelper::missingExportOnlyAffectsItsOperation()
{
    // This library lacks the BloquearSAT function but is otherwise complete enough for the other
    // calls below.
    DynamicLibrary::setFileOverride(SatSimulator::noBloquearLibraryPath());
    GenericSPCommHelper helper;
    QCOMPARE(helper.BloquearSAT(3, kCode.constData()), QString());
    // The library is unloaded on the failing path too.
    QVERIFY(!SatSimulator::isLibraryLoaded());
    QVERIFY(
        log().contains(QStringLiteral("[ERR]"), QStringLiteral("Unnable to load <funcptr> for BloquearSAT")));
    QVERIFY(helper.ConsultarStatusOperacional(4, kCode.constData()).startsWith(QLatin1String("4|10000|")));
    QVERIFY(helper.AtualizarSoftwareSAT(5, kCode.constData()).startsWith(QLatin1String("5|14000|")));
    // The failed call never reached the device, so only the two that followed are in the journal.
    QCOMPARE(m_device->journal().size(), 2);
    QVERIFY(!SatSimulator::isLibraryLoaded());
}

void TestGenericSPCommHelper::missingLibrary()
{
    // The folder "absent" is never made, so loading the library must fail.
    DynamicLibrary::setFileOverride(m_data->appData() + QStringLiteral("/absent/libZorvex.so"));
    GenericSPCommHelper helper;
    QSignalSpy panics(&helper, &Communicator::panic);
    // Both kinds of result are tried, the plain answer and the extracted log; each comes back
    // empty.
    QCOMPARE(helper.ConsultarStatusOperacional(3, kCode.constData()), QString());
    QCOMPARE(helper.ExtrairLogs(4, kCode.constData()), QString());
    QVERIFY(log().contains(QStringLiteral("[ERR]"), QStringLiteral("Unnable to load library")));
    // No answer: no activation test and no log warning.
    QVERIFY(!log().contains(QStringLiteral("[WRN]"), QStringLiteral("Could not extract log from SAT")));
    QCOMPARE(panics.count(), 0);
    QVERIFY(m_device->journal().isEmpty());
}

QTEST_GUILESS_MAIN(TestGenericSPCommHelper)
#include "tst_genericspcommhelper.moc"
