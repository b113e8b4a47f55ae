/*
 * Captures UDP frames on an interface with libpcap and a BPF filter, in non-blocking mode. Each
 * Ethernet/IPv4/UDP frame is decoded into a UdpDatagram with addresses, ports, payload and the
 * capture time in microseconds. A failure at any setup step leaves m_pcap null with m_error set,
 * and polling then yields nothing. poll() drains every frame available now and drops any frame
 * that does not decode.
 */
#include "UdpCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <string.h>

namespace vsim {

namespace {

uint16_t be16(const uint8_t* p)
{
    // Reads a big-endian 16-bit field.
    return uint16_t((p[0] << 8) | p[1]);
}

std::string dotted(const uint8_t* p)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a;
    // Copying avoids an unaligned read of the address.
    memcpy(&a, p, 4);
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

}  // namespace

UdpCapture::UdpCapture(const std::string& ifname, const std::string& filter)
{
    char err[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* p = pcap_create(ifname.c_str(), err);
    if (!p) {
        m_error = err;
        return;
    }
    // Short datagrams; the buffer timeout keeps the trace live.
    if (pcap_set_snaplen(p, 65535) != 0 || pcap_set_timeout(p, 10) != 0 || pcap_set_immediate_mode(p, 1) != 0 ||
        pcap_activate(p) < 0) {
        m_error = pcap_geterr(p);
        pcap_close(p);
        return;
    }
    bpf_program prog;
    // decode() assumes a 14-byte Ethernet header, so other link types are refused.
    if (pcap_datalink(p) != DLT_EN10MB || pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(p, &prog) != 0 || pcap_setnonblock(p, 1, err) != 0) {
        m_error = pcap_datalink(p) != DLT_EN10MB ? "the interface " + ifname + " has no Ethernet framing"
                                                 : std::string(pcap_geterr(p));
        pcap_close(p);
        return;
    }
    // The compiled program can be freed once it is installed.
    pcap_freecode(&prog);
    m_pcap = p;
}

UdpCapture::~UdpCapture()
{
    if (m_pcap)
        pcap_close(m_pcap);
}

bool UdpCapture::decode(const uint8_t* frame, size_t length, UdpDatagram* out)
{
    // Ethernet header, then IPv4.
    return length >= 14 && be16(frame + 12) == 0x0800 && decode_ip(frame + 14, length - 14, out);
}

bool UdpCapture::decode_ip(const uint8_t* ip, size_t length, UdpDatagram* out)
{
    // IPv4 with its own header length, then UDP.
    if (length < 20 + 8)
        return false;
    // The header length is in 32-bit words: 0x45 gives 20 bytes.
    size_t ihl = size_t(ip[0] & 0x0F) * 4;
    // Requires version 4 and protocol 17 (UDP).
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17 || length < ihl + 8)
        return false;
    size_t total = be16(ip + 2);
    // The IP total length bounds the datagram, so Ethernet padding past it is ignored: a 60-byte
    // frame carrying 28 IP bytes yields length 46 and total 28.
    if (total < ihl + 8 || total > length)
        return false;
    const uint8_t* udp = ip + ihl;
    size_t udp_len = be16(udp + 4);
    // The UDP length must include its 8-byte header and fit in the IP payload.
    if (udp_len < 8 || udp_len > total - ihl)
        return false;
    out->src = dotted(ip + 12);
    out->dst = dotted(ip + 16);
    out->src_port = be16(udp);
    out->dst_port = be16(udp + 2);
    out->payload.assign(reinterpret_cast<const char*>(udp + 8), udp_len - 8);
    return true;
}

void UdpCapture::poll(const std::function<void(const UdpDatagram&)>& fn)
{
    poll_frames([&fn](const uint8_t* data, size_t caplen, int64_t host_us) {
        UdpDatagram d;
        if (!decode(data, caplen, &d))
            return;
        d.host_us = host_us;
        fn(d);
    });
}

void UdpCapture::poll_frames(const std::function<void(const uint8_t* data, size_t caplen, int64_t host_us)>& fn)
{
    if (!m_pcap)
        return;
    pcap_pkthdr* h;
    const u_char* data;
    // pcap_next_ex returns 1 per frame; in non-blocking mode, 0 or a negative value ends the loop.
    while (pcap_next_ex(m_pcap, &h, &data) == 1)
        fn(data, h->caplen, int64_t(h->ts.tv_sec) * 1000000 + h->ts.tv_usec);
}

}  // namespace vsim
