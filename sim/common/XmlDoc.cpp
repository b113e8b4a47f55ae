/*
 * Wraps a TinyXML document behind slash-separated paths. find() walks down from the document
 * through the first child element named by each non-empty piece, and when asked makes the missing
 * ones. text(), integer() and set() are built on it, and print() renders the document with tabs
 * and newlines.
 */
#include "XmlDoc.h"

#include <limits.h>
#include <stdlib.h>

namespace vsim {

XmlDoc::XmlDoc(const std::string& text)
{
    if (!text.empty())
        m_doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    // TinyXML keeps what it read up to an error; a text that is not XML to its end is
    // no document, as the terminal's own reader takes it.
    if (m_doc.Error())
        m_doc.Clear();
}

TiXmlNode* XmlDoc::find(const std::string& path, bool create)
{
    TiXmlNode* node = &m_doc;
    bool any = false;
    size_t start = 0;
    // The <= lets the last piece, the one after the final slash, be read. Empty pieces from
    // leading, doubled or trailing slashes are skipped, so "/params//onoff/" finds params and then
    // onoff.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string piece = path.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty())
            continue;
        TiXmlNode* next = node->FirstChildElement(piece);
        if (next == nullptr) {
            if (!create)
                return nullptr;
            next = node->LinkEndChild(new TiXmlElement(piece));
            if (next == nullptr)
                return nullptr;
        }
        node = next;
        any = true;
    }
    // A path of nothing but slashes names no element and gives null, not the document itself.
    return any ? node : nullptr;
}

const char* XmlDoc::text(const std::string& path)
{
    TiXmlNode* node = find(path, false);
    TiXmlNode* child = node ? node->FirstChild() : nullptr;
    return child ? child->Value() : nullptr;
}

int XmlDoc::integer(const std::string& path, int otherwise)
{
    const char* t = text(path);
    if (t == nullptr)
        return otherwise;
    // strtol stops at the first character that is not a digit: "12abc" gives 12, and "abc" gives 0
    // rather than otherwise.
    long v = strtol(t, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

bool XmlDoc::set(const std::string& path, const std::string& value)
{
    TiXmlNode* node = find(path, true);
    if (node == nullptr)
        return false;
    // Clear removes every child, so the element ends up holding the new text alone, even where it
    // held child elements before.
    node->Clear();
    node->LinkEndChild(new TiXmlText(value));
    return true;
}

std::string XmlDoc::print() const
{
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    printer.SetLineBreak("\n");
    m_doc.Accept(&printer);
    return printer.Str();
}

}  // namespace vsim
