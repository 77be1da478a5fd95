#include "xmlparser.h"

#include "servicelog.h"

#include <QByteArray>
#include <QStringList>

#include <cstring>

namespace {

// True when the element's name, trimmed, is `wanted` (trimmed, UTF-8, not
// empty). Element names hold no ASCII white space, so only a name with other
// than ASCII bytes can need the trimming of Unicode white space.
bool nameMatches(const tinyxml2::XMLElement* element, const QByteArray& wanted)
{
    const char* name = element->Name();
    if (std::strcmp(name, wanted.constData()) == 0)
        return true;
    for (const char* p = name; *p; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80)
            return QString::fromUtf8(name).trimmed().toUtf8() == wanted;
    }
    return false;
}

// The first element from `node` on (itself included) with the wanted name,
// stopping at the first node that is no element.
tinyxml2::XMLElement* walkNamed(tinyxml2::XMLNode* node, const QString& name)
{
    const QByteArray wanted = name.trimmed().toUtf8();
    if (wanted.isEmpty())
        return nullptr;
    for (; node; node = node->NextSibling()) {
        tinyxml2::XMLElement* element = node->ToElement();
        if (!element)
            return nullptr;
        if (nameMatches(element, wanted))
            return element;
    }
    return nullptr;
}

} // namespace

XMLParser::XMLParser() : m_document(true, tinyxml2::PRESERVE_WHITESPACE) {}

XMLParser::~XMLParser()
{
    m_document.Clear();
}

bool XMLParser::parse(const QString& text)
{
    m_document.Clear();
    const QByteArray bytes = text.toUtf8();
    if (m_document.Parse(bytes.constData(), size_t(bytes.size())) != tinyxml2::XML_SUCCESS) {
        m_document.Clear();
        LOG_ERR("XMLParser error: Failed to parse XML!");
        return false;
    }
    return true;
}

tinyxml2::XMLElement* XMLParser::rootElement()
{
    return m_document.RootElement();
}

tinyxml2::XMLElement* XMLParser::elementByPath(const QString& path)
{
    tinyxml2::XMLElement* current = m_document.RootElement();
    const QStringList steps = path.trimmed().split(QLatin1Char('.'));
    for (const QString& step : steps) {
        if (!current)
            return nullptr;
        current = firstChildNamed(current, step);
    }
    return current;
}

bool XMLParser::valueByPath(const QString& path, QString& out)
{
    out.clear();
    const tinyxml2::XMLElement* element = elementByPath(path);
    if (!element)
        return false;
    out = elementText(element);
    return true;
}

tinyxml2::XMLElement* XMLParser::firstChildNamed(tinyxml2::XMLNode* node, const QString& name)
{
    return node ? walkNamed(node->FirstChild(), name) : nullptr;
}

tinyxml2::XMLElement* XMLParser::nextSiblingNamed(tinyxml2::XMLElement* element, const QString& name)
{
    return element ? walkNamed(element->NextSibling(), name) : nullptr;
}

QString XMLParser::elementText(const tinyxml2::XMLElement* element)
{
    if (!element)
        return QString();
    const tinyxml2::XMLNode* first = element->FirstChild();
    const tinyxml2::XMLText* text = first ? first->ToText() : nullptr;
    return text ? QString::fromUtf8(text->Value()) : QString();
}
