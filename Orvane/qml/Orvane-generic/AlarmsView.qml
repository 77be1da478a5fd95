import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The alarm table: one row per alarm and start, the newest first, with advice.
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
        text: "Os avisos mais recentes primeiro, com o que fazer em cada caso. Um alarme que continua ativo aparece uma vez só, com a hora do último aviso."
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        Layout.rightMargin: 18 * window.u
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
            contentWidth: width
            flickableDirection: Flickable.VerticalFlick
            headerPositioning: ListView.OverlayHeader
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            header: Rectangle {
                z: 2
                width: alarmList.width
                height: 36 * window.u
                color: "#f4f7fa"
                Label {
                    x: 14 * window.u
                    width: 190 * window.u
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Tipo e horário"
                    font.bold: true
                    color: "#5b6b7c"
                    elide: Text.ElideRight
                }
                Label {
                    x: (14 + 190 + 14) * window.u
                    width: parent.width - x - 14 * window.u
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Alarme e o que fazer"
                    font.bold: true
                    color: "#5b6b7c"
                    elide: Text.ElideRight
                }
            }

            // Fixed columns of explicit widths: the wrapped advice takes the
            // rest of the row, whatever the window's width.
            delegate: Rectangle {
                readonly property var row: modelData
                objectName: "alarmRow" + index
                width: alarmList.width
                height: Math.max(timeColumn.height, textColumn.height) + 20 * window.u
                color: index % 2 ? "#fafbfd" : "#ffffff"
                Column {
                    id: timeColumn
                    x: 14 * window.u
                    y: 10 * window.u
                    width: 190 * window.u
                    spacing: 4 * window.u
                    Label {
                        text: window.categoryName(row.category)
                        color: "#ffffff"
                        font.pixelSize: 12 * window.u
                        font.bold: true
                        leftPadding: 9 * window.u
                        rightPadding: 9 * window.u
                        topPadding: 3 * window.u
                        bottomPadding: 3 * window.u
                        background: Rectangle {
                            objectName: "alarmTag"
                            radius: height / 2
                            color: window.categoryColor(row.category)
                        }
                    }
                    Label {
                        width: parent.width
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12 * window.u
                        color: "#3c4a59"
                        text: "Último aviso: " + row.raised
                    }
                    Label {
                        width: parent.width
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12 * window.u
                        color: "#3c4a59"
                        text: "Desde: " + (row.since.trim() !== "" && row.since.trim() !== "-" ? row.since : "—")
                    }
                }
                Column {
                    id: textColumn
                    x: timeColumn.x + timeColumn.width + 14 * window.u
                    y: 10 * window.u
                    width: parent.width - x - 14 * window.u
                    spacing: 3 * window.u
                    Label {
                        width: textColumn.width
                        text: row.text
                        font.bold: true
                        color: "#1d2a38"
                        wrapMode: Text.WordWrap
                    }
                    Repeater {
                        model: row.advice
                        Label {
                            width: textColumn.width
                            text: "•  " + modelData
                            color: "#5b6b7c"
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }
        }
    }
}
