import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The technician's device kind and MF-e folders (MFEHandler).
Item {
    id: mfeTab

    // Sum of 2 (input folder missing), 4 (output folder missing), 8 (the same
    // folder twice), 16 (a folder holds "&"); 0: sent to the service.
    function preResponse(sum) {
        var s = Number(sum);
        if (s === 0) {
            showRefusal(0);
            mfePanel.pending = true;
            mfePanel.message = "Enviado ao serviço. Aguardando a confirmação…";
            mfePanel.isError = false;
            return;
        }
        mfePanel.pending = false;
        showRefusal(s);
    }
    // The refusal (a sum as above, 0 none) beside the fields it is about.
    function showRefusal(s) {
        var was = mfePanel.refusal;
        mfePanel.refusal = s;
        mfeInputField.refused = (s & (2 | 8 | 16)) !== 0;
        mfeOutputField.refused = (s & (4 | 8 | 16)) !== 0;
        if (s === 0) {
            if (was !== 0) {
                mfePanel.isError = false;
                mfePanel.message = "";
            }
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
        mfePanel.isError = true;
        mfePanel.message = "Não enviado: " + problems.join("; ") + ".";
    }
    // A folder edited: what was refused about it goes (what was about both too).
    function folderEdited(input) {
        showRefusal(mfePanel.refusal & ~((input ? 2 : 4) | 8 | 16));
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
        showRefusal(0);
    }
    function reset() { mfePanel.pending = false; }

    ColumnLayout {
        id: mfePanel
        objectName: "mfePanel"
        property bool pending: false
        property bool isError: false
        property string message: ""
        property int requestedKind: 0
        // What the program refused of the folders shown (see preResponse), 0 nothing.
        property int refusal: 0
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
                FormField {
                    id: mfeInputField
                    objectName: "mfeInputField"
                    unit: window.u
                    Layout.fillWidth: true
                    onTextEdited: mfeTab.folderEdited(true)
                }
                Label { text: "Pasta de saída"; color: "#5b6b7c" }
                FormField {
                    id: mfeOutputField
                    objectName: "mfeOutputField"
                    unit: window.u
                    Layout.fillWidth: true
                    onTextEdited: mfeTab.folderEdited(false)
                }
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
                    mfeTab.showRefusal(0);
                    mfeHandler.requestConfiguration(mfeInputField.text, mfeOutputField.text, mfeKindBox.currentIndex);
                }
            }
        }
    }
}
