#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArpProto.h"
#include "RejectLog.h"
#include "WakePipe.h"

namespace vsim {

class LanNamespace;

// An ARP frame a host heard on its link.
struct ArpHeard {
    std::vector<uint8_t> bytes;  // the whole frame as it arrived
    arp::Frame frame;
    int64_t t_us = 0;  // CLOCK_MONOTONIC, microseconds
};

// A host of the building's LAN on the far end of one of the terminal's interfaces
// ("eth0-lan"), with a MAC and an IPv4 address of its own: an intruder that claims the
// terminal's address, a device that uses the terminal's MAC, a host probing for an
// address from 0.0.0.0, or another terminal that sends discovery requests and answers
// those it hears with its own. Its frames are built on a packet socket in the LAN
// namespace; the frames it hears from others are recorded.
//
// It takes what a host's ARP takes: Ethernet II frames of type 0x0806 holding ARP for
// IPv4 over Ethernet (hardware type 1, protocol 0x0800, lengths 6 and 4), operation 1
// or 2, the Ethernet source equal to the sender's MAC, a request to all with the
// target MAC all zero, and behind the ARP fields nothing, zero padding or one whole
// discovery record. Anything else heard is reported in rejects().
class ArpHost {
public:
    ArpHost(LanNamespace& lan, const std::string& lan_dev, const arp::Mac& mac, const arp::Ip4& ip);
    ~ArpHost();
    ArpHost(const ArpHost&) = delete;
    ArpHost& operator=(const ArpHost&) = delete;

    bool ok() const { return m_socket >= 0; }
    RejectLog& rejects() { return m_rejects; }
    const arp::Mac& mac() const { return m_mac; }
    const arp::Ip4& ip() const { return m_ip; }

    // Puts any bytes on the link (a short, long or foreign frame as well).
    bool send_raw(const std::vector<uint8_t>& bytes);
    bool send(const arp::Frame& f) { return send_raw(arp::encode(f)); }
    // A frame from this host: Ethernet and ARP sender its own MAC, to all.
    arp::Frame frame(uint16_t op, const arp::Ip4& spa, const arp::Ip4& tpa) const;
    // A gratuitous request that claims address as this host's.
    bool claim(const arp::Ip4& address);
    // A probe for address: the sender address 0.0.0.0.
    bool probe(const arp::Ip4& address);
    // A discovery request with id, as a terminal sends it: to target, the record
    // carrying this host's address.
    bool discover(int64_t id, const arp::Ip4& target);
    // Answers every discovery request heard with one of its own carrying id, to the
    // asker's network .254 (off by default).
    void answer_discovery(bool on, int64_t id = 0);
    // Called with each frame heard, on the host's thread.
    void on_heard(std::function<void(const ArpHeard&)> fn);

    std::vector<ArpHeard> heard() const;
    void clear();
    // Waits for a frame heard at or after index from for which match is true.
    bool wait(const std::function<bool(const ArpHeard&)>& match, ArpHeard* out, int timeout_ms, size_t from = 0);

private:
    void loop();
    bool judge(const std::vector<uint8_t>& bytes, arp::Frame* f);

    std::string m_dev;
    arp::Mac m_mac;
    arp::Ip4 m_ip;
    int m_ifindex = 0;
    int m_socket = -1;
    WakePipe m_wake;
    RejectLog m_rejects;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<ArpHeard> m_heard;
    bool m_answer = false;
    int64_t m_answer_id = 0;
    std::function<void(const ArpHeard&)> m_on_heard;
};

}  // namespace vsim
