import QtQuick 2.15
import QtQuick.Controls 2.15

// A message of the service for the user (a change it could not make, a code the
// device refused), shown until it is closed; a second one while it is open is added below.
Dialog {
    id: dialog

    property string text

    function show(t) {
        if (t === "")
            return;
        text = visible && text !== "" && text !== t ? text + "\n\n" + t : t;
        open();
    }

    objectName: "serviceNotice"
    modal: true
    title: "Aviso do serviço"
    anchors.centerIn: Overlay.overlay
    width: Math.min(480 * window.u, (parent ? parent.width : 480 * window.u) - 40 * window.u)
    onOpened: okButton.forceActiveFocus()
    onClosed: text = ""

    Label {
        objectName: "serviceNoticeText"
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: dialog.text
    }

    footer: DialogButtonBox {
        Button {
            id: okButton
            objectName: "serviceNoticeOk"
            text: "Fechar"
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
