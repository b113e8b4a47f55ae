#include "CaptureFile.h"

#include <pcap/pcap.h>

namespace vsim {

CaptureFile::~CaptureFile()
{
    close();
}

bool CaptureFile::open(FILE* file, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dumper) {
        fclose(file);
        *error = "a capture is being written already";
        return false;
    }
    pcap_t* p = pcap_open_dead(DLT_USER0, SNAPLEN);
    if (!p) {
        fclose(file);
        *error = "libpcap cannot make a capture of link type USER0";
        return false;
    }
    pcap_dumper_t* d = pcap_dump_fopen(p, file);
    if (!d) {
        // libpcap has closed the file when it could not write the header to it.
        *error = pcap_geterr(p);
        pcap_close(p);
        return false;
    }
    m_pcap = p;
    m_dumper = d;
    m_records = 0;
    return true;
}

void CaptureFile::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dumper)
        pcap_dump_close(m_dumper);
    if (m_pcap)
        pcap_close(m_pcap);
    m_dumper = nullptr;
    m_pcap = nullptr;
}

bool CaptureFile::is_open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dumper != nullptr;
}

size_t CaptureFile::records()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<uint8_t> CaptureFile::record(Kind kind, Direction direction, const std::string& port,
                                         const uint8_t* bytes, size_t n)
{
    std::vector<uint8_t> r;
    r.reserve(HEAD + port.size() + n);
    r.push_back(kind);
    r.push_back(direction);
    r.push_back(uint8_t(port.size()));
    r.insert(r.end(), port.begin(), port.end());
    r.insert(r.end(), bytes, bytes + n);
    return r;
}

bool CaptureFile::write(Kind kind, Direction direction, const std::string& port, const uint8_t* bytes, size_t n,
                        int64_t wall_us)
{
    if (port.size() > PORT_NAME_MAX)
        return false;
    std::vector<uint8_t> r = record(kind, direction, port, bytes, n);
    pcap_pkthdr h;
    h.ts.tv_sec = time_t(wall_us / 1000000);
    h.ts.tv_usec = suseconds_t(wall_us % 1000000);
    h.len = r.size() > UINT32_MAX ? UINT32_MAX : uint32_t(r.size());
    h.caplen = r.size() > SNAPLEN ? uint32_t(SNAPLEN) : uint32_t(r.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dumper)
        return false;
    pcap_dump(reinterpret_cast<u_char*>(m_dumper), &h, r.data());
    m_records++;
    return pcap_dump_flush(m_dumper) == 0;
}

}  // namespace vsim
