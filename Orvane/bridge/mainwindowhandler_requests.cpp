// The QML bridge's user requests to the service (credentials, password, device
// update, MF-e folders, gateway, network) with their checks, and the credential
// popups: one open at a time, the others queued, closed on the service's
// outcome or after the time-out.
#include "mainwindowhandler.h"

#include "messageid.h"
#include "monitorlog.h"
#include "networkdocument.h"
#include "servicefiles.h"
#include "userinput.h"

#include <QFileInfo>

namespace quillmark {

namespace {

const QString kInvalidCnpj = QStringLiteral("CNPJ Inválido");
const QString kRejected =
    QStringLiteral("CNPJ fornecido foi rejeitado pelo servidor, por favor tenha certeza de que "
                   "entrou com o CNPJ correto.");
const QString kCannotValidate =
    QStringLiteral("Não é possível validar o CNPJ neste momento, continuaremos tentando e "
                   "em caso de problemas outra solicitação será exibida.");
const QString kTimeoutCnpj =
    QStringLiteral("Erro na inicialização. Favor tentar novamente ou contatar suporte técnico.");
// Used for the two popups that ask for a code; credentialTimeout picks kTimeoutCnpj for the
// CNPJ-only one.
const QString kTimeoutOther =
    QStringLiteral("Erro ao tentar passar credencial, verifique se o componente Serviço "
                   "está executando e todos os componentes possuem devido acesso.");
// Our own refusals of what cannot be sent.
const QString kCodeWithAmpersand = QStringLiteral("O código de ativação não pode conter o caractere &.");
const QString kCodeUnsendable =
    QStringLiteral("O código de ativação não pode conter a sequência EOM nem o caractere nulo.");
const QString kGatewayInvalid = QStringLiteral("Endereço do gateway inválido.");
const QString kCodeMissing = QStringLiteral("Informe o código de ativação.");
// The password change, as the scene shows it (PasswordRequester changeResult).
constexpr int kChangeRefused = 0;
// A change or a restore is reported twice: first kChangeSent when the message goes out, then
// kChangeDone or kChangeRefused once the service answers. A refusal made here comes alone, with
// nothing sent.
constexpr int kChangeDone = 1;
constexpr int kChangeSent = 2;
const QString kPasswordTooShort = QStringLiteral("Não enviada: a nova senha deve ter pelo menos %1 caracteres.");
const QString kPasswordUnsendable =
    QStringLiteral("Não enviada: a nova senha não pode conter a sequência EOM nem o caractere nulo.");
const QString kPasswordCharacters =
    QStringLiteral("Não enviada: a nova senha tem caracteres que o serviço não aceita "
                   "(use letras, números e símbolos comuns; emojis não).");
const QString kPasswordChangeSent = QStringLiteral("Troca enviada ao serviço; aguardando a confirmação…");
const QString kPasswordRestoreSent =
    QStringLiteral("Restauração pedida ao serviço; aguardando a confirmação…");
const QString kPasswordChanged = QStringLiteral("Senha alterada.");
const QString kPasswordRestored = QStringLiteral("Senha alterada: vale de novo a senha de fábrica.");
const QString kPasswordRefusedByService =
    QStringLiteral("O serviço recusou a nova senha: ela tem caracteres que ele não aceita. "
                   "A senha atual continua valendo.");
// Fields of the code-and-CNPJ popup a refusal can be about (UACCNPJRequester inputRefused).
constexpr int kCnpjField = 0;
constexpr int kCodeField = 1;
constexpr int kGatewayField = 2;

// preResponse bits of the MF-e folder check.
constexpr int kInputMissing = 2;
// Each value is a separate bit and is added at most once, so the sum names the exact mix of
// problems: one missing folder given as both input and output yields 2 + 4 + 8 = 14.
constexpr int kOutputMissing = 4;
constexpr int kFoldersEqual = 8;
constexpr int kFolderUnsendable = 16; // holds "&", "EOM" or a NUL

// Kept as plain ints in m_credentialMode (the popup an outcome applies to) and m_awaitedCredential
// (what the service still lacks). The scene receives the numbers through credentialAwaited, where
// 0 means nothing to offer, so the values must stay in step with it.
enum CredentialKind { NoCredential = 0, UacKind = 1, CnpjKind = 2, UacCnpjKind = 3 };

// Anything other than UacKind and CnpjKind opens the combined popup, NoCredential included, so
// callers must have ruled out 0 beforehand.
const char* openFunction(int kind)
{
    switch (kind) {
    case UacKind:
        return "requestUAC";
    case CnpjKind:
        return "requestCNPJ";
    default:
        return "requestUACCNPJ";
    }
}

// For texts that share a message with others joined by '&': one more '&' inside a folder or an
// address would shift the fields after it.
bool unsendableField(const QString& text)
{
    return text.contains(QLatin1Char('&')) || breaksLinkFrame(text);
}

} // namespace

void MainWindowHandler::onCNPJRequest()
{
    // Set before the popup opens, because openCredentialPopup ends by telling the scene what is
    // awaited. It also outlives the popup: closing it without an answer leaves the request open
    // for onCredentialReopenRequested.
    m_awaitedCredential = CnpjKind;
    openCredentialPopup(CnpjKind);
}

void MainWindowHandler::onUACRequest()
{
    m_awaitedCredential = UacKind;
    openCredentialPopup(UacKind);
}

void MainWindowHandler::onCNPJUACRequest()
{
    m_awaitedCredential = UacCnpjKind;
    openCredentialPopup(UacCnpjKind);
}

// The notice is kept for the next popup that asks for a code, which openCredentialPopup shows in
// its code field. An empty notice withdraws the earlier one and leaves the configuration alone.
void MainWindowHandler::onCodeRefusal(QString notice)
{
    m_codeRefusal = notice;
    // A blank code means there is nothing to forget, so a second refusal in a row does not refresh
    // the settings window again.
    if (notice.isEmpty() || m_guiConfig.codigoAtivacao.trimmed().isEmpty())
        return;
    // Our copy is the code the device refused: the settings window shows no
    // code and a save sends none.
    m_guiConfig.codigoAtivacao = QStringLiteral(" ");
    onConfigWindowOpen();
}

void MainWindowHandler::onServiceNotice(QString text)
{
    LOG_WRN("Message from the service: %s", toCString(text).constData());
    invokeScene(m_rootObject, "serviceNotice", Qt::AutoConnection, {text});
}

// Needs m_credentialPopupOpen and m_credentialMode to be set already, so both places that open a
// popup call it after setting them. The CNPJ-only popup is not filled.
void MainWindowHandler::fillKeptCnpj()
{
    if (!m_keptCnpj.isEmpty() && m_credentialPopupOpen && m_credentialMode == UacCnpjKind)
        invokeScene(m_uacCnpjRequester, "setCnpj", Qt::AutoConnection, {m_keptCnpj});
}

void MainWindowHandler::showAwaitedCredential()
{
    // An open popup already asks for the credential, so the scene is told 0 meanwhile. With a code
    // awaited it hears 0 while the popup is open, 1 once it is closed unanswered, and 0 again on
    // reopening.
    const int shown = m_credentialPopupOpen ? 0 : m_awaitedCredential;
    // m_awaitedShown holds the last value sent, so callers may call this after any change without
    // repeating themselves to the scene.
    if (shown == m_awaitedShown)
        return;
    m_awaitedShown = shown;
    invokeScene(m_rootObject, "credentialAwaited", Qt::AutoConnection, {shown});
}

// Does nothing while a popup is open; otherwise the kind would join the queue and be asked for a
// second time after the first popup closed.
void MainWindowHandler::onCredentialReopenRequested()
{
    if (!m_credentialPopupOpen && m_awaitedCredential != NoCredential)
        openCredentialPopup(m_awaitedCredential);
}

// Opens the popup at once, queues it behind the open one, or restarts the open one. With the CNPJ
// popup open, a UacKind request waits in m_pendingCredentials; with the code popup open and a
// refusal noted, the same request restarts that popup.
void MainWindowHandler::openCredentialPopup(int kind)
{
    const bool asksCode = kind == UacKind || kind == UacCnpjKind;
    // The code the open popup sent was refused by the device: the same popup
    // starts afresh, saying so, rather than waiting behind itself.
    const bool askedAgain =
        m_credentialPopupOpen && kind == m_credentialMode && asksCode && !m_codeRefusal.isEmpty();
    if (m_credentialPopupOpen && !askedAgain) {
        m_pendingCredentials.append(kind);
        return;
    }
    // The timer still runs for the refused attempt; left alone, it would end the restarted popup
    // with a time-out while the user is typing.
    if (askedAgain)
        m_credentialTimer.stop();
    m_credentialPopupOpen = true;
    m_credentialMode = kind;
    invokeScene(m_rootObject, openFunction(kind), Qt::AutoConnection);
    fillKeptCnpj();
    // The code field, empty, says why it is asked for again and has the cursor.
    if (!m_codeRefusal.isEmpty() && asksCode) {
        // The code-only popup and the combined one are different scene objects, and the message
        // must reach the one just opened.
        QObject* handler = kind == UacKind ? m_uacHandler : m_uacCnpjRequester;
        invokeScene(handler, "setMessage", Qt::AutoConnection, {m_codeRefusal});
        invokeScene(handler, "inputRefused", Qt::AutoConnection, {kCodeField});
    }
    showAwaitedCredential();
}

// Takes the oldest queued kind, so popups appear in the order the service asked. The mode has to
// change together with the popup, since the outcome handlers use it to choose which one to
// address.
void MainWindowHandler::onCredentialPopupClosed()
{
    m_credentialPopupOpen = false;
    if (!m_pendingCredentials.isEmpty()) {
        m_credentialMode = m_pendingCredentials.takeFirst();
        invokeScene(m_rootObject, openFunction(m_credentialMode), Qt::AutoConnection);
        m_credentialPopupOpen = true;
        fillKeptCnpj();
    }
    // With the queue empty this announces the credential still awaited, if there is one; with
    // another popup just opened it reports 0.
    showAwaitedCredential();
}

void MainWindowHandler::startCredentialTimer()
{
    // Starting again while it runs begins the full wait anew, so each credential sent gets the
    // whole m_credentialTimeoutMs.
    m_credentialTimer.start(m_credentialTimeoutMs);
}

// A refused number never reaches the service, so no outcome would come to end the popup's loading
// state; it is stopped here. The timer starts only when something was sent.
void MainWindowHandler::onCNPJRegisterRequest(QString cnpj)
{
    if (!isCnpjOrCpf(cnpj)) {
        invokeScene(m_cnpjHandler, "setMessage", Qt::AutoConnection, {kInvalidCnpj});
        invokeScene(m_cnpjHandler, "stopLoading", Qt::AutoConnection);
        return;
    }
    sendToService(toInt(MessageId::RegisterCnpj), digitsOnly(cnpj));
    startCredentialTimer();
}

// Why a (trimmed) activation code cannot be sent, or an empty text; '&' only
// matters where the code is one of several fields joined by it.
static QString codeRefusal(const QString& uac, bool joinedByAmpersand)
{
    // Callers trim first, so a code made only of spaces counts as missing.
    if (uac.isEmpty())
        return kCodeMissing;
    if (breaksLinkFrame(uac))
        return kCodeUnsendable;
    // "AB&C" is therefore accepted by onValidateUAC, which sends the code alone, and refused by
    // onValidateUACCNPJ, which sends it among other fields.
    if (joinedByAmpersand && uac.contains(QLatin1Char('&')))
        return kCodeWithAmpersand;
    return QString();
}

void MainWindowHandler::onValidateUAC(QString uac)
{
    uac = uac.trimmed();
    const QString refusal = codeRefusal(uac, false);
    if (!refusal.isEmpty()) {
        invokeScene(m_uacHandler, "setMessage", Qt::AutoConnection, {refusal});
        invokeScene(m_uacHandler, "inputRefused", Qt::AutoConnection, {kCodeField});
        return;
    }
    sendToService(toInt(MessageId::ApplyUac), uac);
    // The refusal belonged to the earlier code. If it stayed, the next request for a code would
    // show an outdated reason, or restart the open popup instead of queuing.
    m_codeRefusal.clear();
    startCredentialTimer();
}

// The checks run in the order CNPJ, code, gateway and stop at the first failure, so one message is
// shown and the cursor goes to one field. Nothing is sent unless all three pass.
void MainWindowHandler::onValidateUACCNPJ(QString cnpj, QString uac, int isMFE, int isGateway,
                                          QString GatewayIP)
{
    cnpj = cnpj.trimmed();
    uac = uac.trimmed();
    GatewayIP = GatewayIP.trimmed();
    QString refusal;
    int field = kCnpjField;
    if (!isCnpjOrCpf(cnpj)) {
        refusal = kInvalidCnpj;
    } else if (!codeRefusal(uac, true).isEmpty()) {
        refusal = codeRefusal(uac, true);
        field = kCodeField;
    } else if (unsendableField(GatewayIP) || (isGateway == 1 && !isIpv4Address(GatewayIP))) {
        // An address that is not IPv4 matters only with isGateway at 1, but an unsendable one is
        // refused either way, because the field travels even when the gateway is off.
        refusal = kGatewayInvalid;
        field = kGatewayField;
    }
    if (!refusal.isEmpty()) {
        invokeScene(m_uacCnpjRequester, "setMessage", Qt::AutoConnection, {refusal});
        invokeScene(m_uacCnpjRequester, "inputRefused", Qt::AutoConnection, {field});
        return;
    }
    // The CNPJ travels as its digits, as in message 1.
    const QString data = QStringList{digitsOnly(cnpj), uac, QString::number(isMFE), QString::number(isGateway),
                                     GatewayIP}
                             .join(QLatin1Char('&'));
    // Five fields in fixed order. With isMFE 1, isGateway 0 and no address the text is the digits,
    // the code, then "1&0&": the empty last field keeps its separator.
    sendToService(toInt(MessageId::ApplyUacAndCnpj), data);
    m_codeRefusal.clear();
    startCredentialTimer();
}

// The awaited credential and the mode stay as they are, since the service still has no valid CNPJ
// and the outcome of a corrected one must find the same popup.
void MainWindowHandler::onCredRejected()
{
    m_credentialTimer.stop();
    switch (m_credentialMode) {
    case CnpjKind:
        invokeScene(m_cnpjHandler, "setMessage", Qt::AutoConnection, {kRejected});
        invokeScene(m_cnpjHandler, "cnpjRejected", Qt::AutoConnection);
        break;
    case UacCnpjKind:
        invokeScene(m_uacCnpjRequester, "setMessage", Qt::AutoConnection, {kRejected});
        invokeScene(m_uacCnpjRequester, "cnpjRejected", Qt::AutoConnection);
        break;
    // The code-only popup has no CNPJ field to correct, so it closes without the message.
    case UacKind:
        invokeScene(m_rootObject, "closeUACRequest", Qt::AutoConnection);
        break;
    default:
        break;
    }
}

// The service has what it asked for. The awaited kind is cleared before the scene is told, so that
// closing the popup does not offer to reopen it.
void MainWindowHandler::endCredConfig()
{
    m_credentialTimer.stop();
    m_awaitedCredential = NoCredential;
    showAwaitedCredential();
    switch (m_credentialMode) {
    case CnpjKind:
        invokeScene(m_rootObject, "closeCNPJRequest", Qt::AutoConnection);
        break;
    case UacCnpjKind:
        invokeScene(m_rootObject, "closeUACCNPJ", Qt::AutoConnection);
        break;
    case UacKind:
        invokeScene(m_rootObject, "closeUACRequest", Qt::AutoConnection);
        break;
    default:
        return;
    }
    // Without a mode, a second outcome or a late time-out falls into the default branch and leaves
    // the scene alone.
    m_credentialMode = NoCredential;
}

void MainWindowHandler::onCredUnnableTest()
{
    m_credentialTimer.stop();
    // The service holds the credential and keeps trying with it.
    m_awaitedCredential = NoCredential;
    showAwaitedCredential();
    // kCannotValidate speaks of the CNPJ, which this popup does not ask for, so it closes at once
    // and without text.
    if (m_credentialMode == UacKind) {
        invokeScene(m_rootObject, "closeUACRequest", Qt::AutoConnection);
        m_credentialMode = NoCredential;
        return;
    }
    endCredentialRequest(kCannotValidate);
}

// m_awaitedCredential is kept: no answer means the credential is still missing, and the user can
// reopen the popup. With no mode set, the text chosen here is dropped by endCredentialRequest.
void MainWindowHandler::credentialTimeout()
{
    endCredentialRequest(m_credentialMode == CnpjKind ? kTimeoutCnpj : kTimeoutOther);
}

// Puts the reason in the popup first and then asks for the delayed close, so the text can be read.
// Shared by the time-out and by a CNPJ that cannot be validated yet.
void MainWindowHandler::endCredentialRequest(const QString& text)
{
    switch (m_credentialMode) {
    case CnpjKind:
        invokeScene(m_cnpjHandler, "setMessage", Qt::AutoConnection, {text});
        invokeScene(m_rootObject, "sleepAndCloseCNPJRequest", Qt::AutoConnection);
        break;
    case UacCnpjKind:
        invokeScene(m_uacCnpjRequester, "setMessage", Qt::AutoConnection, {text});
        invokeScene(m_rootObject, "sleepAndCloseUACCNPJRequest", Qt::AutoConnection);
        break;
    case UacKind:
        invokeScene(m_uacHandler, "setMessage", Qt::AutoConnection, {text});
        invokeScene(m_rootObject, "sleepAndCloseUACRequest", Qt::AutoConnection);
        break;
    default:
        return;
    }
    m_credentialMode = NoCredential;
}

void MainWindowHandler::onSATUpdateRequested()
{
    LOG_INF("Requesting SAT software update");
    sendToService(toInt(MessageId::SatUpdate), emptyPayload());
}

// A password that cannot be sent is answered here with status 0, through the same scene call that
// carries the service's own answer.
void MainWindowHandler::onPasswordRequested(QString password)
{
    if (breaksLinkFrame(password)) {
        // It cannot be sent whole, so it cannot be right.
        invokeScene(m_passwordRequester, "_response_status", Qt::AutoConnection, {0});
        return;
    }
    // The answer to this check is the login's, even while a change waits for its own.
    m_passwordRequest = PasswordRequest::None;
    sendToService(toInt(MessageId::ValidatePassword), password);
}

// The same answer serves the login check and a refused change; m_passwordRequest tells them apart.
// A 0 with a change pending goes to changeResult, everything else to the login.
void MainWindowHandler::onPasswordResponse(int status)
{
    // After a change the service answers a new password it refuses with 201.
    if (status == 0 && m_passwordRequest == PasswordRequest::Change) {
        m_passwordRequest = PasswordRequest::None;
        invokeScene(m_passwordRequester, "changeResult", Qt::AutoConnection,
                    {kChangeRefused, kPasswordRefusedByService});
        return;
    }
    invokeScene(m_passwordRequester, "_response_status", Qt::AutoConnection, {status});
}

void MainWindowHandler::onPasswordChanged()
{
    // Read before the reset on the next line, which would lose which of the two texts applies.
    const bool restored = m_passwordRequest == PasswordRequest::Restore;
    m_passwordRequest = PasswordRequest::None;
    invokeScene(m_passwordRequester, "changeResult", Qt::AutoConnection,
                {kChangeDone, restored ? kPasswordRestored : kPasswordChanged});
}

// Used before anything is sent, so m_passwordRequest is left untouched: an earlier request may
// still be waiting for its answer.
void MainWindowHandler::refusePasswordChange(const QString& reason)
{
    invokeScene(m_passwordRequester, "changeResult", Qt::AutoConnection, {kChangeRefused, reason});
}

void MainWindowHandler::onPasswordChangeRequested(QString newPassword)
{
    LOG_INF("Requesting change of password");
    // QString counts UTF-16 units, so an emoji counts as two here; the windows-1252 check further
    // down refuses it anyway.
    if (newPassword.size() < kMinimumPasswordLength) {
        LOG_ERR("Password change not sent: the new password is shorter than %d characters", kMinimumPasswordLength);
        refusePasswordChange(kPasswordTooShort.arg(kMinimumPasswordLength));
        return;
    }
    if (breaksLinkFrame(newPassword)) {
        LOG_ERR("Password change not sent: the new password holds \"EOM\" or a NUL");
        refusePasswordChange(kPasswordUnsendable);
        return;
    }
    // Accented letters such as "é" exist in windows-1252 and pass.
    if (!fitsWindows1252(newPassword)) {
        LOG_ERR("Password change not sent: the new password holds characters outside windows-1252");
        refusePasswordChange(kPasswordCharacters);
        return;
    }
    sendToService(toInt(MessageId::ChangePassword), newPassword);
    // Lets onPasswordResponse read a later 0 as the refusal of this change instead of a failed
    // login.
    m_passwordRequest = PasswordRequest::Change;
    invokeScene(m_passwordRequester, "changeResult", Qt::AutoConnection, {kChangeSent, kPasswordChangeSent});
}

void MainWindowHandler::onPasswordRestoreRequested()
{
    LOG_INF("Requesting password restore");
    sendToService(toInt(MessageId::RestorePassword), emptyPayload());
    // Makes onPasswordChanged announce the factory password rather than a new one.
    m_passwordRequest = PasswordRequest::Restore;
    invokeScene(m_passwordRequester, "changeResult", Qt::AutoConnection, {kChangeSent, kPasswordRestoreSent});
}

// Collects all the problems before answering, so the scene can mark them together. It gets
// preResponse in either case, 0 meaning the request goes out; the service's verdict comes later
// through onMFEConfigurationResponse.
void MainWindowHandler::onMFEConfiguration(QString input, QString output, int device)
{
    int sum = 0;
    if (!QFileInfo(input).isDir())
        sum += kInputMissing;
    if (!QFileInfo(output).isDir())
        sum += kOutputMissing;
    // Compares the texts as typed: the same folder written with and without a final slash counts
    // as two.
    if (input == output)
        sum += kFoldersEqual;
    if (unsendableField(input) || unsendableField(output))
        sum += kFolderUnsendable;
    invokeScene(m_mfeHandler, "preResponse", Qt::QueuedConnection, {sum});
    if (sum != 0)
        return;
    // Device 1 with folders C:/in and C:/out travels as "1&C:/in&C:/out"; the check above keeps
    // further separators out of the paths.
    sendToService(toInt(MessageId::UpdateMfeSatSelection),
                  QString::number(device) + QLatin1Char('&') + input + QLatin1Char('&') + output);
}

void MainWindowHandler::onMFEConfigurationResponse(QString code)
{
    bool ok = false;
    const int number = code.toInt(&ok, 10);
    // A code that is not a whole number, an empty one included, reaches the scene as -1.
    invokeScene(m_mfeHandler, "response", Qt::AutoConnection, {ok ? number : -1});
}

void MainWindowHandler::onMFEConfigUpdateRequested()
{
    invokeScene(m_mfeHandler, "setData", Qt::QueuedConnection,
                {QVariant(QVariantList{m_guiConfig.mfe, m_guiConfig.mfeInput, m_guiConfig.mfeOutput})});
}

// The address is checked whatever the value of use, as both always travel. The 0 given to
// preResponse says the request was sent, not that it was applied.
void MainWindowHandler::onGatewayConfiguration(int use, QString ip)
{
    if (!isIpv4Address(ip)) {
        invokeScene(m_gatewayHandler, "preResponse", Qt::AutoConnection, {1});
        return;
    }
    sendToService(toInt(MessageId::GatewayConfiguration), QString::number(use) + QLatin1Char('&') + ip);
    invokeScene(m_gatewayHandler, "preResponse", Qt::AutoConnection, {0});
}

void MainWindowHandler::onGWConfigUpdateRequested()
{
    // The address comes first and the switch second, the reverse of the order used when sending.
    invokeScene(m_gatewayHandler, "setData", Qt::QueuedConnection,
                {QVariant(QVariantList{m_guiConfig.gatewayIp, m_guiConfig.useGateway})});
}

// The four lists become one message or a refusal. The scene hears 1 when it was sent, or 0 with
// the list position, the index and the reason, so it can point at the faulty entry.
void MainWindowHandler::configureNetwork(QVariant args0, QVariant args1, QVariant args2, QVariant args3)
{
    LOG_INF("Sending network configuration request");
    const QVariantList lists[4] = {sceneList(args0), sceneList(args1), sceneList(args2), sceneList(args3)};
    QString text;
    NetworkRefusal refusal;
    // A device kind not yet known (-1) is treated here like one that is not an MF-e.
    if (!buildNetworkMessage(lists, m_guiConfig.mfe == 1, text, &refusal)) {
        invokeScene(m_rootObject, "networkResult", Qt::AutoConnection,
                    {0, refusal.position, refusal.index, refusal.reason});
        return;
    }
    sendToService(toInt(MessageId::SatNetworkConfiguration), text);
    invokeScene(m_rootObject, "networkResult", Qt::AutoConnection, {1, -1, -1, QString()});
}

} // namespace quillmark
