import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// One group of the status view: a titled card of label and value rows.
Rectangle {
    id: group

    property string title
    property var labels: []
    property var values: []
    property real unit: 1
    property color accent: "#1f6fb2"
    property bool stale: false

    radius: 8 * unit
    color: "#ffffff"
    border.color: "#d9e0e8"
    implicitHeight: column.implicitHeight + 2 * column.anchors.margins
    implicitWidth: 260 * unit

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14 * group.unit
        spacing: 6 * group.unit

        RowLayout {
            spacing: 8 * group.unit
            Rectangle {
                implicitWidth: 4 * group.unit
                implicitHeight: 18 * group.unit
                radius: 2 * group.unit
                color: group.accent
            }
            Label {
                text: group.title
                font.bold: true
                font.pixelSize: 15 * group.unit
                color: "#1d2a38"
                Layout.fillWidth: true
            }
        }

        Repeater {
            model: group.labels.length
            delegate: RowLayout {
                Layout.fillWidth: true
                spacing: 8 * group.unit
                ElidedLabel {
                    text: group.labels[index]
                    color: "#5b6b7c"
                    Layout.preferredWidth: 150 * group.unit
                    Layout.minimumWidth: 60 * group.unit
                    Layout.fillWidth: true
                }
                // A long value (a receipt key) is cut; the whole value shows on hover.
                ElidedLabel {
                    readonly property var raw: index < group.values.length ? group.values[index] : undefined
                    objectName: "value" + index
                    text: raw === undefined || raw === null || String(raw) === "" ? "—" : String(raw)
                    color: group.stale ? "#8a96a3" : "#1d2a38"
                    font.bold: true
                    Layout.preferredWidth: 160 * group.unit
                    Layout.minimumWidth: 60 * group.unit
                    Layout.fillWidth: true
                }
            }
        }
    }
}
