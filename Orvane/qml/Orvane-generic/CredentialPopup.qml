import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// A modal request popup: title, explanation, the form given as its content, a
// message box, a busy state while the service answers, and a delayed close that
// lets a final message be read. Only the buttons (Escape being "Fechar") and the
// scene's functions close it. The room of the message and the wait only grows while
// the popup is open, so its buttons never move under the pointer as a message goes.
Popup {
    id: popup

    property string title
    property string intro
    property string message
    property bool messageIsError: false
    property bool loading: false
    // The field a refusal is about (shown marked), or null.
    property Item refusedField: null
    property bool canSubmit: true
    property string submitText: "Enviar"
    property int holdMs: 5000
    property real unit: 1
    property color accent: "#1f6fb2"
    default property alias form: formColumn.data
    // The height the message and the wait need now (read from their own parts, not
    // from their layout), and the largest they took since the popup opened.
    readonly property real statusNeeded: (message !== "" ? messageBox.implicitHeight : 0)
                                         + (loading ? Math.max(waitIndicator.implicitHeight, waitLabel.implicitHeight) : 0)
                                         + (message !== "" && loading ? statusColumn.spacing : 0)
    property real statusRoom: 0
    // Kept once the change has settled: a message that replaces the wait does not
    // count the two together.
    onStatusNeededChanged: Qt.callLater(keepStatusRoom)

    signal submitted()

    // Back to a clean form, as when it opens.
    function reset() {
        markRefused(null);
        message = "";
        messageIsError = false;
        loading = false;
        holdTimer.stop();
        statusRoom = 0;
    }

    // The form's fields call this on Enter: the submit button's click, when it can be
    // clicked.
    function submitIfReady() {
        if (canSubmit && !loading)
            submitted();
    }

    function keepStatusRoom() {
        statusRoom = Math.max(statusRoom, statusNeeded);
    }

    // The link to the service dropped: an awaited answer will not come.
    function serviceGone() {
        if (!loading)
            return;
        loading = false;
        message = "O serviço não está respondendo: a conexão com ele caiu. Tente de novo quando ela voltar.";
        messageIsError = true;
    }

    // Marks `field` as the one the refusal is about (null: none) and puts the cursor there.
    function markRefused(field) {
        if (refusedField)
            refusedField.refused = false;
        refusedField = field;
        if (field) {
            field.refused = true;
            field.selectAll();
            field.forceActiveFocus();
        }
    }

    // Shows the current message for a while, then closes.
    function closeAfterHold() {
        loading = false;
        holdTimer.interval = holdMs;
        holdTimer.restart();
    }

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(520 * unit, (parent ? parent.width : 520 * unit) - 40 * unit)
    padding: 0
    onClosed: holdTimer.stop()

    Timer {
        id: holdTimer
        repeat: false
        onTriggered: popup.close()
    }

    Overlay.modal: Rectangle { color: "#8010161d" }

    background: Rectangle {
        radius: 10 * popup.unit
        color: "#ffffff"
        border.color: "#c9d3de"
    }

    contentItem: ColumnLayout {
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 52 * popup.unit
            radius: 10 * popup.unit
            color: popup.accent
            Rectangle { // square the lower corners
                anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
                height: parent.radius
                color: parent.color
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 20 * popup.unit
                text: popup.title
                color: "#ffffff"
                font.bold: true
                font.pixelSize: 17 * popup.unit
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 20 * popup.unit
            spacing: 12 * popup.unit

            Label {
                visible: text !== ""
                text: popup.intro
                wrapMode: Text.WordWrap
                color: "#3c4a59"
                Layout.fillWidth: true
            }

            ColumnLayout {
                id: formColumn
                enabled: !popup.loading
                spacing: 8 * popup.unit
                Layout.fillWidth: true
            }

            // The message and the wait, in a room that keeps its largest height.
            Item {
                id: statusArea
                objectName: "popupStatusArea"
                visible: popup.statusRoom > 0 || popup.message !== "" || popup.loading
                Layout.fillWidth: true
                implicitHeight: Math.max(popup.statusRoom, popup.statusNeeded)

                ColumnLayout {
                    id: statusColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    spacing: 12 * popup.unit

                    Rectangle {
                        id: messageBox
                        objectName: "popupMessage"
                        visible: popup.message !== ""
                        Layout.fillWidth: true
                        implicitHeight: messageLabel.implicitHeight + 20 * popup.unit
                        radius: 6 * popup.unit
                        color: popup.messageIsError ? "#fdecea" : "#fff6e0"
                        border.color: popup.messageIsError ? "#e7a6a0" : "#ecd08f"
                        Label {
                            id: messageLabel
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 10 * popup.unit
                            text: popup.message
                            wrapMode: Text.WordWrap
                            color: popup.messageIsError ? "#8e1b12" : "#6b4b00"
                        }
                    }

                    // The wait has a line of its own, so the buttons keep their room.
                    RowLayout {
                        objectName: "popupWaiting"
                        visible: popup.loading
                        Layout.fillWidth: true
                        spacing: 10 * popup.unit
                        BusyIndicator {
                            id: waitIndicator
                            running: popup.loading
                            implicitWidth: 32 * popup.unit
                            implicitHeight: 32 * popup.unit
                        }
                        Label {
                            id: waitLabel
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: "Aguardando a resposta do serviço…"
                            color: "#5b6b7c"
                        }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10 * popup.unit
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "popupCloseButton"
                    text: "Fechar"
                    flat: true
                    onClicked: popup.close()
                }
                Button {
                    objectName: "popupSubmitButton"
                    text: popup.submitText
                    highlighted: true
                    enabled: !popup.loading && popup.canSubmit
                    onClicked: popup.submitted()
                }
            }
        }
    }
}
