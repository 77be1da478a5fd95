/*
 * Turns a receipt record into file names and JSON texts, without keeping state. resultObject
 * builds the common object, and resultFileContent and receiptPayload differ only in date format
 * and layout. republishedObject parses the dates that resultFileContent wrote, so both must keep
 * using kResultDateTimeFormat.
 */
#include "receiptresult.h"

#include <QJsonDocument>

QString resultFileName(const CuponState& record)
{
    // For cfeId "CFe1", state 3 and cancelled 0 the name is "CFe1&3&0.json", so a change of state
    // gives another file rather than replacing the earlier one.
    return record.cfeId + QLatin1Char('&') + QString::number(record.state) + QLatin1Char('&') +
           QString::number(record.cancelled) + QStringLiteral(".json");
}

QJsonObject resultObject(const CuponState& record, const ReceiptResultContext& context,
                         const QString& dateFormat)
{
    QJsonObject sefaz;
    sefaz.insert(QStringLiteral("MESSAGE"), record.sefazMessage);
    sefaz.insert(QStringLiteral("VALID"), record.sefazValid ? 1 : 0);

    // QJsonObject keeps its keys sorted, so the order of these inserts does not affect the written
    // text.
    QJsonObject object;
    object.insert(QStringLiteral("CANCELLED"), record.cancelled);
    object.insert(QStringLiteral("CFE_ID"), record.cfeId);
    object.insert(QStringLiteral("CNPJ"), context.cnpj);
    object.insert(QStringLiteral("CREATION"), localTimeText(record.creationTime, dateFormat));
    object.insert(QStringLiteral("FOREIGN"), record.foreign);
    object.insert(QStringLiteral("SAT"), context.serial);
    object.insert(QStringLiteral("SEFAZSTATUS"), sefaz);
    object.insert(QStringLiteral("STATE"), record.state);
    object.insert(QStringLiteral("TIMESTAMP"), context.updateTime.toString(dateFormat));
    return object;
}

QByteArray resultFileContent(const CuponState& record, const ReceiptResultContext& context)
{
    return QJsonDocument(resultObject(record, context, kResultDateTimeFormat)).toJson(QJsonDocument::Compact);
}

QString receiptPayload(const CuponState& record, const ReceiptResultContext& context)
{
    const QJsonObject object = resultObject(record, context, kPayloadDateFormat);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

QJsonObject republishedObject(QJsonObject fileObject)
{
    for (const QString& key : {QStringLiteral("CREATION"), QStringLiteral("TIMESTAMP")}) {
        // "2024-03-05 14:30:00" becomes "05/03/2024". A missing key reads as an empty text, fails
        // to parse and is inserted as an empty string, so both keys are present afterwards.
        const QDateTime time = QDateTime::fromString(fileObject.value(key).toString(), kResultDateTimeFormat);
        fileObject.insert(key, time.isValid() ? time.toString(kPayloadDateFormat) : QString());
    }
    fileObject.remove(QStringLiteral("CONTENT"));
    return fileObject;
}

QString cupomGuiMessage(const QString& path, const QString& updateTimeText, const CuponState& record)
{
    QJsonObject object;
    object.insert(QStringLiteral("CUPOM_KEY"), record.cfeId);
    object.insert(QStringLiteral("CUPOM_PATH"), path);
    object.insert(QStringLiteral("CUPOM_SEFAZ_MSG"), record.sefazMessage);
    object.insert(QStringLiteral("CUPOM_SEFAZ_VALID"), record.sefazValid ? 1 : 0);
    object.insert(QStringLiteral("CUPOM_STATE"), record.state);
    // The caller's text goes in unchanged; unlike the result object, no format is applied here.
    object.insert(QStringLiteral("CUPOM_TIMESTAMP"), updateTimeText);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
