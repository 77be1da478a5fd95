#include "jsonserializer.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <cmath>

namespace {

bool writeValue(const QVariant& value, QString& out);

bool writeMember(const QString& key, const QVariant& value, QString& out)
{
    out += jsonEscape(key);
    out += QLatin1Char(':');
    return writeValue(value, out);
}

bool writeValue(const QVariant& value, QString& out)
{
    if (!value.isValid()) {
        out += QLatin1String("null");
        return true;
    }
    const int type = value.userType();

    if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        const QVariantList items = value.toList();
        out += QLatin1Char('[');
        for (int i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += QLatin1Char(',');
            if (!writeValue(items.at(i), out))
                return false;
        }
        out += QLatin1Char(']');
        return true;
    }
    if (type == QMetaType::QVariantHash || type == QMetaType::QVariantMap) {
        out += QLatin1Char('{');
        bool first = true;
        auto member = [&](const QString& key, const QVariant& item) {
            if (!first)
                out += QLatin1Char(',');
            first = false;
            return writeMember(key, item, out);
        };
        if (type == QMetaType::QVariantHash) {
            const QVariantHash hash = value.toHash();
            for (auto it = hash.cbegin(); it != hash.cend(); ++it)
                if (!member(it.key(), it.value()))
                    return false;
        } else {
            // QMap iterates in QString's operator< order: by UTF-16 code unit.
            const QVariantMap map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                if (!member(it.key(), it.value()))
                    return false;
        }
        out += QLatin1Char('}');
        return true;
    }
    if (type == QMetaType::QString) {
        out += jsonEscape(value.toString());
        return true;
    }
    if (type == QMetaType::QByteArray) {
        out += jsonEscape(QString::fromUtf8(value.toByteArray()));
        return true;
    }
    if (type == QMetaType::Double) {
        const double number = value.toDouble();
        // "nan" and "inf" are not JSON numbers.
        if (!std::isfinite(number)) {
            out += QLatin1String("null");
            return true;
        }
        QString text = QString::number(number, 'g', 6);
        if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
            text += QLatin1String(".0");
        out += text;
        return true;
    }
    if (type == QMetaType::Bool) {
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        return true;
    }
    if (type == QMetaType::ULongLong) {
        out += QString::number(value.toULongLong());
        return true;
    }
    if (value.canConvert<qlonglong>()) {
        out += QString::number(value.toLongLong());
        return true;
    }
    if (value.canConvert<long>()) {
        out += QString::number(value.value<long>());
        return true;
    }
    if (type == QMetaType::QDateTime) {
        out += jsonEscape(value.toDateTime().toString(Qt::TextDate));
        return true;
    }
    if (type == QMetaType::QDate) {
        out += jsonEscape(value.toDate().toString(Qt::TextDate));
        return true;
    }
    if (value.canConvert<QString>()) {
        out += jsonEscape(value.toString());
        return true;
    }
    return false;
}

} // namespace

QByteArray jsonSerialize(const QVariant& value)
{
    QString out;
    if (!writeValue(value, out))
        return QByteArray();
    return out.toUtf8();
}

QString jsonEscape(const QString& text)
{
    static const char kHex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20) {
                // Raw control characters are not allowed inside a JSON string.
                out += QLatin1String("\\u00");
                out += QLatin1Char(kHex[c.unicode() >> 4]);
                out += QLatin1Char(kHex[c.unicode() & 0xf]);
            } else {
                out += c;
            }
        }
    }
    out += QLatin1Char('"');
    return escapeEomInJson(out);
}

QString escapeEomInJson(const QString& json)
{
    QString out = json;
    out.replace(QLatin1String("EOM"), QLatin1String("E\\u004FM"));
    return out;
}
