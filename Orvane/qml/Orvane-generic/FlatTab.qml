import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// A tab drawn flat: the chosen one underlined in the accent colour.
TabButton {
    id: tab
    contentItem: Label {
        text: tab.text
        horizontalAlignment: Text.AlignHCenter
        color: tab.checked ? "#17324d" : "#5b6b7c"
        font.bold: tab.checked
        elide: Text.ElideRight
    }
    background: Rectangle {
        color: tab.checked ? "#ffffff" : "transparent"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 3 * window.u
            color: tab.checked ? window.accent : "transparent"
        }
    }
}
