#include "jsonserializer.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <array>
#include <cmath>

namespace {

// The ASCII characters that may need more than themselves in a JSON string.
const std::array<bool, 0x80> kSpecial = [] {
    std::array<bool, 0x80> special{};
    for (int c = 0; c < 0x20; ++c)
        special[size_t(c)] = true;
    special['"'] = special['\\'] = special['O'] = true;
    return special;
}();

// The "O" at `i` of `text` is that of an "EOM" (no escape holds an E, O or M,
// so only the text's own letters can make one).
bool isFrameEndO(QStringView text, int i)
{
    return i > 0 && i + 1 < int(text.size()) && text[i - 1].unicode() == 'E' && text[i + 1].unicode() == 'M';
}

// The escape of the ASCII character `c` (for an "O", that of an "EOM").
void appendEscape(QByteArray& out, ushort c)
{
    static const char kHex[] = "0123456789abcdef";
    switch (c) {
    case 'O':
        out += "\\u004F";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '"':
        out += "\\\"";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default: {
        // Raw control characters are not allowed inside a JSON string.
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, int(sizeof escape));
    }
    }
}

// Whether none of the kBlock code units from p on needs more than one byte of
// its own: ASCII, no control character, quote or backslash, no "O" of an
// "EOM". p[-1] and p[kBlock] must be readable. Written without branches, so
// that the compiler can test the block at once.
constexpr int kBlock = 16;
inline bool plainBlock(const ushort* p)
{
    unsigned special = 0;
    for (int k = 0; k < kBlock; ++k) {
        const ushort c = p[k];
        special |= unsigned(c >= 0x80) | unsigned(c < 0x20) | unsigned(c == '"') | unsigned(c == '\\') |
                   (unsigned(c == 'O') & unsigned(p[k - 1] == 'E') & unsigned(p[k + 1] == 'M'));
    }
    return special == 0;
}

} // namespace

void appendJsonString(QByteArray& out, QStringView text)
{
    const ushort* data = reinterpret_cast<const ushort*>(text.utf16());
    const int size = int(text.size());
    int at = out.size();
    // Room for the plain case; escapes and multi-byte characters grow it.
    out.resize(at + size + 2);
    char* bytes = out.data();
    bytes[at++] = '"';
    for (int i = 0; i < size;) {
        // Plain text, the most of a document, goes over a block at a time.
        if (i > 0 && i + kBlock < size && plainBlock(data + i)) {
            for (int k = 0; k < kBlock; ++k)
                bytes[at + k] = char(data[i + k]);
            at += kBlock;
            i += kBlock;
            continue;
        }
        const ushort c = data[i];
        if (c < 0x80 && (!kSpecial[c] || (c == 'O' && !isFrameEndO(text, i)))) {
            bytes[at++] = char(c);
            ++i;
            continue;
        }
        out.resize(at);
        if (c < 0x80) {
            appendEscape(out, c);
            ++i;
        } else {
            // A run of other characters is encoded whole: a surrogate pair never straddles two runs.
            int end = i + 1;
            while (end < size && data[end] >= 0x80)
                ++end;
            out += text.mid(i, end - i).toUtf8();
            i = end;
        }
        at = out.size();
        out.resize(at + (size - i) + 1);
        bytes = out.data();
    }
    bytes[at++] = '"';
    out.resize(at);
}

namespace {

bool writeValue(const QVariant& value, QByteArray& out);

bool writeMember(const QString& key, const QVariant& value, QByteArray& out)
{
    appendJsonString(out, key);
    out += ':';
    return writeValue(value, out);
}

bool writeValue(const QVariant& value, QByteArray& out)
{
    if (!value.isValid()) {
        out += "null";
        return true;
    }
    const int type = value.userType();

    if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        const QVariantList items = value.toList();
        out += '[';
        for (int i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ',';
            if (!writeValue(items.at(i), out))
                return false;
        }
        out += ']';
        return true;
    }
    if (type == QMetaType::QVariantHash || type == QMetaType::QVariantMap) {
        out += '{';
        bool first = true;
        auto member = [&](const QString& key, const QVariant& item) {
            if (!first)
                out += ',';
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
        out += '}';
        return true;
    }
    if (type == QMetaType::QString) {
        appendJsonString(out, *static_cast<const QString*>(value.constData()));
        return true;
    }
    if (type == QMetaType::QByteArray) {
        appendJsonString(out, QString::fromUtf8(value.toByteArray()));
        return true;
    }
    if (type == QMetaType::Double) {
        const double number = value.toDouble();
        // "nan" and "inf" are not JSON numbers.
        if (!std::isfinite(number)) {
            out += "null";
            return true;
        }
        QByteArray text = QByteArray::number(number, 'g', 6);
        if (!text.contains('.') && !text.contains('e'))
            text += ".0";
        out += text;
        return true;
    }
    if (type == QMetaType::Bool) {
        out += value.toBool() ? "true" : "false";
        return true;
    }
    if (type == QMetaType::ULongLong) {
        out += QByteArray::number(value.toULongLong());
        return true;
    }
    if (value.canConvert<qlonglong>()) {
        out += QByteArray::number(value.toLongLong());
        return true;
    }
    if (value.canConvert<long>()) {
        out += QByteArray::number(qlonglong(value.value<long>()));
        return true;
    }
    if (type == QMetaType::QDateTime) {
        appendJsonString(out, value.toDateTime().toString(Qt::TextDate));
        return true;
    }
    if (type == QMetaType::QDate) {
        appendJsonString(out, value.toDate().toString(Qt::TextDate));
        return true;
    }
    if (value.canConvert<QString>()) {
        appendJsonString(out, value.toString());
        return true;
    }
    return false;
}

} // namespace

QByteArray jsonSerialize(const QVariant& value)
{
    QByteArray out;
    if (!writeValue(value, out))
        return QByteArray();
    return out;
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
