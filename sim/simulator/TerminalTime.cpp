/*
 * Builds the terminal's time sources and traces them. An emulated clock chip is attached on the
 * I2C bus of the board's first family, and its accesses are traced through on_rtc. One chronyd is
 * started for each of the server's two time ports, and a pcap watch on those ports feeds on_ntp
 * through poll(). Clock moves come from moved() and from the sandbox's clock sets. offset_at turns
 * them into the terminal's offset at a given host moment, so a captured datagram is stamped in
 * terminal time. stop() clears the chip's callbacks before tearing down the service and the
 * capture.
 */
#include "TerminalTime.h"

#include <stdint.h>
#include <time.h>

#include "GpioBoard.h"
#include "Posix.h"
#include "RtcText.h"
#include "SntpProto.h"
#include "SntpText.h"

namespace vsim {

TerminalTime::TerminalTime(Sandbox& sb, const Profile& profile, Trace& trace)
    : m_sb(sb), m_profile(profile), m_trace(trace)
{
}

// The board's clock chip holds the present time, as a chip with a good battery does,
// rounded up to the next second and ticking in step with the terminal's clock: the
// daemon takes whole seconds from it, and so moves the terminal's clock forward at
// start, never back, which would sort the trace's next lines before earlier ones.
void TerminalTime::start_chip()
{
    m_rtc_bus = RtcEmu::bus_of_family(GpioBoard::of_cpuinfo(m_profile.cpuinfo).board_families().front());
    m_rtc = std::make_shared<RtcEmu>();
    int64_t now_us = wall_us();
    // Whole seconds are rounded up and the sub-second part is passed along: with now_us 5_250_000,
    // the chip gets second 6 and 250000 µs.
    time_t ahead = time_t(now_us / 1000000 + 1);
    struct tm t;
    // The chip holds local time, not UTC.
    localtime_r(&ahead, &t);
    m_rtc->set_time(t, false, now_us % 1000000);
    // Both callbacks capture this and write to m_trace, so stop() must clear them.
    m_rtc->set_trace([this](const RtcAccess& a) { on_rtc(a); });
    m_rtc->rejects().set_callback([this](const std::string& what) { m_trace.line("rtc", "rejected: " + what); });
    m_sb.i2c(m_rtc_bus).attach(rtc::I2C_ADDR, m_rtc);
}

bool TerminalTime::start_service()
{
    // If the service is already running, nothing more is started.
    if (!m_chrony.empty())
        return true;
    if (ChronyServer::program().empty()) {
        m_trace.line("sim", "chronyd is missing (scripts/setup unpacks chrony into .deps/chrony): the building server keeps no "
                            "time service");
        return false;
    }
    std::string where;
    // The server's own port is tried first. A port that fails is traced and skipped, so the other
    // one can still serve.
    for (int port : {sntp::SERVER_PORT, sntp::PORT}) {
        std::unique_ptr<ChronyServer> c(new ChronyServer(m_sb, m_profile.server, port));
        if (!c->start()) {
            m_trace.line("sim", "chronyd cannot serve " + m_profile.server + ":" + std::to_string(port) +
                                    " (its log: " + c->log_path() + ")");
            continue;
        }
        where += (where.empty() ? " " : ", ") + std::to_string(port) + " (pid " + std::to_string(c->pid()) + ")";
        m_chrony.push_back(std::move(c));
    }
    // This returns false only when neither port started.
    if (m_chrony.empty())
        return false;
    m_trace.line("sim", "time service: chronyd at " + m_profile.server + " on port" +
                            (m_chrony.size() > 1 ? "s" : "") + where);
    return true;
}

void TerminalTime::stop_service()
{
    // An empty list lets start_service start the servers again.
    m_chrony.clear();
}

void TerminalTime::watch_ntp(const std::string& interface, const std::string& terminal)
{
    m_terminal = terminal;
    // The filter covers both ports, matching the two chronyd instances.
    m_ntp_capture.reset(new UdpCapture(interface, "udp port " + std::to_string(sntp::PORT) + " or udp port " +
                                                      std::to_string(sntp::SERVER_PORT)));
    if (!m_ntp_capture->ok()) {
        m_trace.line("sim", "cannot watch " + interface + " (" + m_ntp_capture->error() + "); SNTP is not traced");
        // Without a capture, poll() does nothing.
        m_ntp_capture.reset();
    }
}

void TerminalTime::poll()
{
    if (m_ntp_capture)
        m_ntp_capture->poll([this](const UdpDatagram& d) { on_ntp(d); });
}

void TerminalTime::stop()
{
    // This is skipped when start_chip never ran.
    if (m_rtc) {
        m_sb.i2c(m_rtc_bus).detach(rtc::I2C_ADDR);
        m_rtc->set_trace(nullptr);
        m_rtc->rejects().set_callback(nullptr);
    }
    stop_service();
    m_ntp_capture.reset();
}

void TerminalTime::on_rtc(const RtcAccess& a)
{
    std::string text = RtcText::describe(a);
    if (text.empty())
        return;
    // The access is stamped on CLOCK_MONOTONIC, and the trace wants wall time.
    int64_t at = Trace::wall_of_monotonic(a.t_us);
    m_trace.line_at(at, "rtc", text);
    // The years are the last time register the daemon writes.
    bool years = !a.read && a.first <= rtc::YEARS && a.first + a.values.size() > rtc::YEARS;
    struct tm t;
    // A write whose range first..first+size-1 includes YEARS completes a time setting, so the
    // chip's whole time is traced once after it.
    if (years && m_rtc->time(&t)) {
        char buf[48];
        strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &t);
        m_trace.line_at(at, "rtc", std::string("holds ") + buf);
    }
}

void TerminalTime::moved()
{
    std::lock_guard<std::mutex> lock(m_moves_mutex);
    // Pairs the host's real time with the sandbox's offset from that moment on.
    m_moves.emplace_back(host_realtime_us(), m_sb.clock_offset_us());
}

int64_t TerminalTime::offset_at(int64_t host_us)
{
    std::vector<std::pair<int64_t, int64_t>> moves;
    {
        std::lock_guard<std::mutex> lock(m_moves_mutex);
        // The list is copied so that clock sets can be added without touching m_moves and without
        // holding the lock.
        moves = m_moves;
    }
    for (const ClockSet& c : m_sb.clock_sets())
        if (c.host_us > 0)
            moves.emplace_back(c.host_us, c.sec * 1000000 + c.usec - c.host_us);
    int64_t offset = 0;
    int64_t latest = INT64_MIN;
    // Picks the latest move at or before host_us. Because of >=, a later entry with the same stamp
    // wins. Before any move the offset is 0.
    for (const auto& m : moves)
        if (m.first <= host_us && m.first >= latest) {
            latest = m.first;
            offset = m.second;
        }
    return offset;
}

void TerminalTime::on_ntp(const UdpDatagram& d)
{
    int64_t at = d.host_us + offset_at(d.host_us);
    // A datagram is outgoing when its source is the terminal's address. The peer shown is then the
    // destination.
    bool out = d.src == m_terminal;
    std::string peer = out ? d.dst + ":" + std::to_string(d.dst_port) : d.src + ":" + std::to_string(d.src_port);
    m_trace.line_at(at, "ntp", (out ? "-> " : "<- ") + peer + " " + SntpText::describe(d.payload, at));
}

}  // namespace vsim
