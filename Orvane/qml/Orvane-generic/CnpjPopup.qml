import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The popup that asks for the shop's CNPJ.
CredentialPopup {
    id: cnpjPopup
    property alias field: cnpjField

    // A clean form, opened.
    function start() {
        reset();
        cnpjField.text = "";
        open();
    }
    objectName: "cnpjPopup"
    unit: window.u
    holdMs: window.messageHoldMs
    title: "CNPJ do estabelecimento"
    intro: "Informe o CNPJ da loja vinculado a este equipamento. Pode digitar com ou sem pontos, barra e traço."
    submitText: "Validar"
    canSubmit: cnpjField.text.trim() !== ""
    onSubmitted: {
        markRefused(null);
        loading = true;
        message = "";
        messageIsError = false;
        cnpjHandler.validateCNPJ(cnpjField.text.trim());
    }
    onClosed: window.credentialPopupClosed()
    onOpened: cnpjField.forceActiveFocus()

    FormField {
        id: cnpjField
        unit: window.u
        objectName: "cnpjField"
        Layout.fillWidth: true
        placeholderText: "00.000.000/0000-00"
        inputMethodHints: Qt.ImhPreferNumbers
        onAccepted: cnpjPopup.submitIfReady()
    }
}
