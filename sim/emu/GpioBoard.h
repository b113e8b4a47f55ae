#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vsim {

// The GPIO lines and power regulators that a board's GPIO driver knows, by group and
// name ("rk"/"lock", "AXP"/"axp22_dldo1"). Which board it is follows from the
// system-on-chip that /proc/cpuinfo names; a processor that serves two product
// families (sun8i, rk3368: the platform's API level tells them apart) carries the
// lines of both.
class GpioBoard {
public:
    // The processor families of the terminal's boards.
    static const std::vector<int>& families();

    // The board of one family; a family that is none of families() has no lines.
    explicit GpioBoard(int family);

    // The board whose processor this /proc/cpuinfo names: each line is searched, without
    // regard to case, for "sun4i", "sun5i", "sun8i", "sun50iw10p1", "rk3368", "rk3288",
    // "rk3399", "rk3588", "rk3568" and "rk3566", the first hit of a line naming the
    // processor and the last line with a hit deciding; with none, the A20 board.
    static GpioBoard of_cpuinfo(const std::string& cpuinfo);

    const std::string& name() const { return m_name; }  // "rk3288", "sun8i" ...
    const std::vector<int>& board_families() const { return m_families; }

    // A line the driver switches: any group but "AXP".
    bool has_line(const std::string& group, const std::string& line) const;
    // A regulator, set with the LDO command in group "AXP".
    bool has_regulator(const std::string& name) const;
    // A board fitted with one line more than its family's (a regulator in group
    // "AXP").
    void fit(const std::string& group, const std::string& line);

    static const char REGULATORS[];  // the group of the regulators

private:
    GpioBoard(const std::string& name, const std::vector<int>& families);

    std::string m_name;
    std::vector<int> m_families;
    std::set<std::pair<std::string, std::string>> m_lines;
};

}  // namespace vsim
