/*
 * Implements the time topic. clock moves the sandbox's wall clock by an offset or to a date, then
 * tells m_time it moved. rtc reads, sets or power-fails the emulated clock chip and prints its
 * registers. ntp stops or starts the building server's time service. clock set and rtc set both
 * use join to gather the date and time words and parse_date to read them.
 */
#include "ClockCommands.h"

#include <stdio.h>
#include <time.h>

#include "CommandLine.h"
#include "Posix.h"
#include "RtcText.h"
#include "Simulator.h"

namespace vsim {

namespace {

std::string join(const std::vector<std::string>& w, size_t from)
{
    std::string out;
    for (size_t i = from; i < w.size(); i++)
        out += (i > from ? " " : "") + w[i];
    return out;
}

// "YYYY-MM-DD HH:MM:SS" as local broken-down time, 1970 to 2100.
bool parse_date(const std::string& when, struct tm* out)
{
    struct tm tm = {};
    char end;
    // The trailing %c must match nothing: a seventh conversion means there is text after the
    // seconds, and the line is refused.
    if (sscanf(when.c_str(), "%d-%d-%d %d:%d:%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec, &end) != 6 ||
        tm.tm_year < 1970 || tm.tm_year > 2100 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_hour < 0 || tm.tm_min < 0 ||
        tm.tm_sec < 0)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // With tm_isdst 0, mktime reads the time as standard time, not summer time.
    tm.tm_isdst = 0;
    *out = tm;
    return true;
}

}  // namespace

const CommandTopic::Row<ClockCommands> ClockCommands::kVerbs[] = {
    {"clock",
     "clock +SECONDS | clock -SECONDS | clock set \"YYYY-MM-DD HH:MM:SS\"\n"
     "\tmove the terminal's wall clock",
     false, &ClockCommands::clock},
    {"rtc",
     "rtc\tthe clock chip's time and registers\n"
     "rtc set \"YYYY-MM-DD HH:MM:SS\"\tset the chip's time\n"
     "rtc lost\tthe chip lost its power: its voltage-low flag is set",
     false, &ClockCommands::rtc},
    {"ntp", "ntp off|on\tstop or start the building server's time service (chronyd)", false, &ClockCommands::ntp},
};

ClockCommands::ClockCommands(Simulator& sim)
    : CommandTopic(sim, "time", "the terminal's clock, its clock chip and the time service")
{
    take(this, kVerbs);
}

int ClockCommands::clock(const Words& w)
{
    Sandbox& sb = m_sim.m_sb;
    if (w.size() == 2 && (w[1][0] == '+' || w[1][0] == '-')) {
        long long seconds;
        // The bound of 2^40 s keeps the product with 1000000 inside int64_t: about 1.1e18, below
        // 9.2e18.
        if (!CommandLine::integer(w[1], -(1LL << 40), 1LL << 40, &seconds))
            return bad("clock +SECONDS | -SECONDS");
        sb.clock_advance(int64_t(seconds) * 1000000);
    } else if (w.size() >= 3 && w[1] == "set") {
        struct tm tm;
        if (!parse_date(join(w, 2), &tm))
            return bad("clock set \"YYYY-MM-DD HH:MM:SS\"");
        time_t t = mktime(&tm);
        if (t == time_t(-1))
            return bad("clock set: no such time");
        sb.clock_set(int64_t(t));
    } else {
        return bad("clock +SECONDS | -SECONDS | set \"YYYY-MM-DD HH:MM:SS\"");
    }
    // m_time is told about either kind of change before the new time is read back.
    m_sim.m_time.moved();
    time_t now = time_t(wall_us() / 1000000);
    struct tm tm;
    char buf[40];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm));
    m_sim.m_trace.line("sim", std::string("the terminal's clock now reads ") + buf);
    return Simulator::OK;
}

int ClockCommands::rtc(const Words& w)
{
    RtcEmu& chip = m_sim.m_time.chip();
    if (w.size() == 2 && w[1] == "lost") {
        // Only the VL bit is added to the seconds register; the seconds themselves stay as they
        // were.
        chip.set_reg(rtc::SECONDS, uint8_t(chip.reg(rtc::SECONDS) | rtc::VL));
        m_sim.m_trace.line("sim", "the clock chip lost its power: voltage low");
        return Simulator::OK;
    }
    if (w.size() >= 3 && w[1] == "set") {
        struct tm tm;
        // tm_year 100 to 199 covers 2000 to 2099, the span the usage text names.
        if (!parse_date(join(w, 2), &tm) || tm.tm_year < 100 || tm.tm_year > 199)
            return bad("rtc set \"YYYY-MM-DD HH:MM:SS\", 2000 to 2099");
        // The weekday as the calendar has it.
        struct tm norm = tm;
        // timegm normalizes its copy and fills in tm_wday; only the weekday is taken from it, and
        // tm keeps its fields as typed.
        timegm(&norm);
        tm.tm_wday = norm.tm_wday;
        chip.set_time(tm);
    } else if (w.size() != 1) {
        return bad("rtc | rtc set \"YYYY-MM-DD HH:MM:SS\" | rtc lost");
    }
    uint8_t regs[rtc::REGISTERS];
    for (uint8_t r = 0; r < rtc::REGISTERS; r++)
        regs[r] = chip.reg(r);
    // The time text is decoded from the registers starting at SECONDS.
    std::string text = "clock chip on /dev/i2c-" + std::to_string(m_sim.m_time.chip_bus()) + " at 0x51: " +
                       RtcText::time_of(regs + rtc::SECONDS) + ((regs[rtc::SECONDS] & rtc::VL) ? ", voltage low" : "") +
                       "\n  registers 0x00-0x0F:";
    char b[4];
    for (uint8_t v : regs) {
        snprintf(b, sizeof(b), " %02X", v);
        text += b;
    }
    m_sim.m_trace.plain(text);
    return Simulator::OK;
}

int ClockCommands::ntp(const Words& w)
{
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
        return bad("ntp off|on");
    // Without an emulated server there is no service to stop or start.
    if (!m_sim.m_server)
        return bad("no building server is emulated (its address is on no interface of the profile)");
    if (w[1] == "off") {
        m_sim.m_time.stop_service();
        m_sim.m_trace.line("sim", "the building server's time service is stopped");
        return Simulator::OK;
    }
    return report(m_sim.m_time.start_service(), "the time service cannot start");
}

}  // namespace vsim
