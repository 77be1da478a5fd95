#include "alertraising.h"

#include "trayalertcatalogue.h"

#include <QDateTime>
#include <QJsonValue>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmark {

namespace {

const QString kStartTimeKey = QStringLiteral("INT");
const QString kTimeFormat = QStringLiteral("dd-MM-yyyy hh:mm:ss");
// Start times kept formatted; the list is emptied when it reaches this size.
constexpr int kStartTimeTextsLimit = 64;

// A JSON number truncated toward zero and held within the int range; 0 for
// anything else.
int truncatedInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    if (std::isnan(number))
        return 0;
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(number);
}

// The text of a JSON string; the empty text for anything else.
QString text(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

// The entry indexes 0 to count-1 that can hold an entry: all of them when the
// list is at least that large, else those of its keys that are "ER" and an index
// in decimal, ascending. Entries that are absent raise nothing either way, so a
// large "CNT" costs no more than the list itself.
QVector<int> entryIndexes(const QJsonObject& errors, int count)
{
    QVector<int> indexes;
    if (count <= 0)
        return indexes;
    if (count <= errors.size()) {
        indexes.reserve(count);
        for (int i = 0; i < count; ++i)
            indexes << i;
        return indexes;
    }
    for (auto it = errors.constBegin(); it != errors.constEnd(); ++it) {
        const QString& key = it.key();
        if (!key.startsWith(QLatin1String("ER")))
            continue;
        bool ok = false;
        const int index = key.midRef(2).toInt(&ok);
        if (ok && index >= 0 && index < count && key == QStringLiteral("ER") + QString::number(index))
            indexes << index;
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

} // namespace

AlertRaising::AlertRaising(const GuiConfig& config, QObject* parent)
    : QObject(parent), m_config(config), m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

void AlertRaising::initAlertParameters()
{
    initAlertCatalogue();
}

void AlertRaising::evaluateErrorRecords(const QJsonObject& status)
{
    const QJsonObject errors = status.value(QStringLiteral("ERS")).toObject();
    const int count = truncatedInt(errors.value(QStringLiteral("CNT")));
    for (const int index : entryIndexes(errors, count))
        evaluateErrorRecord(errors.value(QStringLiteral("ER") + QString::number(index)).toObject());
}

void AlertRaising::evaluateErrorRecord(const QJsonObject& entry)
{
    const int code = truncatedInt(entry.value(QStringLiteral("IDS")));
    const QJsonObject details = entry.value(QStringLiteral("INN")).toObject();
    const QString startTime = text(details.value(kStartTimeKey));

    ErrMessage* definition = nullptr;
    switch (code) {
    case 1:
        definition = alertDefinition(code);
        break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8: // the definition titled "Cuidado"
    case 12:
    case 13:
    case 14:
    case 15:
        definition = alertDefinition(code);
        definition->params.insert(kStartTimeKey, startTime);
        break;
    case 6: {
        // The service writes the SEFAZ message under "MGS"; "MSG" is read when it has none.
        const QJsonValue message = details.value(QStringLiteral("MGS"));
        definition = alertDefinition(code);
        definition->adviceMap.insert(QStringLiteral("Mensagem"),
                                     message.isString() ? message.toString()
                                                        : text(details.value(QStringLiteral("MSG"))));
        break;
    }
    case 10:
    case 11:
        definition = alertDefinition(code);
        definition->params.insert(kStartTimeKey, startTime);
        definition->text = (code == 10 ? QStringLiteral("SAT Bloqueado") : QStringLiteral("MFE Bloqueado")) +
                           QStringLiteral("\nEstado: ") + m_config.operationState;
        break;
    default: // 9 and 16 come from the status view's read failures; others have no definition
        return;
    }
    raiseAlert(*definition);
}

void AlertRaising::raiseAlert(ErrMessage& definition)
{
    definition.timeText = nowText();
    const auto startTime = definition.params.constFind(kStartTimeKey);
    if (startTime != definition.params.constEnd())
        definition.timeText += QStringLiteral("&&") + startTimeText(startTime->toString());
    else
        definition.timeText += QStringLiteral("&& - ");
    emit request_popup_message(definition);
}

QString AlertRaising::nowText()
{
    const qint64 now = m_clock();
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (second != m_nowSecond) {
        m_nowSecond = second;
        m_nowText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(kTimeFormat);
    }
    return m_nowText;
}

QString AlertRaising::startTimeText(const QString& startTime)
{
    const auto known = m_startTimeTexts.constFind(startTime);
    if (known != m_startTimeTexts.constEnd())
        return *known;
    const QDateTime since = QDateTime::fromString(startTime, QStringLiteral("yyyy/MM/dd-hh:mm:ss"));
    const QString text = since.isValid() ? since.toString(kTimeFormat) : QString();
    if (m_startTimeTexts.size() >= kStartTimeTextsLimit)
        m_startTimeTexts.clear();
    m_startTimeTexts.insert(startTime, text);
    return text;
}

} // namespace quillmark
