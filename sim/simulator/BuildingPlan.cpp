#include "BuildingPlan.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "CommandLine.h"
#include "PlatformStores.h"
#include "Posix.h"
#include "XmlDoc.h"

namespace vsim {

namespace {

// "192.168.12.101/24": the address and the prefix.
bool parse_cidr(const std::string& text, std::string* address, int* prefix)
{
    size_t slash = text.find('/');
    long long p;
    in_addr a{};
    if (slash == std::string::npos || !CommandLine::integer(text.substr(slash + 1), 1, 32, &p))
        return false;
    *address = text.substr(0, slash);
    *prefix = int(p);
    return inet_pton(AF_INET, address->c_str(), &a) == 1;
}

std::string mask_of(int prefix)
{
    uint32_t m = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 0xFF) + "." + std::to_string((m >> 8) & 0xFF) +
           "." + std::to_string(m & 0xFF);
}

bool parse_mac(const std::string& text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !isxdigit((unsigned char)text[i]))
            return false;
    }
    return true;
}

// A configuration file of the profile with values set at XML paths; the profile
// keeps it at path, or gets it when it has none.
void set_values(Profile& p, const std::string& path, const std::string& root,
                const std::vector<std::pair<std::string, std::string>>& values)
{
    ProfileFile* file = nullptr;
    for (ProfileFile& f : p.files)
        if (f.path == path)
            file = &f;
    if (!file) {
        p.files.push_back({path, "<" + root + ">\n</" + root + ">\n", 0644});
        file = &p.files.back();
    }
    XmlDoc doc(file->text);
    for (const auto& v : values)
        doc.set(v.first, v.second);
    file->text = doc.print();
}

std::string text_of(const Profile& p, const std::string& path)
{
    for (const ProfileFile& f : p.files)
        if (f.path == path)
            return f.text;
    return "";
}

char digit(int v)
{
    return char(v + '0');
}

// The identity the daemon makes of its configuration: a door station's by its panel
// mode and index, an indoor unit's by its room and device digit.
std::string identity_of(const BuildingTerminal& t)
{
    XmlDoc doc(text_of(t.profile, "/vesko/cfg/sys.xml"));
    char id[64];
    if (t.profile.w350) {
        int mode = doc.integer("/sys/panel/mode", 0);
        int index = doc.integer("/sys/panel/index", 1);
        if (mode == 0)
            snprintf(id, sizeof(id), "M%04d%02d%c0000", t.building, t.unit, char(index + 47));
        else if (mode == 1)
            snprintf(id, sizeof(id), "W00%02d", index);
        else
            snprintf(id, sizeof(id), "H%04d%02d%02d%02d%d", t.building, t.unit, t.floor, t.family, index - 1);
    } else {
        snprintf(id, sizeof(id), "S%04d%02d%02d%02d%c", t.building, t.unit, t.floor, t.family,
                 digit(doc.integer("/sys/talk/dcode", 0)));
    }
    return id;
}

}  // namespace

std::string BuildingPlan::shipped_dir()
{
    return std::string(VSIM_SOURCE_DIR) + "/sim/buildings";
}

bool BuildingPlan::load(const std::string& name_or_path, std::string* error)
{
    path = name_or_path.find('/') == std::string::npos ? shipped_dir() + "/" + name_or_path : name_or_path;
    terminals.clear();
    std::string text;
    if (!read_file(path, &text)) {
        *error = "cannot read the building " + path;
        return false;
    }
    size_t start = 0;
    for (int line = 1; start < text.size(); line++) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::vector<std::string> w;
        std::string why;
        if (!CommandLine::split(text.substr(start, nl - start), &w, &why) || (!w.empty() && w[0][0] != '#' &&
                                                                              !add(w, &why))) {
            *error = path + ":" + std::to_string(line) + ": " + why;
            return false;
        }
        start = nl + 1;
    }
    if (terminals.empty()) {
        *error = path + ": no terminal";
        return false;
    }
    for (BuildingTerminal& t : terminals)
        if (!place(t, error))
            return false;
    return true;
}

bool BuildingPlan::add(const std::vector<std::string>& w, std::string* error)
{
    std::string address;
    int prefix;
    if (w[0] == "server") {
        if (w.size() != 2 || !parse_cidr(w[1], &address, &prefix)) {
            *error = "server ADDRESS/PREFIX";
            return false;
        }
        server = w[1];
        return true;
    }
    BuildingTerminal t;
    if (w.size() != 5) {
        *error = "a terminal is NAME PROFILE ADDRESS/PREFIX MAC ROOM";
        return false;
    }
    t.name = w[0];
    if (w[0].size() > MAX_NAME || !PlatformStores::plain_name(w[0], true) || w[0] == "server") {
        *error = "a terminal's name is at most 15 of [A-Za-z0-9._-], and not \"server\"";
        return false;
    }
    if (find(t.name)) {
        *error = "a second terminal named " + t.name;
        return false;
    }
    if (terminals.size() >= MAX_TERMINALS) {
        *error = "at most " + std::to_string(MAX_TERMINALS) + " terminals";
        return false;
    }
    if (!parse_cidr(w[2], &address, &prefix)) {
        *error = "an address is ADDRESS/PREFIX, e.g. 192.168.12.101/24";
        return false;
    }
    if (!parse_mac(w[3])) {
        *error = "a MAC is six pairs of hexadecimal digits, e.g. 7A:3E:91:01:01:01";
        return false;
    }
    int v[4];
    if (!CommandLine::room_numbers(w[4], v)) {
        *error = "a room is building-unit-floor-family, e.g. 1-1-2-1";
        return false;
    }
    if (!t.profile.load(w[1], error))
        return false;
    t.address = w[2];
    t.mac = w[3];
    t.building = v[0];
    t.unit = v[1];
    t.floor = v[2];
    t.family = v[3];
    terminals.push_back(t);
    return true;
}

bool BuildingPlan::place(BuildingTerminal& t, std::string* error)
{
    std::string address, server_address;
    int prefix, server_prefix;
    parse_cidr(t.address, &address, &prefix);
    parse_cidr(server, &server_address, &server_prefix);
    Profile& p = t.profile;
    bool eth0 = false;
    for (Interface& i : p.interfaces)
        if (i.name == "eth0") {
            // The building's server is the one: nothing of the terminal's own LAN
            // stands on eth0's far end.
            i.address = t.address;
            i.mac = t.mac;
            i.peer.clear();
            i.carrier = true;
            eth0 = true;
        }
    if (!eth0) {
        *error = p.dir + ": the profile has no eth0 to join the building with";
        return false;
    }
    p.server = server_address;
    set_values(p, "/vesko/cfg/sys.xml", "sys",
               {{"/sys/talk/building", std::to_string(t.building)},
                {"/sys/talk/unit", std::to_string(t.unit)},
                {"/sys/talk/floor", std::to_string(t.floor)},
                {"/sys/talk/family", std::to_string(t.family)},
                {"/sys/talk/server", server_address},
                {"/sys/talk/q210", "1"}});
    set_values(p, "/vesko/cfg/sys_lan.xml", "sys",
               {{"/sys/lan/dhcp", "0"}, {"/sys/lan/ip", address}, {"/sys/lan/mask", mask_of(prefix)}});
    set_values(p, "/vesko/cfg/sys_net.xml", "net", {{"/net/mac", t.mac}});
    t.identity = identity_of(t);
    return true;
}

const BuildingTerminal* BuildingPlan::find(const std::string& name) const
{
    for (const BuildingTerminal& t : terminals)
        if (t.name == name)
            return &t;
    return nullptr;
}

const BuildingTerminal* BuildingPlan::at(const std::string& address) const
{
    for (const BuildingTerminal& t : terminals)
        if (t.address.substr(0, t.address.find('/')) == address)
            return &t;
    return nullptr;
}

}  // namespace vsim
