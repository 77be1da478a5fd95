import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The first start's popup: CNPJ, activation code, device kind and gateway.
CredentialPopup {
    id: uacCnpjPopup
    property alias cnpjField: bothCnpjField
    property alias uacField: bothUacField
    property alias gatewayField: bothGatewayField

    // A clean form, opened.
    function start() {
        reset();
        bothCnpjField.text = "";
        bothUacField.text = "";
        open();
    }
    objectName: "uacCnpjPopup"
    unit: window.u
    holdMs: window.messageHoldMs
    title: "Ativação do monitoramento"
    intro: "Informe o CNPJ da loja, o código de ativação e o tipo de equipamento."
    submitText: "Validar"
    canSubmit: bothCnpjField.text.trim() !== "" && bothUacField.text.trim() !== ""
               && (!bothGateway.checked || bothGatewayField.text.trim() !== "")
    onSubmitted: {
        loading = true;
        message = "";
        messageIsError = false;
        markRefused(null);
        uacCnpjRequester.requestValidation(bothCnpjField.text.trim(), bothUacField.text.trim(), bothKind.currentIndex,
                                           bothGateway.checked ? 1 : 0, bothGateway.checked ? bothGatewayField.text.trim() : "");
    }
    onClosed: window.credentialPopupClosed()
    // The field a refusal marked while it opened keeps the cursor.
    onOpened: (refusedField ? refusedField : bothCnpjField).forceActiveFocus()

    Label { text: "CNPJ"; color: "#5b6b7c" }
    FormField {
        id: bothCnpjField
        onAccepted: uacCnpjPopup.submitIfReady()
        objectName: "bothCnpjField"
        unit: window.u
        Layout.fillWidth: true
        placeholderText: "00.000.000/0000-00"
    }
    Label { text: "Código de ativação"; color: "#5b6b7c" }
    FormField {
        id: bothUacField
        onAccepted: uacCnpjPopup.submitIfReady()
        unit: window.u
        objectName: "bothUacField"
        Layout.fillWidth: true
        echoMode: TextInput.PasswordEchoOnEdit
    }
    RowLayout {
        Label { text: "Equipamento"; color: "#5b6b7c" }
        ComboBox { id: bothKind; objectName: "bothKind"; model: ["SAT", "MF-e"] }
    }
    RowLayout {
        CheckBox { id: bothGateway; objectName: "bothGateway"; text: "Usar gateway" }
        FormField {
            id: bothGatewayField
        onAccepted: uacCnpjPopup.submitIfReady()
            unit: window.u
            objectName: "bothGatewayField"
            enabled: bothGateway.checked
            Layout.fillWidth: true
            placeholderText: "Endereço IPv4 do gateway"
        }
    }
}
