import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The receipt list: every receipt the service reported, newest first, coloured
// by its outcome (authorised, in process, rejected or error), cancelled ones
// marked. It follows the service's updates while it is shown. A chosen row shows
// its key whole below the list, where it can be selected and copied.
ColumnLayout {
    id: receiptsView
    objectName: "cupomPage"
    spacing: 10 * window.u

    // The chosen receipt, by its key ("" none): the choice follows the receipt
    // when the list is refreshed, and ends when the receipt is no longer shown.
    property string chosenKey: ""
    // The time column holds a whole date and time at every size.
    readonly property real timeColumnWidth: Math.max(150 * window.u, timeMetrics.advanceWidth + 6 * window.u)
    TextMetrics { id: timeMetrics; text: "00/00/0000 00:00:00" }
    // Each tab's receipts as the search leaves them; the tabs count these.
    readonly property var allRows: window.filterRows(window.cupomAll, cupomSearch.text)
    readonly property var processingRows: window.filterRows(window.cupomProcessing, cupomSearch.text)
    readonly property var processedRows: window.filterRows(window.cupomProcessed, cupomSearch.text)
    readonly property var rows: cupomTabs.currentIndex === 1 ? processingRows
                              : cupomTabs.currentIndex === 2 ? processedRows : allRows
    // The key last put on the clipboard, while "Copiada" is said ("" none): the note
    // is shown beside that key only.
    property string copiedKey: ""
    readonly property var chosenRow: {
        var at = indexOfKey(chosenKey);
        return at >= 0 ? rows[at] : null;
    }
    onRowsChanged: followChoice()

    // The shown row of receipt `key`, -1 none.
    function indexOfKey(key) {
        if (key === "")
            return -1;
        for (var i = 0; i < rows.length; ++i) {
            if (window.text(rows[i][3]) === key)
                return i;
        }
        return -1;
    }
    // Chooses the receipt of shown row `index` (the user's choice).
    function choose(index) {
        if (index < 0 || index >= rows.length)
            return;
        chosenKey = window.text(rows[index][3]);
        cupomList.currentIndex = index;
        cupomList.positionViewAtIndex(index, ListView.Contain);
    }
    // After a refresh the list's current row is the chosen receipt's again, or
    // none when it is gone. The view may move its current row while it takes
    // the new rows in, so this runs once it has.
    function followChoice() {
        if (indexOfKey(chosenKey) < 0)
            chosenKey = "";
        Qt.callLater(function() { cupomList.currentIndex = receiptsView.indexOfKey(receiptsView.chosenKey); });
    }

    // Row fields: [number, date and time, SEFAZ text, key, outcome, cancelled].
    function outcomeColor(outcome) {
        return outcome === "autorizado" ? window.ok : outcome === "processando" ? window.warn : window.danger;
    }
    function outcomeName(outcome) {
        return outcome === "autorizado" ? "Autorizado" : outcome === "processando" ? "Em processamento" : "Rejeitado ou com erro";
    }
    // Puts `key` on the clipboard.
    function copyKey(key) {
        clipboardHelper.text = key;
        clipboardHelper.selectAll();
        clipboardHelper.copy();
        clipboardHelper.text = "";
        copiedKey = key;
        copiedTimer.restart();
    }

    TextInput {
        id: clipboardHelper
        visible: false
    }
    Timer {
        id: copiedTimer
        interval: 2500
        onTriggered: receiptsView.copiedKey = ""
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 18 * window.u
        Layout.rightMargin: 18 * window.u
        Layout.topMargin: 16 * window.u
        spacing: 10 * window.u
        Label {
            text: "Cupons"
            font.pixelSize: 20 * window.u
            font.bold: true
            color: "#1d2a38"
        }
        Item { Layout.fillWidth: true }
        TextField {
            id: cupomSearch
            objectName: "cupomSearch"
            Layout.preferredWidth: 300 * window.u
            Layout.minimumWidth: 120 * window.u
            Layout.fillWidth: true
            Layout.maximumWidth: 300 * window.u
            placeholderText: "Buscar por número ou parte da chave"
            selectByMouse: true
        }
        Button {
            objectName: "cupomRefreshButton"
            text: "Atualizar"
            onClicked: window.cupomUIUpdate()
        }
    }

    FlatTabBar {
        id: cupomTabs
        objectName: "cupomTabs"
        Layout.leftMargin: 18 * window.u
        Layout.rightMargin: 18 * window.u
        Layout.fillWidth: true
        FlatTab { text: "Todos (" + receiptsView.allRows.length + ")" }
        FlatTab { text: "Em processamento (" + receiptsView.processingRows.length + ")" }
        FlatTab { text: "Concluídos (" + receiptsView.processedRows.length + ")" }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: 18 * window.u
        Layout.rightMargin: 18 * window.u
        radius: 8 * window.u
        color: "#ffffff"
        border.color: "#d9e0e8"
        clip: true

        Label {
            objectName: "cupomEmptyLabel"
            visible: cupomList.count === 0
            anchors.centerIn: parent
            color: "#5b6b7c"
            text: window.cupomEmpty ? "Nenhum cupom registrado."
                : cupomSearch.text.trim() !== "" ? "Nenhum cupom com esse número ou chave."
                : cupomTabs.currentIndex === 1 ? "Nenhum cupom em processamento."
                : "Nenhum cupom concluído."
        }

        ListView {
            id: cupomList
            objectName: "cupomList"
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            model: receiptsView.rows
            headerPositioning: ListView.OverlayHeader
            // The choice is the receipt's key, never the row's place: the keys
            // move it from the chosen row, not from the view's current index.
            keyNavigationEnabled: false
            activeFocusOnTab: true
            currentIndex: -1
            highlightFollowsCurrentItem: false
            // The window's focus ring goes around the whole list while it or
            // one of its rows has the keyboard, after a click as after Tab.
            readonly property bool ringWhole: true
            Keys.onPressed: function(event) {
                var at = receiptsView.indexOfKey(receiptsView.chosenKey);
                var page = Math.max(1, Math.floor(height / (48 * window.u)));
                if (event.matches(StandardKey.Copy)) {
                    if (receiptsView.chosenKey !== "")
                        receiptsView.copyKey(receiptsView.chosenKey);
                    event.accepted = true;
                } else if (event.key === Qt.Key_Down) {
                    receiptsView.choose(at < 0 ? 0 : Math.min(count - 1, at + 1));
                    event.accepted = true;
                } else if (event.key === Qt.Key_Up) {
                    receiptsView.choose(at < 0 ? 0 : Math.max(0, at - 1));
                    event.accepted = true;
                } else if (event.key === Qt.Key_PageDown) {
                    receiptsView.choose(Math.min(count - 1, Math.max(0, at) + page));
                    event.accepted = true;
                } else if (event.key === Qt.Key_PageUp) {
                    receiptsView.choose(Math.max(0, at - page));
                    event.accepted = true;
                } else if (event.key === Qt.Key_Home) {
                    receiptsView.choose(0);
                    event.accepted = true;
                } else if (event.key === Qt.Key_End) {
                    receiptsView.choose(count - 1);
                    event.accepted = true;
                }
            }
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            // Number and date on the left, the outcome and SEFAZ's text in the
            // middle; the key on a line of its own under them.
            header: Rectangle {
                z: 2
                width: cupomList.width
                height: 36 * window.u
                color: "#f4f7fa"
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14 * window.u
                    anchors.rightMargin: 14 * window.u
                    spacing: 12 * window.u
                    Label { text: "Número"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: 70 * window.u; elide: Text.ElideRight }
                    Label { text: "Data e hora"; font.bold: true; color: "#5b6b7c"; Layout.preferredWidth: receiptsView.timeColumnWidth; elide: Text.ElideRight }
                    Label { text: "Resultado na SEFAZ e chave"; font.bold: true; color: "#5b6b7c"; Layout.fillWidth: true; elide: Text.ElideRight }
                }
            }

            delegate: Rectangle {
                id: receiptRow
                readonly property var row: modelData
                readonly property string outcome: window.text(row[4])
                readonly property bool cancelled: window.text(row[5]) === "1"
                readonly property bool chosen: window.text(row[3]) === receiptsView.chosenKey
                objectName: "cupomRow" + index
                width: cupomList.width
                height: rowColumn.implicitHeight + 14 * window.u
                color: chosen ? "#e3eefa" : index % 2 ? "#fafbfd" : "#ffffff"

                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: function(mouse) {
                        receiptsView.choose(index);
                        // The keys (Ctrl+C, the arrows) now act on the list.
                        cupomList.forceActiveFocus(Qt.MouseFocusReason);
                        if (mouse.button === Qt.RightButton)
                            rowMenu.popup();
                    }
                    onDoubleClicked: receiptsView.copyKey(window.text(row[3]))
                }
                Menu {
                    id: rowMenu
                    MenuItem {
                        text: "Copiar a chave"
                        onTriggered: receiptsView.copyKey(window.text(receiptRow.row[3]))
                    }
                }

                RowLayout {
                    id: rowColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 14 * window.u
                    anchors.rightMargin: 14 * window.u
                    spacing: 12 * window.u
                    Label {
                        text: window.text(row[0])
                        font.bold: true
                        color: "#1d2a38"
                        Layout.preferredWidth: 70 * window.u
                        Layout.alignment: Qt.AlignTop
                        elide: Text.ElideRight
                    }
                    Label {
                        text: window.shownTime(row[1])
                        color: "#3c4a59"
                        Layout.preferredWidth: receiptsView.timeColumnWidth
                        Layout.alignment: Qt.AlignTop
                        elide: Text.ElideRight
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2 * window.u
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8 * window.u
                            Rectangle {
                                objectName: "outcomeDot"
                                readonly property string outcome: receiptRow.outcome
                                // Beside the first line of a SEFAZ text that takes two.
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 5 * window.u
                                implicitWidth: 10 * window.u
                                implicitHeight: 10 * window.u
                                radius: width / 2
                                color: receiptsView.outcomeColor(receiptRow.outcome)
                            }
                            Label {
                                objectName: "cancelledMark"
                                visible: receiptRow.cancelled
                                Layout.alignment: Qt.AlignTop
                                text: "CANCELADO"
                                color: "#ffffff"
                                font.pixelSize: 11 * window.u
                                font.bold: true
                                leftPadding: 6 * window.u
                                rightPadding: 6 * window.u
                                background: Rectangle { radius: 3 * window.u; color: "#6d4c41" }
                            }
                            Label {
                                id: sefazText
                                text: window.text(row[2])
                                color: receiptRow.outcome === "autorizado" ? "#1d2a38"
                                     : receiptRow.outcome === "processando" ? "#7a5200" : "#8e1b12"
                                // Never cut: a long rejection text takes a second line.
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1 // the row's width decides, not the text's
                            }
                        }
                        Label {
                            id: keyText
                            text: window.text(row[3])
                            font.family: "monospace"
                            font.pixelSize: 12 * window.u
                            color: receiptRow.cancelled ? "#8a96a3" : "#5b6b7c"
                            // Whole, on two lines where one is too narrow: it is read digit by digit.
                            wrapMode: Text.WrapAnywhere
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            HoverHandler { id: keyHover }
                            ToolTip.visible: keyHover.hovered && keyText.visible
                            ToolTip.text: keyText.text + "\nDois cliques copiam a chave."
                        }
                    }
                }
            }
        }
    }

    // The chosen receipt, whole: its key can be selected and copied here.
    Rectangle {
        objectName: "cupomDetail"
        Layout.fillWidth: true
        Layout.leftMargin: 18 * window.u
        Layout.rightMargin: 18 * window.u
        Layout.bottomMargin: 18 * window.u
        implicitHeight: detailColumn.implicitHeight + 16 * window.u
        radius: 8 * window.u
        color: "#ffffff"
        border.color: "#d9e0e8"

        ColumnLayout {
            id: detailColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 10 * window.u
            spacing: 4 * window.u
            ElidedLabel {
                objectName: "cupomDetailText"
                Layout.fillWidth: true
                color: "#3c4a59"
                text: receiptsView.chosenRow === null
                    ? "Escolha um cupom para copiar a chave (dois cliques, botão direito ou Ctrl+C)."
                    : "Cupom " + window.text(receiptsView.chosenRow[0]) + " · "
                      + receiptsView.outcomeName(window.text(receiptsView.chosenRow[4]))
                      + (window.text(receiptsView.chosenRow[5]) === "1" ? " · cancelado" : "")
                      + " · " + window.shownTime(receiptsView.chosenRow[1])
            }
            RowLayout {
                visible: receiptsView.chosenRow !== null
                Layout.fillWidth: true
                spacing: 8 * window.u
                TextField {
                    id: keyField
                    objectName: "cupomKeyField"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: 12 * window.u
                    text: receiptsView.chosenRow === null ? "" : window.text(receiptsView.chosenRow[3])
                }
                Button {
                    objectName: "copyKeyButton"
                    text: "Copiar a chave"
                    onClicked: receiptsView.copyKey(keyField.text)
                }
                Label {
                    id: copiedNote
                    objectName: "copiedNote"
                    visible: receiptsView.copiedKey !== "" && receiptsView.copiedKey === keyField.text
                    text: "Copiada"
                    color: window.ok
                }
            }
        }
    }
}
