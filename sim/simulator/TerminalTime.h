#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ChronyServer.h"
#include "Profile.h"
#include "RtcEmu.h"
#include "Sandbox.h"
#include "Trace.h"
#include "UdpCapture.h"

namespace vsim {

// The terminal's time as the simulator keeps it: the board's clock chip, the building
// server's time service with its SNTP datagrams traced, and the moves of the terminal's
// clock, which give a frame captured on the host the terminal's time of its moment.
class TerminalTime {
public:
    TerminalTime(Sandbox& sb, const Profile& profile, Trace& trace);
    TerminalTime(const TerminalTime&) = delete;
    TerminalTime& operator=(const TerminalTime&) = delete;

    // The clock chip on the I2C bus of the board's family.
    void start_chip();
    // The time service (chronyd on the server's own time port and on the standard one):
    // false, with the reason traced, when none could start.
    bool start_service();
    void stop_service();
    bool serving() const { return !m_chrony.empty(); }
    // Traces the SNTP datagrams on the terminal's interface toward the server; terminal:
    // the terminal's address there.
    void watch_ntp(const std::string& interface, const std::string& terminal);
    // What the watch saw since; on the simulator's poll only.
    void poll();
    // Ends the chip's and the service's part: their callbacks must not outlive the trace.
    void stop();

    // The simulator moved the terminal's clock (a command): remembered with the moment.
    void moved();
    // The offset of the terminal's clock from the host's at a past moment of the host's
    // clock: the daemon may have set the clock since a datagram was captured.
    int64_t offset_at(int64_t host_us);

    RtcEmu& chip() { return *m_rtc; }
    int chip_bus() const { return m_rtc_bus; }

private:
    void on_rtc(const RtcAccess& a);
    void on_ntp(const UdpDatagram& d);

    Sandbox& m_sb;
    const Profile& m_profile;
    Trace& m_trace;
    std::string m_terminal;  // the terminal's address toward the server
    std::shared_ptr<RtcEmu> m_rtc;
    int m_rtc_bus = 1;
    std::vector<std::unique_ptr<ChronyServer>> m_chrony;
    std::unique_ptr<UdpCapture> m_ntp_capture;
    std::mutex m_moves_mutex;
    std::vector<std::pair<int64_t, int64_t>> m_moves;  // host_us, the offset from then on
};

}  // namespace vsim
