import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's area: the administrator password first, then the tools in tabs.
Item {
    id: technicianView
    objectName: "adminPage"

    property alias currentTab: adminTabs.currentIndex
    property alias configTab: configTab
    property alias networkTab: networkTab
    property alias mfeTab: mfeTab
    property alias gatewayTab: gatewayTab
    property alias passwordTab: passwordTab

    // The password's answer: 1 right (the area opens), 0 wrong.
    function passwordAnswer(n) {
        passwordPanel.loading = false;
        passwordField.text = "";
        if (Number(n) === 1) {
            passwordPanel.message = "";
            window.adminUnlocked = true;
            window.openAdminTab(adminTabs.currentIndex);
        } else {
            passwordPanel.message = "Senha incorreta. Tente novamente.";
            passwordField.forceActiveFocus();
        }
    }

    // The password field takes the keyboard when the locked area opens.
    function focusPassword() {
        if (passwordField.enabled)
            passwordField.forceActiveFocus();
    }

    // Locked again: nothing typed or pending stays.
    function lock() {
        passwordField.text = "";
        passwordPanel.loading = false;
        passwordPanel.message = "";
        configTab.reset();
        networkTab.reset();
        mfeTab.reset();
        gatewayTab.reset();
        updateTab.reset();
        passwordTab.reset();
    }

    // Locked: the administrator password first.
    Card {
        unit: window.u
        id: passwordPanel
        objectName: "passwordPanel"
        property bool loading: false
        property string message: ""
        visible: !window.adminUnlocked
        anchors.centerIn: parent
        width: Math.min(440 * window.u, parent.width - 40 * window.u)
        padding: 22 * window.u
        fill: "#ffffff"
        edge: "#d9e0e8"

        ColumnLayout {
            id: lockColumn
            width: parent.width
            spacing: 12 * window.u

            Label {
                text: "Área do técnico"
                font.pixelSize: 20 * window.u
                font.bold: true
                color: "#1d2a38"
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: "#5b6b7c"
                text: "Configuração de alertas, rede, MF-e, gateway, atualização do equipamento e senha. "
                    + "Informe a senha de administrador."
            }
            TextField {
                id: passwordField
                objectName: "adminPasswordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: "Senha de administrador"
                enabled: window.serviceUp && !passwordPanel.loading
                onAccepted: passwordButton.clicked()
                onEnabledChanged: if (enabled && window.currentPage === 3 && !window.adminUnlocked) forceActiveFocus()
            }
            Label {
                visible: passwordPanel.message !== "" || !window.serviceUp
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: window.danger
                text: !window.serviceUp ? "Sem conexão com o serviço: a senha não pode ser verificada agora."
                                        : passwordPanel.message
            }
            RowLayout {
                BusyIndicator {
                    running: passwordPanel.loading
                    visible: passwordPanel.loading
                    implicitWidth: 30 * window.u
                    implicitHeight: 30 * window.u
                }
                Item { Layout.fillWidth: true }
                Button {
                    id: passwordButton
                    objectName: "adminPasswordButton"
                    text: "Entrar"
                    highlighted: true
                    enabled: window.serviceUp && !passwordPanel.loading && passwordField.text !== ""
                    onClicked: {
                        passwordPanel.loading = true;
                        passwordPanel.message = "";
                        passwordRequester.validate_password(passwordField.text);
                    }
                }
            }
        }
    }

    // Unlocked: the technician's tools.
    ColumnLayout {
        id: adminArea
        objectName: "adminArea"
        visible: window.adminUnlocked
        enabled: window.adminUnlocked
        anchors.fill: parent
        spacing: 10 * window.u

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            Layout.topMargin: 16 * window.u
            Label {
                text: "Área do técnico"
                font.pixelSize: 20 * window.u
                font.bold: true
                color: "#1d2a38"
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "lockButton"
                text: "Bloquear"
                onClicked: window.lockAdmin()
            }
        }

        FlatTabBar {
            id: adminTabs
            objectName: "adminTabs"
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            onCurrentIndexChanged: window.openAdminTab(currentIndex)
            FlatTab { text: "Alertas" }
            FlatTab { text: "Rede" }
            FlatTab { text: "MF-e" }
            FlatTab { text: "Gateway" }
            FlatTab { text: "Software" }
            FlatTab { text: "Senha" }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            Layout.bottomMargin: 18 * window.u
            currentIndex: adminTabs.currentIndex

            AlertSettingsTab { id: configTab }
            NetworkTab { id: networkTab }
            MfeTab { id: mfeTab }
            GatewayTab { id: gatewayTab }
            DeviceUpdateTab { id: updateTab }
            PasswordTab { id: passwordTab }
        }
    }
}
