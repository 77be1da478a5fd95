/*
 * Runs a MFECommHelper against a simulated Integrador application and judges it by returned
 * answers, files left in the folders, log lines and panic signals. A command travels as an XML
 * request into the input folder; the simulator takes it and writes an XML answer into the output
 * folder, which the helper watches. Receipts that other programs cause to appear there must be
 * copied into "New". The two folder paths travel through mutex-guarded globals, so they have to be
 * set before a helper is built. Much of the work is asynchronous, so many checks poll the log or a
 * folder instead of looking once.
 */
#include "cuponstate.h"
#include "filesync.h"
#include "globals.h"
#include "integradorsimulator.h"
#include "mfecommhelper.h"
#include "receiptscan.h"
#include "servicelog.h"
#include "statusanswer.h"
#include "testkit.h"
#include "util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

using testkit::IntegradorSimulator;

namespace {

// The simulator is given this same code in init(), so commands are accepted unless a test changes
// the simulator's side.
const QByteArray kCode = "123456789";
const QByteArray kDeviceLog = "20240105100001|SAT|CFe35240112345678000190590009000040001235123450|100\n";
const QString kSaleKey = QStringLiteral("CFe35240112345678000190590009000040001235123450");
const QString kCancelKey = QStringLiteral("CFe35240112345678000190590009000040001245123457");
// The text holds "]]>", which would end a CDATA section early. The request writer has to cope with
// it, and commandsAnswered() checks that the simulator reads back exactly this text.
const char kNetwork[] = "<config><ipInfo>DHCP</ipInfo><x>a]]>b</x></config>";
// Short waits for the tests; the service waits 120000 ms.
constexpr int kShortWaitMs = 300;

using Operation = std::function<QString(MFECommHelper&, int)>;

// Maps a method name as written in the request XML to the helper call that sends it. The two
// differ: "BloquearMFe" is sent by BloquearSAT(). The network configuration is the fallback, so a
// mistyped name in a data row would run that command and then fail the comparison of method names.
Operation operation(const QString& name)
{
    if (name == QLatin1String("ConsultarStatusOperacionalMFE"))
        return [](MFECommHelper& c, int s) { return c.ConsultarStatusOperacional(s, kCode.constData()); };
    if (name == QLatin1String("BloquearMFe"))
        return [](MFECommHelper& c, int s) { return c.BloquearSAT(s, kCode.constData()); };
    if (name == QLatin1String("ExtrairLogs"))
        return [](MFECommHelper& c, int s) { return c.ExtrairLogs(s, kCode.constData()); };
    if (name == QLatin1String("AtualizarSoftwareSAT"))
        return [](MFECommHelper& c, int s) { return c.AtualizarSoftwareSAT(s, kCode.constData()); };
    return
        [](MFECommHelper& c, int s) { return c.ConfigurarInterfaceDeRede(s, kCode.constData(), kNetwork); };
}

// Hidden and system files are listed too, so a temporary file left behind with a leading dot still
// breaks the checks for an empty folder or an exact count.
QStringList filesIn(const QString& folder, const QString& pattern = QStringLiteral("*"))
{
    return QDir(folder).entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class TestMFECommHelper : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestMFECommHelper() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    // Qt Test calls init() and cleanup() around each data row as well as each plain test, so every
    // row starts with its own simulator.
    void init();
    void cleanup();

    void commandsAnswered_data();
    void commandsAnswered();
    void requestDocument();
    void answerInChunksReadWhole();
    void noAnswerTimesOut();
    void lateAnswerDoesNotConfuseTheNext();
    void wrongSessionIsNotOurs();
    void rejectedActivationPanics();
    void logWithoutLogPart_data();
    void logWithoutLogPart();
    void unsolicitedAnswers_data();
    void unsolicitedAnswers();
    void failedSyncIsAFailedSave_data();
    void failedSyncIsAFailedSave();
    void burstOfSalesAllSaved();
    void pointOfSaleAnswersReadByTheScan();
    void requestsTakenAwayAreNoError();
    void saleWithOurSessionIsNoAnswer();
    void stopWhileCommandWaits();
    void unusableFolders();
    void outputWritableByOthersWarned();

private:
    void setFolders(const QString& input, const QString& output);
    std::unique_ptr<MFECommHelper> makeHelper(int timeoutMs = 20000);
    // Builds a new reader on each call. Checks that wait for a line call it again on every try.
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }

    std::unique_ptr<IntegradorSimulator> m_integrador;
};

void TestMFECommHelper::init()
{
    // The base class goes first here and last in cleanup(), so the simulator lives entirely within
    // the base fixture's setup.
    DataFolderTest::init();
    m_integrador = std::make_unique<IntegradorSimulator>();
    m_integrador->setActivationCode(kCode);
    m_integrador->setLog(kDeviceLog);
    // The paths are published before any test builds its helper. A test that wants other folders,
    // such as unusableFolders(), overwrites them first.
    setFolders(m_integrador->inputFolder(), m_integrador->outputFolder());
    QVERIFY(m_integrador->start());
}

void TestMFECommHelper::cleanup()
{
    // Tests hold their helper in a local variable, so it is already destroyed when the simulator
    // goes away here.
    m_integrador.reset();
    DataFolderTest::cleanup();
}

void TestMFECommHelper::setFolders(const QString& input, const QString& output)
{
    // Both paths change under one lock, so a reader holding the same mutex can't see a new input
    // folder paired with an old output folder.
    QMutexLocker locker(&mfeSettingsMutex);
    integradorInputFolder = input;
    integradorOutputFolder = output;
}

// Builds a helper and returns it only when its watches report that they run, so that files a test
// writes next don't race the start of the watches. The long default wait suits tests that expect
// an answer; tests that expect none pass a short one.
std::unique_ptr<MFECommHelper> TestMFECommHelper::makeHelper(int timeoutMs)
{
    auto helper = std::make_unique<MFECommHelper>(timeoutMs);
    // Both watches are up once they have logged their start.
    const QStringList expected{QStringLiteral("Starting to watch directory ") + m_integrador->inputFolder(),
                               QStringLiteral("Starting to watch directory ") + m_integrador->outputFolder()};
    const bool up = QTest::qWaitFor(
        [&] {
            const QStringList lines = log().messages(QStringLiteral("[INF]"));
            return lines.contains(expected.at(0)) && lines.contains(expected.at(1));
        },
        testkit::scaledTimeout(5000));
    // QFAIL contains a plain return, which a function with a return value can't use. qFail() only
    // records the failure, so the helper is still handed back and the test goes on.
    if (!up)
        QTest::qFail("the watches did not start", __FILE__, __LINE__);
    return helper;
}

void TestMFECommHelper::commandsAnswered_data()
{
    // The method column is the name in the XML and the code column is the result code of a
    // successful answer, for example "16000" for a block.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("code");
    QTest::newRow("status") << "ConsultarStatusOperacionalMFE"
                            << "10000";
    QTest::newRow("block") << "BloquearMFe"
                           << "16000";
    QTest::newRow("log") << "ExtrairLogs"
                         << "15000";
    QTest::newRow("update") << "AtualizarSoftwareSAT"
                            << "14000";
    QTest::newRow("network") << "ConfigurarInterfaceDeRedeMFE"
                             << "12000";
}

// Sends one command per row and follows it through: what the simulator received, what the caller
// got back, and what is left on disk. The call blocks until its answer is in, so the journal can
// be read right after it.
void TestMFECommHelper::commandsAnswered()
{
    QFETCH(QString, method);
    QFETCH(QString, code);
    auto helper = makeHelper();
    QSignalSpy panics(helper.get(), &Communicator::panic);
    const QString answer = operation(method)(*helper, 42);

    const QVector<IntegradorSimulator::Request> journal = m_integrador->journal();
    QCOMPARE(journal.size(), 1);
    const IntegradorSimulator::Request& request = journal.at(0);
    QCOMPARE(request.method, method);
    QCOMPARE(request.session, 42);
    QCOMPARE(request.code, code);
    // Holds the activation code: owner and group only.
    QCOMPARE(request.fileMode, QStringLiteral("640"));
    if (method == QLatin1String("ConfigurarInterfaceDeRedeMFE")) {
        // Parameters are written in order of their names, with capitals before small letters:
        // "DadosConfiguracao" comes before "codigoDeAtivacao".
        QCOMPARE(request.parameters, (QStringList{"DadosConfiguracao", "codigoDeAtivacao", "numeroSessao"}));
        QCOMPARE(request.cdata, QStringList{"DadosConfiguracao"});
        QCOMPARE(request.configuration, QString::fromLatin1(kNetwork));
    } else {
        QCOMPARE(request.parameters, (QStringList{"codigoDeAtivacao", "numeroSessao"}));
        QVERIFY(request.cdata.isEmpty());
    }

    // For logs the caller gets just the log part, still in Base64, and not the whole answer
    // separated by bars. The result code of this row is therefore checked through the journal
    // alone.
    if (method == QLatin1String("ExtrairLogs")) {
        QCOMPARE(answer, QString::fromLatin1(kDeviceLog.toBase64()));
    } else {
        // value() gives an empty string for a missing field, so a short answer fails the
        // comparison instead of reading past the end of the list.
        const QStringList fields = answer.split(QLatin1Char('|'));
        QCOMPARE(fields.value(0), QStringLiteral("42"));
        QCOMPARE(fields.value(1), code);
        if (method == QLatin1String("ConsultarStatusOperacionalMFE"))
            QCOMPARE(fields.size(), testkit::StatusAnswer::kMfeFieldCount);
    }
    QVERIFY(log().contains(QStringLiteral("[INF]"), QStringLiteral("Got our response")));
    // Our answer file is taken away; the request was consumed by the application.
    QTRY_VERIFY_WITH_TIMEOUT(filesIn(m_integrador->outputFolder()).isEmpty(), testkit::scaledTimeout(2000));
    // The input folder must be empty too, and "New" must hold nothing: an answer to our own
    // command is not a receipt to be saved.
    QVERIFY(filesIn(m_integrador->inputFolder()).isEmpty());
    QVERIFY(filesIn(newFolder).isEmpty());
    QCOMPARE(panics.count(), 0);
}

// Pins the exact request text. The parameters go in with numeroSessao first and come out sorted by
// name; "a<b&c" is escaped to "a&lt;b&amp;c", while the configuration stays readable inside a
// CDATA section.
void TestMFECommHelper::requestDocument()
{
    const QString document = MFECommHelper::buildRequestXml(
        QStringLiteral("ConfigurarInterfaceDeRedeMFE"),
        {{QStringLiteral("numeroSessao"), QStringLiteral("42")},
         {QStringLiteral("codigoDeAtivacao"), QStringLiteral("a<b&c")},
         {QStringLiteral("DadosConfiguracao"), QStringLiteral("<config>x</config>")}});
    // No indentation and no line breaks, but the one the writer ends the document with.
    QCOMPARE(document,
             QStringLiteral(
                 "<?xml version=\"1.0\" standalone=\"yes\"?><Integrador><Identificador><Valor>1</Valor>"
                 "</Identificador><Componente Nome=\"MF-e\"><Metodo Nome=\"ConfigurarInterfaceDeRedeMFE\">"
                 "<Parametros><Parametro><Nome>DadosConfiguracao</Nome><Valor><![CDATA[<config>x</config>]]>"
                 "</Valor></Parametro><Parametro><Nome>codigoDeAtivacao</Nome><Valor>a&lt;b&amp;c</Valor>"
                 "</Parametro><Parametro><Nome>numeroSessao</Nome><Valor>42</Valor></Parametro>"
                 "</Parametros></Metodo></Componente></Integrador>\n"));
}

// The answer file grows piece by piece while it is watched. Reading it too early would give a
// truncated answer, or a document without its answer element, which is what the warning checked at
// the end would reveal.
void TestMFECommHelper::answerInChunksReadWhole()
{
    m_integrador->setMode(QStringLiteral("chunked"));
    auto helper = makeHelper();
    const QString answer = helper->ConsultarStatusOperacional(7, kCode.constData());
    QCOMPARE(answer.split(QLatin1Char('|')).size(), testkit::StatusAnswer::kMfeFieldCount);
    QVERIFY(!log().contains(QStringLiteral("[WRN]"), QStringLiteral("MFE answer not found")));
}

void TestMFECommHelper::noAnswerTimesOut()
{
    // No application takes the request: it is taken back after the wait.
    m_integrador->stop();
    // With the simulator stopped, nobody else removes the request, so an empty input folder
    // afterwards shows that the helper took it back. A timeout gives an empty answer and is no
    // reason to panic.
    auto helper = makeHelper(kShortWaitMs);
    QSignalSpy panics(helper.get(), &Communicator::panic);
    QCOMPARE(helper->BloquearSAT(5, kCode.constData()), QString());
    QVERIFY(filesIn(m_integrador->inputFolder()).isEmpty());
    QCOMPARE(panics.count(), 0);
}

void TestMFECommHelper::lateAnswerDoesNotConfuseTheNext()
{
    // The answer comes after about 1000 ms but the call gives up after 300 ms, so it arrives when
    // no command is waiting any more.
    m_integrador->setMode(QStringLiteral("delay=1000"));
    auto helper = makeHelper(kShortWaitMs);
    QCOMPARE(helper->ConsultarStatusOperacional(11, kCode.constData()), QString());
    // The late answer still carries the session last asked for: taken, and not kept.
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("[INF]"), QStringLiteral("Got our response")),
                             testkit::scaledTimeout(5000));
    QTRY_VERIFY_WITH_TIMEOUT(filesIn(m_integrador->outputFolder()).isEmpty(), testkit::scaledTimeout(2000));

    m_integrador->setMode(QStringLiteral("normal"));
    const QString next = helper->BloquearSAT(12, kCode.constData());
    // The first two fields tell which command was answered: "12|16000" is session 12 and the
    // block's code. A leftover from session 11 would show up as "11|10000".
    QCOMPARE(next.section(QLatin1Char('|'), 0, 1), QStringLiteral("12|16000"));
    QVERIFY(filesIn(newFolder).isEmpty());
}

// The answer is well formed but carries another session number, so the command must time out as if
// nothing had come. The log line is awaited first, to be sure the file was looked at before
// checking that it was not taken.
void TestMFECommHelper::wrongSessionIsNotOurs()
{
    m_integrador->setMode(QStringLiteral("wrong-session"));
    auto helper = makeHelper(kShortWaitMs);
    QCOMPARE(helper->ConsultarStatusOperacional(20, kCode.constData()), QString());
    QTRY_VERIFY_WITH_TIMEOUT(
        log().contains(QStringLiteral("[INF]"), QStringLiteral("Found AC/SEFAZ message:")),
        testkit::scaledTimeout(5000));
    QVERIFY(!log().contains(QStringLiteral("[INF]"), QStringLiteral("Got our response")));
    // Another program's answer stays where it is, and a status is no receipt.
    QCOMPARE(filesIn(m_integrador->outputFolder()).size(), 1);
    QVERIFY(filesIn(newFolder).isEmpty());
}

void TestMFECommHelper::rejectedActivationPanics()
{
    // Only the simulator's code changes; the helper still sends kCode, so the activation is
    // refused.
    m_integrador->setActivationCode("999999999");
    auto helper = makeHelper();
    QSignalSpy panics(helper.get(), &Communicator::panic);
    const QString answer = helper->ConsultarStatusOperacional(30, kCode.constData());
    // The refusal is still returned to the caller in full, and the panic signal comes on top of
    // it, once, with 1 as its first argument.
    QCOMPARE(answer.section(QLatin1Char('|'), 0, 1), QStringLiteral("30|10001"));
    QCOMPARE(panics.count(), 1);
    QCOMPARE(panics.at(0).at(0).toInt(), 1);
}

void TestMFECommHelper::logWithoutLogPart_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("panicCount");
    // A refused code raises the panic signal even for logs, while an answer without its retorno
    // element gives only a warning.
    QTest::newRow("rejected code") << "reject" << 1;
    QTest::newRow("no retorno element") << "no-retorno" << 0;
}

void TestMFECommHelper::logWithoutLogPart()
{
    QFETCH(QString, mode);
    QFETCH(int, panicCount);
    m_integrador->setMode(mode);
    auto helper = makeHelper(kShortWaitMs);
    QSignalSpy panics(helper.get(), &Communicator::panic);
    // Both rows give an empty string. A refused status command returns the refusal text, but
    // ExtrairLogs() returns the log part alone, and here there is none.
    QCOMPARE(helper->ExtrairLogs(31, kCode.constData()), QString());
    QCOMPARE(panics.count(), panicCount);
    if (mode == QLatin1String("no-retorno"))
        QTRY_VERIFY_WITH_TIMEOUT(
            log().contains(QStringLiteral("[WRN]"), QStringLiteral("MFE answer not found")),
            testkit::scaledTimeout(5000));
}

// Each row is an answer nobody asked for, as another program's traffic would leave it. Fields
// count from 0: in the first row field 1 is "06000", field 6 is "Q0Zl" and field 8 is the key. The
// code in field 1 selects the name prefix, "venda" for 06000 and "canc" for 07000, and the session
// number ends the name.
void TestMFECommHelper::unsolicitedAnswers_data()
{
    // The device's layout: field 6 the document, 7 the time stamp, 8 the receipt key.
    QTest::addColumn<QString>("retorno");
    QTest::addColumn<QString>("savedAs"); // name pattern in "New", empty when not saved
    QTest::addColumn<QString>("logged");
    QTest::newRow("sale") << "500001|06000|0000|ok|||Q0Zl|20240105100000|" + kSaleKey + "|10.00||qr"
                          << "venda-cprx-*-500001.sat"
                          << "Cupom de venda";
    QTest::newRow("cancellation") << "500002|07000|0000|ok|||Q0Zl|20240105100000|" + kCancelKey + "|10.00||qr"
                                  << "canc-cprx-*-500002.sat"
                                  << "Cupom de cancelamento";
    // A session that is no number doesn't cost the receipt: it is saved with 0 in its name.
    QTest::newRow("session part not a number")
        << "abc|06000|0000|ok|||Q0Zl|20240105100000|" + kSaleKey + "|10.00"
        << "venda-cprx-*-0.sat"
        << "Cupom de venda";
    // Eight fields end at field 7, so there is no receipt key and the answer is not saved,
    // although its code is that of a sale.
    QTest::newRow("sale with 8 fields") << "500003|06000|0000|ok|||Q0Zl|20240105100000"
                                        << ""
                                        << "Found AC/SEFAZ message:";
    // The opposite case: all fields are present, but 10000 is the code of a status answer.
    QTest::newRow("other code") << "500004|10000|0000|ok|||Q0Zl|20240105100000|" + kSaleKey + "|10.00||qr"
                                << ""
                                << "Found AC/SEFAZ message:";
}

void TestMFECommHelper::unsolicitedAnswers()
{
    QFETCH(QString, retorno);
    QFETCH(QString, savedAs);
    QFETCH(QString, logged);
    auto helper = makeHelper();
    const QString answerFile = m_integrador->outputFolder() + QStringLiteral("/pos.xml");
    testkit::writeFile(answerFile, "<?xml version=\"1.0\"?><Integrador><Resposta><retorno>" +
                                       retorno.toUtf8() + "</retorno></Resposta></Integrador>");
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("[INF]"), logged), testkit::scaledTimeout(5000));
    // The answer belongs to another program, so it has to stay in the output folder whether or not
    // a copy was saved.
    QVERIFY(QFile::exists(answerFile));
    if (savedAs.isEmpty()) {
        // Lets events already queued in this thread run before concluding that nothing was saved.
        QCoreApplication::processEvents();
        QVERIFY(filesIn(newFolder).isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(newFolder, savedAs).size(), 1, testkit::scaledTimeout(5000));
    const QString saved = newFolder + QLatin1Char('/') + filesIn(newFolder, savedAs).at(0);
    // The saved file holds just the text of the retorno element, without the XML around it. The
    // count that follows also rules out leftover temporary files.
    QCOMPARE(testkit::readFile(saved), retorno.toUtf8());
    QCOMPARE(filesIn(newFolder).size(), 1);
    QVERIFY(log().contains(QStringLiteral("[INF]"), QStringLiteral("Saved file ") + saved));
}

// The two rows fail at different stages of a save. When the data can't be synced, the answer must
// not appear in "New" at all; when only the folder sync fails, the file already has its name and
// stays. Both are reported as errors.
void TestMFECommHelper::failedSyncIsAFailedSave_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("kept"); // the answer linked in "New" all the same
    QTest::addColumn<QString>("reason");
    // Asks the system for the error text instead of spelling it out, since its wording depends on
    // the platform and locale.
    const QString failure = QString::fromLocal8Bit(std::strerror(EIO));
    QTest::newRow("data") << int(SyncKind::FileData) << false << failure;
    QTest::newRow("folder") << int(SyncKind::Folder) << true << "its folder could not be synced: " + failure;
}

void TestMFECommHelper::failedSyncIsAFailedSave()
{
    QFETCH(int, kind);
    QFETCH(bool, kept);
    QFETCH(QString, reason);
    auto helper = makeHelper();
    failSyncsForTesting(SyncKind(kind), EIO);
    // The forced failure is global to the process. The guard lifts it on every way out, including
    // the early return of a failed check, so it can't spill into later tests.
    const auto restore = qScopeGuard([kind] { failSyncsForTesting(SyncKind(kind), 0); });
    const QString retorno = "500001|06000|0000|ok|||Q0Zl|20240105100000|" + kSaleKey + "|10.00||qr";
    testkit::writeFile(m_integrador->outputFolder() + QStringLiteral("/pos.xml"),
                       "<Integrador><Resposta><retorno>" + retorno.toUtf8() +
                           "</retorno></Resposta></Integrador>");
    QTRY_COMPARE_WITH_TIMEOUT(log().messages(QStringLiteral("[ERR]")).size(), 1,
                              testkit::scaledTimeout(5000));
    const QString error = log().messages(QStringLiteral("[ERR]")).at(0);
    // The whole message is matched from start to end. The paths and reason are escaped so that
    // their dots count literally, and the 17 digits are the part of the name between prefix and
    // session.
    QVERIFY2(QRegularExpression(QStringLiteral("\\ACould not save file ") +
                                QRegularExpression::escape(newFolder) +
                                QStringLiteral("/venda-cprx-[0-9]{17}-500001\\.sat: ") +
                                QRegularExpression::escape(reason) + QStringLiteral("\\z"))
                 .match(error)
                 .hasMatch(),
             qPrintable(error));
    QVERIFY(!log().contains(QStringLiteral("[INF]"), QStringLiteral("Saved file")));
    // Nothing half-done is left: the answer whole under its name, or nothing at all.
    const QStringList saved = filesIn(newFolder);
    if (!kept) {
        QCOMPARE(saved, QStringList());
        return;
    }
    QCOMPARE(saved.size(), 1);
    QVERIFY(error.contains(newFolder + QLatin1Char('/') + saved.at(0) + QLatin1Char(':')));
    QCOMPARE(testkit::readFile(newFolder + QLatin1Char('/') + saved.at(0)), retorno.toUtf8());
}

// Floods the output folder with 1000 sales to show that none is lost, saved twice or cut short
// while the watch is busy.
void TestMFECommHelper::burstOfSalesAllSaved()
{
    auto helper = makeHelper();
    constexpr int kSales = 1000;
    m_integrador->pointOfSale(QStringLiteral("sale %1").arg(kSales));
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(newFolder, QStringLiteral("*.sat")).size(), kSales,
                              testkit::scaledTimeout(60000));
    // Every answer the application wrote is in "New" once, whole.
    QSet<QByteArray> expected;
    const QStringList answers = filesIn(m_integrador->outputFolder());
    QCOMPARE(answers.size(), kSales);
    for (const QString& name : answers)
        expected.insert(MFECommHelper::readRetorno(
                            QString::fromUtf8(testkit::readFile(m_integrador->outputFolder() + '/' + name)))
                            .toUtf8());
    // A set drops equal contents, so reaching 1000 entries proves the saved files all differ.
    // Equality with the expected set then proves they are the right ones, and the count of all
    // files rules out extras.
    QSet<QByteArray> saved;
    for (const QString& name : filesIn(newFolder, QStringLiteral("*.sat"))) {
        QVERIFY(name.startsWith(QLatin1String("venda-cprx-")));
        saved.insert(testkit::readFile(newFolder + '/' + name));
    }
    QCOMPARE(saved.size(), kSales);
    QCOMPARE(saved, expected);
    QCOMPARE(filesIn(newFolder).size(), kSales);
    QVERIFY(log().messages(QStringLiteral("[ERR]")).isEmpty());
}

// Joins two halves of the service: what the helper saves from simulated traffic must be readable
// by the receipt scan, without any adjustment between them.
void TestMFECommHelper::pointOfSaleAnswersReadByTheScan()
{
    auto helper = makeHelper();
    m_integrador->pointOfSale(QStringLiteral("sale 1\ncancel 1"));
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(newFolder, QStringLiteral("*.sat")).size(), 2,
                              testkit::scaledTimeout(10000));

    // The receipt scan takes what was saved as the device's answers: a sale and its cancellation.
    ScanWork work;
    {
        // The scan works on the shared map, so the lock is held from the check that the map exists
        // until the scan is done. The map is reset afterwards so that no later test finds these
        // receipts in it.
        QMutexLocker locker(&cuponMapMutex);
        if (!cuponMap)
            cuponMap = new CuponMap;
        QVERIFY(processNewCupons(newFolder, QStringLiteral("900004019"), &work));
    }
    resetCuponMap();
    QCOMPARE(work.touchedCupons.size(), 2);
    CuponState sale;
    CuponState cancellation;
    // Picks the target variable by type, 0 for the sale and otherwise the cancellation, so the
    // checks don't depend on the order in which the scan reports them.
    for (const CuponState& record : qAsConst(work.touchedCupons))
        (record.type == 0 ? sale : cancellation) = record;
    QVERIFY2(isReceiptKey(sale.cfeId), qPrintable(sale.cfeId));
    QVERIFY2(isReceiptKey(cancellation.cfeId), qPrintable(cancellation.cfeId));
    QCOMPARE(cancellation.type, 1);
    // The link runs both ways: each record names the other's key, and the sale is marked as
    // cancelled.
    QCOMPARE(cancellation.foreign, sale.cfeId);
    QCOMPARE(sale.foreign, cancellation.cfeId);
    QCOMPARE(sale.cancelled, 1);
    QVERIFY(sale.creationTime.isValid());
    // Allows ten minutes either way, since the simulator stamps the sale while the test runs and
    // the comparison comes later.
    QVERIFY(qAbs(sale.creationTime.secsTo(QDateTime::currentDateTime())) < 600);
    // What is posted is the document, unchanged: the sale's names its key.
    QCOMPARE(work.posts.size(), 2);
    QVERIFY(QByteArray::fromBase64(work.posts.at(0).content.toLatin1())
                .startsWith("<CFe><infCFe Id=\"" + sale.cfeId.toLatin1() + '"'));
    QVERIFY(log().messages(QStringLiteral("[ERR]")).isEmpty());
    QVERIFY(log().messages(QStringLiteral("[WRN]")).isEmpty());
}

void TestMFECommHelper::requestsTakenAwayAreNoError()
{
    // The application takes each request and deletes it, often before the input watch has read it:
    // here a burst of requests, each gone right after its writer closed it. Then a file that stays
    // and cannot be read (it is empty), which the same watch reports after them.
    auto helper = makeHelper();
    const QString input = m_integrador->inputFolder();
    // The simulator is stopped so that the test alone decides when a request disappears.
    m_integrador->stop();
    constexpr int kRequests = 100;
    for (int i = 0; i < kRequests; ++i) {
        const QString path = input + QStringLiteral("/taken-%1.xml").arg(i);
        testkit::writeFile(path, "<Integrador/>");
        QVERIFY(QFile::remove(path));
    }
    const QString stays = input + QStringLiteral("/empty.xml");
    testkit::writeFile(stays, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(
        log().contains(QStringLiteral("[ERR]"), QStringLiteral("Failed to get file ") + stays),
        testkit::scaledTimeout(10000));
    const testkit::LogReader lines = log();
    // The unreadable file serves as an end mark. Once its error is there, the vanished requests
    // written before it have had their turn, and a list of exactly one error shows that none of
    // them was reported as a failure.
    QCOMPARE(lines.messages(QStringLiteral("[ERR]")),
             QStringList{QStringLiteral("Failed to get file ") + stays});
    int noted = 0;
    for (const QString& line : lines.messages(QStringLiteral("[INF]")))
        noted += line.endsWith(QLatin1String(".xml was taken away before it could be read")) ? 1 : 0;
    // How many of the 100 requests vanish before being read depends on timing, so one is enough.
    QVERIFY(noted > 0);
}

void TestMFECommHelper::saleWithOurSessionIsNoAnswer()
{
    // In this mode the simulator never answers, so whatever the command might return could only
    // come from the sale.
    m_integrador->setMode(QStringLiteral("silent"));
    auto helper = makeHelper(1000);
    // While the command waits, a point-of-sale program reports a sale that happens to carry its session number.
    const QByteArray sale = "77|06000|0000|ok|||Q0Zl|20240105100000|" + kSaleKey.toLatin1() + "|10.00||qr";
    // The timer belongs to this thread and fires during the call below because the waiting command
    // keeps running the event loop. At 100 ms it falls well within the 1000 ms wait.
    QTimer::singleShot(100, this, [&] {
        testkit::writeFile(m_integrador->outputFolder() + QStringLiteral("/sale.xml"),
                           "<Integrador><Resposta><retorno>" + sale + "</retorno></Resposta></Integrador>");
    });
    // Session 77 matches, but the code is 06000 and not one of a status answer. The command
    // therefore stays unanswered, and the sale is saved as a receipt like any other.
    QCOMPARE(helper->ConsultarStatusOperacional(77, kCode.constData()), QString());
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(newFolder, QStringLiteral("venda-cprx-*-77.sat")).size(), 1,
                              testkit::scaledTimeout(5000));
    QCOMPARE(testkit::readFile(newFolder + QLatin1Char('/') + filesIn(newFolder).at(0)), sale);
    QVERIFY(QFile::exists(m_integrador->outputFolder() + QStringLiteral("/sale.xml")));
}

void TestMFECommHelper::stopWhileCommandWaits()
{
    m_integrador->setMode(QStringLiteral("silent"));
    // Ten minutes is far longer than the test should take, so a prompt return from the command can
    // only be due to stop().
    auto helper = makeHelper(600000);
    bool stopped = false;
    // Stopped once the application has taken the request (or after a deadline, which the journal check
    // below then reports), so the stop never races the request on a slow machine.
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    // The poll runs inside the command's own wait. The flag makes sure that stop() is called once,
    // though the timer keeps firing.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (stopped ||
            (m_integrador->journal().isEmpty() && waited.elapsed() < testkit::scaledTimeout(10000)))
            return;
        helper->stop();
        stopped = true;
    });
    poll.start(20);
    QCOMPARE(helper->ConsultarStatusOperacional(40, kCode.constData()), QString());
    QVERIFY(stopped);
    // Stopped for good: no more requests.
    QCOMPARE(helper->ConsultarStatusOperacional(41, kCode.constData()), QString());
    // The journal still holds just the first request: the second command came back empty without
    // the simulator receiving anything.
    QCOMPARE(m_integrador->journal().size(), 1);
}

void TestMFECommHelper::unusableFolders()
{
    setFolders(QStringLiteral("C:\\Integrador\\Input"), QStringLiteral("C:\\Integrador\\Output"));
    // Built directly, because makeHelper() would wait for watches on the simulator's folders,
    // which can't start with these paths.
    MFECommHelper helper(kShortWaitMs);
    QVERIFY(!helper.foldersUsable());
    QCOMPARE(helper.ConsultarStatusOperacional(1, kCode.constData()), QString());
    const QStringList errors = log().messages(QStringLiteral("[ERR]"));
    // One error covers both folders, and the command sent afterwards adds none of its own.
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.at(0).contains(QLatin1String("set INPUT and OUTPUT in mfe.ini")));
    QVERIFY(errors.at(0).contains(QLatin1String("C:\\Integrador\\Input")));
}

void TestMFECommHelper::outputWritableByOthersWarned()
{
    const QString warning = QStringLiteral("Integrador output folder %1 is writable by other users")
                                .arg(m_integrador->outputFolder());
    {
        // The block ends the first helper before the permissions change, so the warning checked at
        // the end can only come from the second one.
        auto helper = makeHelper();
        QVERIFY(!log().contains(QStringLiteral("[WRN]"), warning));
    }
    // Adds the one permission to those already set, so the simulator and the helper keep their own
    // access.
    QFile::setPermissions(m_integrador->outputFolder(),
                          QFile::permissions(m_integrador->outputFolder()) | QFileDevice::WriteOther);
    auto helper = makeHelper();
    QVERIFY(log().contains(QStringLiteral("[WRN]"), warning));
}

// Runs the tests on a QCoreApplication, which gives timers and signals an event loop without
// needing a display. The include after it is needed because a class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(TestMFECommHelper)
#include "tst_mfecommhelper.moc"
