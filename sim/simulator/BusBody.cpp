/*
 * Turns typed "key=value" words into an XML body rooted at "params", and turns a body back into
 * that flat form. build checks each key with valid_key, sets each value through XmlDoc at
 * "/params/KEY" and prints the document. flatten parses the body with TinyXML and walks the tree
 * with leaves, which writes only childless elements below the root. Values go through quote
 * whenever needs_quotes finds them empty or holding blanks, quotes, backslashes or control
 * characters.
 */
#include "BusBody.h"

#include <stdio.h>

#include <tinyxml.h>

#include "XmlDoc.h"

namespace vsim {

namespace {

// The first character of a piece may be a letter or '_'; later characters may also be digits, '-'
// or '.'.
bool name_char(char c, bool first)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
        return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// first is true at the start of each piece, so "c0/d" passes while "/a", "a//b", "a/" and "0a"
// fail; ending with first still true means the last piece is empty. An empty key or one over 200
// characters fails too.
bool valid_key(const std::string& key)
{
    if (key.empty() || key.size() > 200)
        return false;
    bool first = true;
    for (size_t i = 0; i < key.size(); i++) {
        char c = key[i];
        if (c == '/') {
            if (first)
                return false;  // an empty piece
            first = true;
            continue;
        }
        if (!name_char(c, first))
            return false;
        first = false;
    }
    return !first;
}

bool needs_quotes(const std::string& v)
{
    // An empty value is quoted so that "k=" still shows a value, as k="".
    if (v.empty())
        return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '\\' || (unsigned char)c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// prefix is the key path below the root. The root, called with an empty prefix, writes nothing
// even when it has no children. An element with children writes only its descendants, and a leaf
// without text gets an empty value.
void leaves(const TiXmlElement* e, const std::string& prefix, std::string* out)
{
    bool has_child = false;
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        has_child = true;
        leaves(c, prefix.empty() ? c->ValueStr() : prefix + "/" + c->ValueStr(), out);
    }
    if (has_child || prefix.empty())
        return;
    const char* text = e->GetText();
    std::string v = text ? text : "";
    if (!out->empty())
        *out += ' ';
    *out += prefix + "=" + (needs_quotes(v) ? BusBody::quote(v) : v);
}

}  // namespace

bool BusBody::build(const std::vector<std::string>& pairs, std::string* body, std::string* error)
{
    body->clear();
    if (pairs.empty())
        return true;
    XmlDoc doc;
    for (const std::string& p : pairs) {
        size_t eq = p.find('=');
        if (eq == std::string::npos) {
            *error = "\"" + p + "\" is not key=value";
            return false;
        }
        std::string key = p.substr(0, eq);
        if (!valid_key(key)) {
            *error = "\"" + key + "\" is not a key (letters, digits, '_', '-', '.', nested with '/')";
            return false;
        }
        std::string path = "/params/" + key;
        if (!doc.set(path, p.substr(eq + 1))) {
            *error = "cannot set " + path;
            return false;
        }
    }
    *body = doc.print();
    return true;
}

std::string BusBody::flatten(const std::string& body)
{
    if (body.empty())
        return std::string();
    TiXmlDocument doc;
    doc.Parse(body.c_str(), nullptr, TIXML_ENCODING_UTF8);
    // A parse error or a document without a root element falls back to the whole body, quoted.
    const TiXmlElement* root = doc.Error() ? nullptr : doc.RootElement();
    if (!root)
        return quote(body);
    std::string out;
    leaves(root, std::string(), &out);
    return out;
}

std::string BusBody::quote(const std::string& text, size_t max)
{
    std::string out = "\"";
    size_t n = 0;
    for (char c : text) {
        // n is compared before it is increased, so with max 200 the 201st character becomes "..."
        // and nothing after it is written; a text of exactly max characters gets no "...".
        if (n++ == max) {
            out += "...";
            break;
        }
        unsigned char u = (unsigned char)c;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace vsim
