import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's change and restore of the administrator password.
Item {
    id: passwordTab

    // A password change or restore: 2 sent and waiting, 1 done, 0 refused
    // (by the program or by the service); `text` says which.
    function changeResult(status, text) {
        var s = Number(status);
        passwordChangePanel.pending = s === 2;
        passwordChangePanel.isError = s === 0;
        passwordChangePanel.status = window.text(text);
        newPasswordField.refused = s === 0 && newPasswordField.text !== "";
        if (s === 1) {
            newPasswordField.text = "";
            confirmPasswordField.text = "";
        }
    }
    function reset() {
        restoreConfirm.close();
        newPasswordField.text = "";
        confirmPasswordField.text = "";
        passwordChangePanel.pending = false;
    }

    ColumnLayout {
        id: passwordChangePanel
        objectName: "passwordChangePanel"
        property string status: ""
        property bool isError: false
        property bool pending: false
        function refuse(field, text) {
            isError = true;
            status = text;
            field.refused = true;
            field.forceActiveFocus();
        }
        // A refusal goes when either password is edited: both make it.
        function edited() {
            if (!isError)
                return;
            isError = false;
            status = "";
            newPasswordField.refused = false;
            confirmPasswordField.refused = false;
        }
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        spacing: 12 * window.u
        Card {
            unit: window.u
            Layout.fillWidth: true
            fill: "#ffffff"
            edge: "#d9e0e8"
            GridLayout {
                id: pwGrid
                anchors.fill: parent
                columns: 2
                columnSpacing: 16 * window.u
                rowSpacing: 10 * window.u
                Label { text: "Nova senha"; color: "#5b6b7c" }
                FormField {
                    id: newPasswordField
                    objectName: "newPasswordField"
                    unit: window.u
                    echoMode: TextInput.Password
                    implicitWidth: 260 * window.u
                    placeholderText: "Mínimo de " + window.minPasswordLength + " caracteres"
                    onTextEdited: passwordChangePanel.edited()
                }
                Label { text: "Repita a nova senha"; color: "#5b6b7c" }
                FormField {
                    id: confirmPasswordField
                    objectName: "confirmPasswordField"
                    unit: window.u
                    echoMode: TextInput.Password
                    implicitWidth: 260 * window.u
                    onTextEdited: passwordChangePanel.edited()
                }
                Item { implicitWidth: 1 }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: "#5b6b7c"
                    font.pixelSize: 12 * window.u
                    text: "A senha deve ter pelo menos " + window.minPasswordLength
                        + " caracteres; letras com acento são aceitas, emojis e símbolos especiais não."
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            BusyIndicator {
                running: passwordChangePanel.pending
                visible: passwordChangePanel.pending
                implicitWidth: 28 * window.u
                implicitHeight: 28 * window.u
            }
            Label {
                objectName: "passwordChangeStatus"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: passwordChangePanel.status
                color: passwordChangePanel.isError ? window.danger : "#3c4a59"
            }
            Button {
                objectName: "restorePasswordButton"
                text: "Restaurar a senha de fábrica…"
                enabled: !passwordChangePanel.pending
                onClicked: restoreConfirm.open()
            }
            Button {
                objectName: "changePasswordButton"
                text: "Trocar a senha"
                highlighted: true
                enabled: !passwordChangePanel.pending
                // What is sent is told by the program's answer (changeResult).
                onClicked: {
                    if (newPasswordField.text.length < window.minPasswordLength) {
                        passwordChangePanel.refuse(newPasswordField, "Não enviada: a nova senha deve ter pelo menos "
                                                   + window.minPasswordLength + " caracteres.");
                        return;
                    }
                    if (newPasswordField.text !== confirmPasswordField.text) {
                        passwordChangePanel.refuse(confirmPasswordField, "Não enviada: as duas senhas digitadas são diferentes.");
                        return;
                    }
                    passwordChangePanel.status = "";
                    window.userSwapPassword(newPasswordField.text);
                }
            }
        }
    }

    ConfirmDialog {
        id: restoreConfirm
        objectName: "restoreConfirm"
        unit: window.u
        title: "Restaurar a senha de fábrica?"
        text: "A senha de administrador volta a ser a da instalação."
        acceptText: "Restaurar"
        onAccepted: window.userRestorePassword()
    }
}
