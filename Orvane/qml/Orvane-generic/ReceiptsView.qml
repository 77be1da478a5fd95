import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The receipt list: every receipt the service reported, by outcome, newest first.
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
