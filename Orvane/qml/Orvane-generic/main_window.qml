import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The tray program's window: the device's status, the receipt list, the alarm
// table and the technician's area behind the administrator password. The program
// talks to it only through the nine named handler objects below and the root's
// own signals and functions; every function takes untyped parameters.
ApplicationWindow {
    id: window

    objectName: "MainWindow"
    title: "Quillmark"
    visible: true
    width: 1276
    height: 695
    minimumWidth: 760
    minimumHeight: 540
    color: "#eef2f6"
    font.pixelSize: Math.round(14 * u)
    palette.dark: "#1f6fb2"
    palette.highlight: "#1f6fb2"

    // ---- signals to the program ----
    signal configureNetwork(var a0, var a1, var a2, var a3)
    signal updateSATRequested()
    signal userSwapPassword(string newPassword)
    signal userRestorePassword()
    signal credentialPopupClosed()
    signal triggerMFEConfigUpdate()
    signal triggerGWConfigUpdate()
    signal cupomUIUpdate()
    signal triggerAlarmWindowUpdate()
    signal reopenCredentialPopup()

    // ---- state ----
    property int sizeClass: 12
    readonly property real u: 0.75 + 0.25 * (Math.max(8, Math.min(12, sizeClass)) - 8) / 4
    property int maxIntern: 100
    property int deviceKind: -1          // -1 unknown, 0 SAT, 1 MF-e
    property bool serviceUp: false
    property bool cloudUp: false
    property bool adminUnlocked: false
    property int currentPage: 0          // 0 status, 1 receipts, 2 alarms, 3 technician
    property int messageHoldMs: 5000     // how long a final popup message stays
    // The credential the service still waits for while its popup is closed:
    // 0 none, 1 activation code, 2 CNPJ, 3 both.
    property int awaitedCredential: 0
    readonly property int minPasswordLength: 8

    // Status view.
    property bool statusSeen: false
    property bool unreadable: false
    property string unreadableSince: ""
    property var networkValues: []
    property var internValues: []
    property var fiscoValues: []
    property var mfeValues: []
    property string serial: ""
    property string softwareVersion: ""
    property string statusTime: ""
    property string stateTitle: ""
    property int pendingCount: 0
    property string battery: ""

    // Receipt list.
    property var cupomAll: []
    property var cupomProcessing: []
    property var cupomProcessed: []
    property var processingKeys: ({})
    property bool cupomEmpty: true

    // Alarm table.
    property var alarmRows: []

    readonly property string deviceName: deviceKind === 1 ? "MF-e" : (deviceKind === 0 ? "SAT" : "Equipamento")
    readonly property color accent: "#1f6fb2"
    readonly property color danger: "#c62828"
    readonly property color ok: "#2e7d32"
    readonly property color warn: "#b7791f"

    function text(v) {
        return v === undefined || v === null ? "" : String(v);
    }
    function list(v) {
        if (v === undefined || v === null)
            return [];
        var out = [];
        for (var i = 0; i < v.length; ++i)
            out.push(v[i]);
        return out;
    }

    // Tabs drawn flat: the chosen one underlined in the accent colour.
    component FlatTab: TabButton {
        id: tab
        contentItem: Label {
            text: tab.text
            horizontalAlignment: Text.AlignHCenter
            color: tab.checked ? "#17324d" : "#5b6b7c"
            font.bold: tab.checked
            elide: Text.ElideRight
        }
        background: Rectangle {
            color: tab.checked ? "#ffffff" : "transparent"
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 3 * window.u
                color: tab.checked ? window.accent : "transparent"
            }
        }
    }
    component FlatTabBar: TabBar {
        background: Rectangle {
            color: "transparent"
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: "#d0d8e1"
            }
        }
    }

    // ---- functions the program calls ----

    // [0, MaxIntern, window width, window height, size class, screen width, screen height, 1]
    function startup(l) {
        var v = list(l);
        if (v.length < 8)
            return;
        maxIntern = Number(v[1]) > 0 ? Number(v[1]) : maxIntern;
        sizeClass = Number(v[4]) || 12;
        width = Number(v[2]);
        height = Number(v[3]);
        x = Math.max(0, (Number(v[5]) - width) / 2);
        y = Math.max(0, (Number(v[6]) - height) / 2);
    }

    function requestCNPJ() {
        cnpjPopup.reset();
        cnpjField.text = "";
        cnpjPopup.open();
    }
    function requestUAC() {
        uacPopup.reset();
        uacField.text = "";
        uacPopup.open();
    }
    function requestUACCNPJ() {
        uacCnpjPopup.reset();
        bothCnpjField.text = "";
        bothUacField.text = "";
        uacCnpjPopup.open();
    }
    // The service still waits for credential `kind` (see awaitedCredential).
    function credentialAwaited(kind) {
        var k = Number(kind);
        awaitedCredential = k >= 1 && k <= 3 ? k : 0;
    }
    function closeCNPJRequest() { cnpjPopup.close(); }
    function closeUACRequest() { uacPopup.close(); }
    function closeUACCNPJ() { uacCnpjPopup.close(); }
    function sleepAndCloseCNPJRequest() { cnpjPopup.closeAfterHold(); }
    function sleepAndCloseUACRequest() { uacPopup.closeAfterHold(); }
    function sleepAndCloseUACCNPJRequest() { uacCnpjPopup.closeAfterHold(); }

    // icon 0: the service link, 1: the cloud link; status 1 up, 0 down.
    function trigger_icon_status(icon, status) {
        var up = Number(status) === 1;
        if (Number(icon) === 0) {
            serviceUp = up;
            if (!up)
                lockAdmin();
        } else if (Number(icon) === 1) {
            cloudUp = up;
        }
    }

    function setDevice(n) {
        var kind = Number(n);
        deviceKind = kind === 0 || kind === 1 ? kind : -1;
    }

    // The outcome of the network form: sent (1) or refused by the program (0),
    // with the priority slot and value position the refusal is about and its reason.
    function networkResult(sent, slot, index, reason) {
        if (Number(sent) === 1) {
            networkPanel.setStatus("Configuração de rede enviada ao serviço, que a repassa ao equipamento.", false);
            return;
        }
        var s = Number(slot), i = Number(index);
        var where = "";
        if (i >= 0 && i < networkPanel.fieldDefs.length) {
            where = "\"" + networkPanel.fieldDefs[i].label + "\"";
            if (networkPanel.mfe && s >= 0)
                where += " (prioridade " + (s + 1) + ")";
            where += " ";
            if (s >= 0 && s < 4)
                networkPanel.slot = s;
            networkPanel.refused = i;
        }
        networkPanel.setStatus("Não enviado: " + where + window.text(reason) + ".", true);
    }

    // [state title, addressing, IP, MAC, mask, gateway, DNS 1, DNS 2]
    function update_network(l) { networkValues = list(l); }
    // [memory total, memory used, device clock, software version, layout version, battery]
    function update_intern(l) { internValues = list(l); }
    // ["0"/"1", (LTC, LTI, LTF when "1"), TTM, CMM, CTE, CTV]
    function update_fisco(l) {
        var v = list(l);
        var withList = v.length >= 8 && text(v[0]) !== "0";
        var rest = v.slice(withList ? 4 : 1);
        var out = [];
        out.push(withList ? text(v[1]) : "");
        out.push(withList ? text(v[2]) : "");
        out.push(withList ? text(v[3]) : "");
        for (var i = 0; i < 4; ++i)
            out.push(i < rest.length ? text(rest[i]) : "");
        fiscalHasList = withList;
        fiscoValues = out;
    }
    property bool fiscalHasList: false
    // [battery, CF-e, channel, VIO, IMP, power source, GPP, GPD, GSN]
    function update_mfe(l) { mfeValues = list(l); }
    // [serial, software version, status time, state title, pending count, battery]
    function update_information(l) {
        var v = list(l);
        serial = text(v[0]);
        softwareVersion = text(v[1]);
        statusTime = text(v[2]);
        stateTitle = text(v[3]);
        pendingCount = Number(v[4]) || 0;
        battery = text(v[5]);
        statusSeen = true;
        unreadable = false;
    }
    function update_monitor_unnable_read() {
        unreadable = true;
        unreadableSince = Qt.formatDateTime(new Date(), "dd/MM/yyyy hh:mm");
    }

    function hideComponent() { window.hide(); }
    function showComponent() {
        window.show();
        window.raise();
        window.requestActivate();
    }

    // Times ("<raised>&&<since>"), short texts, advice keys, advice lines,
    // categories and the advice count of each row.
    function updateTableData(t, s, k, a, c, n) {
        var times = list(t), texts = list(s), lines = list(a), cats = list(c), counts = list(n);
        var rows = [];
        var at = 0;
        for (var i = 0; i < times.length; ++i) {
            var parts = text(times[i]).split("&&");
            var count = Number(counts[i]) || 0;
            var advice = [];
            for (var j = 0; j < count && at < lines.length; ++j, ++at)
                advice.push(text(lines[at]));
            rows.push({
                raised: parts[0] || "",
                since: parts.length > 1 ? parts[1] : "",
                text: text(texts[i]),
                category: Number(cats[i]),
                advice: advice
            });
        }
        alarmRows = rows;
    }

    // The alarm table's categories.
    function categoryName(c) {
        var names = { "-1": "Equipamento", "0": "Crítico", "1": "Energia", "2": "Rede", "3": "Fiscal" };
        return names[String(c)] || "Alarme";
    }
    function categoryColor(c) {
        var colors = { "-1": "#546e7a", "0": "#c62828", "1": "#b7791f", "2": "#1f6fb2", "3": "#2e7d32" };
        return colors[String(c)] || "#546e7a";
    }

    // The rows searched for: a short text is a receipt number (leading zeros
    // ignored), a longer one a part of the receipt key.
    function filterRows(rows, needle) {
        var wanted = needle.trim();
        if (wanted === "")
            return rows;
        var byNumber = wanted.length <= 6;
        var number = wanted.replace(/^0+(?=.)/, "");
        var out = [];
        for (var i = 0; i < rows.length; ++i) {
            if (byNumber ? text(rows[i][0]) === number : text(rows[i][3]).indexOf(wanted) >= 0)
                out.push(rows[i]);
        }
        return out;
    }

    function lockAdmin() {
        adminUnlocked = false;
        codeRevealed = false;
        passwordField.text = "";
        passwordPanel.loading = false;
        passwordPanel.message = "";
        updateConfirm.close();
        restoreConfirm.close();
        newPasswordField.text = "";
        confirmPasswordField.text = "";
        mfePanel.pending = false;
        gatewayPanel.pending = false;
        stdConfirm.close();
        networkConfirm.close();
        passwordChangePanel.pending = false;
    }

    property bool codeRevealed: false

    function showPage(page) {
        currentPage = page;
        if (page === 1)
            window.cupomUIUpdate();
        else if (page === 2)
            window.triggerAlarmWindowUpdate();
        else if (page === 3 && adminUnlocked)
            openAdminTab(adminTabs.currentIndex);
    }

    function openAdminTab(index) {
        if (!adminUnlocked)
            return;
        if (index === 0)
            dataManager.request_config_data();
        else if (index === 2)
            window.triggerMFEConfigUpdate();
        else if (index === 3)
            window.triggerGWConfigUpdate();
    }

    // ---- the named objects of the program ----

    QtObject {
        id: dataManager
        objectName: "DataManager"
        signal request_config_data()
        signal updateConfig(var config)
        signal updateStdConfig()
        // 15 numbers and the activation code at position 14; MaxIntern first,
        // which also bounds the pending receipts on the status view.
        function updateConfigData(l) {
            var v = window.list(l);
            if (Number(v[0]) > 0)
                window.maxIntern = Number(v[0]);
            configPanel.fill(v);
        }
    }

    QtObject {
        id: headerManager
        objectName: "HeaderManager"
        property int device: -1
        function setDevice(n) {
            var kind = Number(n);
            device = kind === 0 || kind === 1 ? kind : -1;
        }
    }

    QtObject {
        id: cnpjHandler
        objectName: "CNPJHandler"
        signal validateCNPJ(string cnpj)
        // A message ends the wait: whatever follows it, the answer is in.
        function setMessage(text) {
            cnpjPopup.message = window.text(text);
            cnpjPopup.messageIsError = false;
            cnpjPopup.loading = false;
        }
        function cnpjRejected() {
            cnpjPopup.loading = false;
            cnpjPopup.messageIsError = true;
            cnpjPopup.markRefused(cnpjField);
        }
        // The program refused what was typed; the message says why.
        function stopLoading() {
            cnpjPopup.loading = false;
            cnpjPopup.messageIsError = true;
            cnpjPopup.markRefused(cnpjField);
        }
    }

    QtObject {
        id: uacHandler
        objectName: "UACHandler"
        signal validateUAC(string uac)
        function setMessage(text) {
            uacPopup.message = window.text(text);
            uacPopup.messageIsError = true;
            uacPopup.loading = false;
        }
        // The program refused the code (1); the message says why.
        function inputRefused(field) {
            uacPopup.loading = false;
            uacPopup.messageIsError = true;
            uacPopup.markRefused(uacField);
        }
    }

    QtObject {
        id: uacCnpjRequester
        objectName: "UACCNPJRequester"
        signal requestValidation(string cnpj, string uac, int isMFE, int isGateway, string gatewayIP)
        function setMessage(text) {
            uacCnpjPopup.message = window.text(text);
            uacCnpjPopup.messageIsError = false;
            uacCnpjPopup.loading = false;
        }
        function cnpjRejected() {
            uacCnpjPopup.loading = false;
            uacCnpjPopup.messageIsError = true;
            uacCnpjPopup.markRefused(bothCnpjField);
        }
        // The program refused a field (0 CNPJ, 1 activation code, 2 gateway);
        // the message says why.
        function inputRefused(field) {
            var f = Number(field);
            uacCnpjPopup.loading = false;
            uacCnpjPopup.messageIsError = true;
            uacCnpjPopup.markRefused(f === 1 ? bothUacField : (f === 2 ? bothGatewayField : bothCnpjField));
        }
    }

    QtObject {
        id: passwordRequester
        objectName: "PasswordRequester"
        signal validate_password(string password)
        // 1: the password is right; 0: it is not.
        function _response_status(n) {
            passwordPanel.loading = false;
            passwordField.text = "";
            if (Number(n) === 1) {
                passwordPanel.message = "";
                window.adminUnlocked = true;
                window.openAdminTab(adminTabs.currentIndex);
            } else {
                passwordPanel.message = "Senha incorreta. Tente novamente.";
            }
        }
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
    }

    QtObject {
        id: cupomManager
        objectName: "CupomManager"
        // Rows of [number, date, SEFAZ text, key]: all, in process, processed.
        function setTableContent(all, processing, processed) {
            var inProcess = window.list(processing);
            var keys = {};
            for (var i = 0; i < inProcess.length; ++i)
                keys[window.text(inProcess[i][3])] = true;
            window.processingKeys = keys;
            window.cupomProcessing = inProcess;
            window.cupomProcessed = window.list(processed);
            window.cupomAll = window.list(all);
            window.cupomEmpty = window.cupomAll.length === 0;
        }
        function setTableEmpty() {
            window.processingKeys = {};
            window.cupomAll = [];
            window.cupomProcessing = [];
            window.cupomProcessed = [];
            window.cupomEmpty = true;
        }
    }

    QtObject {
        id: mfeHandler
        objectName: "MFEHandler"
        signal requestConfiguration(string input, string output, int device)
        // Sum of 2 (input folder missing), 4 (output folder missing), 8 (the same
        // folder twice), 16 (a folder holds "&"); 0: sent to the service.
        function preResponse(sum) {
            var s = Number(sum);
            if (s === 0) {
                mfePanel.pending = true;
                mfePanel.message = "Enviado ao serviço. Aguardando a confirmação…";
                mfePanel.isError = false;
                return;
            }
            var problems = [];
            if (s & 2)
                problems.push("a pasta de entrada não existe");
            if (s & 4)
                problems.push("a pasta de saída não existe");
            if (s & 8)
                problems.push("as pastas de entrada e de saída devem ser diferentes");
            if (s & 16)
                problems.push("o nome de uma pasta não pode conter o caractere & nem a sequência EOM");
            mfeInputField.refused = (s & (2 | 8 | 16)) !== 0;
            mfeOutputField.refused = (s & (4 | 8 | 16)) !== 0;
            mfePanel.pending = false;
            mfePanel.isError = true;
            mfePanel.message = "Não enviado: " + problems.join("; ") + ".";
        }
        // The service's answer to this panel's request: 1 accepted (the kind is
        // the one asked for); anything else is no acceptance. An answer while
        // nothing is asked here (the first start's popup) is not this panel's.
        function response(n) {
            if (!mfePanel.pending)
                return;
            var v = Number(n);
            mfePanel.pending = false;
            if (v === 1) {
                mfePanel.isError = false;
                mfePanel.message = "Configuração aceita pelo serviço: equipamento " + (mfePanel.requestedKind === 1 ? "MF-e" : "SAT") + ".";
            } else {
                mfePanel.isError = true;
                mfePanel.message = "O serviço não confirmou a configuração. Verifique o log do serviço.";
            }
        }
        // [MFE, INPUT, OUTPUT]
        function setData(l) {
            var v = window.list(l);
            mfeKindBox.currentIndex = Number(v[0]) === 1 ? 1 : 0;
            mfeInputField.text = window.text(v[1]);
            mfeOutputField.text = window.text(v[2]);
        }
    }

    QtObject {
        id: gatewayHandler
        objectName: "GatewayHandler"
        signal requestConfiguration(int use, string ip)
        // 0: sent; 1: the address is not valid.
        function preResponse(n) {
            gatewayPanel.pending = false;
            if (Number(n) === 0) {
                gatewayPanel.isError = false;
                gatewayPanel.message = "Enviado. O serviço grava a configuração e reinicia; a conexão volta em instantes.";
            } else {
                gatewayPanel.isError = true;
                gatewayField.refused = true;
                gatewayPanel.message = "Endereço inválido: use quatro números de 0 a 255 separados por pontos (ex.: 192.168.0.10).";
            }
        }
        // [GatewayIP, UseGateway]
        function setData(l) {
            var v = window.list(l);
            gatewayField.text = window.text(v[0]);
            gatewayUse.checked = Number(v[1]) === 1;
        }
    }

    // ---- header ----

    header: Rectangle {
        implicitHeight: 58 * window.u
        color: "#17324d"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 18 * window.u
            anchors.rightMargin: 14 * window.u
            spacing: 14 * window.u

            Column {
                Label {
                    text: "Quillmark"
                    color: "#ffffff"
                    font.pixelSize: 20 * window.u
                    font.bold: true
                }
                Label {
                    text: "Monitor do equipamento fiscal"
                    color: "#9fb6cc"
                    font.pixelSize: 11 * window.u
                }
            }

            Rectangle {
                objectName: "deviceBadge"
                implicitWidth: deviceLabel.implicitWidth + 24 * window.u
                implicitHeight: 30 * window.u
                radius: 15 * window.u
                color: window.unreadable ? window.danger : headerManager.device === -1 ? "#3a4f66" : "#245a8a"
                Label {
                    id: deviceLabel
                    objectName: "deviceLabel"
                    anchors.centerIn: parent
                    color: "#ffffff"
                    font.bold: true
                    text: (headerManager.device === 1 ? "MF-e" + (window.serial ? "  ·  nº " + window.serial : "")
                        : headerManager.device === 0 ? "SAT" + (window.serial ? "  ·  nº " + window.serial : "")
                        : "Equipamento não identificado") + (window.unreadable ? "  ·  sem leitura" : "")
                }
            }

            Item { Layout.fillWidth: true }

            Repeater {
                model: [
                    { cloud: false, name: "Serviço" },
                    { cloud: true, name: "Nuvem" }
                ]
                delegate: RowLayout {
                    readonly property bool up: modelData.cloud ? window.cloudUp : window.serviceUp
                    objectName: modelData.cloud ? "cloudLinkIndicator" : "serviceLinkIndicator"
                    spacing: 6 * window.u
                    LinkIcon {
                        cloud: modelData.cloud
                        up: parent.up
                        unit: window.u
                    }
                    Column {
                        Label {
                            text: modelData.name
                            color: "#ffffff"
                            font.pixelSize: 12 * window.u
                            font.bold: true
                        }
                        Label {
                            text: parent.parent.up ? (modelData.cloud ? "conectada" : "conectado")
                                                   : (modelData.cloud ? "desconectada" : "desconectado")
                            color: parent.parent.up ? "#8fe3b0" : "#ffb3b3"
                            font.pixelSize: 11 * window.u
                        }
                    }
                }
            }

            ToolSeparator {}

            Button {
                objectName: "hideButton"
                text: "Ocultar"
                flat: true
                onClicked: window.hideComponent()
                contentItem: Label {
                    text: parent.text
                    color: "#ffffff"
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle {
                    radius: 4 * window.u
                    color: parent.hovered ? "#2a4a6b" : "transparent"
                    border.color: "#4d6a88"
                }
            }
        }
    }

    // ---- body: navigation and pages ----

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillHeight: true
            implicitWidth: 190 * window.u
            color: "#ffffff"
            border.color: "#d9e0e8"

            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: 14 * window.u
                spacing: 4 * window.u

                Repeater {
                    model: [
                        { name: "Estado", page: 0 },
                        { name: "Cupons", page: 1 },
                        { name: "Alarmes", page: 2 },
                        { name: "Técnico", page: 3 }
                    ]
                    delegate: ItemDelegate {
                        objectName: "nav" + modelData.page
                        Layout.fillWidth: true
                        Layout.leftMargin: 8 * window.u
                        Layout.rightMargin: 8 * window.u
                        highlighted: window.currentPage === modelData.page
                        onClicked: window.showPage(modelData.page)
                        contentItem: RowLayout {
                            spacing: 10 * window.u
                            Rectangle {
                                implicitWidth: 4 * window.u
                                implicitHeight: 20 * window.u
                                radius: 2 * window.u
                                color: window.currentPage === modelData.page ? window.accent : "transparent"
                            }
                            Label {
                                text: modelData.name
                                font.bold: window.currentPage === modelData.page
                                color: window.currentPage === modelData.page ? "#17324d" : "#4a5b6c"
                                Layout.fillWidth: true
                            }
                            Label {
                                visible: modelData.page === 2 && window.alarmRows.length > 0
                                text: window.alarmRows.length
                                color: "#ffffff"
                                font.pixelSize: 11 * window.u
                                font.bold: true
                                leftPadding: 7 * window.u
                                rightPadding: 7 * window.u
                                topPadding: 2 * window.u
                                bottomPadding: 2 * window.u
                                background: Rectangle { radius: height / 2; color: window.danger }
                            }
                            Label {
                                visible: modelData.page === 3
                                text: window.adminUnlocked ? "aberto" : "bloqueado"
                                color: window.adminUnlocked ? window.ok : "#8a96a3"
                                font.pixelSize: 11 * window.u
                            }
                        }
                    }
                }

                Item { Layout.fillHeight: true }

                Label {
                    Layout.margins: 14 * window.u
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: "#8a96a3"
                    font.pixelSize: 11 * window.u
                    text: window.statusTime !== "" ? "Última leitura\n" + window.statusTime : "Nenhuma leitura ainda"
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: window.currentPage

            // ---------------- status ----------------
            ScrollView {
                id: statusPage
                objectName: "statusPage"
                clip: true
                contentWidth: availableWidth

                ColumnLayout {
                    width: statusPage.availableWidth
                    spacing: 14 * window.u

                    Item { implicitHeight: 4 * window.u }

                    Rectangle {
                        objectName: "serviceDownBanner"
                        visible: !window.serviceUp
                        Layout.fillWidth: true
                        Layout.leftMargin: 18 * window.u
                        Layout.rightMargin: 18 * window.u
                        implicitHeight: serviceDownText.implicitHeight + 20 * window.u
                        radius: 6 * window.u
                        color: "#fff6e0"
                        border.color: "#ecd08f"
                        Label {
                            id: serviceDownText
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 10 * window.u
                            wrapMode: Text.WordWrap
                            color: "#6b4b00"
                            text: "Sem conexão com o serviço Orvane. Os dados abaixo podem estar desatualizados; "
                                + "o Quillmark volta a se conectar sozinho quando o serviço estiver em execução."
                        }
                    }

                    // A credential the service still waits for, its popup closed.
                    Rectangle {
                        objectName: "awaitedCredentialBanner"
                        visible: window.serviceUp && window.awaitedCredential !== 0
                        Layout.fillWidth: true
                        Layout.leftMargin: 18 * window.u
                        Layout.rightMargin: 18 * window.u
                        implicitHeight: awaitedRow.implicitHeight + 20 * window.u
                        radius: 6 * window.u
                        color: "#fdecea"
                        border.color: "#e7a6a0"
                        RowLayout {
                            id: awaitedRow
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.margins: 10 * window.u
                            spacing: 12 * window.u
                            Label {
                                objectName: "awaitedCredentialText"
                                Layout.fillWidth: true
                                wrapMode: Text.WordWrap
                                color: "#8e1b12"
                                text: (window.awaitedCredential === 1 ? "O serviço aguarda o código de ativação do equipamento"
                                       : window.awaitedCredential === 2 ? "O serviço aguarda o CNPJ do estabelecimento"
                                       : "O serviço aguarda o CNPJ e o código de ativação")
                                    + " para monitorar o equipamento; enquanto isso o estado mostrado não é atualizado."
                            }
                            Button {
                                objectName: "reopenCredentialButton"
                                text: "Informar agora"
                                highlighted: true
                                onClicked: window.reopenCredentialPopup()
                            }
                        }
                    }

                    // Summary: the device's state at a glance.
                    Card {
                        unit: window.u
                        id: summary
                        objectName: "statusSummary"
                        Layout.fillWidth: true
                        Layout.leftMargin: 18 * window.u
                        Layout.rightMargin: 18 * window.u
                        fill: window.unreadable ? "#fdecea" : "#ffffff"
                        edge: window.unreadable ? window.danger : "#d9e0e8"
                        edgeWidth: window.unreadable ? 2 : 1

                        RowLayout {
                            id: summaryRow
                            anchors.fill: parent
                            spacing: 24 * window.u

                            Rectangle {
                                implicitWidth: 54 * window.u
                                implicitHeight: 54 * window.u
                                radius: width / 2
                                color: window.unreadable ? window.danger
                                     : !window.statusSeen ? "#9aa7b4"
                                     : window.pendingCount >= window.maxIntern ? window.warn : window.ok
                                Label {
                                    anchors.centerIn: parent
                                    color: "#ffffff"
                                    font.bold: true
                                    font.pixelSize: 26 * window.u
                                    text: window.unreadable ? "!" : (window.statusSeen ? "✓" : "…")
                                }
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 4 * window.u
                                Label {
                                    objectName: "unreadableTitle"
                                    visible: window.unreadable
                                    text: window.deviceName + " não pode ser lido"
                                    color: window.danger
                                    font.bold: true
                                    font.pixelSize: 22 * window.u
                                }
                                Label {
                                    visible: window.unreadable
                                    Layout.fillWidth: true
                                    wrapMode: Text.WordWrap
                                    color: "#8e1b12"
                                    text: "Falha na leitura em " + window.unreadableSince
                                        + ". Verifique o cabo e a alimentação do equipamento; se persistir, desligue e religue o "
                                        + window.deviceName + ". Os valores abaixo são da última leitura bem-sucedida."
                                }
                                Label {
                                    visible: !window.unreadable
                                    text: !window.statusSeen ? "Aguardando a primeira leitura do equipamento"
                                                             : (window.stateTitle !== "" ? window.stateTitle : window.deviceName)
                                    color: "#1d2a38"
                                    font.bold: true
                                    font.pixelSize: 22 * window.u
                                    Layout.fillWidth: true
                                    elide: Text.ElideRight
                                }
                                Label {
                                    visible: !window.unreadable
                                    color: "#5b6b7c"
                                    Layout.fillWidth: true
                                    elide: Text.ElideRight
                                    text: window.statusSeen
                                        ? window.deviceName + " nº " + (window.serial || "—") + "  ·  software " + (window.softwareVersion || "—")
                                          + "  ·  bateria " + (window.battery || "—")
                                        : "O serviço envia o estado do equipamento a cada leitura."
                                }
                            }

                            ColumnLayout {
                                spacing: 2 * window.u
                                Label { text: "Última leitura"; color: "#5b6b7c"; font.pixelSize: 12 * window.u }
                                Label {
                                    objectName: "lastReadLabel"
                                    text: window.statusTime !== "" ? window.statusTime : "—"
                                    font.bold: true
                                    font.pixelSize: 18 * window.u
                                    color: "#1d2a38"
                                }
                            }

                            ColumnLayout {
                                spacing: 2 * window.u
                                Layout.preferredWidth: 170 * window.u
                                Label { text: "Cupons pendentes"; color: "#5b6b7c"; font.pixelSize: 12 * window.u }
                                Label {
                                    objectName: "pendingLabel"
                                    text: window.pendingCount + " de " + window.maxIntern
                                    font.bold: true
                                    font.pixelSize: 18 * window.u
                                    color: window.pendingCount >= window.maxIntern ? window.warn : "#1d2a38"
                                }
                                Rectangle {
                                    Layout.fillWidth: true
                                    implicitHeight: 6 * window.u
                                    radius: 3 * window.u
                                    color: "#e3e8ee"
                                    Rectangle {
                                        height: parent.height
                                        radius: parent.radius
                                        width: parent.width * Math.min(1, window.pendingCount / Math.max(1, window.maxIntern))
                                        color: window.pendingCount >= window.maxIntern ? window.warn : window.accent
                                    }
                                }
                            }
                        }
                    }

                    GridLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 18 * window.u
                        Layout.rightMargin: 18 * window.u
                        // Three groups side by side where they fit, else two per row.
                        columns: window.deviceKind === 1 || statusPage.availableWidth < 900 * window.u ? 2 : 3
                        columnSpacing: 14 * window.u
                        rowSpacing: 14 * window.u

                        StatusGroup {
                            objectName: "networkGroup"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            unit: window.u
                            stale: window.unreadable
                            title: "Rede"
                            labels: ["Estado", "Endereçamento", "Endereço IP", "MAC", "Máscara", "Gateway", "DNS 1", "DNS 2"]
                            values: window.networkValues
                        }
                        StatusGroup {
                            objectName: "internGroup"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            unit: window.u
                            stale: window.unreadable
                            title: "Interno"
                            accent: "#6a4fb3"
                            labels: ["Memória total", "Memória usada", "Relógio do equipamento", "Versão do software", "Versão do leiaute", "Bateria"]
                            values: window.internValues
                        }
                        StatusGroup {
                            objectName: "fiscalGroup"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            unit: window.u
                            stale: window.unreadable
                            title: "Fiscal"
                            accent: "#2e7d32"
                            labels: window.fiscalHasList
                                ? ["Último CF-e", "Lista inicial", "Lista final", "Última transmissão", "Última comunicação", "Certificado emitido", "Certificado vence"]
                                : ["Última transmissão", "Última comunicação", "Certificado emitido", "Certificado vence"]
                            values: window.fiscalHasList ? window.fiscoValues : window.fiscoValues.slice(3)
                        }
                        StatusGroup {
                            objectName: "mfeGroup"
                            visible: window.deviceKind === 1
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            unit: window.u
                            stale: window.unreadable
                            title: "MF-e"
                            accent: "#b7791f"
                            labels: ["Bateria", "CF-e", "Canal de rede", "VIO", "IMP", "Alimentação", "GPP", "GPD", "GSN"]
                            values: window.mfeValues
                        }
                    }

                    Card {
                        objectName: "recentAlarms"
                        unit: window.u
                        Layout.fillWidth: true
                        Layout.leftMargin: 18 * window.u
                        Layout.rightMargin: 18 * window.u
                        Layout.bottomMargin: 18 * window.u

                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 6 * window.u
                            RowLayout {
                                Layout.fillWidth: true
                                Label {
                                    text: "Alarmes recentes"
                                    font.bold: true
                                    font.pixelSize: 15 * window.u
                                    color: "#1d2a38"
                                    Layout.fillWidth: true
                                }
                                Button {
                                    visible: window.alarmRows.length > 0
                                    text: "Ver todos"
                                    flat: true
                                    onClicked: window.showPage(2)
                                }
                            }
                            Label {
                                visible: window.alarmRows.length === 0
                                text: "Nenhum alarme desde que o Quillmark foi aberto."
                                color: "#5b6b7c"
                            }
                            Repeater {
                                model: window.alarmRows.slice(0, 3)
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 12 * window.u
                                    Label {
                                        text: window.categoryName(modelData.category)
                                        color: "#ffffff"
                                        font.pixelSize: 12 * window.u
                                        font.bold: true
                                        leftPadding: 9 * window.u
                                        rightPadding: 9 * window.u
                                        topPadding: 2 * window.u
                                        bottomPadding: 2 * window.u
                                        background: Rectangle {
                                            radius: height / 2
                                            color: window.categoryColor(modelData.category)
                                        }
                                    }
                                    Label {
                                        text: modelData.text
                                        font.bold: true
                                        color: "#1d2a38"
                                        Layout.fillWidth: true
                                        elide: Text.ElideRight
                                    }
                                    Label {
                                        text: modelData.raised
                                        color: "#5b6b7c"
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // ---------------- receipts ----------------
            ColumnLayout {
                objectName: "cupomPage"
                spacing: 10 * window.u

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 18 * window.u
                    Layout.rightMargin: 18 * window.u
                    Layout.topMargin: 16 * window.u
                    Label {
                        text: "Cupons"
                        font.pixelSize: 20 * window.u
                        font.bold: true
                        color: "#1d2a38"
                    }
                    Item { Layout.fillWidth: true }
                    TextField {
                        id: cupomSearch
                        objectName: "cupomSearch"
                        implicitWidth: 300 * window.u
                        placeholderText: "Buscar por número ou parte da chave"
                        selectByMouse: true
                    }
                    Button {
                        objectName: "cupomRefreshButton"
                        text: "Atualizar"
                        onClicked: window.cupomUIUpdate()
                    }
                }

                FlatTabBar {
                    id: cupomTabs
                    objectName: "cupomTabs"
                    Layout.leftMargin: 18 * window.u
                    Layout.rightMargin: 18 * window.u
                    Layout.fillWidth: true
                    FlatTab { text: "Todos (" + window.cupomAll.length + ")" }
                    FlatTab { text: "Em processamento (" + window.cupomProcessing.length + ")" }
                    FlatTab { text: "Processados (" + window.cupomProcessed.length + ")" }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.leftMargin: 18 * window.u
                    Layout.rightMargin: 18 * window.u
                    Layout.bottomMargin: 18 * window.u
                    radius: 8 * window.u
                    color: "#ffffff"
                    border.color: "#d9e0e8"
                    clip: true

                    Label {
                        objectName: "cupomEmptyLabel"
                        visible: cupomList.count === 0
                        anchors.centerIn: parent
                        color: "#5b6b7c"
                        text: window.cupomEmpty ? "Nenhum cupom registrado."
                            : cupomSearch.text.trim() !== "" ? "Nenhum cupom com esse número ou chave."
                            : cupomTabs.currentIndex === 1 ? "Nenhum cupom em processamento."
                            : "Nenhum cupom processado."
                    }

                    ListView {
                        id: cupomList
                        objectName: "cupomList"
                        anchors.fill: parent
                        anchors.margins: 1
                        clip: true
                        model: window.filterRows(cupomTabs.currentIndex === 1 ? window.cupomProcessing
                                                 : cupomTabs.currentIndex === 2 ? window.cupomProcessed : window.cupomAll,
                                                 cupomSearch.text)
                        headerPositioning: ListView.OverlayHeader
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                        header: Rectangle {
                            z: 2
                            width: cupomList.width
                            height: 36 * window.u
                            color: "#f4f7fa"
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 14 * window.u
                                anchors.rightMargin: 14 * window.u
                                spacing: 12 * window.u
                                Label { text: "Número"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 90 * window.u }
                                Label { text: "Data"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 100 * window.u }
                                Label { text: "Retorno da SEFAZ"; font.bold: true; color: "#5b6b7c"; Layout.fillWidth: true }
                                Label { text: "Chave"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 420 * window.u }
                            }
                        }

                        delegate: Rectangle {
                            readonly property var row: modelData
                            readonly property bool inProcess: window.processingKeys[window.text(row[3])] === true
                            width: cupomList.width
                            height: 38 * window.u
                            color: index % 2 ? "#fafbfd" : "#ffffff"
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 14 * window.u
                                anchors.rightMargin: 14 * window.u
                                spacing: 12 * window.u
                                Label {
                                    text: window.text(row[0])
                                    font.bold: true
                                    color: "#1d2a38"
                                    Layout.preferredWidth: 90 * window.u
                                }
                                Label {
                                    text: window.text(row[1])
                                    color: "#3c4a59"
                                    Layout.preferredWidth: 100 * window.u
                                }
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 8 * window.u
                                    Rectangle {
                                        implicitWidth: 9 * window.u
                                        implicitHeight: 9 * window.u
                                        radius: width / 2
                                        color: inProcess ? window.warn : window.ok
                                    }
                                    Label {
                                        text: window.text(row[2])
                                        color: inProcess ? "#7a5200" : "#1d2a38"
                                        elide: Text.ElideRight
                                        Layout.fillWidth: true
                                    }
                                }
                                Label {
                                    text: window.text(row[3])
                                    font.family: "monospace"
                                    font.pixelSize: 12 * window.u
                                    color: "#5b6b7c"
                                    elide: Text.ElideMiddle
                                    Layout.preferredWidth: 420 * window.u
                                }
                            }
                        }
                    }
                }
            }

            // ---------------- alarms ----------------
            ColumnLayout {
                objectName: "alarmPage"
                spacing: 10 * window.u

                Label {
                    Layout.leftMargin: 18 * window.u
                    Layout.topMargin: 16 * window.u
                    text: "Alarmes"
                    font.pixelSize: 20 * window.u
                    font.bold: true
                    color: "#1d2a38"
                }
                Label {
                    Layout.leftMargin: 18 * window.u
                    color: "#5b6b7c"
                    text: "Os alarmes mais recentes primeiro, com o que fazer em cada caso."
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.leftMargin: 18 * window.u
                    Layout.rightMargin: 18 * window.u
                    Layout.bottomMargin: 18 * window.u
                    radius: 8 * window.u
                    color: "#ffffff"
                    border.color: "#d9e0e8"
                    clip: true

                    Label {
                        visible: alarmList.count === 0
                        anchors.centerIn: parent
                        color: "#5b6b7c"
                        text: "Nenhum alarme desde que o Quillmark foi aberto."
                    }

                    ListView {
                        id: alarmList
                        objectName: "alarmList"
                        anchors.fill: parent
                        anchors.margins: 1
                        clip: true
                        model: window.alarmRows
                        headerPositioning: ListView.OverlayHeader
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                        header: Rectangle {
                            z: 2
                            width: alarmList.width
                            height: 36 * window.u
                            color: "#f4f7fa"
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 14 * window.u
                                anchors.rightMargin: 14 * window.u
                                spacing: 12 * window.u
                                Label { text: "Tipo"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 110 * window.u }
                                Label { text: "Registrado em"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 150 * window.u }
                                Label { text: "Desde"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 150 * window.u }
                                Label { text: "Alarme e o que fazer"; font.bold: true; color: "#5b6b7c"; Layout.fillWidth: true }
                            }
                        }

                        delegate: Rectangle {
                            readonly property var row: modelData
                            width: alarmList.width
                            height: alarmRow.implicitHeight + 20 * window.u
                            color: index % 2 ? "#fafbfd" : "#ffffff"
                            RowLayout {
                                id: alarmRow
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                anchors.margins: 10 * window.u
                                anchors.leftMargin: 14 * window.u
                                anchors.rightMargin: 14 * window.u
                                spacing: 12 * window.u
                                Item {
                                    Layout.preferredWidth: 110 * window.u
                                    Layout.alignment: Qt.AlignTop
                                    implicitHeight: chip.implicitHeight
                                    Label {
                                        id: chip
                                        text: window.categoryName(row.category)
                                        color: "#ffffff"
                                        font.pixelSize: 12 * window.u
                                        font.bold: true
                                        leftPadding: 9 * window.u
                                        rightPadding: 9 * window.u
                                        topPadding: 3 * window.u
                                        bottomPadding: 3 * window.u
                                        background: Rectangle {
                                            radius: height / 2
                                            color: window.categoryColor(row.category)
                                        }
                                    }
                                }
                                Label {
                                    text: row.raised
                                    color: "#3c4a59"
                                    Layout.preferredWidth: 150 * window.u
                                    Layout.alignment: Qt.AlignTop
                                }
                                Label {
                                    text: row.since !== "" ? row.since : "—"
                                    color: "#3c4a59"
                                    Layout.preferredWidth: 150 * window.u
                                    Layout.alignment: Qt.AlignTop
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 3 * window.u
                                    Label {
                                        text: row.text
                                        font.bold: true
                                        color: "#1d2a38"
                                        Layout.fillWidth: true
                                        wrapMode: Text.WordWrap
                                    }
                                    Repeater {
                                        model: row.advice
                                        Label {
                                            text: "•  " + modelData
                                            color: "#5b6b7c"
                                            Layout.fillWidth: true
                                            wrapMode: Text.WordWrap
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // ---------------- technician ----------------
            Item {
                objectName: "adminPage"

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
                        FlatTab { text: "Equipamento" }
                        FlatTab { text: "Senha" }
                    }

                    StackLayout {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.leftMargin: 18 * window.u
                        Layout.rightMargin: 18 * window.u
                        Layout.bottomMargin: 18 * window.u
                        currentIndex: adminTabs.currentIndex

                        // -- alert settings (DataManager) --
                        ScrollView {
                            id: configScroll
                            clip: true
                            contentWidth: availableWidth

                            ColumnLayout {
                                id: configPanel
                                objectName: "configPanel"
                                width: configScroll.availableWidth
                                spacing: 12 * window.u
                                property string status: ""
                                property bool statusIsError: false
                                // The standard values were just set: the next fill shows them.
                                property bool standardSet: false

                                // 15 numbers and the code at 14, in the service's order.
                                function fill(v) {
                                    if (v.length < 16)
                                        return;
                                    maxInternField.text = window.text(v[0]);
                                    cuponSwitch.checked = Number(v[1]) !== 0;
                                    connDownField.text = window.text(v[2]);
                                    connSwitch.checked = Number(v[3]) !== 0;
                                    commField.text = window.text(v[4]);
                                    commSwitch.checked = Number(v[5]) !== 0;
                                    transField.text = window.text(v[6]);
                                    transSwitch.checked = Number(v[7]) !== 0;
                                    batteryBox.currentIndex = Math.max(0, Math.min(2, Number(v[8]) || 0));
                                    batterySwitch.checked = Number(v[9]) !== 0;
                                    certField.text = window.text(v[10]);
                                    certSwitch.checked = Number(v[11]) !== 0;
                                    popupField.text = window.text(v[12]);
                                    popupSwitch.checked = Number(v[13]) !== 0;
                                    activationCodeField.text = window.text(v[14]);
                                    sefazMessageSwitch.checked = Number(v[15]) !== 0;
                                    status = standardSet
                                        ? "Valores padrão definidos e enviados ao serviço; o formulário mostra o que foi definido."
                                        : "Valores do serviço de " + Qt.formatDateTime(new Date(), "hh:mm:ss") + ".";
                                    standardSet = false;
                                    statusIsError = false;
                                }
                                function number(field) {
                                    var n = parseInt(field.text, 10);
                                    return isNaN(n) ? "" : n;
                                }
                                function flag(s) { return s.checked ? 1 : 0; }
                                // The sixteen values as the program reads them: flags 0/1, the code as text.
                                function values() {
                                    return [number(maxInternField), flag(cuponSwitch), number(connDownField), flag(connSwitch),
                                            number(commField), flag(commSwitch), number(transField), flag(transSwitch),
                                            batteryBox.currentIndex, flag(batterySwitch), number(certField), flag(certSwitch),
                                            number(popupField), flag(popupSwitch), activationCodeField.text, flag(sefazMessageSwitch)];
                                }
                                function save() {
                                    var fields = [maxInternField, connDownField, commField, transField, certField, popupField];
                                    for (var i = 0; i < fields.length; ++i) {
                                        if (!fields[i].acceptableInput) {
                                            status = "Corrija os valores destacados antes de salvar.";
                                            statusIsError = true;
                                            return;
                                        }
                                    }
                                    dataManager.updateConfig(values());
                                    status = "Enviado ao serviço; os valores gravados aparecem assim que ele confirmar.";
                                    statusIsError = false;
                                }

                                component SettingRow: RowLayout {
                                    property alias label: rowLabel.text
                                    property alias hint: rowHint.text
                                    default property alias controls: rowControls.data
                                    Layout.fillWidth: true
                                    spacing: 12 * window.u
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 0
                                        Label { id: rowLabel; font.bold: true; color: "#1d2a38" }
                                        Label {
                                            id: rowHint
                                            color: "#5b6b7c"
                                            font.pixelSize: 12 * window.u
                                            Layout.fillWidth: true
                                            elide: Text.ElideRight
                                        }
                                    }
                                    RowLayout { id: rowControls; spacing: 10 * window.u }
                                }
                                component NumberField: TextField {
                                    id: numberField
                                    property int minValue: 0
                                    property int maxValue: 2147483647
                                    implicitWidth: 90 * window.u
                                    horizontalAlignment: TextInput.AlignRight
                                    validator: IntValidator { bottom: numberField.minValue; top: numberField.maxValue }
                                    color: acceptableInput ? "#1d2a38" : window.danger
                                }

                                Card {
                                    unit: window.u
                                    Layout.fillWidth: true
                                    fill: "#ffffff"
                                    edge: "#d9e0e8"

                                    GridLayout {
                                        id: settingsGrid
                                        anchors.fill: parent
                                        columns: 2
                                        columnSpacing: 36 * window.u
                                        rowSpacing: 12 * window.u

                                        SettingRow {
                                            label: "Cupons no equipamento"
                                            hint: "Alerta acima deste número de cupons guardados"
                                            NumberField { id: maxInternField; objectName: "maxInternField"; minValue: 1 }
                                            Switch { id: cuponSwitch; objectName: "cuponSwitch" }
                                        }
                                        SettingRow {
                                            label: "Rede fora do ar"
                                            hint: "Alerta após este tempo sem rede (minutos)"
                                            NumberField { id: connDownField; minValue: 1 }
                                            Switch { id: connSwitch }
                                        }
                                        SettingRow {
                                            label: "Comunicação com a SEFAZ"
                                            hint: "Alerta após este tempo sem comunicação (minutos)"
                                            NumberField { id: commField; minValue: 1 }
                                            Switch { id: commSwitch }
                                        }
                                        SettingRow {
                                            label: "Transmissão à SEFAZ"
                                            hint: "Alerta após este tempo sem transmitir (minutos)"
                                            NumberField { id: transField; minValue: 0 }
                                            Switch { id: transSwitch }
                                        }
                                        SettingRow {
                                            label: "Bateria"
                                            hint: "Nível a partir do qual o alerta é dado"
                                            ComboBox {
                                                id: batteryBox
                                                implicitWidth: 170 * window.u
                                                model: ["Baixa", "Média ou baixa", "Qualquer nível"]
                                            }
                                            Switch { id: batterySwitch }
                                        }
                                        SettingRow {
                                            label: "Certificado digital"
                                            hint: "Alerta quando faltarem estes dias para vencer"
                                            NumberField { id: certField; minValue: 0 }
                                            Switch { id: certSwitch }
                                        }
                                        SettingRow {
                                            label: "Avisos na bandeja"
                                            hint: "Intervalo entre dois avisos (minutos)"
                                            NumberField { id: popupField; objectName: "popupField"; minValue: 0; maxValue: 35000 }
                                            Switch { id: popupSwitch; objectName: "popupSwitch" }
                                        }
                                        SettingRow {
                                            label: "Mensagens da SEFAZ"
                                            hint: "Alerta quando a SEFAZ deixa uma mensagem"
                                            Switch { id: sefazMessageSwitch }
                                        }
                                    }
                                }

                                Rectangle {
                                    Layout.fillWidth: true
                                    implicitHeight: codeRow.implicitHeight + 28 * window.u
                                    radius: 8 * window.u
                                    color: "#ffffff"
                                    border.color: "#d9e0e8"
                                    SettingRow {
                                        id: codeRow
                                        anchors.left: parent.left
                                        anchors.right: parent.right
                                        anchors.top: parent.top
                                        anchors.margins: 14 * window.u
                                        label: "Código de ativação"
                                        hint: "Fica oculto; mostre-o só quando precisar conferir."
                                        TextField {
                                            id: activationCodeField
                                            objectName: "activationCodeField"
                                            implicitWidth: 260 * window.u
                                            echoMode: window.codeRevealed && window.adminUnlocked ? TextInput.Normal : TextInput.Password
                                        }
                                        Button {
                                            objectName: "revealCodeButton"
                                            text: window.codeRevealed ? "Ocultar" : "Mostrar"
                                            enabled: window.adminUnlocked
                                            onClicked: window.codeRevealed = !window.codeRevealed
                                        }
                                    }
                                }

                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 10 * window.u
                                    Label {
                                        Layout.fillWidth: true
                                        elide: Text.ElideRight
                                        text: configPanel.status
                                        color: configPanel.statusIsError ? window.danger : "#5b6b7c"
                                    }
                                    Button {
                                        objectName: "configStandardButton"
                                        text: "Valores padrão"
                                        onClicked: stdConfirm.open()
                                    }
                                    Button {
                                        objectName: "configSaveButton"
                                        text: "Salvar"
                                        highlighted: true
                                        onClicked: configPanel.save()
                                    }
                                }
                            }
                        }

                        // -- network form --
                        ScrollView {
                            id: networkScroll
                            clip: true
                            contentWidth: availableWidth

                            ColumnLayout {
                                id: networkPanel
                                objectName: "networkPanel"
                                width: networkScroll.availableWidth
                                spacing: 12 * window.u

                                readonly property bool mfe: window.deviceKind === 1
                                readonly property int fieldCount: mfe ? 26 : 17
                                property int slot: 0
                                property int tick: 0
                                property string status: ""
                                property bool statusIsError: false
                                // The value position a refusal is about (-1 none), in the shown slot.
                                property int refused: -1
                                property int refusedSlot: -1
                                // One list of values per priority slot (only the first on SAT).
                                property var forms: [blank(), blank(), blank(), blank()]

                                readonly property var fieldDefs: [
                                    { label: "Tipo de interface", options: ["ETHE", "WIFI"], editable: true },
                                    { label: "Endereçamento", options: ["DHCP", "IPFIX", "PPPoE"] },
                                    { label: "Proxy", options: ["0", "1", "2"], names: ["Sem proxy", "Proxy configurado", "Proxy transparente"] },
                                    { label: "Endereço IP", when: "ip" },
                                    { label: "Máscara", when: "ip" },
                                    { label: "Gateway", when: "ip" },
                                    { label: "DNS 1", when: "ip" },
                                    { label: "DNS 2", when: "ip" },
                                    { label: "Usuário (PPPoE)", when: "pppoe" },
                                    { label: "Senha (PPPoE)", when: "pppoe", secret: true },
                                    { label: "Endereço do proxy", when: "proxy" },
                                    { label: "Usuário do proxy", when: "proxy" },
                                    { label: "Senha do proxy", when: "proxy", secret: true },
                                    { label: "Porta do proxy", when: "proxy" },
                                    { label: "Nome da rede (SSID)", when: "wifi" },
                                    { label: "Segurança", options: ["NONE", "WEP", "WPA-PERSONAL", "WPA-ENTERPRISE"], when: "wifi" },
                                    { label: "Chave da rede", when: "wifi", secret: true },
                                    { label: "WEP: autenticação", when: "wep" },
                                    { label: "WEP: chave padrão", when: "wep" },
                                    { label: "WEP: criptografia", when: "wep" },
                                    { label: "WEP: chave 1", when: "wep", secret: true },
                                    { label: "WEP: chave 2", when: "wep", secret: true },
                                    { label: "WEP: chave 3", when: "wep", secret: true },
                                    { label: "WEP: chave 4", when: "wep", secret: true },
                                    { label: "Telefone do modem" },
                                    { label: "APN" }
                                ]

                                function blank() {
                                    var v = [];
                                    for (var i = 0; i < 26; ++i)
                                        v.push("");
                                    v[0] = "ETHE";
                                    v[1] = "DHCP";
                                    v[2] = "0";
                                    v[15] = "NONE";
                                    return v;
                                }
                                function value(i) { return forms[slot][i]; }
                                function setValue(i, v) {
                                    if (refused === i && refusedSlot === slot)
                                        refused = -1;
                                    if (forms[slot][i] === v)
                                        return;
                                    forms[slot][i] = v;
                                    tick++;
                                }
                                function setStatus(text, isError) {
                                    status = text;
                                    statusIsError = isError;
                                    if (!isError)
                                        refused = -1;
                                    else if (refused >= 0)
                                        refusedSlot = slot;
                                }
                                // Four numbers of 0 to 255 separated by dots, without leading zeros.
                                function isIpv4(text) {
                                    var groups = String(text).split(".");
                                    if (groups.length !== 4)
                                        return false;
                                    for (var g = 0; g < 4; ++g) {
                                        if (!/^(0|[1-9][0-9]{0,2})$/.test(groups[g]) || Number(groups[g]) > 255)
                                            return false;
                                    }
                                    return true;
                                }
                                // The first address that is not one (slot, position), or null.
                                function addressProblem() {
                                    for (var s = 0; s < (mfe ? 4 : 1); ++s) {
                                        var v = forms[s];
                                        if (v[1] !== "IPFIX")
                                            continue;
                                        for (var i = 3; i <= 7; ++i) {
                                            if (i === 7 && v[i] === "")
                                                continue; // the second name server may stay empty
                                            if (!isIpv4(v[i]))
                                                return { slot: s, index: i };
                                        }
                                    }
                                    return null;
                                }
                                function applies(def) {
                                    var v = forms[slot];
                                    switch (def.when) {
                                    case "ip": return v[1] === "IPFIX";
                                    case "pppoe": return v[1] === "PPPoE";
                                    case "proxy": return v[2] !== "0";
                                    case "wifi": return v[0] === "WIFI";
                                    case "wep": return v[0] === "WIFI" && v[15] === "WEP";
                                    default: return true;
                                    }
                                }
                                function lists() {
                                    var out = [];
                                    for (var s = 0; s < 4; ++s) {
                                        var one = [];
                                        for (var i = 0; i < fieldCount; ++i)
                                            one.push(!mfe && s > 0 ? "" : String(forms[s][i]));
                                        out.push(one);
                                    }
                                    return out;
                                }
                                // Checked here first; then the question, and only then sent.
                                function submit() {
                                    var problem = addressProblem();
                                    if (problem) {
                                        window.networkResult(0, problem.slot, problem.index,
                                            "não é um endereço IPv4 válido: use quatro números de 0 a 255 separados por pontos (ex.: 192.168.0.10)");
                                        return;
                                    }
                                    networkConfirm.open();
                                }
                                function send() {
                                    var l = lists();
                                    setStatus("", false);
                                    window.configureNetwork(l[0], l[1], l[2], l[3]);
                                }

                                Label {
                                    Layout.fillWidth: true
                                    wrapMode: Text.WordWrap
                                    color: "#5b6b7c"
                                    text: networkPanel.mfe
                                        ? "O MF-e usa até quatro interfaces, na ordem de prioridade. Preencha cada uma e envie as quatro juntas."
                                        : "Interface de rede do SAT. Os campos que não se aplicam à escolha feita ficam desabilitados."
                                }

                                FlatTabBar {
                                    visible: networkPanel.mfe
                                    Layout.fillWidth: true
                                    currentIndex: networkPanel.slot
                                    onCurrentIndexChanged: networkPanel.slot = currentIndex
                                    Repeater {
                                        model: 4
                                        FlatTab { text: "Prioridade " + (index + 1) }
                                    }
                                }

                                Card {
                                    unit: window.u
                                    Layout.fillWidth: true
                                    fill: "#ffffff"
                                    edge: "#d9e0e8"

                                    GridLayout {
                                        id: netGrid
                                        anchors.fill: parent
                                        columns: 3
                                        columnSpacing: 20 * window.u
                                        rowSpacing: 8 * window.u

                                        Repeater {
                                            model: networkPanel.fieldCount
                                            delegate: ColumnLayout {
                                                readonly property var def: networkPanel.fieldDefs[index]
                                                readonly property string current: (networkPanel.tick, networkPanel.slot, networkPanel.value(index))
                                                Layout.fillWidth: true
                                                Layout.preferredWidth: 100
                                                spacing: 2 * window.u
                                                enabled: (networkPanel.tick, networkPanel.slot, networkPanel.applies(def))
                                                opacity: enabled ? 1 : 0.45
                                                Label { text: def.label; color: "#5b6b7c"; font.pixelSize: 12 * window.u }
                                                FormField {
                                                    objectName: "networkField" + index
                                                    unit: window.u
                                                    visible: def.options === undefined
                                                    Layout.fillWidth: true
                                                    echoMode: def.secret ? TextInput.Password : TextInput.Normal
                                                    text: parent.current
                                                    flagged: (networkPanel.tick, networkPanel.refused === index
                                                              && networkPanel.refusedSlot === networkPanel.slot)
                                                    onTextEdited: networkPanel.setValue(index, text)
                                                }
                                                ComboBox {
                                                    visible: def.options !== undefined
                                                    Layout.fillWidth: true
                                                    editable: def.editable === true
                                                    model: def.names !== undefined ? def.names : (def.options || [])
                                                    currentIndex: def.options ? Math.max(0, def.options.indexOf(parent.current)) : 0
                                                    onActivated: networkPanel.setValue(index, def.options[currentIndex])
                                                    onAccepted: if (editable) networkPanel.setValue(index, editText)
                                                }
                                            }
                                        }
                                    }
                                }

                                RowLayout {
                                    Layout.fillWidth: true
                                    Label {
                                        objectName: "networkStatus"
                                        Layout.fillWidth: true
                                        wrapMode: Text.WordWrap
                                        text: networkPanel.status
                                        color: networkPanel.statusIsError ? window.danger : "#3c4a59"
                                    }
                                    Button {
                                        objectName: "networkSendButton"
                                        text: "Enviar ao equipamento"
                                        highlighted: true
                                        onClicked: networkPanel.submit()
                                    }
                                }
                            }
                        }

                        // -- MF-e folders (MFEHandler) --
                        Item {
                            ColumnLayout {
                                id: mfePanel
                                objectName: "mfePanel"
                                property bool pending: false
                                property bool isError: false
                                property string message: ""
                                property int requestedKind: 0
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                spacing: 12 * window.u

                                Label {
                                    Layout.fillWidth: true
                                    wrapMode: Text.WordWrap
                                    color: "#5b6b7c"
                                    text: "Tipo de equipamento e, para o MF-e, as pastas de troca de arquivos com o Integrador. "
                                        + "As duas pastas devem existir e ser diferentes."
                                }
                                Card {
                                    unit: window.u
                                    Layout.fillWidth: true
                                    fill: "#ffffff"
                                    edge: "#d9e0e8"
                                    GridLayout {
                                        id: mfeGrid
                                        anchors.fill: parent
                                        columns: 2
                                        columnSpacing: 16 * window.u
                                        rowSpacing: 10 * window.u
                                        enabled: !mfePanel.pending
                                        Label { text: "Equipamento"; color: "#5b6b7c" }
                                        ComboBox {
                                            id: mfeKindBox
                                            objectName: "mfeKindBox"
                                            model: ["SAT", "MF-e"]
                                            implicitWidth: 200 * window.u
                                        }
                                        Label { text: "Pasta de entrada"; color: "#5b6b7c" }
                                        FormField { id: mfeInputField; objectName: "mfeInputField"; unit: window.u; Layout.fillWidth: true }
                                        Label { text: "Pasta de saída"; color: "#5b6b7c" }
                                        FormField { id: mfeOutputField; objectName: "mfeOutputField"; unit: window.u; Layout.fillWidth: true }
                                    }
                                }
                                RowLayout {
                                    Layout.fillWidth: true
                                    BusyIndicator {
                                        running: mfePanel.pending
                                        visible: mfePanel.pending
                                        implicitWidth: 28 * window.u
                                        implicitHeight: 28 * window.u
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        wrapMode: Text.WordWrap
                                        text: mfePanel.message
                                        color: mfePanel.isError ? window.danger : "#3c4a59"
                                    }
                                    Button {
                                        objectName: "mfeSendButton"
                                        text: "Aplicar"
                                        highlighted: true
                                        enabled: !mfePanel.pending
                                        onClicked: {
                                            mfePanel.message = "";
                                            mfePanel.requestedKind = mfeKindBox.currentIndex;
                                            mfeInputField.refused = false;
                                            mfeOutputField.refused = false;
                                            mfeHandler.requestConfiguration(mfeInputField.text, mfeOutputField.text, mfeKindBox.currentIndex);
                                        }
                                    }
                                }
                            }
                        }

                        // -- gateway (GatewayHandler) --
                        Item {
                            ColumnLayout {
                                id: gatewayPanel
                                objectName: "gatewayPanel"
                                property bool pending: false
                                property bool isError: false
                                property string message: ""
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                spacing: 12 * window.u

                                Label {
                                    Layout.fillWidth: true
                                    wrapMode: Text.WordWrap
                                    color: "#5b6b7c"
                                    text: "O tráfego para a nuvem pode passar por um gateway da loja. Ao aplicar, o serviço grava a configuração e reinicia."
                                }
                                Card {
                                    unit: window.u
                                    Layout.fillWidth: true
                                    fill: "#ffffff"
                                    edge: "#d9e0e8"
                                    ColumnLayout {
                                        id: gwColumn
                                        anchors.fill: parent
                                        spacing: 10 * window.u
                                        CheckBox { id: gatewayUse; objectName: "gatewayUse"; text: "Usar gateway" }
                                        RowLayout {
                                            Label { text: "Endereço IPv4"; color: "#5b6b7c" }
                                            FormField {
                                                id: gatewayField
                                                objectName: "gatewayField"
                                                unit: window.u
                                                implicitWidth: 220 * window.u
                                                placeholderText: "192.168.0.10"
                                            }
                                        }
                                    }
                                }
                                RowLayout {
                                    Layout.fillWidth: true
                                    Label {
                                        Layout.fillWidth: true
                                        wrapMode: Text.WordWrap
                                        text: gatewayPanel.message
                                        color: gatewayPanel.isError ? window.danger : "#3c4a59"
                                    }
                                    Button {
                                        objectName: "gatewaySendButton"
                                        text: "Aplicar"
                                        highlighted: true
                                        enabled: !gatewayPanel.pending
                                        onClicked: {
                                            gatewayPanel.pending = true;
                                            gatewayPanel.message = "";
                                            gatewayField.refused = false;
                                            gatewayHandler.requestConfiguration(gatewayUse.checked ? 1 : 0, gatewayField.text.trim());
                                        }
                                    }
                                }
                            }
                        }

                        // -- device software update --
                        Item {
                            ColumnLayout {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                spacing: 12 * window.u
                                property string status: ""
                                id: updatePanel
                                Label {
                                    Layout.fillWidth: true
                                    wrapMode: Text.WordWrap
                                    color: "#5b6b7c"
                                    text: "Pede ao " + window.deviceName + " que busque e instale a versão mais recente do seu software. "
                                        + "Durante a atualização o equipamento não emite cupons; faça-a fora do horário de vendas."
                                }
                                RowLayout {
                                    Button {
                                        objectName: "updateButton"
                                        text: "Atualizar o software do equipamento…"
                                        highlighted: true
                                        onClicked: updateConfirm.open()
                                    }
                                    Label { text: updatePanel.status; color: "#3c4a59" }
                                }
                            }
                        }

                        // -- administrator password --
                        Item {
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
                                        }
                                        Label { text: "Repita a nova senha"; color: "#5b6b7c" }
                                        FormField {
                                            id: confirmPasswordField
                                            objectName: "confirmPasswordField"
                                            unit: window.u
                                            echoMode: TextInput.Password
                                            implicitWidth: 260 * window.u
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
                        }
                    }
                }
            }
        }
    }

    // ---- confirmations ----

    ConfirmDialog {
        id: updateConfirm
        objectName: "updateConfirm"
        unit: window.u
        title: "Atualizar o software do equipamento?"
        text: "O equipamento fica indisponível para vendas durante a atualização."
        acceptText: "Atualizar"
        onAccepted: {
            window.updateSATRequested();
            updatePanel.status = "Atualização pedida ao serviço.";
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

    ConfirmDialog {
        id: stdConfirm
        objectName: "stdConfirm"
        unit: window.u
        title: "Voltar aos valores padrão?"
        text: "Todos os limites e chaves de alerta e os avisos na bandeja voltam aos valores padrão "
            + "(100 cupons, 1 minuto de rede, 200 minutos de comunicação e de transmissão, avisos a cada 10 minutos, todos os alertas ligados). "
            + "O código de ativação não muda."
        acceptText: "Voltar aos padrões"
        onAccepted: {
            configPanel.standardSet = true;
            dataManager.updateStdConfig();
        }
    }

    ConfirmDialog {
        id: networkConfirm
        objectName: "networkConfirm"
        unit: window.u
        title: "Enviar a configuração de rede?"
        text: "O " + window.deviceName + " passa a usar esta configuração. Se ela estiver errada, o equipamento pode sair da rede: "
            + "deixa de falar com a SEFAZ, não transmite os cupons e só volta com uma nova configuração feita junto a ele."
        acceptText: "Enviar"
        onAccepted: networkPanel.send()
    }

    // ---- credential popups: each close, whatever closed it, is reported ----

    CredentialPopup {
        id: cnpjPopup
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

        FormField {
            id: cnpjField
            unit: window.u
            objectName: "cnpjField"
            Layout.fillWidth: true
            placeholderText: "00.000.000/0000-00"
            inputMethodHints: Qt.ImhPreferNumbers
            onAccepted: if (cnpjPopup.canSubmit && !cnpjPopup.loading) cnpjPopup.submitted()
        }
    }

    CredentialPopup {
        id: uacPopup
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

        FormField {
            id: uacField
            unit: window.u
            objectName: "uacField"
            Layout.fillWidth: true
            echoMode: TextInput.PasswordEchoOnEdit
            placeholderText: "Código de ativação"
            onAccepted: if (uacPopup.canSubmit && !uacPopup.loading) uacPopup.submitted()
        }
    }

    CredentialPopup {
        id: uacCnpjPopup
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

        Label { text: "CNPJ"; color: "#5b6b7c" }
        FormField {
            id: bothCnpjField
            objectName: "bothCnpjField"
            unit: window.u
            Layout.fillWidth: true
            placeholderText: "00.000.000/0000-00"
        }
        Label { text: "Código de ativação"; color: "#5b6b7c" }
        FormField {
            id: bothUacField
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
                unit: window.u
                objectName: "bothGatewayField"
                enabled: bothGateway.checked
                Layout.fillWidth: true
                placeholderText: "Endereço IPv4 do gateway"
            }
        }
    }
}
