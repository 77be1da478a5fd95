/*
 * Builds message texts and takes them apart again: 11 and "a|b" become "11|a|b" and come back
 * unchanged.
 */
#include "messageid.h"

QString composeMessage(int id, const QString& payload)
{
    return QString::number(id) + QLatin1Char('|') + payload;
}

MessageParse parseMessage(const QString& text, int& id, QString& payload)
{
    const int bar = text.indexOf(QLatin1Char('|'));
    if (bar < 0)
        return MessageParse::NoSeparator;
    bool ok = false;
    const int value = text.leftRef(bar).toInt(&ok, 10);
    // An empty id, as in "|x", fails here too.
    if (!ok)
        return MessageParse::BadId;
    id = value;
    payload = text.mid(bar + 1);
    return MessageParse::Ok;
}
