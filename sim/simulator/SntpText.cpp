/*
 * Turns one raw SNTP datagram into a line of the trace. describe first checks that the packet is
 * whole, then branches on the mode in its first byte. Only a server's answer goes further: its
 * stratum, leap indicator and transmit timestamp are read, that time is printed with time_text,
 * and it is set against the terminal's clock. Neither function keeps any state.
 */
#include "SntpText.h"

#include <stdio.h>
#include <time.h>

#include <vector>

#include "SntpProto.h"

namespace vsim {

using namespace sntp;

std::string SntpText::time_text(int64_t unix_us)
{
    time_t sec = time_t(unix_us / 1000000);
    struct tm t;
    char buf[48];
    // A failure in either call gives "?" rather than an empty or partial time. localtime_r uses
    // the process's time zone, so the text shows local time.
    if (localtime_r(&sec, &t) == nullptr || strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &t) == 0)
        return "?";
    char ms[8];
    // Takes the milliseconds from the microseconds below the whole second: 1700000000141592 gives
    // 141592, then 141, then ".141".
    snprintf(ms, sizeof(ms), ".%03d", int((unix_us % 1000000) / 1000));
    return std::string(buf) + ms;
}

std::string SntpText::describe(const std::string& packet, int64_t terminal_us)
{
    std::vector<uint8_t> p(packet.begin(), packet.end());
    // A datagram shorter than PACKET is reported by its size alone, so nothing below reads past
    // its end.
    if (p.size() < PACKET)
        return std::to_string(p.size()) + " bytes, not a whole packet";
    uint8_t b = p[LI_VN_MODE];
    std::string text = "version " + std::to_string(version_of(b)) + ", mode " + std::to_string(mode_of(b));
    switch (mode_of(b)) {
    case MODE_CLIENT:
        return "request (" + text + ", client)";
    case MODE_SERVER:
        break;
    default:
        return "mode " + std::to_string(mode_of(b)) + " packet (" + text + ")";
    }
    // Stratum 0 marks a kiss-of-death. It is checked before the transmit time, which such a packet
    // need not carry.
    if (p[STRATUM] == STRATUM_KISS)
        return "kiss-of-death " + kiss_code(p.data()) + " (stratum 0)";
    Timestamp tx = get_ts(p.data(), TRANSMIT_TS);
    // A zero transmit timestamp gives no time to print or compare, so the line stops at the
    // stratum.
    if (tx.zero())
        return "answer, stratum " + std::to_string(p[STRATUM]) + ", without a transmit time";
    text = "answer, stratum " + std::to_string(p[STRATUM]);
    if (leap_of(b) == LEAP_ALARM)
        text += " (not synchronised)";
    int64_t server_us = unix_us_of_ts(tx);
    text += ", transmit " + time_text(server_us);
    char away[64];
    // Positive when the terminal's clock is later than the server's transmit time. A terminal_us
    // 0.25 s past server_us gives "the terminal is 0.250 s ahead".
    double seconds = double(terminal_us - server_us) / 1e6;
    // A difference under half a millisecond would print as 0.000 s, so it is reported as agreement
    // instead.
    if (seconds >= 0.0005 || seconds <= -0.0005)
        snprintf(away, sizeof(away), " (the terminal is %.3f s %s)", seconds < 0 ? -seconds : seconds,
                 seconds < 0 ? "behind" : "ahead");
    else
        snprintf(away, sizeof(away), " (the terminal agrees)");
    return text + away;
}

}  // namespace vsim
