#pragma once

// Runs tshark with the project's Wireshark dissectors over a capture file, for the
// tests of the dissectors and of the simulator's captures.

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vtest {

const char TSHARK[] = "/usr/bin/tshark";

inline std::string dissectors()
{
    return std::string(VSIM_SOURCE_DIR) + "/tools/wireshark/vesko.lua";
}

inline bool tshark_installed()
{
    return access(TSHARK, X_OK) == 0;
}

// The standard output of a shell command; false when it could not run or did not exit
// with 0.
inline bool command_output(const std::string& command, std::string* out)
{
    out->clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string tshark_command(const std::string& capture)
{
    // -n: no name look-ups; the dissectors are the only Lua the run loads beside
    // Wireshark's own.
    return std::string(TSHARK) + " -n -r '" + capture + "' -X lua_script:'" + dissectors() + "'";
}

// One row per frame: each field's values (every occurrence, joined by ','), keyed by
// the field's name; frames that the filter leaves out are not there.
typedef std::map<std::string, std::string> Row;

inline bool tshark_fields(const std::string& capture, const std::vector<std::string>& fields,
                          const std::string& filter, std::vector<Row>* rows)
{
    std::string command = tshark_command(capture) + " -T fields -E occurrence=a -E aggregator=, -E separator=/t";
    if (!filter.empty())
        command += " -Y '" + filter + "'";
    for (const std::string& f : fields)
        command += " -e " + f;
    std::string out;
    if (!command_output(command + " 2>/dev/null", &out))
        return false;
    rows->clear();
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Row row;
        size_t at = 0;
        for (const std::string& f : fields) {
            size_t tab = line.find('\t', at);
            row[f] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
            at = tab == std::string::npos ? line.size() : tab + 1;
        }
        rows->push_back(row);
    }
    return true;
}

// The whole dissection as text (-V), with what tshark says on its standard error.
inline bool tshark_verbose(const std::string& capture, std::string* out)
{
    return command_output(tshark_command(capture) + " -V 2>&1", out);
}

}  // namespace vtest
