// An XML document as a bus body and as a configuration file. What a document prints,
// unless empty, parses again without error (the bus peers read what the daemon
// answers); documents with declarations or unknown "<!...>" nodes are left out of that
// and of the next check, since the XML library prints those as they came, unescaped,
// and its printing is not always stable across a second parse either. The path of
// first elements down from the root reaches what it names; and a file holding the text
// (without carriage returns, which files have normalised) loads as the same document.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <tinyxml.h>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "dxml.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char FILE_PATH[] = "/vesko/cfg/fuzz.xml";

// "/root/first/first..." down the first child elements of the printed document, and
// whether the element reached has any child.
std::string first_path(const char* printed, bool* has_child)
{
    TiXmlDocument doc;
    doc.Parse(printed, nullptr, TIXML_ENCODING_LEGACY);
    std::string path;
    *has_child = false;
    for (const TiXmlElement* e = doc.FirstChildElement(); e; e = e->FirstChildElement()) {
        path += "/";
        path += e->Value();
        *has_child = e->FirstChild() != nullptr;
    }
    return path;
}

bool verbatim_nodes(const TiXmlNode* node)
{
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
        if (c->ToUnknown() || c->ToDeclaration() || verbatim_nodes(c))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPlatform::Input input;
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strlen(text.c_str()));

    dxml doc(text.c_str());
    std::string printed = doc.data();
    TiXmlDocument again;
    again.Parse(printed.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    TiXmlDocument tree;
    tree.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    bool verbatim = verbatim_nodes(&tree);
    if (!printed.empty() && again.Error() && !verbatim)
        FuzzPlatform::fail("dxml_document: what it printed does not parse (%s):\n[%s]\n", again.ErrorDesc(),
                           printed.c_str());

    bool has_child = false;
    std::string path = first_path(printed.c_str(), &has_child);
    if (!verbatim && path.size() <= dxml::PATH_MAX_LEN && !path.empty() && (doc.getText(path.c_str()) != nullptr) != has_child)
        FuzzPlatform::fail("dxml_document: %s resolves wrongly in [%s]\n", path.c_str(), printed.c_str());

    if (text.find('\r') == std::string::npos) {
        if (!FuzzJail::write(FILE_PATH, text))
            FuzzPlatform::fail("dxml_document: cannot write the file\n");
        dxml file;
        file.loadFile(FILE_PATH);
        std::string loaded = file.data();
        if (loaded != printed)
            FuzzPlatform::fail("dxml_document: the file loads differently:\n[%s]\n[%s]\n", loaded.c_str(), printed.c_str());
    }
    return 0;
}
