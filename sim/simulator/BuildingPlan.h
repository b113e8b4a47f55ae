#pragma once

#include <map>
#include <set>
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
    bool dhcp = false;     // eth0's address comes from the building's DHCP server
};

// A building as a description file says it is, one line each ('#' begins a comment):
//
//   server   ADDRESS/PREFIX                       the building server (on its bridge)
//   NAME PROFILE ADDRESS/PREFIX MAC ROOM          a terminal, ROOM as
//                                                 building-unit-floor-family
//   NAME PROFILE ADDRESS/PREFIX MAC ROOMS         many terminals, when a field of ROOMS is
//                                                 a range FIRST..LAST: "1-1-1..12-1..4" is
//                                                 floors 1 to 12, flats 1 to 4 of each
//
// A line of many terminals gives them addresses and MACs counted on from its own, in
// the order of their rooms, and names with the '*' of NAME replaced by the numbers of
// the ranged fields ("flat-*": flat-101 ... flat-1204; each field after the first of
// them two digits wide). Addresses must stay within their prefix, short of its
// network and broadcast addresses.
//
// After a terminal's fields, the word "dhcp" puts eth0 on DHCP: the building's own DHCP
// server, on its bridge at the server's address, leases each such terminal the address
// of its line for its MAC, and the terminal's platform asks for it as it boots.
//
// Each terminal's files come from its profile with the room written into
// vesko/cfg/sys.xml (and the server's address, and address queries on), eth0's address
// into vesko/cfg/sys_lan.xml and its MAC into vesko/cfg/sys_net.xml.
class BuildingPlan {
public:
    // name_or_path: a shipped building ("example") or a file. False, with *error
    // naming the file and line, when it cannot be used.
    bool load(const std::string& name_or_path, std::string* error);
    // The same from a description's text; where names the source in errors.
    bool parse(const std::string& text, const std::string& where, std::string* error);
    static std::string shipped_dir();

    // The terminals in lines: each one's own line (name, title, address, MAC,
    // identity) for a building of at most SUMMARY_FROM - 1 terminals or when all, else
    // one line for each run of terminals of one profile, from the first to the last.
    std::vector<std::string> describe(bool all) const;

    // The terminal named name, or null.
    const BuildingTerminal* find(const std::string& name) const;
    // The terminal at address (without prefix), or null; the first of two that clash.
    const BuildingTerminal* at(const std::string& address) const;

    std::string path;
    std::string server = "192.168.12.40/24";
    std::vector<BuildingTerminal> terminals;

    // The server's netmask, "255.255.255.0".
    std::string server_mask() const;

    // Whether a building of count terminals fits this machine as it is now: "" when it
    // does, else which limit it reaches (tasks, network namespaces, memory).
    static std::string machine_limit(size_t count);

    enum {
        MAX_NAME = 15,
        SUMMARY_FROM = 17,
        // What one terminal takes, measured on a running building: its daemon's threads,
        // its simulator's, the time service and the sandbox's own processes; resident
        // memory of them all; network namespaces (its own and its LAN's).
        TASKS_PER_TERMINAL = 40,
        MIB_PER_TERMINAL = 48,
        NETNS_PER_TERMINAL = 2,
    };

private:
    bool add(const std::vector<std::string>& w, std::string* error);
    bool add_one(const BuildingTerminal& model, const std::string& name, std::string* error);
    // A word after a terminal's first five, for every terminal of its line.
    bool option(BuildingTerminal& t, const std::string& word, std::string* error);
    bool place(BuildingTerminal& t, std::string* error);
    const Profile* profile(const std::string& name, std::string* error);

    std::map<std::string, Profile> m_profiles;  // each profile read once, by name
    std::set<std::string> m_names;
};

}  // namespace vsim
