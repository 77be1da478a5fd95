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
    // The service runs but serves another Quillmark (of another session) and
    // refuses this one until that one is closed.
    property bool serviceServingAnother: false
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
    // A status read (or a failed one) came over the current service link.
    property bool statusFresh: false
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
    readonly property bool cupomEmpty: cupomAll.length === 0

    // Alarm table.
    property var alarmRows: []
    // The alarms seen on the alarm view, by "<text>|<since>".
    property var seenAlarms: ({})
    readonly property int unseenAlarms: {
        var n = 0;
        for (var i = 0; i < alarmRows.length; ++i) {
            if (seenAlarms[alarmRows[i].text + "|" + alarmRows[i].since] !== true)
                ++n;
        }
        return n;
    }
    // The status reads so far, and with which one each alarm ("<text>|<since>") was
    // last raised. A standing alarm is raised again with every read, after it: the
    // alarms raised with the latest read stand, and a read that raises none leaves
    // none standing.
    property var alarmRaisedAt: ({})
    property int readCount: 0
    // The worst standing alarm: -1 none, 1 a warning, 2 a critical one.
    readonly property int standingLevel: {
        var level = -1;
        for (var i = 0; i < alarmRows.length; ++i) {
            if (alarmRaisedAt[alarmRows[i].text + "|" + alarmRows[i].since] !== readCount)
                continue;
            level = Math.max(level, alarmRows[i].category === 0 ? 2 : 1);
        }
        return level;
    }

    readonly property string deviceName: deviceKind === 1 ? "MF-e" : (deviceKind === 0 ? "SAT" : "Equipamento")
    readonly property color accent: "#1f6fb2"
    readonly property color danger: "#c62828"
    readonly property color ok: "#2e7d32"
    readonly property color warn: "#b7791f"

    // The window's clock (ms since the epoch), and its reading for what counts
    // down; tests put a clock of their own in its place.
    property var clock: (function() { return Date.now(); })
    property double clockNow: 0
    function now() { return Number(clock()); }
    onClockChanged: clockNow = now()
    Timer {
        interval: 1000
        repeat: true
        running: technician.retryAt > window.clockNow
        onTriggered: window.clockNow = window.now()
    }

    // A date and time of any form the program hands over ("dd/MM/yyyy-hh:mm:ss",
    // "dd-MM-yyyy hh:mm:ss", "yyyy/MM/dd-hh:mm:ss", "dd/MM/yyyy hh:mm:ss") in the
    // one form this window shows: "dd/MM/yyyy hh:mm:ss". Other texts unchanged.
    function shownTime(v) {
        var t = text(v).trim();
        if (/^00[\/-]00[\/-]0000/.test(t))
            return "—"; // no date
        var m = /^(\d{2})[\/-](\d{2})[\/-](\d{4})[ -](\d{2}:\d{2}(:\d{2})?)$/.exec(t);
        if (m)
            return m[1] + "/" + m[2] + "/" + m[3] + " " + m[4] + (m[5] ? "" : ":00");
        m = /^(\d{4})[\/-](\d{2})[\/-](\d{2})[ -](\d{2}:\d{2}:\d{2})$/.exec(t);
        if (m)
            return m[3] + "/" + m[2] + "/" + m[1] + " " + m[4];
        m = /^(\d{4})\/(\d{2})\/(\d{2})$/.exec(t);
        if (m)
            return m[3] + "/" + m[2] + "/" + m[1];
        return t;
    }
    // The device's battery level in words.
    function batteryWords(v) {
        var t = text(v).trim();
        var words = { "ALTO": "alta", "MEDIO": "média", "MÉDIO": "média", "BAIXO": "baixa", "REMOVIDA": "removida" };
        var w = words[t.toUpperCase()];
        return w !== undefined ? w : t;
    }
    // The network addressing in words.
    function addressingWords(v) {
        var t = text(v).trim();
        var words = { "DHCP": "automático (DHCP)", "IPFIX": "estático (IP fixo)", "PPPOE": "PPPoE" };
        var w = words[t.toUpperCase()];
        return w !== undefined ? w : t;
    }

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

    // ---- functions the program calls ----

    // [0, MaxIntern, window width, window height, size class, screen width, screen height, 1]
    function startup(l) {
        var v = list(l);
        if (v.length < 8)
            return;
        maxIntern = Number(v[1]) > 0 ? Number(v[1]) : maxIntern;
        sizeClass = Number(v[4]) || 12;
        // Within the screen's available area (no taskbar), its frame and title bar included.
        var availableWidth = Screen.desktopAvailableWidth > 0 ? Screen.desktopAvailableWidth : Number(v[5]);
        var availableHeight = Screen.desktopAvailableHeight > 0 ? Screen.desktopAvailableHeight : Number(v[6]);
        width = Math.max(minimumWidth, Math.min(Number(v[2]), availableWidth - 2 * frameMargin));
        height = Math.max(minimumHeight, Math.min(Number(v[3]), availableHeight - titleBarHeight - frameMargin));
        x = frameMargin + Math.max(0, (availableWidth - 2 * frameMargin - width) / 2);
        y = titleBarHeight + Math.max(0, (availableHeight - titleBarHeight - frameMargin - height) / 2);
    }
    // Room left for the window manager's decoration around the window.
    readonly property int titleBarHeight: 32
    readonly property int frameMargin: 4

    function requestCNPJ() { cnpjPopup.start(); }
    function requestUAC() { uacPopup.start(); }
    function requestUACCNPJ() { uacCnpjPopup.start(); }
    // The service still waits for credential `kind` (see awaitedCredential).
    function credentialAwaited(kind) {
        var k = Number(kind);
        awaitedCredential = k >= 1 && k <= 3 ? k : 0;
    }
    function closeCNPJRequest() { cnpjPopup.close(); }
    function closeUACRequest() { uacPopup.close(); }
    function closeUACCNPJ() { uacCnpjPopup.close(); }
    // A message of the service for the user, shown until it is acknowledged.
    function serviceNotice(t) { serviceNoticeDialog.show(text(t)); }
    function sleepAndCloseCNPJRequest() { cnpjPopup.closeAfterHold(); }
    function sleepAndCloseUACRequest() { uacPopup.closeAfterHold(); }
    function sleepAndCloseUACCNPJRequest() { uacCnpjPopup.closeAfterHold(); }

    // icon 0: the service link, 1: the cloud link; status 1 up, 0 down, and for the
    // service 2: it serves another Quillmark.
    function trigger_icon_status(icon, status) {
        var up = Number(status) === 1;
        if (Number(icon) === 0) {
            if (!up && serviceUp)
                technician.linkDropped();
            serviceUp = up;
            serviceServingAnother = Number(status) === 2;
            if (!up) {
                statusFresh = false;
                lockAdmin();
                // An answer awaited over the dropped link will not come.
                cnpjPopup.serviceGone();
                uacPopup.serviceGone();
                uacCnpjPopup.serviceGone();
            }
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
        technician.networkTab.result(sent, slot, index, reason);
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
        statusFresh = true;
        unreadable = false;
        markRead();
    }
    function update_monitor_unnable_read() {
        unreadable = true;
        statusFresh = true;
        unreadableSince = Qt.formatDateTime(new Date(), "dd/MM/yyyy hh:mm:ss");
        markRead();
    }
    // A status read came: the alarms raised with it follow.
    function markRead() {
        ++readCount;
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
                raised: shownTime(parts[0] || ""),
                since: parts.length > 1 ? shownTime(parts[1]) : "",
                text: text(texts[i]),
                category: Number(cats[i]),
                advice: advice
            });
        }
        // An alarm whose raise time changed (or a new one) was raised now.
        var previous = {};
        for (var p = 0; p < alarmRows.length; ++p)
            previous[alarmRows[p].text + "|" + alarmRows[p].since] = alarmRows[p].raised;
        var raisedAt = alarmRaisedAt;
        for (var r = 0; r < rows.length; ++r) {
            var key = rows[r].text + "|" + rows[r].since;
            if (previous[key] !== rows[r].raised)
                raisedAt[key] = readCount;
        }
        alarmRaisedAt = raisedAt;
        alarmRows = rows;
        markAlarmsSeen();
    }
    // The alarms on the shown alarm view are seen.
    function markAlarmsSeen() {
        if (currentPage !== 2 || !visible)
            return;
        var seen = seenAlarms;
        for (var i = 0; i < alarmRows.length; ++i)
            seen[alarmRows[i].text + "|" + alarmRows[i].since] = true;
        seenAlarms = seen;
    }

    // The alarm table's categories. Their tags take no colour of the window's
    // "all well" (ok), so that an alarm never reads as good news, and each is
    // dark enough for their small white text.
    readonly property color fiscal: "#8e3b7a"
    function categoryName(c) {
        var names = { "-1": "Equipamento", "0": "Crítico", "1": "Energia", "2": "Rede", "3": "Fiscal" };
        return names[String(c)] || "Alarme";
    }
    function categoryColor(c) {
        var colors = { "-1": "#546e7a", "0": "#c62828", "1": "#9a6414", "2": "#1f6fb2", "3": String(fiscal) };
        return colors[String(c)] || "#546e7a";
    }

    // The rows searched for: those whose key holds the text (blanks, as in a
    // key printed in groups, and the letters' case ignored) and, for a text of
    // digits, the receipt of that number (leading zeros ignored), which comes
    // first; otherwise in the order given.
    function filterRows(rows, needle) {
        var wanted = needle.replace(/\s+/g, "").toUpperCase();
        if (wanted === "")
            return rows;
        var number = /^[0-9]+$/.test(wanted) ? wanted.replace(/^0+(?=.)/, "") : "";
        var byNumber = [], byKey = [];
        for (var i = 0; i < rows.length; ++i) {
            if (number !== "" && text(rows[i][0]) === number)
                byNumber.push(rows[i]);
            else if (text(rows[i][3]).toUpperCase().indexOf(wanted) >= 0)
                byKey.push(rows[i]);
        }
        return byNumber.concat(byKey);
    }

    function lockAdmin() {
        adminUnlocked = false;
        codeRevealed = false;
        technician.lock();
    }

    property bool codeRevealed: false

    function showPage(page) {
        currentPage = page;
        if (page === 1)
            window.cupomUIUpdate();
        else if (page === 2) {
            window.triggerAlarmWindowUpdate();
            markAlarmsSeen();
        } else if (page === 3) {
            if (adminUnlocked)
                openAdminTab(technician.currentTab);
            else
                technician.focusPassword();
        }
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
            technician.configTab.fill(v);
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
            cnpjPopup.markRefused(cnpjPopup.field);
        }
        // The program refused what was typed; the message says why.
        function stopLoading() {
            cnpjPopup.loading = false;
            cnpjPopup.messageIsError = true;
            cnpjPopup.markRefused(cnpjPopup.field);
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
            uacPopup.markRefused(uacPopup.field);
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
        // The CNPJ the service kept from a refused code: filled into an empty field.
        function setCnpj(cnpj) {
            if (uacCnpjPopup.cnpjField.text.trim() === "")
                uacCnpjPopup.cnpjField.text = window.text(cnpj);
        }
        function cnpjRejected() {
            uacCnpjPopup.loading = false;
            uacCnpjPopup.messageIsError = true;
            uacCnpjPopup.markRefused(uacCnpjPopup.cnpjField);
        }
        // The program refused a field (0 CNPJ, 1 activation code, 2 gateway);
        // the message says why.
        function inputRefused(field) {
            var f = Number(field);
            uacCnpjPopup.loading = false;
            uacCnpjPopup.messageIsError = true;
            uacCnpjPopup.markRefused(f === 1 ? uacCnpjPopup.uacField : (f === 2 ? uacCnpjPopup.gatewayField : uacCnpjPopup.cnpjField));
        }
    }

    QtObject {
        id: passwordRequester
        objectName: "PasswordRequester"
        signal validate_password(string password)
        // 1: the password is right; 0: it is not.
        function _response_status(n) { technician.passwordAnswer(n); }
        // A password change or restore: 2 sent and waiting, 1 done, 0 refused
        // (by the program or by the service); `text` says which.
        function changeResult(status, text) { technician.passwordTab.changeResult(status, text); }
    }

    QtObject {
        id: cupomManager
        objectName: "CupomManager"
        // Rows of [number, date and time, SEFAZ text, key, outcome, cancelled "1"/"0"]:
        // all, in process, the others; newest first.
        function setTableContent(all, processing, processed) {
            window.cupomProcessing = window.list(processing);
            window.cupomProcessed = window.list(processed);
            window.cupomAll = window.list(all);
        }
        function setTableEmpty() {
            window.cupomAll = [];
            window.cupomProcessing = [];
            window.cupomProcessed = [];
        }
    }

    QtObject {
        id: mfeHandler
        objectName: "MFEHandler"
        signal requestConfiguration(string input, string output, int device)
        function preResponse(sum) { technician.mfeTab.preResponse(sum); }
        function response(n) { technician.mfeTab.response(n); }
        function setData(l) { technician.mfeTab.setData(l); }
    }

    QtObject {
        id: gatewayHandler
        objectName: "GatewayHandler"
        signal requestConfiguration(int use, string ip)
        function preResponse(n) { technician.gatewayTab.preResponse(n); }
        function setData(l) { technician.gatewayTab.setData(l); }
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
                                : modelData.cloud ? "desconectada"
                                : window.serviceServingAnother ? "em outra sessão" : "desconectado"
                            color: parent.parent.up ? "#8fe3b0" : "#ffb3b3"
                            font.pixelSize: 11 * window.u
                        }
                    }
                }
            }

            ToolSeparator {}

            // Only a click hides the window: no key reaches this button.
            Button {
                objectName: "hideButton"
                text: "Ocultar"
                flat: true
                focusPolicy: Qt.NoFocus
                activeFocusOnTab: false
                ToolTip.visible: hovered
                ToolTip.text: "Esconde a janela; o Quillmark continua no ícone da bandeja."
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
                        focusPolicy: Qt.StrongFocus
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
                                objectName: modelData.page === 2 ? "alarmBadge" : ""
                                visible: modelData.page === 2 && window.unseenAlarms > 0
                                text: window.unseenAlarms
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

            StatusView { id: statusView }
            ReceiptsView { id: receiptsView }
            AlarmsView { id: alarmsView }
            TechnicianView { id: technician }
        }
    }

    onVisibleChanged: markAlarmsSeen()

    // The keyboard focus, drawn around whatever control holds it (above the
    // popups too), so that Tab always shows where Enter and Space will act.
    Rectangle {
        id: focusRing
        objectName: "focusRing"
        // A view that asks for it (ringWhole) is ringed whole while the
        // keyboard is anywhere inside it.
        readonly property Item target: {
            for (var item = window.activeFocusItem; item; item = item.parent) {
                if (item.ringWhole === true)
                    return item;
            }
            return window.activeFocusItem;
        }
        property int tick: 0
        parent: window.overlay
        z: 1000
        visible: target !== null && (target.visualFocus === true || target.ringWhole === true) && target.visible
        color: "transparent"
        border.color: "#f5a623"
        border.width: 3
        radius: 4
        x: (tick, visible ? target.mapToItem(parent, 0, 0).x - 3 : 0)
        y: (tick, visible ? target.mapToItem(parent, 0, 0).y - 3 : 0)
        width: visible ? target.width + 6 : 0
        height: visible ? target.height + 6 : 0
        // Follows the control when its view scrolls or the window changes size.
        Timer {
            interval: 150
            repeat: true
            running: focusRing.visible
            onTriggered: focusRing.tick++
        }
    }

    // ---- credential popups: each close, whatever closed it, is reported ----

    CnpjPopup { id: cnpjPopup }
    UacPopup { id: uacPopup }
    UacCnpjPopup { id: uacCnpjPopup }
    ServiceNotice { id: serviceNoticeDialog }

    // A refusal shown in a credential popup goes with the first edit of the
    // field it is about (a new opening starts clean anyway).
    function clearPopupRefusal(popup) {
        if (popup.messageIsError) {
            popup.message = "";
            popup.messageIsError = false;
        }
        popup.markRefused(null);
    }
    Connections {
        target: cnpjPopup.refusedField
        function onTextEdited() { window.clearPopupRefusal(cnpjPopup); }
    }
    Connections {
        target: uacPopup.refusedField
        function onTextEdited() { window.clearPopupRefusal(uacPopup); }
    }
    Connections {
        target: uacCnpjPopup.refusedField
        function onTextEdited() { window.clearPopupRefusal(uacCnpjPopup); }
    }
}
