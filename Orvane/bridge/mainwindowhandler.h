#pragma once
// The QML bridge: the one object between the tray's scene and the rest of the
// program. Finds the scene's named objects, wires their signals to its slots,
// calls the scene's functions by name, and keeps the tray's working
// configuration copy. Created by the program entry after the scene has loaded;
// lives and works in the GUI thread only.

#include "errmessage.h"
#include "guiconfig.h"
#include "messagemanager.h"
#include "receiptlist.h"
#include "resolutionchoice.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>

namespace quillmark {

class AlertRaising;

class MainWindowHandler : public QObject {
    Q_OBJECT
public:
    // `rootObject` is the scene's root object (not owned, may be null in tests);
    // `config` is copied.
    MainWindowHandler(QObject* parent, QObject* rootObject, const GuiConfig& config);
    ~MainWindowHandler() override;

    // Wires the scene's signals and calls its startup with the window geometry.
    // Once, before the link starts.
    void connectQml(const ResolutionChoice& resolution);

    // The credential popup time-out in milliseconds (60000); tests set a short one.
    void setCredentialTimeout(int ms) { m_credentialTimeoutMs = ms; }

    const GuiConfig& guiConfig() const { return m_guiConfig; }
    MessageManager* messageManager() const { return m_messageManager; }
    AlertRaising* alertRaising() const { return m_alertRaising; }
    int credentialMode() const { return m_credentialMode; }
    const QList<int>& pendingCredentials() const { return m_pendingCredentials; }
    bool credentialPopupOpen() const { return m_credentialPopupOpen; }
    bool credentialTimerActive() const { return m_credentialTimer.isActive(); }
    // The receipt list: loaded from the result files by the constructor, then kept by message 89.
    const CupomMap& cupomMap() const { return m_cupomMap; }
    // A table refresh is due after receipt updates (the scene has asked for the table before).
    bool cupomRefreshPending() const { return m_cupomRefreshTimer.isActive(); }

signals:
    void request_popup_message(ErrMessage message);
    void request_client_write(QString data, int prot_id);

public slots:
    void onClosing();

    // Configuration window and the service's configuration messages 400 and 500.
    void updateConfigStd();
    void updateConfig(QVariant new_config);
    void onConfigWindowOpen();
    void onConfigurationFromSW(QString jsonConfig);
    void onPopupConfiguration(QString jsonConfig);

    // User requests and credential popups.
    void onCNPJRegisterRequest(QString cnpj);
    void onValidateUAC(QString uac);
    void onValidateUACCNPJ(QString cnpj, QString uac, int isMFE, int isGateway, QString GatewayIP);
    void onCNPJRequest();
    void onUACRequest();
    void onCNPJUACRequest();
    // Why the service asks for the activation code again (empty: it does not);
    // shown by the code's field in the next popup that asks for it.
    void onCodeRefusal(QString notice);
    // A message of the service for the user, shown in a dialog.
    void onServiceNotice(QString text);
    void onCredentialPopupClosed();
    void onCredRejected();
    void endCredConfig();
    void onCredUnnableTest();
    void credentialTimeout();
    void onSATUpdateRequested();
    void onPasswordRequested(QString password);
    void onPasswordResponse(int status);
    void onPasswordChangeRequested(QString newPassword);
    void onPasswordRestoreRequested();
    void onPasswordChanged();
    void onCredentialReopenRequested();
    void configureNetwork(QVariant args0, QVariant args1, QVariant args2, QVariant args3);
    void onMFEConfiguration(QString input, QString output, int device);
    void onMFEConfigurationResponse(QString code);
    void onMFEConfigUpdateRequested();
    void onGatewayConfiguration(int use, QString ip);
    void onGWConfigUpdateRequested();

    // Status view and the link icons.
    void parseAndSetResponse(QString text);
    void onServiceStatusChange(int status);
    void onCloudStatusChange(int status);

    // Receipt list.
    void onCupomStatusUpdate(QString json);
    void onCupomUIUpdate();

private:
    // Calls `function` of a scene object by name with QVariant arguments; nothing
    // when the object is null.
    void invokeScene(QObject* target, const char* function, Qt::ConnectionType type,
                     const QVariantList& args = {});
    // Connects a scene signal to a slot of ours by signature text; nothing when
    // the sender is null, "[ERR]" when the scene lacks the signal.
    void connectScene(QObject* sender, const char* signal, const char* slot, Qt::ConnectionType type);
    void sendToService(int id, const QString& data);
    // Shows `text` in the open credential popup, which then closes after a while.
    void endCredentialRequest(const QString& text);
    // A list from the scene (a JavaScript array arrives wrapped) as plain variants.
    static QVariantList sceneList(const QVariant& value);
    // The popup interval and switch handed to the tray manager, queued.
    void applyPopupFlags();
    void openCredentialPopup(int kind);
    void startCredentialTimer();
    // Tells the scene which credential the service still waits for while no
    // popup is open (0 none).
    void showAwaitedCredential();
    // The CNPJ the service keeps from a refused first start (m_keptCnpj) into the
    // open code-and-CNPJ popup, whose field takes it only while empty.
    void fillKeptCnpj();
    void refusePasswordChange(const QString& reason);

    QObject* m_rootObject = nullptr;
    QTimer m_credentialTimer;
    // Receipt updates that come in a burst refresh the table once.
    static constexpr int kCupomRefreshMs = 250;
    QTimer m_cupomRefreshTimer;
    bool m_cupomTableShown = false; // the scene has asked for the table once
    GuiConfig m_guiConfig;
    QObject* m_dataManager = nullptr;
    QObject* m_headerManager = nullptr;
    QObject* m_cnpjHandler = nullptr;
    QObject* m_passwordRequester = nullptr;
    QObject* m_cupomManager = nullptr;
    QObject* m_uacCnpjRequester = nullptr;
    QObject* m_uacHandler = nullptr;
    QObject* m_mfeHandler = nullptr;
    QObject* m_gatewayHandler = nullptr;
    AlertRaising* m_alertRaising = nullptr;    // child of this
    QPointer<MessageManager> m_messageManager; // child of the root object (of this when there is none)
    CupomMap m_cupomMap;
    int m_credentialMode = 0;
    QString m_codeRefusal; // see onCodeRefusal
    QString m_keptCnpj;    // "CNPJInformado" of the service's last configuration (500)
    QList<int> m_pendingCredentials;
    bool m_credentialPopupOpen = false;
    // The credential the service asked for last and has not yet accepted (0 none).
    int m_awaitedCredential = 0;
    int m_awaitedShown = 0; // what the scene was last told
    // The password request whose answer (300 or 201) is awaited.
    enum class PasswordRequest { None, Change, Restore };
    PasswordRequest m_passwordRequest = PasswordRequest::None;
    int m_credentialTimeoutMs = 60000;
};

} // namespace quillmark
