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
    // The laid-out height, not the implicit one: asking the layout for that while it
    // lays out wrapped values would loop.
    implicitHeight: column.height + 2 * column.anchors.margins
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
                Label {
                    text: group.labels[index]
                    Layout.alignment: Qt.AlignTop
                    wrapMode: Text.WordWrap
                    color: "#5b6b7c"
                    Layout.preferredWidth: 150 * group.unit
                    Layout.minimumWidth: 60 * group.unit
                    Layout.fillWidth: true
                }
                // Never cut: a long value (a receipt key) goes on over a second line.
                Label {
                    Layout.alignment: Qt.AlignTop
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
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
