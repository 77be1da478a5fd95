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

    // What the service does after wrong administrator passwords: the answer to
    // a wrong one waits half a second, to each further one in a row twice as
    // long as to the one before (a minute at most), and no password is checked,
    // on any connection, before that wait has passed; the fifth wrong one in a
    // row on one connection closes it, without an answer. The count starts
    // again after a right password or a quarter of an hour without a wrong one.
    // The service says nothing of this on the link: the area counts the same
    // way to tell the user what happens and when a new try can be made.
    readonly property int serviceWrongDelayMs: 500
    readonly property int serviceWrongDelayMaxMs: 60000
    readonly property int serviceWrongPerConnection: 5
    readonly property int serviceWrongQuietMs: 15 * 60 * 1000
    // Wrong passwords in a row, for the service and on the current connection,
    // and the time of the last one (the window's clock).
    property int wrongInARow: 0
    property int wrongOnConnection: 0
    property double lastWrongAt: 0
    // The service checks no password before this time (0: no wait known), as
    // after the connection it closed for too many wrong passwords.
    property double retryAt: 0
    property bool closedForWrongPasswords: false
    readonly property double waitLeftMs: Math.max(0, retryAt - window.clockNow)

    // The wait after the `n`th wrong password in a row.
    function wrongDelayMs(n) {
        return n <= 0 ? 0 : Math.min(serviceWrongDelayMs * Math.pow(2, Math.min(n - 1, 16)), serviceWrongDelayMaxMs);
    }
    // "8 segundos", "1 minuto": a wait in words, rounded up.
    function waitWords(ms) {
        var seconds = Math.max(1, Math.ceil(ms / 1000));
        if (seconds < 60)
            return seconds + (seconds === 1 ? " segundo" : " segundos");
        var minutes = Math.ceil(seconds / 60);
        return minutes + (minutes === 1 ? " minuto" : " minutos");
    }
    // A quarter of an hour without a wrong password: the service counts anew.
    function forgetOldWrongPasswords() {
        if (wrongInARow > 0 && window.now() - lastWrongAt >= serviceWrongQuietMs)
            wrongInARow = 0;
    }
    function countWrongPassword() {
        forgetOldWrongPasswords();
        ++wrongInARow;
        ++wrongOnConnection;
        lastWrongAt = window.now();
    }
    function wrongPasswordText() {
        var left = serviceWrongPerConnection - wrongOnConnection;
        if (left === 1)
            return "Senha incorreta. Mais uma senha errada e o serviço encerra a conexão: "
                + "a tentativa seguinte só depois de " + waitWords(wrongDelayMs(wrongInARow + 1)) + ".";
        if (left === 2)
            return "Senha incorreta. Tente novamente. Depois de mais duas senhas erradas seguidas "
                + "o serviço encerra a conexão e faz esperar antes da tentativa seguinte.";
        return "Senha incorreta. Tente novamente.";
    }
    // What the service does while a password waits for its answer.
    readonly property string checkingText: {
        if (!passwordPanel.loading)
            return "";
        if (waitLeftMs > 0)
            return "Aguardando o serviço: por causa das senhas erradas, ele só verifica a senha daqui a "
                + waitWords(waitLeftMs) + ".";
        if (wrongInARow > 0)
            return "Aguardando o serviço: depois de senhas erradas ele demora mais a responder (até "
                + waitWords(wrongDelayMs(wrongInARow + 1)) + ").";
        return "";
    }
    // Shown instead of the link's state while the wait after the close lasts.
    readonly property string tooManyText: closedForWrongPasswords && waitLeftMs > 0
        ? "Muitas tentativas com senha errada. Tente de novo em " + waitWords(waitLeftMs) + "."
        : ""

    // The password's answer: 1 right (the area opens), 0 wrong.
    function passwordAnswer(n) {
        passwordPanel.loading = false;
        passwordField.text = "";
        if (Number(n) === 1) {
            wrongInARow = 0;
            wrongOnConnection = 0;
            retryAt = 0;
            closedForWrongPasswords = false;
            passwordPanel.message = "";
            window.adminUnlocked = true;
            window.openAdminTab(adminTabs.currentIndex);
        } else {
            countWrongPassword();
            passwordPanel.message = wrongPasswordText();
            passwordField.forceActiveFocus();
        }
    }

    // The service link dropped. While a password waited for its answer after
    // four wrong ones on this connection, that was the service closing it for
    // the fifth: no password is checked until the wait after it has passed.
    function linkDropped() {
        if (passwordPanel.loading && wrongOnConnection + 1 >= serviceWrongPerConnection) {
            countWrongPassword();
            retryAt = lastWrongAt + wrongDelayMs(wrongInARow);
            closedForWrongPasswords = true;
            window.clockNow = window.now();
        }
        wrongOnConnection = 0;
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
        if (window.currentPage === 3)
            focusPassword();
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
                objectName: "adminPasswordMessage"
                visible: text !== ""
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: window.danger
                text: technicianView.tooManyText !== "" ? technicianView.tooManyText
                    : !window.serviceUp ? "Sem conexão com o serviço: a senha não pode ser verificada agora."
                    : passwordPanel.message
            }
            RowLayout {
                Layout.fillWidth: true
                BusyIndicator {
                    running: passwordPanel.loading
                    visible: passwordPanel.loading
                    implicitWidth: 30 * window.u
                    implicitHeight: 30 * window.u
                }
                Label {
                    objectName: "adminPasswordChecking"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: "#5b6b7c"
                    font.pixelSize: 12 * window.u
                    text: technicianView.checkingText
                }
                Button {
                    id: passwordButton
                    objectName: "adminPasswordButton"
                    text: "Entrar"
                    highlighted: true
                    enabled: window.serviceUp && !passwordPanel.loading && passwordField.text !== ""
                    onClicked: {
                        window.clockNow = window.now();
                        technicianView.forgetOldWrongPasswords();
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
