#pragma once
// The tray program's alert record: one alert definition of the catalogue, or a
// raised copy of one on its way to the tray manager. A plain value type, copied
// freely (texts and maps are implicitly shared); travels through queued signals
// under the registered name "ErrMessage".

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quillmark {

struct ErrMessage {
    QString text;                     // balloon message
    QString title;                    // balloon title
    QString paintFunction;            // scene function of the status panels; carried only
    QString restoreFunction;          // its counterpart; carried only
    QString tableText;                // longer description; carried only
    QString shortText;                // the alarm table's description
    QString timeText;                 // "<raised>&&<since>", set when raised
    int paintIndex = 0;               // carried only
    int icon = 0;                     // QSystemTrayIcon::MessageIcon: 2 warning, 3 critical
    int balloonMs = 0;                // the balloon's display time, also added to the pause after it
    int level = 0;                    // carried only
    bool flagA = false;               // carried only
    QVariantMap params;               // "INT": the condition's start time, "yyyy/MM/dd-hh:mm:ss"
    QMap<QString, QString> adviceMap; // advice lines under "1", "2", ...
    int priority = 0;                 // carried only
    QObject* paintTarget = nullptr;   // not owned; carried only
    int type = 0;                     // 1 to 16, the service's alert code "IDS"
    int tableCategory = 0;            // the alarm table's category, -1 to 3
    bool flagB = false;               // carried only
};

// Registers ErrMessage under the name "ErrMessage" for queued signals. Once, at start.
void registerErrMessageType();

} // namespace quillmark

Q_DECLARE_METATYPE(quillmark::ErrMessage)
