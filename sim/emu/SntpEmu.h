#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RejectLog.h"
#include "SntpProto.h"
#include "WakePipe.h"

namespace vsim {

class Sandbox;

// One SNTP packet as the emulated server received or sent it.
struct SntpPacket {
    std::vector<uint8_t> bytes;
    bool outgoing = false;  // sent by the emulator
    std::string peer;       // the other side's address
    int peer_port = 0;
    int local_port = 0;    // the emulator's port it went through
    int64_t t_us = 0;      // CLOCK_MONOTONIC
    int64_t wall_us = 0;   // the terminal's wall clock (the sandbox's view)
};

// How the emulated server answers the next requests.
struct SntpAnswer {
    bool silent = false;     // no answer at all
    int64_t offset_us = 0;   // the server's clock: the terminal's clock moved by this
    bool fixed = false;      // the transmit timestamp is `transmit`, whatever the time
    sntp::Timestamp transmit;
    int fraction_byte = -1;  // 0-255: the transmit fraction's first byte (the rest zeros)
    uint8_t leap = sntp::LEAP_NONE;
    uint8_t mode = sntp::MODE_SERVER;
    uint8_t stratum = 2;
    std::string kiss;        // with stratum 0: the four-letter code ("RATE")
    bool zero_transmit = false;
    size_t length = sntp::PACKET;  // fewer bytes cut the answer short
    std::string from_address;      // empty: the server's own; otherwise a LAN address
    int from_port = 0;             // 0: the port asked; otherwise this one
};

// A small SNTP server on one UDP port at its address in the sandbox's LAN namespace,
// for answers that a real server would not give: a clock some seconds off, a chosen
// rounding byte, a kiss-of-death, another mode, a zero transmit timestamp, a short
// packet, an answer from another address or port, or none. It records every packet
// both ways; a request that an SNTP server would not take is dropped unanswered and
// reported in rejects().
class SntpEmu {
public:
    SntpEmu(Sandbox& sb, const std::string& address, int port);
    ~SntpEmu();
    SntpEmu(const SntpEmu&) = delete;
    SntpEmu& operator=(const SntpEmu&) = delete;

    bool ok() const { return m_socket >= 0; }
    int port() const { return m_port; }

    void set_answer(const SntpAnswer& a);

    // Requests received (outgoing packets are in packets()).
    std::vector<SntpPacket> requests() const;
    std::vector<SntpPacket> packets() const;
    size_t count() const;  // requests so far
    // Waits for a request past the first `from` ones; true when one came.
    bool wait(SntpPacket* out, int timeout_ms, size_t from = 0);
    void set_trace(std::function<void(const SntpPacket&)> fn);

    RejectLog& rejects() { return m_rejects; }

    // The answer the server gives to request at wall-clock time now_us (the fields
    // of `a` applied), for tests that look at the bytes.
    static std::vector<uint8_t> answer_to(const std::vector<uint8_t>& request, const SntpAnswer& a, int64_t now_us);

private:
    void loop();
    void handle(const SntpPacket& in);
    int reply_socket(const SntpAnswer& a);

    Sandbox& m_sb;
    std::string m_address;
    int m_port;
    int m_socket = -1;
    WakePipe m_wake;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    SntpAnswer m_answer;
    std::vector<SntpPacket> m_packets;
    size_t m_requests = 0;
    std::function<void(const SntpPacket&)> m_trace;
    RejectLog m_rejects{"ntp"};
};

}  // namespace vsim
