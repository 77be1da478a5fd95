#pragma once
// The alert raising: walks the alert list ("ERS") of each status message, picks
// the catalogue's definition for each entry's alert code, fills in what the entry
// adds, stamps it and hands a copy to the tray manager. Belongs to the QML bridge,
// which creates it with its configuration copy; GUI thread only.

#include "errmessage.h"
#include "guiconfig.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <functional>

namespace quillmark {

class AlertRaising : public QObject {
    Q_OBJECT
public:
    // `config` is the bridge's configuration copy; its operation-state title goes
    // into the blocked-device alerts. It must outlive this object.
    explicit AlertRaising(const GuiConfig& config, QObject* parent = nullptr);

    // Builds the alert catalogue. Once, before any status message arrives.
    void initAlertParameters();
    // Raises the alerts listed under "ERS" of a status message, in list order.
    void evaluateErrorRecords(const QJsonObject& status);
    // Raises one entry's alert when its code has a definition.
    void evaluateErrorRecord(const QJsonObject& entry);
    // Stamps `definition` with the current time (and its "INT" start time) and
    // emits a copy of it.
    void raiseAlert(ErrMessage& definition);

    // The local time the stamps use. Tests set a clock of their own.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

signals:
    void request_popup_message(ErrMessage message);

private:
    const GuiConfig& m_config;
    std::function<QDateTime()> m_clock;
};

} // namespace quillmark
