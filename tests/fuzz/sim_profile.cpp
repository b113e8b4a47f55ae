// A profile directory as the simulator loads it. The input is the directory's files
// separated by zero bytes: profile, cpuinfo, interfaces, then the terminal's
// vesko/bin/limit, vesko/cfg/sys.xml and vesko/cfg/sys_lan.xml; a file the input does
// not reach is not there. What a profile that loads holds is narrow:
//
// - every value in its range (MCU kind, board and unit addresses, adapters and event
//   devices, device paths, interface names and addresses, DHCP only with both);
// - the cpuinfo as it was, and the terminal's files exactly those given, with their
//   texts;
// - the product variant as the daemon reads the same limit file, and the building
//   server at the address that the daemon reads from the same sys.xml (when it is one).
// A profile without its three own files does not load, and one that does not load says
// why.

#include <arpa/inet.h>
#include <ctype.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "Profile.h"
#include "dxml.h"
#include "sys_board.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char DIR[] = "/data/profile";
const size_t INPUT_LIMIT = 16384;
const char DEFAULT_SERVER[] = "192.168.12.40";

struct Part {
    const char* path;  // in the profile's directory
    const char* terminal;  // in the terminal, or null for the profile's own files
};
const Part PARTS[] = {
    {"profile", nullptr},
    {"cpuinfo", nullptr},
    {"interfaces", nullptr},
    {"vesko/bin/limit", "/vesko/bin/limit"},
    {"vesko/cfg/sys.xml", "/vesko/cfg/sys.xml"},
    {"vesko/cfg/sys_lan.xml", "/vesko/cfg/sys_lan.xml"},
};
const size_t OWN_PARTS = 3;
const size_t PART_COUNT = sizeof(PARTS) / sizeof(PARTS[0]);

void remove_tree(const char* dir)
{
    nftw(dir, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

bool cidr(const std::string& s)
{
    size_t slash = s.find('/');
    in_addr a;
    if (slash == std::string::npos || inet_pton(AF_INET, s.substr(0, slash).c_str(), &a) != 1)
        return false;
    std::string bits = s.substr(slash + 1);
    return !bits.empty() && bits.size() <= 2 && isdigit(static_cast<unsigned char>(bits[0])) &&
           (bits.size() == 1 || isdigit(static_cast<unsigned char>(bits[1]))) && atoi(bits.c_str()) <= 32;
}

bool adapter(int n)
{
    return n >= -1 && n <= 99;
}

void check_values(const vsim::Profile& p)
{
    if (p.mcu_kind < 0 || p.mcu_kind > 255)
        FuzzPlatform::fail("sim_profile: MCU kind %d\n", p.mcu_kind);
    if (!p.mcu_port.empty() && (p.mcu_port.compare(0, 5, "/dev/") != 0 || p.mcu_port.size() <= 5 ||
                                p.mcu_port.find("..") != std::string::npos || p.mcu_port.find(' ') != std::string::npos))
        FuzzPlatform::fail("sim_profile: MCU port [%s]\n", p.mcu_port.c_str());
    for (int b : p.boards) {
        if (b < 0 || b > 3 || std::count(p.boards.begin(), p.boards.end(), b) != 1)
            FuzzPlatform::fail("sim_profile: board address %d\n", b);
    }
    for (int a : p.exio)
        if (a < 0 || a > 255 || std::count(p.exio.begin(), p.exio.end(), a) != 1)
            FuzzPlatform::fail("sim_profile: extended-IO address %d\n", a);
    if (!adapter(p.reader_bus) || !adapter(p.touch_event) || !adapter(p.stk3x3x_bus) || !adapter(p.ble_bus))
        FuzzPlatform::fail("sim_profile: adapters %d %d %d %d\n", p.reader_bus, p.touch_event, p.stk3x3x_bus,
                           p.ble_bus);
    if ((p.touch_event < 0) != p.touch_name.empty())
        FuzzPlatform::fail("sim_profile: touch panel %d [%s]\n", p.touch_event, p.touch_name.c_str());
    for (char c : p.touch_name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            FuzzPlatform::fail("sim_profile: touch panel name [%s]\n", p.touch_name.c_str());
    for (size_t i = 0; i < p.interfaces.size(); i++) {
        const vsim::Interface& f = p.interfaces[i];
        bool name_ok = !f.name.empty() && f.name.size() <= 15;
        for (char c : f.name)
            name_ok = name_ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        for (size_t k = 0; k < i; k++)
            name_ok = name_ok && p.interfaces[k].name != f.name;
        if (!name_ok || (!f.address.empty() && !cidr(f.address)) || (!f.peer.empty() && !cidr(f.peer)))
            FuzzPlatform::fail("sim_profile: interface [%s] [%s] [%s]\n", f.name.c_str(), f.address.c_str(),
                               f.peer.c_str());
    }
    for (const std::string& d : p.dhcp) {
        bool found = false;
        for (const vsim::Interface& f : p.interfaces)
            found = found || (f.name == d && !f.address.empty() && !f.peer.empty());
        if (!found)
            FuzzPlatform::fail("sim_profile: DHCP on [%s]\n", d.c_str());
    }
}

// The variant as the daemon takes it from the same file.
void check_variant(const vsim::Profile& p, bool have_limit)
{
    int limit = 0;
    if (have_limit) {
        std::string path = std::string(DIR) + "/" + PARTS[3].path;
        int v;
        if (sys_read_int(path.c_str(), &v))
            limit = v;
    }
    bool door = limit >= 970 && limit <= 989;
    if (p.limit != limit || p.w350 != door)
        FuzzPlatform::fail("sim_profile: limit %d (door %d), the daemon reads %d\n", p.limit, p.w350, limit);
}

// The server as the daemon takes it from the same sys.xml, when that is an address.
void check_server(const vsim::Profile& p, bool have_sys)
{
    std::string want = DEFAULT_SERVER;
    if (have_sys) {
        std::string path = std::string(DIR) + "/" + PARTS[4].path;
        dxml doc;
        const char* s = doc.loadFile(path.c_str()) ? doc.getText("/sys/talk/server") : nullptr;
        in_addr a;
        if (s == nullptr || s[0] == 0) {
            want = DEFAULT_SERVER;
        } else if (inet_pton(AF_INET, s, &a) == 1) {
            want = s;
        } else {
            return;
        }
    }
    if (p.server != want)
        FuzzPlatform::fail("sim_profile: server [%s], the daemon reads [%s]\n", p.server.c_str(), want.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    std::vector<std::string> parts;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; parts.size() < PART_COUNT && start <= text.size();) {
        size_t zero = text.find('\0', start);
        if (zero == std::string::npos || parts.size() + 1 == PART_COUNT)
            zero = text.size();
        parts.push_back(text.substr(start, zero - start));
        start = zero + 1;
    }

    remove_tree(DIR);
    const std::string dir = DIR;
    if (mkdir(DIR, 0755) != 0 || mkdir((dir + "/vesko").c_str(), 0755) != 0 ||
        mkdir((dir + "/vesko/bin").c_str(), 0755) != 0 || mkdir((dir + "/vesko/cfg").c_str(), 0755) != 0)
        FuzzPlatform::fail("sim_profile: cannot make the profile's directory\n");
    for (size_t i = 0; i < parts.size(); i++)
        if (!FuzzJail::write((dir + "/" + PARTS[i].path).c_str(), parts[i]))
            FuzzPlatform::fail("sim_profile: cannot write %s\n", PARTS[i].path);

    vsim::Profile p;
    std::string error;
    bool loaded = p.load(DIR, &error);
    if (!loaded) {
        if (error.empty())
            FuzzPlatform::fail("sim_profile: a profile refused without a reason\n");
        return 0;
    }
    if (parts.size() < OWN_PARTS)
        FuzzPlatform::fail("sim_profile: a profile without its own files loaded\n");
    if (p.cpuinfo != parts[1])
        FuzzPlatform::fail("sim_profile: the cpuinfo changed\n");
    std::vector<std::pair<std::string, std::string>> want, got;
    for (size_t i = OWN_PARTS; i < parts.size(); i++)
        want.push_back({PARTS[i].terminal, parts[i]});
    for (const vsim::ProfileFile& f : p.files)
        got.push_back({f.path, f.text});
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (got != want)
        FuzzPlatform::fail("sim_profile: %zu terminal files, %zu given\n", got.size(), want.size());
    check_values(p);
    check_variant(p, parts.size() > 3);
    check_server(p, parts.size() > 4);
    return 0;
}
