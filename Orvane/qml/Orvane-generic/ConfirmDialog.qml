import QtQuick 2.15
import QtQuick.Controls 2.15

// A question before something that cannot be taken back: the text says what may
// happen, the buttons say what they do (in the user's language).
Dialog {
    id: dialog

    property string text
    property string acceptText: "Confirmar"
    property real unit: 1

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480 * unit, (parent ? parent.width : 480 * unit) - 40 * unit)

    Label {
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: dialog.text
    }

    footer: DialogButtonBox {
        Button {
            objectName: dialog.objectName + "Cancel"
            text: "Cancelar"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: dialog.objectName + "Accept"
            text: dialog.acceptText
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
