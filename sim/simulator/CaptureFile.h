#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace vsim {

// A capture file of everything the simulator sees, for Wireshark and tshark (the
// dissectors in tools/wireshark): one record per Ethernet frame as captured on one of
// the terminal's interfaces, per MCU frame on its serial line and per byte string on
// its RS485 bus. The file's link type is USER0; each record begins with a small
// header that says what follows, on which port and in which direction:
//
//   offset 0   kind       Kind
//   offset 1   direction  Direction
//   offset 2   n          length of the port's name, at most PORT_NAME_MAX
//   offset 3   port       n bytes: "/dev/ttyS3", "rs485", "lo", "eth0" ...
//   3 + n      the bytes as they crossed the port
//
// Written from several threads (the emulators' and the monitor's). A record is held for
// HOLD_MS after it is handed over and written in the order of the stamps: the network
// datagrams, which the simulator polls, reach it a little after serial frames that are
// stamped later. What is written is flushed at once, so that a capture can be read
// while the simulator runs.
class CaptureFile {
public:
    enum Kind : uint8_t { ETHERNET = 1, MCU_LINE = 2, RS485_BUS = 3 };
    enum Direction : uint8_t { TO_TERMINAL = 0, FROM_TERMINAL = 1, ON_INTERFACE = 2 };
    enum { PORT_NAME_MAX = 32, HEAD = 3, SNAPLEN = 65535, HOLD_MS = 100 };

    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Takes over file (opened for writing) and writes the file header; false, with the
    // reason in *error, when it cannot.
    bool open(FILE* file, std::string* error);
    // Writes every record held, then closes the file.
    void close();
    bool is_open();
    size_t records();  // taken since the file was opened

    // One record stamped wall_us (the terminal's clock); false when the file is not
    // open or the port's name is too long. A record longer than SNAPLEN is cut and
    // keeps its full length in its header.
    bool write(Kind kind, Direction direction, const std::string& port, const uint8_t* bytes, size_t n,
               int64_t wall_us);
    // Writes the records whose hold has passed, or all of them.
    void flush(bool all = false);

    // The bytes of a record as the file holds them (without the pcap record header).
    static std::vector<uint8_t> record(Kind kind, Direction direction, const std::string& port,
                                       const uint8_t* bytes, size_t n);

private:
    struct Held {
        int64_t wall_us;
        int64_t arrived_us;  // CLOCK_MONOTONIC
        uint64_t order;      // ties keep their arrival order
        std::vector<uint8_t> record;
    };
    static bool after(const Held& a, const Held& b);  // the heap's order: earliest on top
    void flush_locked(bool all);

    std::mutex m_mutex;
    std::vector<Held> m_held;  // a heap on (wall_us, order)
    pcap* m_pcap = nullptr;
    pcap_dumper* m_dumper = nullptr;
    size_t m_records = 0;
};

}  // namespace vsim
