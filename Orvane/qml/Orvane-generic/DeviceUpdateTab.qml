import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's request for the device's software update.
Item {
    id: updateTab

    function reset() { updateConfirm.close(); }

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
}
