import QtQuick 2.15
import QtQuick.Controls 2.15

// A one-line label cut at its end when it does not fit; the whole text shows on hover.
Label {
    id: label
    elide: Text.ElideRight
    HoverHandler { id: hover }
    // A label on a page that was left while hovered keeps its hover: its tip goes with the page.
    ToolTip.visible: hover.hovered && label.truncated && label.visible
    ToolTip.text: label.text
    ToolTip.delay: 300
}
