#include "jsonserializer.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <array>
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
    // The ASCII characters that may need more than themselves.
    static const auto kSpecial = [] {
        std::array<bool, 0x80> special{};
        for (int c = 0; c < 0x20; ++c)
            special[size_t(c)] = true;
        special['"'] = special['\\'] = special['O'] = true;
        return special;
    }();
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    // Characters that need no escape go over in runs.
    const QChar* data = text.constData();
    const int size = text.size();
    int run = 0;
    for (int i = 0; i < size; ++i) {
        const ushort c = data[i].unicode();
        if (c >= 0x80 || !kSpecial[c])
            continue;
        if (c == 'O') {
            // The "O" of an "EOM" goes as \u004F (no escape holds an E, O or M,
            // so only the text's own letters can make one).
            if (i == 0 || i + 1 == size || data[i - 1].unicode() != 'E' || data[i + 1].unicode() != 'M')
                continue;
            out.append(data + run, i - run);
            run = i + 1;
            out += QLatin1String("\\u004F");
            continue;
        }
        out.append(data + run, i - run);
        run = i + 1;
        switch (c) {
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
            // Raw control characters are not allowed inside a JSON string.
            out += QLatin1String("\\u00");
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 0xf]);
        }
    }
    out.append(data + run, size - run);
    out += QLatin1Char('"');
    return out;
}

QString escapeEomInJson(const QString& json)
{
    QString out = json;
    out.replace(QLatin1String("EOM"), QLatin1String("E\\u004FM"));
    return out;
}
