import QtQuick 2.15

// The header's link icons: a small server (the service link) or a cloud (the
// cloud link), green while the link is up, red and struck through while down.
Item {
    id: icon

    property bool cloud: false
    property bool up: false
    property real unit: 1
    readonly property color tint: up ? "#3ccf7a" : "#ff6b6b"

    implicitWidth: 26 * unit
    implicitHeight: 20 * unit

    // Server: two stacked units with a light each.
    Column {
        visible: !icon.cloud
        anchors.centerIn: parent
        spacing: 2 * icon.unit
        Repeater {
            model: 2
            Rectangle {
                width: 20 * icon.unit
                height: 8 * icon.unit
                radius: 2 * icon.unit
                color: "transparent"
                border.color: icon.tint
                border.width: Math.max(1, 1.6 * icon.unit)
                Rectangle {
                    width: 3 * icon.unit
                    height: 3 * icon.unit
                    radius: width / 2
                    color: icon.tint
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    anchors.rightMargin: 3 * icon.unit
                }
            }
        }
    }

    // Cloud: three puffs over a flat base.
    Item {
        visible: icon.cloud
        anchors.fill: parent
        Rectangle {
            x: 3 * icon.unit; y: 8 * icon.unit
            width: 10 * icon.unit; height: 10 * icon.unit; radius: width / 2
            color: icon.tint
        }
        Rectangle {
            x: 8 * icon.unit; y: 3 * icon.unit
            width: 12 * icon.unit; height: 12 * icon.unit; radius: width / 2
            color: icon.tint
        }
        Rectangle {
            x: 14 * icon.unit; y: 8 * icon.unit
            width: 10 * icon.unit; height: 10 * icon.unit; radius: width / 2
            color: icon.tint
        }
        Rectangle {
            x: 8 * icon.unit; y: 12 * icon.unit
            width: 11 * icon.unit; height: 6 * icon.unit
            color: icon.tint
        }
    }

    // Struck through while the link is down.
    Rectangle {
        visible: !icon.up
        anchors.centerIn: parent
        width: 28 * icon.unit
        height: Math.max(2, 2.2 * icon.unit)
        rotation: -35
        color: "#ffd6d6"
    }
}
