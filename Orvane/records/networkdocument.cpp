#include "networkdocument.h"

#include "monitorlog.h"
#include "userinput.h"

namespace quillmark {

namespace {

// The element of each list position; "prioridade" carries no list value and goes
// between the last common element and the MF-e's first.
const char* const kCommonElements[kNetworkValueCount] = {
    "tipoInter",   "tipoLan",     "proxy",   "lanIP", "lanMask",  "lanGW",
    "lanDNS1",     "lanDNS2",     "usuario", "senha", "proxy_ip", "proxy_user",
    "proxy_senha", "proxy_porta", "SSID",    "seg",   "codigo"};
const char* const kMfeElements[kMfeNetworkValueCount - kNetworkValueCount] = {
    "wepAuthType", "wepDefTxKey", "wepENC", "wepKey1", "wepKey2", "wepKey3", "wepKey4", "phone", "apn"};

// XML 1.0's characters: tab, line feed, carriage return, U+0020..U+D7FF,
// U+E000..U+FFFD and U+10000..U+10FFFF.
bool isXmlChar(uint code)
{
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

struct ValueRefusal {
    const char* log; // for the log
    const char* user; // for the user
};

// Why `value` cannot go into the document, or null when it can. The values are
// secrets as often as not (passwords, wireless keys), so the reason never quotes them.
const ValueRefusal* refusal(const QString& value, bool mfe)
{
    static const ValueRefusal frame{"holds \"EOM\", which would cut the link's frame",
                                    "não pode conter a sequência EOM"};
    static const ValueRefusal bar{"holds \"|\", which separates the MF-e's documents",
                                  "não pode conter o caractere |"};
    static const ValueRefusal xml{"holds a character an XML document cannot carry",
                                  "contém um caractere que não pode ser enviado ao equipamento"};
    if (value.contains(QLatin1String("EOM")))
        return &frame;
    if (mfe && value.contains(QLatin1Char('|')))
        return &bar;
    for (int i = 0; i < value.size(); ++i) {
        uint code = value.at(i).unicode();
        if (value.at(i).isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(value.at(i), value.at(i + 1));
            ++i;
        }
        if (!isXmlChar(code))
            return &xml;
    }
    return nullptr;
}

void appendElement(QString& out, const char* name, const QString& value)
{
    out += QLatin1Char('<');
    out += QLatin1String(name);
    out += QLatin1Char('>');
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        default:
            out += c;
        }
    }
    out += QLatin1String("</");
    out += QLatin1String(name);
    out += QLatin1Char('>');
}

} // namespace

bool buildNetworkXml(const QVariantList& list, int position, bool mfe, QString& document,
                     NetworkRefusal* refused)
{
    const auto refuse = [&](int index, const QString& reason) {
        if (refused)
            *refused = NetworkRefusal{position, index, reason};
        return false;
    };
    const int needed = mfe ? kMfeNetworkValueCount : kNetworkValueCount;
    if (list.size() < needed) {
        LOG_ERR("Network configuration not sent: list %d holds %d values, %d needed", position,
                int(list.size()), needed);
        return refuse(-1, QStringLiteral("o formulário está incompleto"));
    }
    QStringList values;
    values.reserve(needed);
    for (int i = 0; i < needed; ++i) {
        values << list.at(i).toString();
        if (const ValueRefusal* why = refusal(values.last(), mfe)) {
            LOG_ERR("Network configuration not sent: value %d of list %d %s", i, position, why->log);
            return refuse(i, QString::fromUtf8(why->user));
        }
    }
    // A fixed address: the four addresses must be addresses, the second name
    // server may stay empty.
    if (values.at(1) == QLatin1String("IPFIX")) {
        for (int i = 3; i <= 7; ++i) {
            if (i == 7 && values.at(i).isEmpty())
                continue;
            if (!isIpv4Address(values.at(i))) {
                LOG_ERR("Network configuration not sent: value %d of list %d is no IPv4 address", i, position);
                return refuse(i, QStringLiteral("não é um endereço IPv4 válido"));
            }
        }
    }

    // Written by hand: Qt's XML writer also turns the double quote into an
    // entity, and the device takes the values with only "&", "<" and ">" escaped.
    QString out = QStringLiteral("<config>");
    for (int i = 0; i < kNetworkValueCount; ++i)
        appendElement(out, kCommonElements[i], values.at(i));
    if (mfe) {
        appendElement(out, "prioridade", QString::number(position + 1));
        for (int i = kNetworkValueCount; i < kMfeNetworkValueCount; ++i)
            appendElement(out, kMfeElements[i - kNetworkValueCount], values.at(i));
    }
    out += QLatin1String("</config>");
    document = out;
    return true;
}

bool buildNetworkMessage(const QVariantList (&lists)[4], bool mfe, QString& text, NetworkRefusal* refusal)
{
    if (!mfe)
        return buildNetworkXml(lists[0], 0, false, text, refusal);
    QStringList documents;
    for (int position = 0; position < 4; ++position) {
        QString document;
        if (!buildNetworkXml(lists[position], position, true, document, refusal))
            return false;
        documents << document;
    }
    text = documents.join(QLatin1Char('|'));
    return true;
}

} // namespace quillmark
