// The QML bridge's user requests against the recorder scene: the CNPJ, code and
// combined credential checks, the credential popups with their queue, outcomes
// and time-outs, the password and update requests, the MF-e folders, the
// gateway, the network document, and the answers handed back to the scene.
#include "bridgekit.h"
#include "messageid.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlExpression>
#include <QTemporaryDir>

using namespace quillmark;

namespace {

// Shown after message 101 in the CNPJ popup and in the combined one. The tests compare the text as
// a whole, so a change of wording in the bridge must be repeated here.
const QString kRejected =
    QStringLiteral("CNPJ fornecido foi rejeitado pelo servidor, por favor tenha certeza de que "
                   "entrou com o CNPJ correto.");
// Goes with message 103. The popup shows it and then closes through the scene's sleepAndClose
// call, not through the plain close that follows an acceptance.
const QString kCannotValidate =
    QStringLiteral("Não é possível validar o CNPJ neste momento, continuaremos tentando e "
                   "em caso de problemas outra solicitação será exibida.");
// The CNPJ popup has a time-out text of its own; the code popup and the combined one share
// kTimeoutOther.
const QString kTimeoutCnpj =
    QStringLiteral("Erro na inicialização. Favor tentar novamente ou contatar suporte técnico.");
const QString kTimeoutOther =
    QStringLiteral("Erro ao tentar passar credencial, verifique se o componente Serviço "
                   "está executando e todos os componentes possuem devido acesso.");

// Runs `script` inside the scene as `object`'s own code would.
void runInScene(QObject* object, const QString& script)
{
    // With the object as scope and its own context, an unqualified name in the script, such as
    // validateCNPJ, resolves to that object's function.
    QQmlExpression expression(qmlContext(object), object, script);
    expression.evaluate();
    // A script error does not stop the test here; it is printed, and the comparisons that follow
    // then miss the expected calls or writes.
    if (expression.hasError())
        qWarning("%s", qPrintable(expression.error().toString()));
}

// Gives the text as a JSON string literal. It serves both ways: as an argument inside a script,
// and to build the expected form of a recorded call, whose text arguments are written with the
// same quoting.
QString quoted(const QString& text)
{
    return scenekit::jsonText(text);
}

// These numbers are what credentialMode(), pendingCredentials() and root.credentialAwaited()
// report, so they cannot be renumbered freely. Zero is left out because it means that no
// credential is being asked for.
enum Kind { Uac = 1, Cnpj = 2, UacCnpj = 3 };

} // namespace

// Each test builds its own bridge, drives it through the scene or straight through the handler's
// slots, and then compares two records: the calls the scene received and the messages written to
// the service. Reading either record also empties it, so a bare calls() or writes() in a test
// drops what the set-up left behind, and the next comparison sees just the step under test.
class TestMainWindowHandlerRequests : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds this slot by its name and runs it after each test function, and after each
    // data row of the table-driven ones.
    void cleanup();
    // Qt Test pairs a slot with the one of the same name plus _data and fills the table from it
    // first. Renaming one of a pair without the other leaves QFETCH with no columns to read.
    void cnpjPopup_data();
    void cnpjPopup();
    void activationCode_data();
    void activationCode();
    void codeAndCnpj_data();
    void codeAndCnpj();
    void popupQueue();
    void refusedCodeShownWhenAskedAgain_data();
    void refusedCodeShownWhenAskedAgain();
    void serviceNoticeShown();
    void refusedCodeLeavesTheSettingsWindow();
    void keptCnpjFilledIn();
    void refusedByPatternAfterCodeAndCnpj();
    void outcomes_data();
    void outcomes();
    void outcomeWithoutPopup();
    void timeOuts_data();
    void timeOuts();
    void passwordAndUpdate();
    void mfeFolders_data();
    void mfeFolders();
    void mfeAnswer_data();
    void mfeAnswer();
    void gateway_data();
    void gateway();
    void popupFeeders();
    void networkDocument();
    void networkDocumentRefused_data();
    void networkDocumentRefused();
    void passwordChangeOutcomes_data();
    void passwordChangeOutcomes();
    void awaitedCredential_data();
    void awaitedCredential();

private:
    // Valid only after the test has created m_bridge; there is no init() that does it, and the
    // pointer is null between tests.
    bridgekit::Bridge& bridge() { return *m_bridge; }
    QObject* object(const char* name) { return m_bridge->object(QLatin1String(name)); }
    // Opens the credential popup of `kind` as the service's request does.
    void open(int kind);
    // Built by the tests themselves, since one of them has to start from a configuration of its
    // own. It is destroyed in cleanup(), so no popup, timer or queue passes from one data row to
    // the next.
    std::unique_ptr<bridgekit::Bridge> m_bridge;
};

// Makes any warning the bridge collected fail the test, even when its comparisons passed. The
// order matters: the warnings are copied before the bridge goes away, and the bridge is destroyed
// before QVERIFY2, because a failing QVERIFY2 returns at once and would leave the old bridge
// alive.
void TestMainWindowHandlerRequests::cleanup()
{
    if (m_bridge) {
        const QStringList warnings = m_bridge->warnings();
        m_bridge.reset();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }
}

// Any value other than Uac and Cnpj opens the combined popup, 0 included. A test with a row for
// "no popup" must therefore skip this call, as timeOuts() does.
void TestMainWindowHandlerRequests::open(int kind)
{
    MainWindowHandler& handler = m_bridge->handler();
    switch (kind) {
    case Uac:
        handler.onUACRequest();
        break;
    case Cnpj:
        handler.onCNPJRequest();
        break;
    default:
        handler.onCNPJUACRequest();
        break;
    }
}

// Marks are removed before sending, so both ways of writing a number give the same digits. The
// refused rows each break one thing: the length, a check digit, the character set or the absence
// of blanks.
void TestMainWindowHandlerRequests::cnpjPopup_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent"); // empty: refused
    QTest::newRow("CNPJ with its marks") << "11.222.333/0001-81"
                                         << "11222333000181";
    QTest::newRow("bare CNPJ") << "11222333000181"
                               << "11222333000181";
    QTest::newRow("CPF with its marks") << "529.982.247-25"
                                        << "52998224725";
    QTest::newRow("bare CPF") << "52998224725"
                              << "52998224725";
    // The dash stands before more than two digits, and without it only five digits remain, neither
    // the 11 of a CPF nor the 14 of a CNPJ.
    QTest::newRow("two digits, dash, three") << "12-345"
                                             << "";
    // For 112223330001 the weights 5,4,3,2,9,8,7,6,5,4,3,2 give 102; 102 mod 11 is 3 and 11 - 3 is
    // 8. The first check digit must be 8, so an ending of 91 fails.
    QTest::newRow("CNPJ, first check digit wrong") << "11.222.333/0001-91"
                                                   << "";
    // With the first check digit 8 appended, the weights 6,5,4,3,2,9,8,7,6,5,4,3,2 give 120; 120
    // mod 11 is 10 and 11 - 10 is 1. The ending must be 81, so 82 fails on its last digit alone.
    QTest::newRow("CNPJ, second check digit wrong") << "11222333000182"
                                                    << "";
    // For 529982247 the weights 10 down to 2 give 295, remainder 9, digit 2; with it appended the
    // weights 11 down to 2 give 347, remainder 6, digit 5. The right ending is 25.
    QTest::newRow("CPF, check digit wrong") << "529.982.247-24"
                                            << "";
    QTest::newRow("letter") << "11.222.333/0001-8a"
                            << "";
    // This popup does not trim. The combined popup does: codeAndCnpj_data() has the same number
    // with the same leading blank, and there it is sent.
    QTest::newRow("blank around") << " 11222333000181"
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
}

// Types the number through the scene's own function, so the signal from QML to the bridge is
// covered as well as the check itself.
void TestMainWindowHandlerRequests::cnpjPopup()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    open(Cnpj);
    // Drops the root.requestCNPJ() call that opening the popup recorded.
    bridge().calls();
    runInScene(object("CNPJHandler"), QStringLiteral("validateCNPJ(%1)").arg(quoted(typed)));
    // The refusal reaches the popup while its own signal is still running.
    const QStringList direct = scenekit::takeCalls(bridge().root());
    // A refusal is answered locally: the popup gets the message and its loading state is ended,
    // nothing is written, and the timer stays off because no answer from the service is due.
    if (sent.isEmpty()) {
        QCOMPARE(direct, (QStringList{QStringLiteral("CNPJHandler.setMessage(\"CNPJ Inválido\")"),
                                      QStringLiteral("CNPJHandler.stopLoading()")}));
        QCOMPARE(bridge().writes(), QStringList());
        QVERIFY(!bridge().handler().credentialTimerActive());
    } else {
        QCOMPARE(direct, QStringList());
        // A written message is its number, a bar and the data; 1 carries the bare digits of the
        // CNPJ or CPF.
        QCOMPARE(bridge().writes(), QStringList{QStringLiteral("1|") + sent});
        QVERIFY(bridge().handler().credentialTimerActive());
    }
}

// The result column serves two purposes. A text that begins with "10|" is the message expected on
// the wire; any other text is the refusal expected in the popup.
void TestMainWindowHandlerRequests::activationCode_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result"); // the code sent, or the refusal shown
    const QString unsendable =
        QStringLiteral("O código de ativação não pode conter a sequência EOM nem o caractere nulo.");
    QTest::newRow("code") << "123456789" << "10|123456789";
    // Here the code travels alone, so an ampersand is ordinary data. In the combined message it
    // separates the fields, and codeAndCnpj_data() expects the same character to be refused.
    QTest::newRow("code with &") << "12&34" << "10|12&34";
    QTest::newRow("blanks at the ends") << " 12345678 " << "10|12345678";
    QTest::newRow("empty") << "" << "Informe o código de ativação.";
    // A message without data carries one blank, as "7| " and "4| " do in passwordAndUpdate(). A
    // code of one blank could not be told from no code; trimming reduces it to the empty case.
    QTest::newRow("the record's blank") << " " << "Informe o código de ativação.";
    // The sequence is refused in the middle of the code as well, with letters on both sides of it.
    QTest::newRow("EOM") << "abcEOMdef" << unsendable;
    QTest::newRow("NUL") << QStringLiteral("ab") + QChar(0) + QStringLiteral("c") << unsendable;
}

// Calls the slot directly rather than through the popup, so even the code holding a NUL reaches
// the bridge without passing through a script.
void TestMainWindowHandlerRequests::activationCode()
{
    QFETCH(QString, typed);
    QFETCH(QString, result);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    open(Uac);
    bridge().calls();
    bridge().handler().onValidateUAC(typed);
    if (result.startsWith(QLatin1String("10|"))) {
        QCOMPARE(bridge().writes(), QStringList{result});
        QCOMPARE(bridge().calls(), QStringList());
        QVERIFY(bridge().handler().credentialTimerActive());
    } else {
        QCOMPARE(bridge().writes(), QStringList());
        // The 1 names the code field, by the same numbering that codeAndCnpj_data() uses for its
        // refused field.
        QCOMPARE(bridge().calls(), (QStringList{QStringLiteral("UACHandler.setMessage(%1)").arg(quoted(result)),
                                                QStringLiteral("UACHandler.inputRefused(1)")}));
        QVERIFY(!bridge().handler().credentialTimerActive());
    }
}

// The data sent is the CNPJ or CPF, the code, the MF-e flag, the gateway flag and the gateway
// address, joined by ampersands. With an empty address the message still ends in its separator:
// "1001|11222333000181&ABC&0&0&". Rows that are sent put -1 in the field column, which the test
// then does not read.
void TestMainWindowHandlerRequests::codeAndCnpj_data()
{
    QTest::addColumn<QString>("cnpj");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("mfe");
    QTest::addColumn<int>("useGateway");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("result"); // the data sent, or the refusal shown
    QTest::addColumn<int>("field");      // the field refused: 0 CNPJ, 1 code, 2 gateway
    QTest::newRow("SAT, no gateway") << "11.222.333/0001-81"
                                     << "ABC" << 0 << 0 << ""
                                     << "1001|11222333000181&ABC&0&0&" << -1;
    QTest::newRow("CPF with its marks") << "529.982.247-25"
                                        << "ABC" << 0 << 0 << ""
                                        << "1001|52998224725&ABC&0&0&" << -1;
    // Blanks around the number and around the code are both removed before the message is put
    // together.
    QTest::newRow("blanks around the code") << " 11222333000181"
                                            << " 12345678 " << 0 << 0 << ""
                                            << "1001|11222333000181&12345678&0&0&" << -1;
    QTest::newRow("code only blanks") << "11222333000181"
                                      << " " << 0 << 0 << ""
                                      << "Informe o código de ativação." << 1;
    QTest::newRow("MF-e, gateway") << "11222333000181"
                                   << "ABC" << 1 << 1 << "192.168.0.10"
                                   << "1001|11222333000181&ABC&1&1&192.168.0.10" << -1;
    QTest::newRow("CNPJ check digit wrong") << "11222333000182"
                                            << "ABC" << 0 << 0 << ""
                                            << "CNPJ Inválido" << 0;
    // Sent as it is, the data would be "11222333000181&A&B&0&0&": the code would be cut to A, and
    // B would land in the place of the MF-e flag.
    QTest::newRow("code with &") << "11222333000181"
                                 << "A&B" << 0 << 0 << ""
                                 << "O código de ativação não pode conter o caractere &." << 1;
    QTest::newRow("code with EOM")
        << "11222333000181"
        << "AEOMB" << 0 << 0 << ""
        << "O código de ativação não pode conter a sequência EOM nem o caractere nulo." << 1;
    QTest::newRow("gateway IPv6") << "11222333000181"
                                  << "ABC" << 0 << 1 << "::1"
                                  << "Endereço do gateway inválido." << 2;
    QTest::newRow("gateway group above 255") << "11222333000181"
                                             << "ABC" << 0 << 1 << "192.168.0.300"
                                             << "Endereço do gateway inválido." << 2;
    // The address is part of the message even when the gateway is switched off, so a separator in
    // it is still refused.
    QTest::newRow("gateway unused, holding &") << "11222333000181"
                                               << "ABC" << 0 << 0 << "1&2"
                                               << "Endereço do gateway inválido." << 2;
    // With the gateway off, the address need not be IPv4; it goes out exactly as typed.
    QTest::newRow("gateway unused, not checked") << "11222333000181"
                                                 << "ABC" << 0 << 0 << "anything"
                                                 << "1001|11222333000181&ABC&0&0&anything" << -1;
}

// The rows cover the joined message and the single field blamed for a refusal, which the popup
// needs to mark the right input.
void TestMainWindowHandlerRequests::codeAndCnpj()
{
    QFETCH(QString, cnpj);
    QFETCH(QString, code);
    QFETCH(int, mfe);
    QFETCH(int, useGateway);
    QFETCH(QString, gateway);
    QFETCH(QString, result);
    QFETCH(int, field);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    open(UacCnpj);
    bridge().calls();
    // The two-text arg() fills %1 and %2 in one pass, and each later arg() takes the lowest
    // placeholder left. A row whose number or code held something like %3 would be garbled by
    // those later calls.
    runInScene(object("UACCNPJRequester"), QStringLiteral("requestValidation(%1, %2, %3, %4, %5)")
                                               .arg(quoted(cnpj), quoted(code))
                                               .arg(mfe)
                                               .arg(useGateway)
                                               .arg(quoted(gateway)));
    // The prefix of the expected result chooses the branch, so a new row needs no extra column to
    // say whether it is sent or refused.
    if (result.startsWith(QLatin1String("1001|"))) {
        QCOMPARE(bridge().writes(), QStringList{result});
        QCOMPARE(bridge().calls(), QStringList());
        QVERIFY(bridge().handler().credentialTimerActive());
    } else {
        QCOMPARE(bridge().writes(), QStringList());
        QCOMPARE(bridge().calls(),
                 (QStringList{QStringLiteral("UACCNPJRequester.setMessage(%1)").arg(quoted(result)),
                              QStringLiteral("UACCNPJRequester.inputRefused(%1)").arg(field)}));
        QVERIFY(!bridge().handler().credentialTimerActive());
    }
}

// Follows three requests through one popup at a time: the first opens, the others wait in order,
// and each closing reported by the scene opens the next one.
void TestMainWindowHandlerRequests::popupQueue()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    handler.onCNPJRequest();
    QCOMPARE(bridge().calls(), QStringList{QStringLiteral("root.requestCNPJ()")});
    // The open CNPJ popup has not been answered, yet a second CNPJ request is queued and not
    // merged with it. The queue becomes CNPJ, code, while the mode stays on the popup in view.
    handler.onCNPJRequest();
    handler.onUACRequest();
    QCOMPARE(bridge().calls(), QStringList());
    QCOMPARE(handler.pendingCredentials(), (QList<int>{Cnpj, Uac}));
    QCOMPARE(handler.credentialMode(), int(Cnpj));

    runInScene(bridge().root(), QStringLiteral("credentialPopupClosed()"));
    QCOMPARE(bridge().calls(), QStringList{QStringLiteral("root.requestCNPJ()")});
    // Closing one popup opens the next within the same call, so the bridge goes on counting a
    // popup as open.
    QVERIFY(handler.credentialPopupOpen());
    runInScene(bridge().root(), QStringLiteral("credentialPopupClosed()"));
    QCOMPARE(bridge().calls(), QStringList{QStringLiteral("root.requestUAC()")});
    QCOMPARE(handler.credentialMode(), int(Uac));
    runInScene(bridge().root(), QStringLiteral("credentialPopupClosed()"));
    // The service still waits for the code: the status view says so.
    QCOMPARE(bridge().calls(), QStringList{QStringLiteral("root.credentialAwaited(1)")});
    QVERIFY(!handler.credentialPopupOpen());
    QVERIFY(handler.pendingCredentials().isEmpty());
    // Closed, the next request opens at once.
    handler.onCNPJUACRequest();
    // The popup is requested first and the awaited mark is cleared after it; the comparison holds
    // the bridge to that order.
    QCOMPARE(bridge().calls(), (QStringList{QStringLiteral("root.requestUACCNPJ()"),
                                            QStringLiteral("root.credentialAwaited(0)")}));
}

// The numbers in the row names are the service messages that ask for the credential: 14 for the
// code alone, 15 for the code with the CNPJ.
void TestMainWindowHandlerRequests::refusedCodeShownWhenAskedAgain_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("handler");
    QTest::newRow("code (14)") << int(Uac) << "root.requestUAC()" << "UACHandler";
    QTest::newRow("code and CNPJ (15)") << int(UacCnpj) << "root.requestUACCNPJ()" << "UACCNPJRequester";
}

// The service asks for the code again after the device refused it: the popup
// says why, its code field marked; once a code is sent the next ask is plain.
void TestMainWindowHandlerRequests::refusedCodeShownWhenAskedAgain()
{
    QFETCH(int, kind);
    QFETCH(QString, open);
    QFETCH(QString, handler);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& bridgeHandler = bridge().handler();
    const QString notice = QStringLiteral("O equipamento recusou o código de ativação.");
    const auto ask = [&] {
        if (kind == Uac)
            bridgeHandler.onUACRequest();
        else
            bridgeHandler.onCNPJUACRequest();
    };
    // The refusal arrives before the request and calls up no popup by itself; the bridge keeps the
    // notice and hands it over when the popup is next asked for.
    bridgeHandler.onCodeRefusal(notice);
    ask();
    QCOMPARE(bridge().calls(), (QStringList{open, handler + ".setMessage(" + quoted(notice) + ")",
                                            handler + ".inputRefused(1)"}));
    // Sending a code uses up the notice. The combined branch needs a number that passes the check:
    // for 12345678000195 the sums are 222 and 237, remainders 2 and 6, digits 9 and 5. An invalid
    // one would write nothing, and the count of one write below would fail.
    if (kind == Uac)
        bridgeHandler.onValidateUAC(QStringLiteral("outro-codigo"));
    else
        bridgeHandler.onValidateUACCNPJ(QStringLiteral("12345678000195"), QStringLiteral("outro-codigo"), 0, 0,
                                        QString());
    QCOMPARE(bridge().writes().size(), 1);
    // Reports the popup closed so that the next request opens it; while it counted as open, a
    // plain request would be queued and record no call.
    runInScene(bridge().root(), QStringLiteral("credentialPopupClosed()"));
    bridge().calls();
    // An empty text is what a request without a refusal brings, and it must not bring back the
    // earlier notice.
    bridgeHandler.onCodeRefusal(QString());
    ask();
    QStringList calls = bridge().calls();
    // Only the first call is fixed, as others may follow it. value(0) gives an empty string for an
    // empty list, so a missing call fails the comparison instead of reading past the end.
    QCOMPARE(calls.value(0), open);
    QVERIFY(!calls.join(' ').contains("setMessage"));
    // Refused again while that popup still waits for its answer: it starts afresh, not behind itself.
    bridgeHandler.onCodeRefusal(notice);
    ask();
    QCOMPARE(bridge().calls(), (QStringList{open, handler + ".setMessage(" + quoted(notice) + ")",
                                            handler + ".inputRefused(1)"}));
    // This is where a refusal differs from the plain repeated request in popupQueue(), which does
    // join the queue.
    QVERIFY(bridgeHandler.pendingCredentials().isEmpty());
}

// Told that the device refused the code, the tray drops its copy: the settings
// window shows no code and a save sends none; a request without a refusal keeps it.
void TestMainWindowHandlerRequests::refusedCodeLeavesTheSettingsWindow()
{
    GuiConfig config = bridgekit::defaultConfig();
    config.codigoAtivacao = QStringLiteral("codigo-errado");
    m_bridge = std::make_unique<bridgekit::Bridge>(config);
    MainWindowHandler& handler = bridge().handler();
    handler.onCodeRefusal(QString()); // a plain request for the code
    QCOMPARE(handler.guiConfig().codigoAtivacao, QStringLiteral("codigo-errado"));

    handler.onCodeRefusal(kActivationRefusedNotice);
    // The window follows at once, its code field empty.
    const QStringList calls = bridge().calls();
    // Exactly one call: dropping the code refreshes the settings window but opens no popup, since
    // no request has come yet.
    QCOMPARE(calls.size(), 1);
    // The cleared code shows up among the window's arguments as an empty text between two commas.
    QVERIFY2(calls.first().startsWith("DataManager.updateConfigData(") && calls.first().contains(",\"\","),
             qPrintable(calls.first()));
    QVERIFY(!calls.first().contains("codigo-errado"));
    // The service's configuration to a connection without the password has no code either.
    handler.onConfigurationFromSW(QStringLiteral("{\"CodigoAtivacao\": \"\", \"MaxIntern\": 7}"));
    // Opening the window sends the data again, which would bring the code back if the bridge still
    // held a copy anywhere it reads from.
    handler.onConfigWindowOpen();
    QVERIFY(!bridge().calls().join(' ').contains("codigo-errado"));

    // A save of the window, which shows the field empty: no code goes.
    handler.updateConfig(QVariantList{7, 0, 1, 1, 200, 1, 200, 1, 0, 1, 1, 1, 10, 1, QString(), 1});
    const QStringList writes = bridge().writes();
    QCOMPARE(writes.size(), 1);
    QVERIFY(writes.first().startsWith("2|"));
    // mid(2) cuts off the "2|" in front, leaving the JSON object that holds the saved settings.
    const QJsonObject sent = QJsonDocument::fromJson(writes.first().mid(2).toUtf8()).object();
    QCOMPARE(sent.value("AlertCuponActive").toInt(), 0);
    // An absent key and an empty text both read as an empty string here; in either case no code
    // leaves the tray.
    QCOMPARE(sent.value("CodigoAtivacao").toString(), QString());
}

// The CNPJ the service kept from a refused first start fills the code-and-CNPJ
// popup, whichever comes first, the request (15) or the configuration (500); a
// popup for the code alone, and one after the CNPJ was registered, get none.
void TestMainWindowHandlerRequests::keptCnpjFilledIn()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    const QString filled = QStringLiteral("UACCNPJRequester.setCnpj(\"11222333000181\")");
    const QString kept = QStringLiteral("{\"CNPJInformado\": \"11222333000181\"}");
    // Closes the popup and drops the recorded calls. Without the closing, the next request would
    // wait in the queue; without the drop, an old setCnpj call could satisfy or spoil the next
    // check.
    const auto closePopup = [&] {
        runInScene(bridge().root(), QStringLiteral("credentialPopupClosed()"));
        bridge().calls();
    };

    handler.onCNPJUACRequest();
    QVERIFY(!bridge().calls().contains(filled));
    // The configuration arrives while the combined popup is already open, so the number has to be
    // pushed into it at once.
    handler.onConfigurationFromSW(kept);
    QVERIFY(bridge().calls().contains(filled));
    closePopup();

    // Now the number is already known, and opening the popup is enough to fill it in.
    handler.onCNPJUACRequest();
    QVERIFY(bridge().calls().contains(filled));
    closePopup();

    handler.onUACRequest();
    QVERIFY(!bridge().calls().join(' ').contains("setCnpj"));
    closePopup();

    // A configuration without CNPJInformado means that no number is kept any more; the one
    // remembered from before must be forgotten and not offered again.
    handler.onConfigurationFromSW(QStringLiteral("{}"));
    handler.onCNPJUACRequest();
    QVERIFY(!bridge().calls().join(' ').contains("setCnpj"));
}

// The service's text reaches the root item unchanged, with no popup open and no request pending.
void TestMainWindowHandlerRequests::serviceNoticeShown()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    const QString text = QStringLiteral("A configuração do gateway não foi gravada e nada foi alterado.");
    bridge().handler().onServiceNotice(text);
    QCOMPARE(bridge().calls(), QStringList{"root.serviceNotice(" + quoted(text) + ")"});
}

// A refusal by pattern brings two messages: the rejection and then a new request for the CNPJ
// alone. The combined popup must stay in view with its message, and the new request must wait
// behind it.
void TestMainWindowHandlerRequests::refusedByPatternAfterCodeAndCnpj()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    handler.onCNPJUACRequest();
    handler.onValidateUACCNPJ(QStringLiteral("11222333000181"), QStringLiteral("ABC"), 0, 0, QString());
    bridge().calls();
    bridge().writes();
    // The service refuses the CNPJ by its pattern: 101, then 11.
    handler.onCredRejected();
    handler.onCNPJRequest();
    // Both calls come from the rejection. The request that follows adds none, because a popup is
    // still open and the request is only queued.
    QCOMPARE(bridge().calls(),
             (QStringList{QStringLiteral("UACCNPJRequester.setMessage(%1)").arg(quoted(kRejected)),
                          QStringLiteral("UACCNPJRequester.cnpjRejected()")}));
    // The mode stays on the combined popup, so the user can correct the number there; the timer is
    // off because the service has answered.
    QCOMPARE(handler.credentialMode(), int(UacCnpj));
    QVERIFY(handler.credentialPopupOpen());
    QCOMPARE(handler.pendingCredentials(), QList<int>{Cnpj});
    QVERIFY(!handler.credentialTimerActive());
}

// Message 101 is a refusal, 102 an acceptance and 103 means the check cannot be made now. After a
// refusal the mode stays, as the credential is still wanted; after the other two it returns to 0.
void TestMainWindowHandlerRequests::outcomes_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("message");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("modeAfter");
    const QString rejected = quoted(kRejected);
    const QString cannot = quoted(kCannotValidate);
    QTest::newRow("CNPJ refused") << int(Cnpj) << 101
                                  << QStringList{"CNPJHandler.setMessage(" + rejected + ")",
                                                 "CNPJHandler.cnpjRejected()"}
                                  << int(Cnpj);
    QTest::newRow("CNPJ accepted") << int(Cnpj) << 102 << QStringList{"root.closeCNPJRequest()"} << 0;
    QTest::newRow("CNPJ not now") << int(Cnpj) << 103
                                  << QStringList{"CNPJHandler.setMessage(" + cannot + ")",
                                                 "root.sleepAndCloseCNPJRequest()"}
                                  << 0;
    QTest::newRow("both refused") << int(UacCnpj) << 101
                                  << QStringList{"UACCNPJRequester.setMessage(" + rejected + ")",
                                                 "UACCNPJRequester.cnpjRejected()"}
                                  << int(UacCnpj);
    QTest::newRow("both accepted") << int(UacCnpj) << 102 << QStringList{"root.closeUACCNPJ()"} << 0;
    QTest::newRow("both not now") << int(UacCnpj) << 103
                                  << QStringList{"UACCNPJRequester.setMessage(" + cannot + ")",
                                                 "root.sleepAndCloseUACCNPJRequest()"}
                                  << 0;
    // The code popup has no refusal text at this point: it closes for all three answers, and only
    // the mode tells the refusal apart. The reason is shown when the service asks again, as
    // refusedCodeShownWhenAskedAgain() checks.
    QTest::newRow("code refused") << int(Uac) << 101 << QStringList{"root.closeUACRequest()"} << int(Uac);
    QTest::newRow("code accepted") << int(Uac) << 102 << QStringList{"root.closeUACRequest()"} << 0;
    QTest::newRow("code not now") << int(Uac) << 103 << QStringList{"root.closeUACRequest()"} << 0;
}

void TestMainWindowHandlerRequests::outcomes()
{
    QFETCH(int, kind);
    QFETCH(int, message);
    QFETCH(QStringList, calls);
    QFETCH(int, modeAfter);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    open(kind);
    // Sends a code whichever popup is open. Its purpose here is to start the timer, so that the
    // check after the outcome proves the outcome stopped it.
    handler.onValidateUAC(QStringLiteral("123"));
    bridge().calls();
    QVERIFY(handler.credentialTimerActive());
    switch (message) {
    case 101:
        handler.onCredRejected();
        break;
    case 102:
        handler.endCredConfig();
        break;
    default:
        handler.onCredUnnableTest();
        break;
    }
    QCOMPARE(bridge().calls(), calls);
    QCOMPARE(handler.credentialMode(), modeAfter);
    QVERIFY(!handler.credentialTimerActive());
    // The popup counts as open until the scene reports it closed.
    QVERIFY(handler.credentialPopupOpen());
}

// Answers can arrive with no popup in view. They must still stop the timer, but must not call the
// scene or set a mode.
void TestMainWindowHandlerRequests::outcomeWithoutPopup()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    handler.onValidateUAC(QStringLiteral("123"));
    QVERIFY(handler.credentialTimerActive());
    handler.endCredConfig();
    // By now the timer is stopped and the mode is 0, so these two also check that further answers
    // change nothing.
    handler.onCredRejected();
    handler.onCredUnnableTest();
    QVERIFY(!handler.credentialTimerActive());
    QCOMPARE(bridge().calls(), QStringList());
    QCOMPARE(handler.credentialMode(), 0);
}

// Each row expects the message first and then the delayed close, in the popup that is open. With
// no popup the time-out passes without a call to the scene.
void TestMainWindowHandlerRequests::timeOuts_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("CNPJ") << int(Cnpj)
                          << QStringList{"CNPJHandler.setMessage(" + quoted(kTimeoutCnpj) + ")",
                                         "root.sleepAndCloseCNPJRequest()"};
    QTest::newRow("both") << int(UacCnpj)
                          << QStringList{"UACCNPJRequester.setMessage(" + quoted(kTimeoutOther) + ")",
                                         "root.sleepAndCloseUACCNPJRequest()"};
    QTest::newRow("code") << int(Uac)
                          << QStringList{"UACHandler.setMessage(" + quoted(kTimeoutOther) + ")",
                                         "root.sleepAndCloseUACRequest()"};
    QTest::newRow("no popup") << 0 << QStringList();
}

void TestMainWindowHandlerRequests::timeOuts()
{
    QFETCH(int, kind);
    QFETCH(QStringList, calls);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    // Set before the code is sent, because sending it starts the timer. The value must stay well
    // below the five seconds that QTRY_VERIFY waits by default.
    handler.setCredentialTimeout(20);
    // open(0) would fall into the default case and open the combined popup.
    if (kind != 0)
        open(kind);
    handler.onValidateUAC(QStringLiteral("123"));
    bridge().calls();
    // QTRY_VERIFY runs the event loop while it waits; a plain QVERIFY would never give the timer a
    // chance to fire.
    QTRY_VERIFY(!handler.credentialTimerActive());
    QCOMPARE(bridge().calls(), calls);
    QCOMPARE(handler.credentialMode(), 0);
}

// Covers the requests that carry a password or no data at all, checks that the log names the
// request but not the password, and ends with passwords that are refused before sending.
void TestMainWindowHandlerRequests::passwordAndUpdate()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    runInScene(object("PasswordRequester"), QStringLiteral("validate_password(\"s3cret-word\")"));
    runInScene(bridge().root(), QStringLiteral("userSwapPassword(\"n3w-word\")"));
    runInScene(bridge().root(), QStringLiteral("userRestorePassword()"));
    runInScene(bridge().root(), QStringLiteral("updateSATRequested()"));
    // Message 5 checks a password, 6 changes it, 7 restores it and 4 asks for the update. The last
    // two have no data and carry a single blank after the bar.
    QCOMPARE(bridge().writes(), (QStringList{"5|s3cret-word", "6|n3w-word", "7| ", "4| "}));
    bridge().calls();
    const QStringList logged = traykit::logMessages(QStringLiteral("[INF]"));
    QVERIFY(logged.contains(QStringLiteral("Requesting change of password")));
    QVERIFY(logged.contains(QStringLiteral("Requesting password restore")));
    QVERIFY(logged.contains(QStringLiteral("Requesting SAT software update")));
    const QString log = QString::fromUtf8(testkit::readFile(QStringLiteral("monitor_log.txt")));
    // Only the first part of each password is searched for, so a log line that held it cut short
    // would be caught too.
    QVERIFY(!log.contains(QLatin1String("s3cret")));
    QVERIFY(!log.contains(QLatin1String("n3w")));

    handler.onPasswordResponse(1);
    handler.onPasswordResponse(0);
    QCOMPARE(bridge().calls(),
             (QStringList{"PasswordRequester._response_status(1)", "PasswordRequester._response_status(0)"}));

    // Passwords that cannot travel whole are not sent.
    handler.onPasswordRequested(QStringLiteral("abEOMcd"));
    // The dialog gets the same answer as for a wrong password, at once and without asking the
    // service.
    QCOMPARE(bridge().calls(), QStringList{"PasswordRequester._response_status(0)"});
    // The text has nine characters with the NUL, above the minimum of eight, so the NUL is what it
    // is refused for.
    handler.onPasswordChangeRequested(QStringLiteral("abcdefgh") + QChar(0));
    QCOMPARE(bridge().writes(), QStringList());
    QCOMPARE(traykit::logMessages(QStringLiteral("[ERR]")),
             QStringList{"Password change not sent: the new password holds \"EOM\" or a NUL"});
}

// The sum adds one value per fault: 2 for the input folder missing, 4 for the output folder
// missing, 8 for both being equal and 16 for a path that cannot travel in the message. Two equal
// missing folders give 2 + 4 + 8 = 14.
void TestMainWindowHandlerRequests::mfeFolders_data()
{
    QTest::addColumn<QString>("input"); // "<dir>" stands for the temporary folder
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("device");
    QTest::addColumn<int>("sum");
    QTest::newRow("good") << "<dir>/in"
                          << "<dir>/out" << 1 << 0;
    QTest::newRow("good, SAT") << "<dir>/in"
                               << "<dir>/out" << 0 << 0;
    QTest::newRow("input missing") << "<dir>/nothing"
                                   << "<dir>/out" << 1 << 2;
    QTest::newRow("output missing") << "<dir>/in"
                                    << "<dir>/nothing" << 1 << 4;
    QTest::newRow("both missing, equal") << "<dir>/nothing"
                                         << "<dir>/nothing" << 1 << 14;
    QTest::newRow("equal") << "<dir>/in"
                           << "<dir>/in" << 1 << 8;
    // A path that exists but is a file counts as a missing folder.
    QTest::newRow("a file, no folder") << "<dir>/file"
                                       << "<dir>/out" << 1 << 2;
    // The paths are joined with ampersands in message 20, so one inside a path would split it into
    // two fields.
    QTest::newRow("folder holding &") << "<dir>/a&b"
                                      << "<dir>/out" << 1 << 16;
    QTest::newRow("folder holding EOM") << "<dir>/in"
                                        << "<dir>/xEOMy" << 1 << 16;
}

void TestMainWindowHandlerRequests::mfeFolders()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(int, device);
    QFETCH(int, sum);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folders with awkward names are really created. Otherwise their rows would add the value
    // for a missing folder, and 16 could not be seen alone.
    for (const char* name : {"in", "out", "a&b", "xEOMy"})
        QVERIFY(QDir(dir.path()).mkdir(QLatin1String(name)));
    testkit::writeFile(dir.path() + QStringLiteral("/file"), "x");
    // QFETCH made local copies, so the real path can be put in without touching the table.
    input.replace(QLatin1String("<dir>"), dir.path());
    output.replace(QLatin1String("<dir>"), dir.path());

    runInScene(
        object("MFEHandler"),
        QStringLiteral("requestConfiguration(%1, %2, %3)").arg(quoted(input), quoted(output)).arg(device));
    // The scene is answered in both cases: 0 tells it that the request went out, any other sum
    // which faults to show.
    QCOMPARE(bridge().calls(), QStringList{QStringLiteral("MFEHandler.preResponse(%1)").arg(sum)});
    // In the message the device comes first, although the scene passes it last. Both paths are
    // filled in by one arg() call, so a percent sign in the first is not taken for a placeholder
    // of the second.
    if (sum == 0)
        QCOMPARE(bridge().writes(),
                 QStringList{QStringLiteral("20|%1&%2&%3").arg(device).arg(input, output)});
    else
        QCOMPARE(bridge().writes(), QStringList());
}

// The service answers with text, which becomes a number for the scene. Since 0 is a proper answer,
// text that is no number must become -1 and not 0.
void TestMainWindowHandlerRequests::mfeAnswer_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("number");
    QTest::newRow("accepted") << "1" << 1;
    QTest::newRow("SAT") << "0" << 0;
    QTest::newRow("garbage") << "x1" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestMainWindowHandlerRequests::mfeAnswer()
{
    QFETCH(QString, code);
    QFETCH(int, number);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    bridge().handler().onMFEConfigurationResponse(code);
    QCOMPARE(bridge().calls(), QStringList{QStringLiteral("MFEHandler.response(%1)").arg(number)});
}

// Only four plain decimal groups from 0 to 255 are accepted. The refused rows include forms that
// some address parsers do take, such as "127.1", or "010", which can be read as octal 8.
void TestMainWindowHandlerRequests::gateway_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("sent");
    QTest::newRow("IPv4") << "192.168.0.10" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("top") << "255.255.255.255" << true;
    QTest::newRow("group above 255") << "192.168.0.300" << false;
    QTest::newRow("IPv6") << "::1" << false;
    QTest::newRow("short form") << "127.1" << false;
    QTest::newRow("three groups") << "1.2.3" << false;
    QTest::newRow("five groups") << "1.2.3.4.5" << false;
    QTest::newRow("leading zero") << "010.1.1.1" << false;
    QTest::newRow("blank") << " 1.2.3.4" << false;
    QTest::newRow("sign") << "+1.2.3.4" << false;
    QTest::newRow("separator") << "1.2.3.4&1" << false;
    QTest::newRow("empty group") << "1..3.4" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("name") << "gateway.local" << false;
}

// The answer to the scene is 0 when the request was sent and 1 when the address was refused;
// message 21 carries the use flag and then the address.
void TestMainWindowHandlerRequests::gateway()
{
    QFETCH(QString, address);
    QFETCH(bool, sent);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    runInScene(object("GatewayHandler"), QStringLiteral("requestConfiguration(1, %1)").arg(quoted(address)));
    QCOMPARE(bridge().calls(),
             QStringList{QStringLiteral("GatewayHandler.preResponse(%1)").arg(sent ? 0 : 1)});
    QCOMPARE(bridge().writes(), sent ? QStringList{QStringLiteral("21|1&") + address} : QStringList());
}

// One configuration from the service feeds several places: the stored settings, the popup manager
// and, when the scene asks, the MF-e and gateway dialogs.
void TestMainWindowHandlerRequests::popupFeeders()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    handler.onPopupConfiguration(QStringLiteral("{\"UseGateway\":1,\"GatewayIP\":\"10.0.0.1\",\"MFE\":1,"
                                                "\"AllowPopups\":1,\"PopupTimeout\":7,\"INPUT\":\"/in\","
                                                "\"OUTPUT\":\"/out\",\"TSL\":1,\"CONSTATUS\":0}"));
    bridge().calls();
    QCOMPARE(handler.guiConfig().transmitListStatus, 1);
    QVERIFY(handler.messageManager()->popupsAllowed());
    // The configuration gives minutes and the manager holds milliseconds: 7 becomes 420000.
    QCOMPARE(handler.messageManager()->popupInterval(), 7 * 60000);
    runInScene(bridge().root(), QStringLiteral("triggerMFEConfigUpdate()"));
    runInScene(bridge().root(), QStringLiteral("triggerGWConfigUpdate()"));
    // The gateway dialog takes the address first and the flag second, the reverse of the order in
    // message 21.
    QCOMPARE(bridge().calls(), (QStringList{"MFEHandler.setData([1,\"/in\",\"/out\"])",
                                            "GatewayHandler.setData([\"10.0.0.1\",1])"}));
}

// Compares the whole document with a stored one. The last value holds the five characters that XML
// has to escape (<, &, >, the double quote and the apostrophe), so a slip in the escaping shows as
// a difference.
void TestMainWindowHandlerRequests::networkDocument()
{
    m_bridge = std::make_unique<bridgekit::Bridge>();
    // The SAT form sends one list of 17 values; the other three are ignored.
    runInScene(
        bridge().root(),
        QStringLiteral("configureNetwork([\"ETHE\", \"IPFIX\", 0, \"192.168.0.50\", \"255.255.255.0\", "
                       "\"192.168.0.1\", \"8.8.8.8\", \"8.8.4.4\", \"\", \"\", \"\", \"\", \"\", 3128, \"\", "
                       "\"\", \"k<&>\\\"'y\"], [1], [], [])"));
    // The stored file is trimmed because the sent document has no line break at its end.
    const QString golden =
        QString::fromUtf8(testkit::readFile(QStringLiteral(ORVANE_TEST_DATA_DIR "/tray/network-sat.xml")))
            .trimmed();
    QCOMPARE(bridge().writes(), QStringList{QStringLiteral("3|") + golden});
    QVERIFY(traykit::logMessages(QStringLiteral("[INF]"))
                .contains(QStringLiteral("Sending network configuration request")));
    // The document holds the device's secrets: none reaches the log.
    QVERIFY(!QString::fromUtf8(testkit::readFile(QStringLiteral("monitor_log.txt")))
                 .contains(QLatin1String("k<&")));
}

// networkResult takes the outcome, the list, the position in it and the message, so the scene can
// point at the faulty input. Success is 1 with -1 for both places, and a list that is too short
// has a number but no position.
void TestMainWindowHandlerRequests::networkDocumentRefused_data()
{
    QTest::addColumn<int>("mfe");
    QTest::addColumn<int>("list");  // the list holding the fault
    QTest::addColumn<int>("index"); // its position; -1 the list is short
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("result"); // the scene's call, or the message sent
    QTest::newRow("short list") << 0 << 0 << -1 << QString()
                                << "root.networkResult(0,0,-1,\"o formulário está incompleto\")";
    QTest::newRow("EOM in a DNS") << 0 << 0 << 6 << "DNSEOM"
                                  << "root.networkResult(0,0,6,\"não pode conter a sequência EOM\")";
    // The bar is refused for an MF-e only; the next row sends the same value in the same position
    // for a SAT and expects it to go.
    QTest::newRow("| on an MF-e") << 1 << 2 << 13 << "31|28"
                                  << "root.networkResult(0,2,13,\"não pode conter o caractere |\")";
    QTest::newRow("| on a SAT") << 0 << 0 << 13 << "31|28" << "3|";
    QTest::newRow("address above 255") << 0 << 0 << 3 << "192.168.0.300"
                                       << "root.networkResult(0,0,3,\"não é um endereço IPv4 válido\")";
    QTest::newRow("mask of three groups") << 1 << 1 << 4 << "255.255.255"
                                          << "root.networkResult(0,1,4,\"não é um endereço IPv4 válido\")";
    // An empty second DNS is allowed, even though the form uses fixed addresses.
    QTest::newRow("second DNS empty") << 0 << 0 << 7 << "" << "3|";
}

void TestMainWindowHandlerRequests::networkDocumentRefused()
{
    QFETCH(int, mfe);
    QFETCH(int, list);
    QFETCH(int, index);
    QFETCH(QString, value);
    QFETCH(QString, result);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    // The MF-e flag decides which form the bridge expects, so it must be set before
    // configureNetwork() runs.
    bridge().handler().onPopupConfiguration(QStringLiteral("{\"MFE\":%1}").arg(mfe));
    bridge().calls();
    // Four good fixed-address lists, one value changed.
    QVariantList lists[4];
    // All four lists are filled to the full length, 26 values for an MF-e and 17 for a SAT, so the
    // one altered value is the only possible reason for a refusal.
    for (QVariantList& one : lists) {
        one = QVariantList{"ETHE", "IPFIX", "0", "192.168.0.50", "255.255.255.0", "192.168.0.1", "8.8.8.8",
                           "8.8.4.4"};
        while (one.size() < (mfe ? 26 : 17))
            one << QString();
    }
    // Two values remain, too few for either form, which stands for an incomplete list.
    if (index < 0)
        lists[list] = lists[list].mid(0, 2);
    else
        lists[list][index] = value;
    bridge().handler().configureNetwork(lists[0], lists[1], lists[2], lists[3]);
    const QStringList calls = bridge().calls();
    const QStringList writes = bridge().writes();
    if (result.startsWith(QLatin1String("3|"))) {
        QCOMPARE(writes.size(), 1);
        // Only the start of the document is checked here; networkDocument() compares a full one.
        QVERIFY(writes.at(0).startsWith(QLatin1String("3|<config>")));
        QCOMPARE(calls, QStringList{"root.networkResult(1,-1,-1,\"\")"});
    } else {
        QCOMPARE(writes, QStringList());
        QCOMPARE(calls, QStringList{result});
    }
}

// The first argument of changeResult is 2 while the service has yet to confirm, 1 when the
// password was changed and 0 when it was refused. A request refused before sending goes straight
// to 0, without the 2 and without a message written.
void TestMainWindowHandlerRequests::passwordChangeOutcomes_data()
{
    QTest::addColumn<QString>("request"); // "change:<password>" or "restore"
    QTest::addColumn<int>("answer");      // 300, 200 or 201; 0 none (refused before sending)
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QString>("login");   // a login check sent before the answer came; empty: none
    QTest::addColumn<bool>("loginAfter"); // a refused login check after the outcome
    const QString sent = QStringLiteral("PasswordRequester.changeResult(2,\"Troca enviada ao serviço; aguardando a confirmação…\")");
    QTest::newRow("changed") << "change:n0va-senha" << 300
                             << QStringList{sent, "PasswordRequester.changeResult(1,\"Senha alterada.\")"}
                             << QStringList{"6|n0va-senha"} << QString() << false;
    QTest::newRow("refused by the service")
        << "change:n0va-senha" << 201
        << QStringList{sent, "PasswordRequester.changeResult(0,\"O serviço recusou a nova senha: ela tem caracteres "
                             "que ele não aceita. A senha atual continua valendo.\")"}
        << QStringList{"6|n0va-senha"} << QString() << false;
    QTest::newRow("restored")
        << "restore" << 300
        << QStringList{"PasswordRequester.changeResult(2,\"Restauração pedida ao serviço; aguardando a confirmação…\")",
                       "PasswordRequester.changeResult(1,\"Senha alterada: vale de novo a senha de fábrica.\")"}
        << QStringList{"7| "} << QString() << false;
    // Seven characters, one below the minimum of eight.
    QTest::newRow("shorter than the minimum")
        << "change:seven77" << 0
        << QStringList{"PasswordRequester.changeResult(0,\"Não enviada: a nova senha deve ter pelo menos 8 caracteres.\")"}
        << QStringList() << QString() << false;
    // Eleven characters, so the length is no reason to refuse it and the sequence is.
    QTest::newRow("holding EOM")
        << "change:abcdEOMefgh" << 0
        << QStringList{"PasswordRequester.changeResult(0,\"Não enviada: a nova senha não pode conter a sequência EOM "
                       "nem o caractere nulo.\")"}
        << QStringList() << QString() << false;
    // Nine characters, long enough, but the two Chinese ones have no place in windows-1252.
    QTest::newRow("outside windows-1252")
        << QStringLiteral("change:senha\u4E2D\u6587ok") << 0
        << QStringList{"PasswordRequester.changeResult(0,\"Não enviada: a nova senha tem caracteres que o serviço "
                       "não aceita (use letras, números e símbolos comuns; emojis não).\")"}
        << QStringList() << QString() << false;
    // Exactly eight characters, all of them in windows-1252. Counted as UTF-8 the four accented
    // letters would make it twelve bytes, so the length is a matter of characters.
    QTest::newRow("accented letters go") << QStringLiteral("change:maçã-ção") << 300
                                         << QStringList{sent, "PasswordRequester.changeResult(1,\"Senha alterada.\")"}
                                         << QStringList{QStringLiteral("6|maçã-ção")} << QString() << false;
    // A check after a finished change is a check again.
    QTest::newRow("check after change")
        << "change:n0va-senha" << 201
        << QStringList{sent, "PasswordRequester.changeResult(0,\"O serviço recusou a nova senha: ela tem caracteres "
                             "que ele não aceita. A senha atual continua valendo.\")",
                       "PasswordRequester._response_status(0)"}
        << QStringList{"6|n0va-senha"} << QString() << true;
    // The answer to a login check made while a change waits is the login's.
    QTest::newRow("login while a change waits")
        << "change:n0va-senha" << 201 << QStringList{sent, "PasswordRequester._response_status(0)"}
        << QStringList{"6|n0va-senha", "5|errada"} << "errada" << false;
}

void TestMainWindowHandlerRequests::passwordChangeOutcomes()
{
    QFETCH(QString, request);
    QFETCH(int, answer);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, writes);
    QFETCH(QString, login);
    QFETCH(bool, loginAfter);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    // mid() skips the seven characters of "change:" and leaves the password itself.
    if (request == QLatin1String("restore"))
        handler.onPasswordRestoreRequested();
    else
        handler.onPasswordChangeRequested(request.mid(int(qstrlen("change:"))));
    if (!login.isEmpty())
        handler.onPasswordRequested(login);
    // An answer of 0 matches neither branch, as nothing was sent and the service has nothing to
    // say.
    if (answer == 300)
        handler.onPasswordChanged();
    else if (answer == 201 || answer == 200)
        handler.onPasswordResponse(answer == 200 ? 1 : 0);
    // No login check was sent in this row. The answer must still reach the login dialog, which
    // shows that the finished change no longer claims it.
    if (loginAfter)
        handler.onPasswordResponse(0);
    QCOMPARE(bridge().calls(), calls);
    QCOMPARE(bridge().writes(), writes);
}

// The events are service message numbers or things done in the scene, played in order. The status
// view is to show a credential as awaited only while the service still wants it and no popup is
// open for it.
void TestMainWindowHandlerRequests::awaitedCredential_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("calls"); // the root's credential calls, in order
    QTest::newRow("asked, popup open") << QStringList{"11"} << QStringList{"root.requestCNPJ()"};
    QTest::newRow("closed unanswered")
        << QStringList{"15", "closed"} << QStringList{"root.requestUACCNPJ()", "root.credentialAwaited(3)"};
    // Reopening asks for the same popup again and then clears the awaited mark with 0.
    QTest::newRow("reopened") << QStringList{"14", "closed", "reopen"}
                              << QStringList{"root.requestUAC()", "root.credentialAwaited(1)", "root.requestUAC()",
                                             "root.credentialAwaited(0)"};
    // After an acceptance nothing is awaited: closing the popup sets no mark, and the request to
    // reopen it has no effect.
    QTest::newRow("accepted, then closed")
        << QStringList{"11", "102", "closed", "reopen"}
        << QStringList{"root.requestCNPJ()", "root.closeCNPJRequest()"};
    QTest::newRow("not now, then closed")
        << QStringList{"15", "103", "closed", "reopen"}
        << QStringList{"root.requestUACCNPJ()", "root.sleepAndCloseUACCNPJRequest()"};
    // A time-out is not an answer from the service, so the credential is still awaited once the
    // popup closes. After message 103, in the row above, it is not.
    QTest::newRow("timed out, then closed")
        << QStringList{"15", "timeout", "closed"}
        << QStringList{"root.requestUACCNPJ()", "root.sleepAndCloseUACCNPJRequest()", "root.credentialAwaited(3)"};
    // Losing the service clears the mark, and reopening afterwards does nothing.
    QTest::newRow("service link lost")
        << QStringList{"11", "closed", "down", "reopen"}
        << QStringList{"root.requestCNPJ()", "root.credentialAwaited(2)", "root.credentialAwaited(0)"};
}

void TestMainWindowHandlerRequests::awaitedCredential()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, calls);
    m_bridge = std::make_unique<bridgekit::Bridge>();
    MainWindowHandler& handler = bridge().handler();
    for (const QString& event : events) {
        if (event == QLatin1String("11"))
            handler.onCNPJRequest();
        else if (event == QLatin1String("14"))
            handler.onUACRequest();
        else if (event == QLatin1String("15"))
            handler.onCNPJUACRequest();
        else if (event == QLatin1String("102"))
            handler.endCredConfig();
        else if (event == QLatin1String("103"))
            handler.onCredUnnableTest();
        else if (event == QLatin1String("timeout"))
            handler.credentialTimeout();
        else if (event == QLatin1String("closed"))
            runInScene(bridge().root(), QStringLiteral("credentialPopupClosed()"));
        else if (event == QLatin1String("reopen"))
            runInScene(bridge().root(), QStringLiteral("reopenCredentialPopup()"));
        else if (event == QLatin1String("down"))
            handler.onServiceStatusChange(0);
        // Runs what the event left queued before the next one is played, so the calls are recorded
        // in the order of the events.
        bridge().runQueued();
    }
    QStringList credentialCalls;
    for (const QString& call : bridge().calls()) {
        // Keeps the root item's calls apart from the icon changes. The messages set in the popups
        // are dropped here; the time-out row causes one, and timeOuts() checks it.
        if (call.startsWith(QLatin1String("root.")) && !call.startsWith(QLatin1String("root.trigger_icon")))
            credentialCalls << call;
    }
    QCOMPARE(credentialCalls, calls);
}

// The class with Q_OBJECT is defined in this .cpp file and not in a header, so the moc output has
// to be included after it or the test would not link.
QTEST_MAIN(TestMainWindowHandlerRequests)
#include "tst_mainwindowhandler_requests.moc"
