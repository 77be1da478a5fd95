import QtQuick 2.15
import QtQuick.Controls 2.15

// A view that scrolls its one content item down: its bar shows whenever there is more
// below, not only once scrolled, and not for a passing moment while the content
// is laid out again.
ScrollView {
    id: view
    clip: true
    contentWidth: availableWidth

    // More content than room, as it stands once the layout has settled.
    property bool moreBelow: false
    Timer {
        id: settled
        interval: 150
        onTriggered: view.moreBelow = view.contentHeight > view.availableHeight + 1
    }
    onContentHeightChanged: settled.restart()
    onAvailableHeightChanged: settled.restart()
    Component.onCompleted: settled.restart()

    ScrollBar.vertical.policy: moreBelow ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
}
