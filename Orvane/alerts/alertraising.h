#pragma once
// The alert raising: walks the alert list ("ERS") of each status message, picks
// the catalogue's definition for each entry's alert code, fills in what the entry
// adds, stamps it and hands a copy to the tray manager. Belongs to the QML bridge,
// which creates it with its configuration copy; GUI thread only.

#include "errmessage.h"
#include "guiconfig.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <limits>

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

    // The time the stamps use, in milliseconds since the epoch, shown in local
    // time. Tests set a clock of their own.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

signals:
    void request_popup_message(ErrMessage message);

private:
    // The current time as "dd-MM-yyyy hh:mm:ss", formatted once per second.
    QString nowText();
    // A start time "yyyy/MM/dd-hh:mm:ss" as "dd-MM-yyyy hh:mm:ss", empty when it
    // cannot be read. Standing alerts repeat their start times with every status
    // message, so the recent ones are kept.
    QString startTimeText(const QString& startTime);

    const GuiConfig& m_config;
    std::function<qint64()> m_clock;
    qint64 m_nowSecond = std::numeric_limits<qint64>::min();
    QString m_nowText;
    QHash<QString, QString> m_startTimeTexts;
};

} // namespace quillmark
