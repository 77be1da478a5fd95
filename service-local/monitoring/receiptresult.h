#pragma once
// The forms a receipt update takes on its way out: the result file in
// "ResultsToSend" (its name and compact UTF-8 content), the receipt payload
// published on the receipt topic, the republished form of a waiting result file
// and link message 89 for the tray program. Pure functions; any thread.

#include "cuponstate.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// What a receipt update is written with besides its record.
struct ReceiptResultContext {
    QString cnpj;         // the configured CNPJ
    QString serial;       // the device serial of the last good status read
    QDateTime updateTime; // the time of this update
};

// "<cfeId>&<state>&<cancelled>.json", numbers in decimal (-1 with its sign).
QString resultFileName(const CuponState& record);

// The result object; dates ("CREATION", "TIMESTAMP") in `dateFormat`.
QJsonObject resultObject(const CuponState& record, const ReceiptResultContext& context,
                         const QString& dateFormat);

// The result file's content: the object with date and time, compact, UTF-8.
QByteArray resultFileContent(const CuponState& record, const ReceiptResultContext& context);

// The receipt payload of a new update: the object with dates alone ("dd/MM/yyyy"),
// indented as Qt's JSON writer indents (four blanks a level, a line feed at the end).
QString receiptPayload(const CuponState& record, const ReceiptResultContext& context);

// A waiting result file's object made ready to publish again: "CREATION" and
// "TIMESTAMP" rewritten from date and time to the date alone (empty when missing
// or not in that form), "CONTENT" dropped; the caller sends it compact.
QJsonObject republishedObject(QJsonObject fileObject);

// Link message 89: the receipt update for the tray program, compact.
QString cupomGuiMessage(const QString& path, const QString& updateTimeText, const CuponState& record);

// The date-and-time form of the result file and of message 89.
inline const QString kResultDateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// The date form of the receipt payload.
inline const QString kPayloadDateFormat = QStringLiteral("dd/MM/yyyy");
