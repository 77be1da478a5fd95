import QtQuick 2.15
import QtQuick.Controls 2.15

// A text field that can be marked as the one a refusal is about: red frame and
// text until its content is edited again.
TextField {
    id: field

    property bool refused: false   // set by a refusal, cleared by the next edit
    property bool flagged: false   // the same mark, bound by a form that keeps its own
    readonly property bool marked: refused || flagged
    property real unit: 1
    property color danger: "#c62828"
    property color accent: "#1f6fb2"

    color: marked ? danger : "#1d2a38"
    onTextEdited: refused = false
    background: Rectangle {
        implicitWidth: 200 * field.unit
        implicitHeight: 40 * field.unit
        radius: 3 * field.unit
        color: field.enabled ? "#ffffff" : "#f3f5f8"
        border.width: field.marked || field.activeFocus ? 2 : 1
        border.color: field.marked ? field.danger : (field.activeFocus ? field.accent : "#bdc6d0")
    }
}
