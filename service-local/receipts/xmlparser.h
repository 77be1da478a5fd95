#pragma once
// The service's small XML reader: one tinyxml2 document (entities processed,
// white space kept) with look-ups by trimmed element name and by a dotted path
// of names. The reader owns every node it hands out; they stay valid until the
// next parse or its end. Used by one thread at a time (the SEFAZ lot query's).

#include <QString>

#include <tinyxml2.h>

class XMLParser {
public:
    XMLParser();
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Replaces the document with `text`. False (and one "[ERR]" line) when the
    // text is no well-formed XML; the document is then empty.
    bool parse(const QString& text);

    // The document's root element, null without one.
    tinyxml2::XMLElement* rootElement();

    // The element reached from the root by the dot-separated names of `path`
    // (the first names a child of the root); each step is trimmed, an empty one
    // never matches. Null when a step finds nothing.
    tinyxml2::XMLElement* elementByPath(const QString& path);

    // `out` is elementText of the element at `path` (empty when there is none);
    // true when that element exists.
    bool valueByPath(const QString& path, QString& out);

    // The first child element of `node` whose trimmed name is the trimmed
    // `name`. The walk stops at the first child that is no element.
    static tinyxml2::XMLElement* firstChildNamed(tinyxml2::XMLNode* node, const QString& name);

    // The same walk over the siblings after `element`.
    static tinyxml2::XMLElement* nextSiblingNamed(tinyxml2::XMLElement* element, const QString& name);

    // The text of the element's first child when that child is text or CDATA;
    // empty otherwise or for a null element.
    static QString elementText(const tinyxml2::XMLElement* element);

private:
    tinyxml2::XMLDocument m_document;
};
