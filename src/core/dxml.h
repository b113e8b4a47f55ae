#pragma once

#include <sys/types.h>
#include <tinyxml.h>

// One XML document addressed by slash-separated element paths ("/params/onoff").
class dxml {
public:
    dxml();
    explicit dxml(const char* body);
    ~dxml();
    dxml(const dxml&) = delete;
    dxml& operator=(const dxml&) = delete;

    const char* getText(const char* url);
    const char* getText(const char* url, const char* val);
    int getInt(const char* url, int val);
    int setText(const char* url, const char* value);
    int setInt(const char* url, int value);

    const char* data();
    bool loadFile(const char* url);
    // Replaces the file whole with the document (the library's file printer), or
    // leaves it as it was; false, with one line on standard error, when it could not.
    bool saveFile(const char* url);
    // The same, the file having mode from its first moment on (umask not applied).
    bool saveFile(const char* url, mode_t mode);

    // TinyXML parses, frees and prints one level of nesting by recursion each, so a
    // text whose elements nest deeper than DEPTH_MAX is refused before it is parsed:
    // the document stays empty, as for a text that is not XML. Real bodies and files
    // nest three or four levels.
    enum { PATH_MAX_LEN = 511, DEPTH_MAX = 64 };

    // How deep TinyXML would nest the elements of text (legacy encoding): the deepest
    // level, or DEPTH_MAX + 1 as soon as the text goes beyond DEPTH_MAX or holds a
    // numeric character reference that is not plain digits up to its ';'.
    static int depth(const char* text);

private:
    TiXmlNode* find(const char* url, bool create);
    bool save(const char* url, bool chmod_to, mode_t mode);

    TiXmlDocument m_doc;
    TiXmlPrinter m_printer;
};
