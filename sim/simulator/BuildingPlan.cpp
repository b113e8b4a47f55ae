/*
 * Reads a building plan, a text of lines that are each a server line, a terminal line or a '#'
 * comment, into BuildingPlan's list of terminals. parse hands each line to add, which expands a
 * terminal line whose room has ranges into one terminal per room, with addresses and MACs counting
 * up from the line's own, and add_one refuses bad or repeated names. Profiles are loaded once per
 * name and cached; each terminal gets its own copy. After every line is read, place rewrites each
 * copy's eth0 and configuration files for the terminal's room, address and the building server,
 * and computes its identity. machine_limit checks a plan's size against this machine before its
 * terminals are made.
 */
#include "BuildingPlan.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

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

// "7A:3E:91:01:01:01" as a number.
bool parse_mac(const std::string& text, uint64_t* mac)
{
    // 17 characters is six pairs and five colons; positions 2, 5, 8, 11 and 14 (i % 3 == 2) must
    // be ':'. Each hex digit shifts in four bits, in either case, so "7A:3E:91:01:01:01" is
    // 0x7A3E91010101.
    if (text.size() != 17)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < text.size(); i++) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !isxdigit((unsigned char)text[i]))
            return false;
        if (!colon)
            v = v << 4 | uint64_t(isdigit((unsigned char)text[i]) ? text[i] - '0' : (toupper(text[i]) - 'A' + 10));
    }
    *mac = v;
    return true;
}

std::string mac_text(uint64_t mac)
{
    char t[18];
    // The inverse of parse_mac, always in upper case, so a plan written with lower-case hex comes
    // back upper-case.
    snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(mac >> 40) & 0xFF, unsigned(mac >> 32) & 0xFF,
             unsigned(mac >> 24) & 0xFF, unsigned(mac >> 16) & 0xFF, unsigned(mac >> 8) & 0xFF, unsigned(mac) & 0xFF);
    return t;
}

// Takes the address in host order, highest byte first.
std::string dotted(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

struct Range {
    int first = 0;
    int last = 0;
};

// A room, building-unit-floor-family, each field a number or FIRST..LAST.
bool parse_rooms(const std::string& w, Range room[4])
{
    // The first three fields end at a '-', the last runs to the end of the word. Building may be 0
    // to 9999, the others 0 to 99, and a range's end may not be below its start, so "12..3" fails.
    // Example "1-1-1..12-1..4": floors 1 to 12, families 1 to 4.
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t dash = i < 3 ? w.find('-', start) : w.size();
        if (dash == std::string::npos)
            return false;
        std::string field = w.substr(start, dash - start);
        size_t dots = field.find("..");
        long long a, b;
        long long hi = i == 0 ? 9999 : 99;
        if (!CommandLine::integer(field.substr(0, dots), 0, hi, &a))
            return false;
        b = a;
        if (dots != std::string::npos && (!CommandLine::integer(field.substr(dots + 2), a, hi, &b) ||
                                          field[dots + 2] == '+' || field[dots + 2] == '-'))
            return false;
        if (field[0] == '+' || field[0] == '-')
            return false;
        room[i].first = int(a);
        room[i].last = int(b);
        start = dash + 1;
    }
    return true;
}

// A configuration file of the profile with values set at XML paths; the profile
// keeps it at path, or gets it when it has none.
void set_values(Profile& p, const std::string& path, const std::string& root,
                const std::vector<std::pair<std::string, std::string>>& values)
{
    // The loop keeps the last file with that path. A new file starts as an empty root element with
    // mode 0644; each value is set through XmlDoc and the whole text is printed back.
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

// The first file with that path, or "" when the profile has none.
std::string text_of(const Profile& p, const std::string& path)
{
    for (const ProfileFile& f : p.files)
        if (f.path == path)
            return f.text;
    return "";
}

// Maps 0..9 to '0'..'9'.
char digit(int v)
{
    return char(v + '0');
}

// The identity the daemon makes of its configuration: a door station's by its panel
// mode and index, an indoor unit's by its room and device digit.
std::string identity_of(const BuildingTerminal& t)
{
    // Example: indoor unit at building 1, unit 1, floor 2, family 1 with dcode 0 gives
    // "S00010102010". A w350 in mode 0 with index 1 at building 1, unit 2 gives "M000102" +
    // char(48) '0' + "0000".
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

namespace {

long long number_in(const std::string& path, const std::string& after, int field)
{
    std::string text;
    if (!read_file(path, &text))
        return -1;
    size_t at = after.empty() ? 0 : text.find(after);
    if (at == std::string::npos)
        return -1;
    const char* p = text.c_str() + at + after.size();
    for (int i = 0; i < field; i++) {
        while (*p && *p != ' ' && *p != '/')
            p++;
        if (*p)
            p++;
    }
    return strtoll(p, nullptr, 10);
}

}  // namespace

std::string BuildingPlan::machine_limit(size_t count)
{
    long long n = (long long)count;
    // Whichever limit comes first is returned; "" means the count fits. Room is the smaller of
    // pid_max and threads-max, or pid_max when threads-max could not be read; the tasks and
    // namespace checks are skipped when their files cannot be read.
    long long pid_max = number_in("/proc/sys/kernel/pid_max", "", 0);
    long long threads_max = number_in("/proc/sys/kernel/threads-max", "", 0);
    // The fourth field of loadavg: running/total tasks.
    long long tasks = number_in("/proc/loadavg", "", 4);
    long long room = pid_max < threads_max || threads_max < 0 ? pid_max : threads_max;
    if (room > 0 && tasks >= 0 && n * TASKS_PER_TERMINAL > room - tasks)
        return "tasks: " + std::to_string(count) + " terminals take about " + std::to_string(n * TASKS_PER_TERMINAL) +
               " processes and threads, and this machine has room for " + std::to_string(room - tasks) +
               " more (pid_max/threads-max less those running): at most " +
               std::to_string((room - tasks) / TASKS_PER_TERMINAL) + " terminals";
    // One namespace beyond the terminals' own is counted.
    long long netns = number_in("/proc/sys/user/max_net_namespaces", "", 0);
    if (netns >= 0 && n * NETNS_PER_TERMINAL + 1 > netns)
        return "network namespaces: " + std::to_string(count) + " terminals take " +
               std::to_string(n * NETNS_PER_TERMINAL + 1) + ", and user.max_net_namespaces is " + std::to_string(netns);
    long long available_mib = number_in("/proc/meminfo", "MemAvailable:", 0) / 1024;
    if (available_mib >= 0 && n * MIB_PER_TERMINAL > available_mib)
        return "memory: " + std::to_string(count) + " terminals take about " + std::to_string(n * MIB_PER_TERMINAL) +
               " MiB, and this machine has " + std::to_string(available_mib) + " MiB available: at most " +
               std::to_string(available_mib / MIB_PER_TERMINAL) + " terminals";
    return "";
}

std::string BuildingPlan::shipped_dir()
{
    return std::string(VSIM_SOURCE_DIR) + "/sim/buildings";
}

bool BuildingPlan::load(const std::string& name_or_path, std::string* error)
{
    // A bare name is looked up among the shipped buildings; anything with a '/' is a path as
    // given. path is set even when reading fails, and terminals are cleared so no earlier plan's
    // terminals remain.
    path = name_or_path.find('/') == std::string::npos ? shipped_dir() + "/" + name_or_path : name_or_path;
    std::string text;
    if (!read_file(path, &text)) {
        terminals.clear();
        *error = "cannot read the building " + path;
        return false;
    }
    return parse(text, path, error);
}

bool BuildingPlan::parse(const std::string& text, const std::string& where, std::string* error)
{
    // Terminals and names start fresh on each parse; the profile cache is kept. A last line
    // without '\n' is still read, and errors read "where:line: why".
    terminals.clear();
    m_names.clear();
    size_t start = 0;
    for (int line = 1; start < text.size(); line++) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::vector<std::string> w;
        std::string why;
        if (!CommandLine::split(text.substr(start, nl - start), &w, &why) || (!w.empty() && w[0][0] != '#' &&
                                                                              !add(w, &why))) {
            *error = where + ":" + std::to_string(line) + ": " + why;
            return false;
        }
        start = nl + 1;
    }
    if (terminals.empty()) {
        *error = where + ": no terminal";
        return false;
    }
    // Placing waits until every line is read, so a server line may come after the terminals it
    // serves.
    for (BuildingTerminal& t : terminals) {
        std::string why;
        if (!place(t, &why)) {
            *error = where + ": " + why;
            return false;
        }
    }
    return true;
}

// Pointers into the map stay valid as later profiles are inserted; callers copy the profile, so a
// terminal's edits never reach the cache.
const Profile* BuildingPlan::profile(const std::string& name, std::string* error)
{
    auto it = m_profiles.find(name);
    if (it != m_profiles.end())
        return &it->second;
    Profile p;
    if (!p.load(name, error))
        return nullptr;
    return &m_profiles.emplace(name, p).first->second;
}

bool BuildingPlan::add(const std::vector<std::string>& w, std::string* error)
{
    std::string address;
    int prefix;
    // Only checked here and stored as written; a later server line replaces an earlier one.
    if (w[0] == "server") {
        if (w.size() != 2 || !parse_cidr(w[1], &address, &prefix)) {
            *error = "server ADDRESS/PREFIX";
            return false;
        }
        server = w[1];
        return true;
    }
    if (w.size() < 5) {
        *error = "a terminal is NAME PROFILE ADDRESS/PREFIX MAC ROOM";
        return false;
    }
    if (!parse_cidr(w[2], &address, &prefix)) {
        *error = "an address is ADDRESS/PREFIX, e.g. 192.168.12.101/24";
        return false;
    }
    uint64_t mac;
    if (!parse_mac(w[3], &mac)) {
        *error = "a MAC is six pairs of hexadecimal digits, e.g. 7A:3E:91:01:01:01";
        return false;
    }
    Range room[4];
    if (!parse_rooms(w[4], room)) {
        *error = "a room is building-unit-floor-family, e.g. 1-1-2-1, or with ranges FIRST..LAST, e.g. 1-1-1..12-1..4";
        return false;
    }
    // ranged counts the room's fields with more than one value; with any, the name must hold
    // exactly one '*', and with none, no '*'.
    int ranged = 0;
    for (const Range& r : room)
        ranged += r.last > r.first;
    size_t star = w[0].find('*');
    if (ranged > 0 && (star == std::string::npos || w[0].find('*', star + 1) != std::string::npos)) {
        *error = "the name of many terminals has one '*' for their numbers, e.g. flat-*";
        return false;
    }
    if (ranged == 0 && star != std::string::npos) {
        *error = "a '*' in a name stands for the numbers of a room's ranges, and " + w[4] + " has none";
        return false;
    }
    BuildingTerminal model;
    const Profile* p = profile(w[1], error);
    if (!p)
        return false;
    model.profile = *p;
    for (size_t i = 5; i < w.size(); i++)
        if (!option(model, w[i], error))
            return false;
    // Example: 1-1-1..12-1..4 makes 1 x 1 x 12 x 4 = 48 terminals, checked together with those
    // already planned.
    size_t count = 1;
    for (const Range& r : room)
        count *= size_t(r.last - r.first + 1);
    // A line of more terminals than the machine holds is refused before they are made.
    std::string limit = machine_limit(terminals.size() + count);
    if (!limit.empty()) {
        *error = "too large for this machine: " + limit;
        return false;
    }
    uint32_t first = ipv4_host_order(address);
    uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    uint32_t net = first & mask;
    uint32_t next = first;
    int v[4];
    for (v[0] = room[0].first; v[0] <= room[0].last; v[0]++)
        for (v[1] = room[1].first; v[1] <= room[1].last; v[1]++)
            for (v[2] = room[2].first; v[2] <= room[2].last; v[2]++)
                for (v[3] = room[3].first; v[3] <= room[3].last; v[3]++) {
                    std::string name = w[0];
                    if (ranged > 0) {
                        // The ranged fields' values are joined, the first unpadded and each later
                        // one in two digits: floor 3, family 4 gives "flat-304"; floor 12, family
                        // 1 gives "flat-1201".
                        std::string numbers;
                        for (int i = 0; i < 4; i++)
                            if (room[i].last > room[i].first) {
                                char n[8];
                                snprintf(n, sizeof(n), numbers.empty() ? "%d" : "%02d", v[i]);
                                numbers += n;
                            }
                        name.replace(star, 1, numbers);
                    }
                    // The prefix's own network and broadcast addresses are no terminal's
                    // (a /31 or /32 has none).
                    bool outside = (next & mask) != net || (prefix < 31 && (next == net || next == (net | ~mask)));
                    // The MAC has only 48 bits; counting past FF:FF:FF:FF:FF:FF ends the line.
                    if (outside || mac > 0xFFFFFFFFFFFFull) {
                        *error = std::string(outside ? "the addresses" : "the MACs") + " run out at " + name + ": " +
                                 (outside ? w[2] + " has no host address left for it (addresses in the prefix)"
                                          : "past FF:FF:FF:FF:FF:FF");
                        return false;
                    }
                    BuildingTerminal t = model;
                    t.address = dotted(next) + "/" + std::to_string(prefix);
                    t.mac = mac_text(mac);
                    t.building = v[0];
                    t.unit = v[1];
                    t.floor = v[2];
                    t.family = v[3];
                    if (!add_one(t, name, error))
                        return false;
                    next++;
                    mac++;
                }
    return true;
}

bool BuildingPlan::add_one(const BuildingTerminal& model, const std::string& name, std::string* error)
{
    // "server" is kept for the command language's own "server ..." commands.
    if (name.size() > MAX_NAME || !PlatformStores::plain_name(name, true) || name == "server") {
        *error = "a terminal's name is at most 15 of [A-Za-z0-9._-], and not \"server\": " + name;
        return false;
    }
    if (!m_names.insert(name).second) {
        *error = "a second terminal named " + name;
        return false;
    }
    terminals.push_back(model);
    terminals.back().name = name;
    return true;
}

bool BuildingPlan::option(BuildingTerminal& t, const std::string& word, std::string* error)
{
    // dhcp is the only option a terminal line takes.
    if (word == "dhcp") {
        t.dhcp = true;
        return true;
    }
    *error = "a terminal is NAME PROFILE ADDRESS/PREFIX MAC ROOM; \"" + word + "\" is none of its options";
    return false;
}

bool BuildingPlan::place(BuildingTerminal& t, std::string* error)
{
    std::string address, server_address;
    int prefix, server_prefix;
    // Both addresses came through parse_cidr when read, so their results are not checked again.
    parse_cidr(t.address, &address, &prefix);
    parse_cidr(server, &server_address, &server_prefix);
    Profile& p = t.profile;
    bool eth0 = false;
    // Every interface named eth0 is rewritten, and a profile with none is refused.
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
    // Only the addresses are compared, whatever their prefixes.
    if (address == server_address) {
        *error = t.name + " is at " + address + ", the building server's address";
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
    // The line says whether eth0 is on DHCP, whatever its profile said.
    p.dhcp.erase(std::remove(p.dhcp.begin(), p.dhcp.end(), "eth0"), p.dhcp.end());
    // eth0 is removed first so it appears at most once in the DHCP list.
    if (t.dhcp)
        p.dhcp.push_back("eth0");
    set_values(p, "/vesko/cfg/sys_lan.xml", "sys",
               {{"/sys/lan/dhcp", t.dhcp ? "1" : "0"}, {"/sys/lan/ip", address}, {"/sys/lan/mask", mask_of(prefix)}});
    set_values(p, "/vesko/cfg/sys_net.xml", "net", {{"/net/mac", t.mac}});
    // Last, because identity_of reads the panel mode, index and dcode from the sys.xml written
    // above.
    t.identity = identity_of(t);
    return true;
}

std::string BuildingPlan::server_mask() const
{
    std::string address;
    int prefix = 24;
    parse_cidr(server, &address, &prefix);
    return mask_of(prefix);
}

std::vector<std::string> BuildingPlan::describe(bool all) const
{
    std::vector<std::string> out;
    char line[512];
    // Below SUMMARY_FROM terminals, or when asked for all, one line each.
    if (all || terminals.size() < SUMMARY_FROM) {
        for (const BuildingTerminal& t : terminals) {
            snprintf(line, sizeof(line), "%-15s %s, %s, %s, %s", t.name.c_str(), t.profile.title.c_str(),
                     t.address.c_str(), t.mac.c_str(), t.identity.c_str());
            out.push_back(line);
        }
        return out;
    }
    size_t i = 0;
    // Runs of consecutive terminals with the same profile directory become one line naming the
    // run's first and last; a profile broken up by another appears as several runs. Example: 48
    // flats then a door give "48 x ...: flat-101 to flat-1204, ..." and a line for the door.
    while (i < terminals.size()) {
        size_t j = i;
        while (j + 1 < terminals.size() && terminals[j + 1].profile.dir == terminals[i].profile.dir)
            j++;
        const BuildingTerminal& a = terminals[i];
        const BuildingTerminal& b = terminals[j];
        if (i == j)
            snprintf(line, sizeof(line), "%-15s %s, %s, %s, %s", a.name.c_str(), a.profile.title.c_str(),
                     a.address.c_str(), a.mac.c_str(), a.identity.c_str());
        else
            snprintf(line, sizeof(line), "%zu x %s: %s to %s, %s to %s, %s to %s, %s to %s", j - i + 1,
                     a.profile.title.c_str(), a.name.c_str(), b.name.c_str(), a.address.c_str(), b.address.c_str(),
                     a.mac.c_str(), b.mac.c_str(), a.identity.c_str(), b.identity.c_str());
        out.push_back(line);
        i = j + 1;
    }
    out.push_back(std::to_string(terminals.size()) + " terminals (\"terminals all\" lists each)");
    return out;
}

const BuildingTerminal* BuildingPlan::find(const std::string& name) const
{
    // A linear search; add_one keeps names unique, so at most one matches.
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
