import QtQuick 2.15
import QtQuick.Controls 2.15

// A white card with a rounded border around one content item, which fills it.
Frame {
    id: card

    property real unit: 1
    property color fill: "#ffffff"
    property color edge: "#d9e0e8"
    property real edgeWidth: 1

    padding: 14 * unit
    background: Rectangle {
        radius: 8 * card.unit
        color: card.fill
        border.color: card.edge
        border.width: card.edgeWidth
    }
}
