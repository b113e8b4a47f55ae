#pragma once

#include <string>
#include <vector>

#include "Profile.h"

namespace vsim {

// One terminal of a building: a profile given its own name, address, MAC and room.
struct BuildingTerminal {
    std::string name;     // "door", "flat-101": the commands' first word and the trace's column
    std::string address;  // eth0, "192.168.12.101/24"
    std::string mac;      // eth0, "7A:3E:91:01:01:01"
    int building = 1;
    int unit = 1;
    int floor = 0;
    int family = 0;
    Profile profile;       // the profile with the terminal's identity and addresses in its files
    std::string identity;  // as the daemon makes it from the configuration: "M00010100000"
};

// A building as a description file says it is, one line each ('#' begins a comment):
//
//   server   ADDRESS/PREFIX                       the building server (on its bridge)
//   NAME PROFILE ADDRESS/PREFIX MAC ROOM          a terminal, ROOM as
//                                                 building-unit-floor-family
//
// Each terminal's files come from its profile with the room written into
// vesko/cfg/sys.xml (and the server's address, and address queries on), eth0's address
// into vesko/cfg/sys_lan.xml and its MAC into vesko/cfg/sys_net.xml.
class BuildingPlan {
public:
    // name_or_path: a shipped building ("example") or a file. False, with *error
    // naming the file and line, when it cannot be used.
    bool load(const std::string& name_or_path, std::string* error);
    static std::string shipped_dir();

    // The terminal named name, or null.
    const BuildingTerminal* find(const std::string& name) const;
    // The terminal at address (without prefix), or null; the first of two that clash.
    const BuildingTerminal* at(const std::string& address) const;

    std::string path;
    std::string server = "192.168.12.40/24";
    std::vector<BuildingTerminal> terminals;

    enum { MAX_TERMINALS = 16, MAX_NAME = 15 };

private:
    bool add(const std::vector<std::string>& w, std::string* error);
    bool place(BuildingTerminal& t, std::string* error);
};

}  // namespace vsim
