import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The status view: the service link, the credential the service waits for, the
// device's state at a glance, its groups of values and the latest alarms.
// Its bar lies over the content's own right margin.
PageScrollView {
    id: statusPage
    objectName: "statusPage"

    ColumnLayout {
        width: statusPage.availableWidth
        spacing: 14 * window.u

        Item { implicitHeight: 4 * window.u }

        Rectangle {
            objectName: "serviceDownBanner"
            visible: !window.serviceUp
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            implicitHeight: serviceDownText.implicitHeight + 20 * window.u
            radius: 6 * window.u
            color: "#fff6e0"
            border.color: "#ecd08f"
            Label {
                id: serviceDownText
                objectName: "serviceDownText"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 10 * window.u
                wrapMode: Text.WordWrap
                color: "#6b4b00"
                text: window.serviceServingAnother
                    ? "O serviço Orvane está atendendo outro programa Quillmark, de outra sessão; a conexão "
                      + "volta sozinha quando ele for fechado. Os dados abaixo podem estar desatualizados."
                    : "Sem conexão com o serviço Orvane. Os dados abaixo podem estar desatualizados; "
                      + "o Quillmark volta a se conectar sozinho quando o serviço estiver em execução."
            }
        }

        // A credential the service still waits for, its popup closed.
        Rectangle {
            objectName: "awaitedCredentialBanner"
            visible: window.serviceUp && window.awaitedCredential !== 0
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            implicitHeight: awaitedRow.implicitHeight + 20 * window.u
            radius: 6 * window.u
            color: "#fdecea"
            border.color: "#e7a6a0"
            RowLayout {
                id: awaitedRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.margins: 10 * window.u
                spacing: 12 * window.u
                Label {
                    objectName: "awaitedCredentialText"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: "#8e1b12"
                    text: (window.awaitedCredential === 1 ? "O serviço aguarda o código de ativação do equipamento"
                           : window.awaitedCredential === 2 ? "O serviço aguarda o CNPJ do estabelecimento"
                           : "O serviço aguarda o CNPJ e o código de ativação")
                        + " para monitorar o equipamento; enquanto isso o estado mostrado não é atualizado."
                }
                Button {
                    objectName: "reopenCredentialButton"
                    text: "Informar agora"
                    highlighted: true
                    onClicked: window.reopenCredentialPopup()
                }
            }
        }

        // Summary: the device's state at a glance.
        Card {
            unit: window.u
            id: summary
            objectName: "statusSummary"
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            fill: window.unreadable ? "#fdecea" : "#ffffff"
            edge: window.unreadable ? window.danger : "#d9e0e8"
            edgeWidth: window.unreadable ? 2 : 1

            // Four blocks in a row; two rows of two on a narrow window.
            GridLayout {
                id: summaryRow
                anchors.fill: parent
                columns: statusPage.availableWidth < 900 * window.u ? 2 : 4
                columnSpacing: 24 * window.u
                rowSpacing: 12 * window.u

                // The mark agrees with the worst alarm still standing: red for a
                // critical one or an unreadable device, orange for any other alarm
                // or too many pending receipts, green when all is well. Without a
                // read over the current link (the service down, or its first read
                // still to come) it is neutral: nothing known is shown as well.
                ColumnLayout {
                    spacing: 2 * window.u
                    Rectangle {
                        id: stateMark
                        objectName: "stateMark"
                        readonly property int level: !window.serviceUp || !window.statusFresh ? -1
                                                   : window.unreadable || window.standingLevel === 2 ? 2
                                                   : window.standingLevel === 1 || window.pendingCount >= window.maxIntern ? 1
                                                   : 0
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 54 * window.u
                        implicitHeight: 54 * window.u
                        radius: width / 2
                        color: level === 2 ? window.danger : level === 1 ? window.warn : level === 0 ? window.ok : "#9aa7b4"
                        Label {
                            anchors.centerIn: parent
                            color: "#ffffff"
                            font.bold: true
                            font.pixelSize: 26 * window.u
                            text: parent.level >= 1 ? "!" : parent.level === 0 ? "✓" : "–"
                        }
                    }
                    Label {
                        objectName: "stateMarkCaption"
                        visible: stateMark.level === -1
                        Layout.alignment: Qt.AlignHCenter
                        text: "sem leitura"
                        color: "#5b6b7c"
                        font.pixelSize: 11 * window.u
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4 * window.u
                    Label {
                        objectName: "unreadableTitle"
                        visible: window.unreadable
                        text: window.deviceName + " não pode ser lido"
                        color: window.danger
                        font.bold: true
                        font.pixelSize: 22 * window.u
                    }
                    Label {
                        visible: window.unreadable
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        color: "#8e1b12"
                        text: "Falha na leitura em " + window.unreadableSince
                            + ". Verifique o cabo e a alimentação do equipamento; se persistir, desligue e religue o "
                            + window.deviceName + ". Os valores abaixo são da última leitura bem-sucedida."
                    }
                    Label {
                        objectName: "stateTitleLabel"
                        visible: !window.unreadable
                        // A long device state ("Bloqueio autônomo por ...") takes a second line.
                        wrapMode: Text.WordWrap
                        text: !window.statusSeen ? "Aguardando a primeira leitura do equipamento"
                                                 : (window.stateTitle !== "" ? window.stateTitle : window.deviceName)
                        color: "#1d2a38"
                        font.bold: true
                        font.pixelSize: 22 * window.u
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "summaryLine"
                        visible: !window.unreadable
                        color: "#5b6b7c"
                        Layout.fillWidth: true
                        // A narrow window puts the battery on a line of its own rather than cut it.
                        wrapMode: Text.WordWrap
                        text: window.statusSeen
                            // Each part held together (no-break spaces): a line ends only between parts.
                            ? window.deviceName + "\u00a0nº\u00a0" + (window.serial || "—")
                              + "  ·  software\u00a0" + (window.softwareVersion || "—")
                              + "  ·  bateria\u00a0" + (window.battery !== "" ? window.batteryWords(window.battery) : "—").replace(/ /g, "\u00a0")
                            : "O serviço envia o estado do equipamento a cada leitura."
                    }
                    ElidedLabel {
                        objectName: "standingAlarmsLabel"
                        visible: window.standingLevel >= 1
                        Layout.fillWidth: true
                        color: window.standingLevel === 2 ? window.danger : "#7a5200"
                        font.bold: true
                        // Without a read over the current link the alarms are those of the last one.
                        text: (window.standingLevel === 2 ? "Alarme crítico" : "Alarmes")
                            + (!window.serviceUp || !window.statusFresh ? " na última leitura"
                               : window.standingLevel === 2 ? " ativo" : " ativos") + ": veja Alarmes."
                    }
                }

                ColumnLayout {
                    spacing: 2 * window.u
                    Label { text: "Última leitura"; color: "#5b6b7c"; font.pixelSize: 12 * window.u }
                    Label {
                        objectName: "lastReadLabel"
                        text: window.statusTime !== "" ? window.shownTime(window.statusTime) : "—"
                        font.bold: true
                        font.pixelSize: 18 * window.u
                        color: "#1d2a38"
                    }
                }

                ColumnLayout {
                    spacing: 2 * window.u
                    Layout.preferredWidth: 190 * window.u
                    ElidedLabel {
                        text: window.pendingCount >= window.maxIntern ? "Cupons pendentes acima do limite" : "Cupons pendentes"
                        color: "#5b6b7c"
                        font.pixelSize: 12 * window.u
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "pendingLabel"
                        text: window.pendingCount + " (limite: " + window.maxIntern + ")"
                        font.bold: true
                        font.pixelSize: 18 * window.u
                        color: window.pendingCount >= window.maxIntern ? window.warn : "#1d2a38"
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 6 * window.u
                        radius: 3 * window.u
                        color: "#e3e8ee"
                        Rectangle {
                            height: parent.height
                            radius: parent.radius
                            width: parent.width * Math.min(1, window.pendingCount / Math.max(1, window.maxIntern))
                            color: window.pendingCount >= window.maxIntern ? window.warn : window.accent
                        }
                    }
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            // Three groups side by side where they fit, two on a smaller window, one on a narrow one.
            columns: statusPage.availableWidth < 700 * window.u ? 1
                   : window.deviceKind === 1 || statusPage.availableWidth < 1200 * window.u ? 2 : 3
            columnSpacing: 14 * window.u
            rowSpacing: 14 * window.u

            StatusGroup {
                objectName: "networkGroup"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                unit: window.u
                stale: window.unreadable
                title: "Rede"
                labels: ["Estado", "Endereçamento", "Endereço IP", "MAC", "Máscara", "Gateway", "DNS 1", "DNS 2"]
                values: window.networkValues.map(function(v, i) { return i === 1 ? window.addressingWords(v) : v; })
            }
            StatusGroup {
                objectName: "internGroup"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                unit: window.u
                stale: window.unreadable
                title: "Interno"
                accent: "#6a4fb3"
                labels: ["Memória total", "Memória usada", "Relógio do equipamento", "Versão do software", "Versão do leiaute", "Bateria"]
                values: window.internValues.map(function(v, i) {
                    return i === 2 ? window.shownTime(v) : i === 5 ? window.batteryWords(v) : v;
                })
            }
            StatusGroup {
                objectName: "fiscalGroup"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                unit: window.u
                stale: window.unreadable
                title: "Fiscal"
                accent: window.fiscal
                labels: window.fiscalHasList
                    ? ["Último CF-e emitido", "Primeiro CF-e na memória", "Último CF-e na memória", "Última transmissão", "Última comunicação", "Certificado emitido", "Certificado vence"]
                    : ["Última transmissão", "Última comunicação", "Certificado emitido", "Certificado vence"]
                values: (window.fiscalHasList ? window.fiscoValues : window.fiscoValues.slice(3))
                    .map(function(v) { return window.shownTime(v); })
            }
            StatusGroup {
                objectName: "mfeGroup"
                visible: window.deviceKind === 1
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                unit: window.u
                stale: window.unreadable
                title: "MF-e"
                accent: "#b7791f"
                labels: ["Bateria", "CF-e", "Canal de rede", "VIO", "IMP", "Alimentação", "GPP", "GPD", "GSN"]
                values: window.mfeValues.map(function(v, i) { return i === 0 ? window.batteryWords(v) : window.shownTime(v); })
            }
        }

        Card {
            objectName: "recentAlarms"
            unit: window.u
            Layout.fillWidth: true
            Layout.leftMargin: 18 * window.u
            Layout.rightMargin: 18 * window.u
            Layout.bottomMargin: 18 * window.u

            ColumnLayout {
                anchors.fill: parent
                spacing: 6 * window.u
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        text: "Alarmes recentes"
                        font.bold: true
                        font.pixelSize: 15 * window.u
                        color: "#1d2a38"
                        Layout.fillWidth: true
                    }
                    Button {
                        visible: window.alarmRows.length > 0
                        text: "Ver todos"
                        flat: true
                        onClicked: window.showPage(2)
                    }
                }
                Label {
                    visible: window.alarmRows.length === 0
                    text: "Nenhum alarme desde que o Quillmark foi aberto."
                    color: "#5b6b7c"
                }
                Repeater {
                    model: window.alarmRows.slice(0, 3)
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12 * window.u
                        Label {
                            text: window.categoryName(modelData.category)
                            color: "#ffffff"
                            font.pixelSize: 12 * window.u
                            font.bold: true
                            leftPadding: 9 * window.u
                            rightPadding: 9 * window.u
                            topPadding: 2 * window.u
                            bottomPadding: 2 * window.u
                            background: Rectangle {
                                radius: height / 2
                                color: window.categoryColor(modelData.category)
                            }
                        }
                        Label {
                            text: modelData.text
                            font.bold: true
                            color: "#1d2a38"
                            Layout.fillWidth: true
                            elide: Text.ElideRight
                        }
                        Label {
                            text: modelData.raised
                            color: "#5b6b7c"
                            Layout.maximumWidth: 170 * window.u
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
