/*
 * Writes a pcap file of link type USER0 from several threads. write builds a record, stamps it and
 * pushes it into a min-heap under m_mutex. flush pops records in (wall_us, order) order once the
 * top one has been held HOLD_MS, writes each with a pcap header and then flushes the file. open
 * must succeed before write accepts records, and close drains every held record before releasing
 * libpcap.
 */
#include "CaptureFile.h"

#include <pcap/pcap.h>

#include <algorithm>

#include "Posix.h"

namespace vsim {

CaptureFile::~CaptureFile()
{
    close();
}

bool CaptureFile::open(FILE* file, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dumper) {
        // The file is closed on every failure path, so the caller never keeps it after a false
        // return.
        fclose(file);
        *error = "a capture is being written already";
        return false;
    }
    // A dead handle captures nothing; it only supplies the link type and snap length for the file
    // header.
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
    flush_locked(true);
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
    // The record is built and stamped before the lock is taken, so copying the bytes does not hold
    // up other writers.
    Held h{wall_us, monotonic_us(), 0, record(kind, direction, port, bytes, n)};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dumper)
        return false;
    // order counts records as they arrive, so two records with the same wall_us come out in
    // arrival order.
    h.order = m_records++;
    m_held.push_back(std::move(h));
    std::push_heap(m_held.begin(), m_held.end(), after);
    return true;
}

bool CaptureFile::after(const Held& a, const Held& b)
{
    return a.wall_us != b.wall_us ? a.wall_us > b.wall_us : a.order > b.order;
}

void CaptureFile::flush(bool all)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    flush_locked(all);
}

void CaptureFile::flush_locked(bool all)
{
    if (!m_dumper)
        return;
    int64_t now = monotonic_us();
    bool wrote = false;
    // Only the heap's top, the earliest wall_us, is checked against the hold, so a record handed
    // over earlier but stamped later waits behind it.
    while (!m_held.empty() && (all || now - m_held.front().arrived_us >= int64_t(HOLD_MS) * 1000)) {
        std::pop_heap(m_held.begin(), m_held.end(), after);
        const Held& h = m_held.back();
        pcap_pkthdr head;
        head.ts.tv_sec = time_t(h.wall_us / 1000000);
        head.ts.tv_usec = suseconds_t(h.wall_us % 1000000);
        // A 70000-byte record is written as 65535 bytes, with len still saying 70000.
        head.len = h.record.size() > UINT32_MAX ? UINT32_MAX : uint32_t(h.record.size());
        head.caplen = h.record.size() > SNAPLEN ? uint32_t(SNAPLEN) : uint32_t(h.record.size());
        pcap_dump(reinterpret_cast<u_char*>(m_dumper), &head, h.record.data());
        m_held.pop_back();
        wrote = true;
    }
    if (wrote)
        pcap_dump_flush(m_dumper);
}

}  // namespace vsim
