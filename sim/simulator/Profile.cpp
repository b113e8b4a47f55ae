/*
 * Loads a terminal profile: a directory holding a "profile" key file, a cpuinfo text, an
 * "interfaces" table and a tree of files to copy into the terminal. load resolves the name and
 * parses the three description files in order. It then collects every other file within fixed
 * size, count and depth limits, and finally check derives values and warnings from everything
 * read. Parsers stop at the first bad line with an error naming the file and line number. options
 * passes cpuinfo and the interfaces on, with DHCP addresses removed.
 */
#include "Profile.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "PlatformStores.h"
#include "XmlDoc.h"

namespace vsim {

namespace {

// Files of a profile that describe the terminal instead of being copied into it.
const char* const kOwn[] = {"profile", "cpuinfo", "interfaces", "README", "README.md"};

// MAX_FILE (4 MiB) is the size above which a file is refused. MAX_FILES caps how many files are
// collected, and MAX_DEPTH caps the slashes in a relative directory path.
enum { MAX_FILE = 4 << 20, MAX_FILES = 1000, MAX_DEPTH = 8 };
// Bytes at the head of a small number file that the terminal looks at.
enum { NUMBER_FILE_HEAD = 256 };

// Reads the whole file into text. On a read failure the descriptor is closed and error names the
// path, and text may then hold a partial read.
bool read_text(const std::string& path, std::string* text, std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path;
        return false;
    }
    text->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            close(fd);
            *error = "cannot read " + path;
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, size_t(n));
        // The size is checked after each chunk, so reading stops within one buffer past the limit
        // instead of loading an oversized file whole.
        if (text->size() > MAX_FILE) {
            close(fd);
            *error = path + " is larger than a terminal file should be";
            return false;
        }
    }
    close(fd);
    return true;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything from a '#' to the end of its line is dropped. Blank and comment-only lines stay as
// empty entries, so the line numbers in errors match the file.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        out.push_back(line);
    }
    return out;
}

// "192.168.12.100/24".
bool valid_cidr(const std::string& s)
{
    size_t slash = s.find('/');
    if (slash == std::string::npos)
        return false;
    in_addr a;
    std::string bits = s.substr(slash + 1);
    // The address must parse as dotted IPv4, and the prefix must be one or two decimal digits no
    // larger than 32. So "/24" passes, while "/033" and "/" fail.
    if (inet_pton(AF_INET, s.substr(0, slash).c_str(), &a) != 1 || bits.empty() || bits.size() > 2)
        return false;
    for (char c : bits)
        if (c < '0' || c > '9')
            return false;
    return atoi(bits.c_str()) <= 32;
}

bool valid_ifname(const std::string& s)
{
    // Lowercase letters and digits only, at most 15 characters, as in "eth0" or "wlan0".
    if (s.empty() || s.size() > 15)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool valid_mac(const std::string& s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Positions 2, 5, 8, 11 and 14 must be colons and every other position a hex digit of
        // either case: six two-digit groups.
        if (i % 3 == 2 ? c != ':' : !hex)
            return false;
    }
    return true;
}

// The first decimal number of a small number file as the terminal reads it: from the
// file's head only, and none beyond the range of an int (which atoi would wrap).
bool terminal_number(const std::string& text, int* out)
{
    // Only the first NUMBER_FILE_HEAD bytes are parsed. strtol skips leading whitespace and stops
    // at the first non-digit, so "975\n" gives 975, and text without a leading number gives false.
    std::string head = text.substr(0, NUMBER_FILE_HEAD);
    char* end = nullptr;
    errno = 0;
    long v = strtol(head.c_str(), &end, 10);
    if (end == head.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = int(v);
    return true;
}

// "/dev/i2c-1" with the prefix "/dev/i2c-": 1. Numbers 0 to 99.
bool numbered(const std::string& s, const std::string& prefix, int* number)
{
    // What follows the prefix must be one or two digits, so "/dev/i2c-07" gives 7 and
    // "/dev/i2c-100" is refused.
    if (s.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string digits = s.substr(prefix.size());
    if (digits.empty() || digits.size() > 2)
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    *number = atoi(digits.c_str());
    return true;
}

}  // namespace

std::string Profile::shipped_dir()
{
    // The shipped profiles live under sim/profiles of the source directory fixed at build time.
    return std::string(VSIM_SOURCE_DIR) + "/sim/profiles";
}

std::string Profile::resolve(const std::string& name_or_dir)
{
    // A name with a slash, or one naming a directory relative to the working directory, is taken
    // as a path. Any other name is looked up among the shipped profiles.
    if (name_or_dir.find('/') != std::string::npos || is_dir(name_or_dir))
        return name_or_dir;
    return shipped_dir() + "/" + name_or_dir;
}

std::vector<std::string> Profile::shipped()
{
    std::vector<std::string> names;
    DIR* d = opendir(shipped_dir().c_str());
    if (!d)
        return names;
    // Hidden entries and non-directories are skipped, and the sort keeps the list in the error
    // message in a stable order.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && is_dir(shipped_dir() + "/" + e->d_name))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool Profile::load(const std::string& name_or_dir, std::string* error)
{
    // dir is set first because every error message and collect's paths are built from it.
    dir = resolve(name_or_dir);
    if (!is_dir(dir)) {
        std::string names;
        for (const std::string& n : shipped())
            names += (names.empty() ? "" : ", ") + n;
        *error = "no profile \"" + name_or_dir + "\" (shipped: " + names + "; or give a profile directory)";
        return false;
    }
    std::string text;
    // The three description files are read first. collect then fills files, and check needs both
    // the parsed keys and the collected files.
    if (!read_text(dir + "/profile", &text, error) || !read_profile(text, error))
        return false;
    if (!read_text(dir + "/cpuinfo", &cpuinfo, error))
        return false;
    if (!read_text(dir + "/interfaces", &text, error) || !read_interfaces(text, error))
        return false;
    files.clear();
    if (!collect(std::string(), error))
        return false;
    check();
    return true;
}

bool Profile::read_touch(const std::string& value)
{
    std::istringstream words(value);
    std::string dev, name, extra;
    // Exactly two words: the event device, whose number goes into touch_event, and a name made of
    // letters, digits, '_', '-' and '.'.
    if (!(words >> dev >> name) || (words >> extra) || !numbered(dev, "/dev/input/event", &touch_event))
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
            return false;
    touch_name = name;
    return true;
}

bool Profile::read_profile(const std::string& text, std::string* error)
{
    // These fields start as "not given" on each read, so a profile without their keys leaves them
    // at -1 or empty.
    touch_event = -1;
    touch_name.clear();
    stk3x3x_bus = -1;
    ble_bus = -1;
    ethernet_up_ms = -1;
    settings.clear();
    int n = 0;
    for (const std::string& line : lines_of(text)) {
        n++;
        std::istringstream in(line);
        std::string key;
        if (!(in >> key))
            continue;
        std::string value;
        std::getline(in, value);
        // The value is the rest of the line with surrounding spaces and tabs trimmed, including a
        // trailing CR from CRLF line endings.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        if (key == "title") {
            title = value;
        } else if (key == "mcu") {
            // An MCU port must be a path under /dev/ with something after it, no ".." and no
            // space; "none" clears it.
            if (value == "none") {
                mcu_port.clear();
            } else if (value.compare(0, 5, "/dev/") == 0 && value.find("..") == std::string::npos &&
                       value.find(' ') == std::string::npos && value.size() > 5) {
                mcu_port = value;
            } else {
                *error = dir + "/profile:" + std::to_string(n) + ": mcu takes a /dev/ path or none";
                return false;
            }
        } else if (key == "mcu_kind") {
            std::istringstream v(value);
            int kind;
            std::string rest;
            // Exactly one integer from 0 to 255. "2 x" is refused because a second word is found.
            if (!(v >> kind) || (v >> rest) || kind < 0 || kind > 255) {
                *error = dir + "/profile:" + std::to_string(n) + ": mcu_kind takes a number 0-255";
                return false;
            }
            mcu_kind = kind;
        } else if (key == "boards") {
            std::istringstream v(value);
            std::string word;
            boards.clear();
            while (v >> word) {
                // Each word must be a single digit from 0 to 3 not seen before. A "boards" line
                // with no words leaves the list empty.
                if (word.size() != 1 || word[0] < '0' || word[0] > '3' ||
                    std::find(boards.begin(), boards.end(), word[0] - '0') != boards.end()) {
                    *error = dir + "/profile:" + std::to_string(n) + ": boards takes distinct addresses 0-3";
                    return false;
                }
                boards.push_back(word[0] - '0');
            }
        } else if (key == "exio") {
            std::istringstream v(value);
            int address;
            exio.clear();
            while (v >> address) {
                if (address < 0 || address > 255 || std::find(exio.begin(), exio.end(), address) != exio.end()) {
                    *error = dir + "/profile:" + std::to_string(n) + ": exio takes distinct addresses 0-255";
                    return false;
                }
                exio.push_back(address);
            }
            // The loop stops at the first word that is no number. eof tells a clean end apart from
            // such a word, and an empty list is refused too.
            if (!v.eof() || exio.empty()) {
                *error = dir + "/profile:" + std::to_string(n) + ": exio takes distinct addresses 0-255";
                return false;
            }
        } else if (key == "lockboard") {
            if (!value.empty()) {
                *error = dir + "/profile:" + std::to_string(n) + ": lockboard takes nothing more";
                return false;
            }
            lock_board = true;
        } else if (key == "reader") {
            std::istringstream words(value);
            std::string chip;
            int bus = -1;
            words >> chip;
            if (chip == "none") {
                reader_bus = -1;
            } else if (chip == "pn512" && (words >> bus) && bus >= 0 && bus <= 99) {
                reader_bus = bus;
            } else {
                *error = dir + "/profile:" + std::to_string(n) + ": reader takes pn512 and its I2C bus, or none";
                return false;
            }
        } else if (key == "touch") {
            if (!read_touch(value)) {
                *error = dir + "/profile:" + std::to_string(n) +
                         ": touch takes the panel's /dev/input/eventN and its name (NS2009)";
                return false;
            }
        } else if (key == "stk3x3x") {
            if (!numbered(value, "/dev/i2c-", &stk3x3x_bus)) {
                *error = dir + "/profile:" + std::to_string(n) + ": stk3x3x takes the sensor's /dev/i2c-N";
                return false;
            }
        } else if (key == "ble") {
            if (!numbered(value, "/dev/i2c-", &ble_bus)) {
                *error = dir + "/profile:" + std::to_string(n) + ": ble takes the Bluetooth module's /dev/i2c-N";
                return false;
            }
        } else if (key == "ethernet") {
            if (value != "builtin" && value != "usb") {
                *error = dir + "/profile:" + std::to_string(n) + ": ethernet takes builtin or usb";
                return false;
            }
            usb_ethernet = value == "usb";
        } else if (key == "ethernet_up") {
            std::istringstream v(value);
            int ms;
            std::string rest;
            if (!(v >> ms) || (v >> rest) || ms < 0 || ms > MAX_ETHERNET_UP_MS) {
                *error = dir + "/profile:" + std::to_string(n) + ": ethernet_up takes milliseconds 0-" +
                         std::to_string(MAX_ETHERNET_UP_MS);
                return false;
            }
            ethernet_up_ms = ms;
        } else if (key == "setting") {
            std::istringstream words(value);
            Setting st;
            std::string extra;
            // Exactly three words are needed, and the namespace and key must each pass
            // PlatformStores::plain_name with their own flag.
            if (!(words >> st.ns >> st.key >> st.value) || (words >> extra) ||
                !PlatformStores::plain_name(st.ns, false) || !PlatformStores::plain_name(st.key, true)) {
                *error = dir + "/profile:" + std::to_string(n) + ": setting takes a namespace, a key and a value";
                return false;
            }
            settings.push_back(st);
        } else {
            *error = dir + "/profile:" + std::to_string(n) + ": unknown key \"" + key + "\"";
            // Any key not handled above stops the load, so a misspelt key is reported instead of
            // ignored.
            return false;
        }
    }
    return true;
}

bool Profile::read_interfaces(const std::string& text, std::string* error)
{
    // Each line gives a name, the terminal's address and the LAN-side address ("-" for none), then
    // options. So "eth1 A/24 B/24 dhcp" gives an interface with both addresses that is also listed
    // in dhcp.
    interfaces.clear();
    dhcp.clear();
    int n = 0;
    for (const std::string& line : lines_of(text)) {
        n++;
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string word;
        while (in >> word)
            w.push_back(word);
        if (w.empty())
            continue;
        std::string where = dir + "/interfaces:" + std::to_string(n) + ": ";
        if (w.size() < 3) {
            *error = where + "name, terminal address and LAN address are needed (\"-\" for none)";
            return false;
        }
        Interface i;
        i.name = w[0];
        if (!valid_ifname(i.name)) {
            *error = where + "\"" + i.name + "\" is not an interface name";
            return false;
        }
        // A name already taken by an earlier line stops the load.
        for (const Interface& other : interfaces)
            if (other.name == i.name) {
                *error = where + i.name + " is given twice";
                return false;
            }
        // Column 1 fills address and column 2 fills peer, and a "-" leaves that one empty.
        for (int k = 1; k <= 2; k++) {
            if (w[k] == "-")
                continue;
            if (!valid_cidr(w[k])) {
                *error = where + "\"" + w[k] + "\" is not an address with a prefix length (192.168.12.100/24)";
                return false;
            }
            (k == 1 ? i.address : i.peer) = w[k];
        }
        // The options may come in any order. A dhcp word on a line lacking either address is
        // refused like an unknown word.
        for (size_t k = 3; k < w.size(); k++) {
            if (w[k] == "nocarrier") {
                i.carrier = false;
            } else if (w[k] == "dhcp" && !i.address.empty() && !i.peer.empty()) {
                dhcp.push_back(i.name);
            } else if (valid_mac(w[k])) {
                i.mac = w[k];
            } else {
                *error = where + "\"" + w[k] +
                         "\" is neither a MAC address, nocarrier nor dhcp (with both addresses)";
                return false;
            }
        }
        interfaces.push_back(i);
    }
    return true;
}

bool Profile::collect(const std::string& rel, std::string* error)
{
    // Depth is the number of slashes in rel, so "/a/b" has depth 2, and anything deeper than
    // MAX_DEPTH stops the walk.
    if (std::count(rel.begin(), rel.end(), '/') > MAX_DEPTH) {
        *error = dir + rel + ": too deep";
        return false;
    }
    std::string here = dir + rel;
    DIR* d = opendir(here.c_str());
    if (!d) {
        *error = "cannot read the directory " + here;
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // Sorting makes files come out in the same order on every load.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // kOwn names are skipped only at the top level, so a "README" deeper down is copied like
        // any file.
        if (rel.empty() && std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn))
            continue;
        if (name.back() == '~')
            continue;  // an editor's backup
        std::string path = here + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is neither a directory nor a plain file
        // and is refused below.
        if (lstat(path.c_str(), &st) < 0) {
            *error = "cannot read " + path;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!collect(rel + "/" + name, error))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            // Top-level plain files other than the kOwn names are refused, so every terminal file
            // lives under a directory.
            if (rel.empty()) {
                *error = path + ": terminal files belong in directories such as vesko/cfg";
                return false;
            }
            if (files.size() >= MAX_FILES) {
                *error = dir + ": more than " + std::to_string(MAX_FILES) + " files";
                return false;
            }
            ProfileFile f;
            // The path is relative to the profile and starts with '/', as in "/vesko/cfg/sys.xml",
            // the form check compares against.
            f.path = rel + "/" + name;
            // Any execute bit makes the file 0755, otherwise it gets 0644, and no other permission
            // bits are kept.
            f.mode = (st.st_mode & 0111) ? 0755 : 0644;
            if (!read_text(path, &f.text, error))
                return false;
            files.push_back(f);
        } else {
            *error = path + ": only plain files and directories can go into the terminal";
            return false;
        }
    }
    return true;
}

void Profile::check()
{
    // These are reset on each check so values from an earlier load do not remain.
    limit = 0;
    w350 = false;
    server = "192.168.12.40";
    warnings.clear();
    for (const ProfileFile& f : files) {
        if (f.path == "/vesko/bin/limit") {
            if (!terminal_number(f.text, &limit))
                limit = 0;
            // w350 is set when the number lies from 970 to 989 inclusive. An unreadable number
            // gives limit 0 and w350 false.
            w350 = limit >= 970 && limit <= 989;
        } else if (f.path == "/vesko/cfg/sys.xml") {
            XmlDoc doc(f.text);
            const char* s = doc.text("/sys/talk/server");
            // An empty or missing server element keeps the default.
            if (s && s[0])
                server = s;
        }
    }
    bool reachable = false;
    in_addr want;
    // inet_pton only confirms that the server is a dotted IPv4 address. Reachability is decided by
    // comparing it as text with each interface's peer, cut before its prefix length.
    if (inet_pton(AF_INET, server.c_str(), &want) == 1)
        for (const Interface& i : interfaces)
            if (!i.peer.empty() && i.peer.substr(0, i.peer.find('/')) == server)
                reachable = true;
    if (!reachable)
        warnings.push_back("the building server " + server +
                           " is no LAN address in interfaces; the server emulator cannot take it");
    // Boards draw a warning when there is no MCU port or the terminal is a w350, and otherwise
    // when mcu_kind is not 2.
    if (!boards.empty() && (mcu_port.empty() || w350))
        warnings.push_back("the slave IO boards hang on the indoor unit's MCU bus; this terminal never reaches them");
    else if (!boards.empty() && mcu_kind != 2)
        warnings.push_back("the slave IO boards are searched for only with an MCU of kind 2 (mcu_kind 2)");
    // The XML is searched as plain text for that exact element, and the warning fires when its
    // presence and eth0's entry in dhcp differ.
    for (const ProfileFile& f : files)
        if (f.path == "/vesko/cfg/sys_lan.xml" &&
            (std::find(dhcp.begin(), dhcp.end(), "eth0") != dhcp.end()) !=
                (f.text.find("<dhcp>1</dhcp>") != std::string::npos))
            warnings.push_back("eth0's dhcp in interfaces and /sys/lan/dhcp of vesko/cfg/sys_lan.xml disagree");
    if ((!exio.empty() || lock_board) && mcu_port.empty())
        warnings.push_back("the extended-IO units and the lock board hang on the MCU's bus; this terminal has no MCU");
}

Options Profile::options() const
{
    Options o;
    o.cpuinfo = cpuinfo;
    // The interfaces are copied into o, so clearing addresses below leaves the profile's own list
    // unchanged.
    o.interfaces = interfaces;
    // What DHCP leases is not there before the platform's client has asked for it.
    for (Interface& i : o.interfaces)
        if (std::find(dhcp.begin(), dhcp.end(), i.name) != dhcp.end())
            i.address.clear();
    return o;
}

}  // namespace vsim
