import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's alert settings (DataManager): limits, switches, balloons and
// the activation code, masked.
Item {
    id: configTab

    // The service's values (DataManager.updateConfigData).
    function fill(v) { configPanel.fill(v); }
    function reset() { stdConfirm.close(); }
    // The unit beside a number field, singular for 1.
    function unit(field, one, many) { return parseInt(field.text, 10) === 1 ? one : many; }

    PageScrollView {
        anchors.fill: parent
        id: configScroll
        // The bar has a margin of its own beside the content.
        rightPadding: 14 * window.u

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
                    : "Valores do serviço lidos em " + Qt.formatDateTime(new Date(), "dd/MM/yyyy hh:mm:ss") + ".";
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
            readonly property string uncorrected: "Corrija os valores destacados antes de salvar."
            function allAcceptable() {
                var fields = [maxInternField, connDownField, commField, transField, certField, popupField];
                for (var i = 0; i < fields.length; ++i) {
                    if (!fields[i].acceptableInput)
                        return false;
                }
                return true;
            }
            // The request to correct the values goes once none is left to correct.
            function valueEdited() {
                if (statusIsError && status === uncorrected && allAcceptable()) {
                    status = "";
                    statusIsError = false;
                }
            }
            function save() {
                if (!allAcceptable()) {
                    status = uncorrected;
                    statusIsError = true;
                    return;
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
                    // Wrapped, never cut: in two columns a hint may not fit one line.
                    // Its width comes from the row, not from its text (a wrapped
                    // text's own width would feed back into the layout).
                    Label {
                        id: rowHint
                        wrapMode: Text.WordWrap
                        color: "#5b6b7c"
                        font.pixelSize: 12 * window.u
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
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
                onTextChanged: configPanel.valueEdited()
            }

            Card {
                unit: window.u
                Layout.fillWidth: true
                fill: "#ffffff"
                edge: "#d9e0e8"

                GridLayout {
                    id: settingsGrid
                    anchors.fill: parent
                    columns: configScroll.availableWidth < 900 * window.u ? 1 : 2
                    columnSpacing: 36 * window.u
                    rowSpacing: 12 * window.u

                    SettingRow {
                        label: "Cupons no equipamento"
                        hint: "Alerta acima deste número de cupons guardados"
                        NumberField { id: maxInternField; objectName: "maxInternField"; minValue: 1 }
                        Label { text: configTab.unit(maxInternField, "cupom", "cupons"); color: "#5b6b7c"; Layout.preferredWidth: 58 * window.u }
                        Switch { id: cuponSwitch; objectName: "cuponSwitch" }
                    }
                    SettingRow {
                        label: "Rede fora do ar"
                        hint: "Alerta após este tempo sem rede"
                        NumberField { id: connDownField; objectName: "connDownField"; minValue: 1 }
                        Label { objectName: "connDownUnit"; text: configTab.unit(connDownField, "minuto", "minutos"); color: "#5b6b7c"; Layout.preferredWidth: 58 * window.u }
                        Switch { id: connSwitch }
                    }
                    SettingRow {
                        label: "Comunicação com a SEFAZ"
                        hint: "Alerta após este tempo sem comunicação"
                        NumberField { id: commField; minValue: 1 }
                        Label { text: configTab.unit(commField, "minuto", "minutos"); color: "#5b6b7c"; Layout.preferredWidth: 58 * window.u }
                        Switch { id: commSwitch }
                    }
                    SettingRow {
                        label: "Transmissão à SEFAZ"
                        hint: "Alerta após este tempo sem transmitir"
                        NumberField { id: transField; minValue: 0 }
                        Label { text: configTab.unit(transField, "minuto", "minutos"); color: "#5b6b7c"; Layout.preferredWidth: 58 * window.u }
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
                        Label { text: configTab.unit(certField, "dia", "dias"); color: "#5b6b7c"; Layout.preferredWidth: 58 * window.u }
                        Switch { id: certSwitch }
                    }
                    SettingRow {
                        label: "Avisos na bandeja"
                        hint: "Intervalo entre dois avisos"
                        NumberField { id: popupField; objectName: "popupField"; minValue: 0; maxValue: 35000 }
                        Label { text: configTab.unit(popupField, "minuto", "minutos"); color: "#5b6b7c"; Layout.preferredWidth: 58 * window.u }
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
                    Layout.preferredWidth: 1 // its text wraps in what the buttons leave
                    wrapMode: Text.WordWrap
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
}
