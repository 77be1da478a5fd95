import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's gateway for the cloud traffic (GatewayHandler).
Item {
    id: gatewayTab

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
    function reset() { gatewayPanel.pending = false; }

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
                        // The refusal of the address goes with its first edit.
                        onTextEdited: if (gatewayPanel.isError) {
                            gatewayPanel.isError = false;
                            gatewayPanel.message = "";
                        }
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
