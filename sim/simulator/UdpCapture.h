#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

struct pcap;

namespace vsim {

// One UDP datagram seen on an interface.
struct UdpDatagram {
    std::string src;  // dotted IPv4
    std::string dst;
    int src_port = 0;
    int dst_port = 0;
    std::string payload;
    int64_t host_us = 0;  // capture time, the host's wall clock
};

// Watches the UDP datagrams that match a capture filter on one interface of the
// caller's network namespace, without blocking: the simulator polls it.
class UdpCapture {
public:
    UdpCapture(const std::string& ifname, const std::string& filter);
    ~UdpCapture();
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    bool ok() const { return m_pcap != nullptr; }
    const std::string& error() const { return m_error; }

    // Hands every datagram captured since the last call to fn.
    void poll(const std::function<void(const UdpDatagram&)>& fn);
    // Hands every Ethernet frame captured since the last call to fn as it was captured
    // (caplen bytes at data) with its capture time on the host's wall clock.
    void poll_frames(const std::function<void(const uint8_t* data, size_t caplen, int64_t host_us)>& fn);

    // Decodes one captured Ethernet frame; false when it is no whole IPv4 UDP datagram.
    static bool decode(const uint8_t* frame, size_t length, UdpDatagram* out);
    // The same from the IPv4 header on.
    static bool decode_ip(const uint8_t* ip, size_t length, UdpDatagram* out);

private:
    pcap* m_pcap = nullptr;
    std::string m_error;
};

}  // namespace vsim
