#pragma once

#include <string>

#include <tinyxml.h>

namespace vsim {

// One XML document of the simulation's own, on TinyXML, addressed by slash-separated
// element paths ("/params/onoff"). The simulator writes the bodies it sends the daemon
// and reads the terminal's configuration files with it, never with the daemon's code,
// so that a fault there shows in what the daemon gets instead of hiding on both sides.
class XmlDoc {
public:
    XmlDoc() = default;
    // The text parsed in the legacy encoding (bytes as they are); a text that is not
    // XML leaves the document empty.
    explicit XmlDoc(const std::string& text);
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;

    // The value of the first node in the element at path (its text), or null when
    // there is no such element or it is empty.
    const char* text(const std::string& path);
    // That text as a decimal integer, saturated to int; otherwise when there is none.
    int integer(const std::string& path, int otherwise);
    // The element at path, made with every element above it where missing, holds
    // value alone. False for a path without an element name.
    bool set(const std::string& path, const std::string& value);
    // The document printed, one element a line, indented with tabs.
    std::string print() const;

private:
    // The element at path: its pieces matched against elements only, each the first
    // of its name; made when create is set.
    TiXmlNode* find(const std::string& path, bool create);

    TiXmlDocument m_doc;
};

}  // namespace vsim
