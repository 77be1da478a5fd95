import QtQuick 2.15
import QtQuick.Controls 2.15

// A one-line label cut at its end when it does not fit; the whole text shows on hover.
Label {
    id: label
    elide: Text.ElideRight
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && label.truncated
    ToolTip.text: label.text
    ToolTip.delay: 300
}
