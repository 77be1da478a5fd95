import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's network form: the device's interface values, checked here
// before the question and the request.
Item {
    id: networkTab

    // The outcome of the form: sent (1) or refused by the program (0), with the
    // priority slot and value position the refusal is about and its reason.
    function result(sent, slot, index, reason) {
        if (Number(sent) === 1) {
            networkPanel.setStatus("Configuração de rede enviada ao serviço, que a repassa ao equipamento.", false);
            return;
        }
        var s = Number(slot), i = Number(index);
        var where = "";
        networkPanel.refused = -1;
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
    function reset() { networkConfirm.close(); }

    PageScrollView {
        anchors.fill: parent
        id: networkScroll
        // The bar has a margin of its own beside the content.
        rightPadding: 14 * window.u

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
                { label: "Tipo de interface", options: ["ETHE", "WIFI"], names: ["Cabeada (ETHE)", "Sem fio (WIFI)"], editable: true },
                { label: "Endereçamento", options: ["DHCP", "IPFIX", "PPPoE"], names: ["Automático (DHCP)", "Fixo (IPFIX)", "PPPoE"] },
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
                { label: "Segurança", options: ["NONE", "WEP", "WPA-PERSONAL", "WPA-ENTERPRISE"], names: ["Nenhuma", "WEP", "WPA pessoal", "WPA empresarial"], when: "wifi" },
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
            // A refusal goes as soon as the value it is about changes.
            function setValue(i, v) {
                if (refused === i && refusedSlot === slot)
                    setStatus("", false);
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
                // The form passed its checks: an earlier refusal no longer holds,
                // whether the question is then accepted or not.
                setStatus("", false);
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
                                // A typed text that is one of the shown names stands for its value.
                                onAccepted: if (editable) {
                                    var known = def.names !== undefined ? def.names.indexOf(editText) : -1;
                                    networkPanel.setValue(index, known >= 0 ? def.options[known] : editText);
                                }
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
}
