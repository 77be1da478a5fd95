import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The popup that asks for the device's activation code.
CredentialPopup {
    id: uacPopup
    property alias field: uacField

    // A clean form, opened.
    function start() {
        reset();
        uacField.text = "";
        open();
    }
    objectName: "uacPopup"
    unit: window.u
    holdMs: window.messageHoldMs
    title: "Código de ativação"
    intro: "Informe o código de ativação do equipamento, definido na sua ativação junto à SEFAZ."
    submitText: "Enviar"
    canSubmit: uacField.text.trim() !== ""
    onSubmitted: {
        markRefused(null);
        loading = true;
        message = "";
        uacHandler.validateUAC(uacField.text.trim());
    }
    onClosed: window.credentialPopupClosed()
    onOpened: uacField.forceActiveFocus()

    FormField {
        id: uacField
        unit: window.u
        objectName: "uacField"
        Layout.fillWidth: true
        echoMode: TextInput.PasswordEchoOnEdit
        placeholderText: "Código de ativação"
        onAccepted: uacPopup.submitIfReady()
    }
}
