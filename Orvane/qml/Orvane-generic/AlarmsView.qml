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
