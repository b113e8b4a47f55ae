#include "dxml.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StatusFile.h"

namespace {

// The depth scan reads markup exactly as TinyXML's parser does in the legacy encoding:
// its white space, its name characters (every byte from 127 up counts as a letter),
// and where each construct ends. Where the parser would stop with an error, the scan
// stops too, as nothing after that point is parsed.

bool xml_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
}

bool xml_name_start(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 127 || isalpha(u) || c == '_';
}

bool xml_name_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 127 || isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':';
}

const char* xml_skip_space(const char* p)
{
    while (*p && xml_space(*p))
        p++;
    return p;
}

bool xml_starts(const char* p, const char* tag)
{
    return strncmp(p, tag, strlen(tag)) == 0;
}

bool xml_starts_nocase(const char* p, const char* tag)
{
    for (; *tag; p++, tag++) {
        if (*p == 0 || tolower(static_cast<unsigned char>(*p)) != *tag)
            return false;
    }
    return true;
}

// Past the first end after p, or null when there is none.
const char* xml_past(const char* p, const char* end)
{
    const char* at = strstr(p, end);
    return at ? at + strlen(end) : nullptr;
}

// The parser reads a numeric reference from "&#" through the last '#' (or 'x') before
// the next ';', whatever lies between, so a malformed one can hide markup. Only the
// plain forms, digits or "x" and hexadecimal digits, are taken.
bool xml_references_plain(const char* p)
{
    while ((p = strstr(p, "&#")) != nullptr) {
        const char* q = p + 2;
        if (*q == 0)
            return true;
        bool hex = *q == 'x';
        if (hex)
            q++;
        while (hex ? isxdigit(static_cast<unsigned char>(*q)) : isdigit(static_cast<unsigned char>(*q)))
            q++;
        if (*q != ';')
            return false;
        p = q + 1;
    }
    return true;
}

// One attribute, name = value, from its name; past its value, or null where the
// parser fails. A quoted value ends at its first closing quote (references in it are
// plain), an unquoted one at a blank, '/' or '>'.
const char* xml_attribute(const char* p)
{
    if (!xml_name_start(*p))
        return nullptr;
    while (xml_name_char(*p))
        p++;
    p = xml_skip_space(p);
    if (*p != '=')
        return nullptr;
    p = xml_skip_space(p + 1);
    if (*p == '"' || *p == '\'') {
        const char* end = strchr(p + 1, *p);
        return end && end[1] ? end + 1 : nullptr;
    }
    if (*p == 0)
        return nullptr;
    for (; *p && !xml_space(*p) && *p != '/' && *p != '>'; p++) {
        if (*p == '"' || *p == '\'')
            return nullptr;
    }
    return p;
}

// An element's start tag from its name: past its '>', or null where the parser fails;
// *empty tells a tag closed by "/>".
const char* xml_start_tag(const char* p, bool* empty)
{
    while (xml_name_char(*p))
        p++;
    for (;;) {
        p = xml_skip_space(p);
        if (*p == 0)
            return nullptr;
        if (*p == '/') {
            *empty = true;
            return p[1] == '>' ? p + 2 : nullptr;
        }
        if (*p == '>') {
            *empty = false;
            return p + 1;
        }
        p = xml_attribute(p);
        if (p == nullptr)
            return nullptr;
    }
}

// A declaration after "<?xml": past its '>', or null where the parser fails. Only the
// version, encoding and standalone attributes are read as attributes (so only their
// quotes count); anything else is skipped a word at a time.
const char* xml_declaration(const char* p)
{
    while (*p) {
        if (*p == '>')
            return p + 1;
        p = xml_skip_space(p);
        if (xml_starts_nocase(p, "version") || xml_starts_nocase(p, "encoding") ||
            xml_starts_nocase(p, "standalone")) {
            p = xml_attribute(p);
            if (p == nullptr)
                return nullptr;
        } else {
            while (*p && *p != '>' && !xml_space(*p))
                p++;
        }
    }
    return nullptr;
}

} // namespace

int dxml::depth(const char* text)
{
    const int refused = DEPTH_MAX + 1;
    if (text == nullptr)
        return 0;
    if (!xml_references_plain(text))
        return refused;
    int level = 0;
    int deepest = 0;
    const char* p = text;
    // Text between tags cannot hide a '<' (its references are plain), and at the top
    // the parser stops at the first text, so looking on to the next '<' never misses
    // an element it would read.
    while (p && (p = strchr(p, '<')) != nullptr) {
        if (xml_starts(p, "<!--")) {
            p = xml_past(p + 4, "-->");
        } else if (xml_starts(p, "<![CDATA[")) {
            p = xml_past(p + 9, "]]>");
        } else if (xml_starts_nocase(p, "<?xml")) {
            p = xml_declaration(p + 5);
        } else if (p[1] == '/') {
            // Ends the element; above the root, an unknown tag.
            if (level > 0)
                level--;
            p = xml_past(p + 2, ">");
        } else if (xml_name_start(p[1])) {
            if (++level > deepest) {
                deepest = level;
                if (deepest > DEPTH_MAX)
                    return refused;
            }
            bool empty = false;
            p = xml_start_tag(p + 1, &empty);
            if (p && empty)
                level--;
        } else {
            // "<!", "<?" and whatever else the parser does not know: to the first '>'.
            p = xml_past(p + 1, ">");
        }
    }
    return deepest;
}

dxml::dxml()
{
}

dxml::dxml(const char* body)
{
    if (body == nullptr || body[0] == 0)
        return;
    if (depth(body) > DEPTH_MAX) {
        fprintf(stderr, "dxml::dxml nesting too deep\n");
        return;
    }
    m_doc.Parse(body, nullptr, TIXML_ENCODING_LEGACY);
}

dxml::~dxml()
{
}

// Walks the path from the document down, one element per non-empty piece. Only elements
// are matched, so a comment or text that happens to read like a piece is never taken
// for it (a set would otherwise hang its value under a text node and lose it). The
// split works on a copy with strtok_r, so walks on different documents are independent.
TiXmlNode* dxml::find(const char* url, bool create)
{
    if (url == nullptr)
        return nullptr;
    size_t n = strlen(url);
    if (n > PATH_MAX_LEN)
        return nullptr;
    char path[PATH_MAX_LEN + 1];
    memcpy(path, url, n + 1);

    TiXmlNode* node = &m_doc;
    bool any = false;
    char* save = nullptr;
    for (char* piece = strtok_r(path, "/", &save); piece; piece = strtok_r(nullptr, "/", &save)) {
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
    return any ? node : nullptr;
}

const char* dxml::getText(const char* url)
{
    TiXmlNode* node = find(url, false);
    if (node == nullptr)
        return nullptr;
    TiXmlNode* child = node->FirstChild();
    return child ? child->Value() : nullptr;
}

const char* dxml::getText(const char* url, const char* val)
{
    const char* text = getText(url);
    return text ? text : val;
}

int dxml::getInt(const char* url, int val)
{
    const char* text = getText(url);
    if (text == nullptr)
        return val;
    long v = strtol(text, nullptr, 10);
    // Out-of-range numbers saturate instead of wrapping into a different value.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int dxml::setText(const char* url, const char* value)
{
    if (url == nullptr || value == nullptr)
        return -1;
    TiXmlNode* node = find(url, true);
    if (node == nullptr)
        return -1;
    node->Clear();
    node->LinkEndChild(new TiXmlText(value));
    return 0;
}

int dxml::setInt(const char* url, int value)
{
    char text[12];
    snprintf(text, sizeof(text), "%d", value);
    return setText(url, text);
}

const char* dxml::data()
{
    m_printer = TiXmlPrinter();
    m_printer.SetIndent("\t");
    m_printer.SetLineBreak("\n");
    m_doc.Accept(&m_printer);
    return m_printer.CStr();
}

bool dxml::loadFile(const char* url)
{
    m_doc.Clear();
    if (url == nullptr)
        return false;
    // The file is read once and the text that was scanned is the text parsed, through
    // the library's own file reader (which also makes every line end a LF).
    FILE* f = fopen(url, "rb");
    if (f == nullptr)
        return false;
    size_t size = 0;
    size_t room = 4096;
    char* text = static_cast<char*>(malloc(room));
    while (text) {
        size += fread(text + size, 1, room - size - 1, f);
        if (size < room - 1)
            break;
        room *= 2;
        char* more = static_cast<char*>(realloc(text, room));
        if (more == nullptr)
            free(text);
        text = more;
    }
    bool failed = ferror(f) != 0;
    fclose(f);
    if (text == nullptr || failed || size == 0) {
        free(text);
        return false;
    }
    text[size] = 0;
    bool ok = false;
    if (depth(text) > DEPTH_MAX) {
        fprintf(stderr, "dxml::loadFile %s nesting too deep\n", url);
    } else {
        FILE* mem = fmemopen(text, size, "r");
        if (mem) {
            ok = m_doc.LoadFile(mem, TIXML_ENCODING_LEGACY);
            fclose(mem);
        }
    }
    free(text);
    return ok;
}

bool dxml::saveFile(const char* url)
{
    return save(url, false, 0);
}

bool dxml::saveFile(const char* url, mode_t mode)
{
    return save(url, true, mode);
}

bool dxml::save(const char* url, bool chmod_to, mode_t mode)
{
    if (url == nullptr)
        return false;
    // Written whole to a temporary beside the file and renamed over it once flushed and
    // synced: a full disk or a power cut leaves the old file as it was, and a link put
    // at the name is never followed.
    StatusFile file(url, chmod_to, mode);
    int fd = file.open();
    if (fd < 0) {
        fprintf(stderr, "dxml::saveFile %s: %s\n", url, file.error());
        return false;
    }
    int copy = dup(fd);
    FILE* f = copy < 0 ? nullptr : fdopen(copy, "w");
    if (f == nullptr) {
        fprintf(stderr, "dxml::saveFile %s: %s\n", url, strerror(errno));
        if (copy >= 0)
            close(copy);
        return false;
    }
    // The library's printer reports a failed write through the stream's error flag;
    // text still in the buffer fails only when flushed.
    errno = EIO;
    bool ok = m_doc.SaveFile(f) && fflush(f) == 0;
    int err = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        fprintf(stderr, "dxml::saveFile %s: %s\n", url, strerror(err));
        return false;
    }
    if (file.commit() != 0) {
        fprintf(stderr, "dxml::saveFile %s: %s\n", url, file.error());
        return false;
    }
    return true;
}
