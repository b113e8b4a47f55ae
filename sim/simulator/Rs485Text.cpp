/*
 * Turns a run of RS485 bytes into one trace line. describe() tries three framings in turn:
 * extended-IO, then lock board, then the slave-board protocol. It takes the first whose scanner
 * finds one frame spanning all the bytes, and shows anything else as "not a frame" with its hex.
 * For slave-board frames it decodes interrupt words through interrupts() and input replies, and
 * checks the direction byte against who sent the bytes.
 */
#include "Rs485Text.h"

#include "EacProto.h"
#include "ExioProto.h"
#include "Hex.h"
#include "Rs485Proto.h"

namespace vsim {

using namespace rs485;

std::string Rs485Text::interrupts(uint64_t word)
{
    std::string out;
    // Bits are named from 0 upward; a set bit at or past INTERRUPTS has no name and prints as "bit
    // N".
    for (int bit = 0; bit < 64; bit++) {
        if (!(word & (uint64_t(1) << bit)))
            continue;
        if (!out.empty())
            out += ", ";
        out += bit < INTERRUPTS ? INTERRUPT_NAMES[bit] : "bit " + std::to_string(bit);
    }
    return out.empty() ? "nothing" : out;
}

std::string Rs485Text::exio_frame(const std::vector<uint8_t>& bytes)
{
    exio::Frame f = exio::parse(bytes.data(), bytes.size());
    std::string out;
    if (f.command == exio::QUERY) {
        // The bus number is read straight from byte BUS_AT of the raw frame, not from the parsed
        // Frame.
        out = "extended-IO query, bus " + std::to_string(bytes[exio::BUS_AT]) + " address " + std::to_string(f.address);
    } else if (f.command == exio::ALARM && !f.zones.empty()) {
        // An alarm report without zones falls to the generic line below.
        out = std::string("extended-IO alarm report, ") + (f.address == exio::EXTENSION ? "extension" : "main") +
              " unit (address " + std::to_string(f.address) + "): zones";
        for (uint8_t z : f.zones)
            out += " " + std::to_string(z);
    } else {
        out = "extended-IO command " + std::to_string(f.command) + " address " + std::to_string(f.address) + ", " +
              std::to_string(bytes.size()) + " bytes";
    }
    if (!f.sum_ok)
        out += " (bad checksum)";
    return out;
}

std::string Rs485Text::lock_frame(const std::vector<uint8_t>& bytes)
{
    eac::Frame f = eac::parse(bytes.data(), bytes.size());
    std::string out = "lock board " + eac::name(f.command);
    // 0 prints as off, 1 as on, and a larger value as on with its number, e.g. 3 gives "on (3)".
    auto onoff = [](uint8_t v) { return std::string(v ? "on" : "off") + (v > 1 ? " (" + std::to_string(v) + ")" : ""); };
    if (f.command == eac::LOCK && f.payload.size() == 2)
        out += " channel " + std::to_string(f.payload[0]) + " " + onoff(f.payload[1]);
    else if (f.command == eac::QUERY && f.payload.size() == 2)
        out += ": channel 0 " + onoff(f.payload[0]) + ", channel 1 " + onoff(f.payload[1]);
    else if (!f.payload.empty())
        out += ": " + hex(f.payload);
    if (!f.check_ok)
        out += " (bad check byte)";
    return out;
}

std::string Rs485Text::describe(bool from_terminal, const std::vector<uint8_t>& bytes)
{
    size_t used = 0;
    // Requiring used == bytes.size() means a frame followed by stray bytes is not shown as that
    // frame; since extended-IO is tried first, bytes that scan as two framings are shown as
    // extended-IO.
    if (!bytes.empty() && exio::scan(bytes.data(), bytes.size(), &used) == exio::FRAME && used == bytes.size())
        return exio_frame(bytes);
    if (!bytes.empty() && eac::scan(bytes.data(), bytes.size(), &used) == eac::FRAME && used == bytes.size())
        return lock_frame(bytes);
    if (bytes.empty() || scan(bytes.data(), bytes.size(), &used) != FRAME || used != bytes.size())
        return "not a frame: " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") +
               (bytes.empty() ? "" : " " + hex(bytes));
    Frame f = parse(bytes.data(), bytes.size());
    const char* name = rs485::name(f.command);
    std::string out = (name ? std::string(name) : "command " + std::to_string(f.command)) + " board " +
                      std::to_string(f.address);
    const Definition* d = find(f.command);
    std::string what;
    bool reply = f.direction == REPLY;
    // A reply's payload is decoded only when its length equals the definition's reply size;
    // otherwise it is shown as hex.
    if (d && reply && f.payload.size() == size_t(d->reply)) {
        if (f.command == CMD_INT)
            what = interrupts(le64(f.payload));
        else if (f.command == CMD_IO)
            what = "inputs " + std::to_string(f.payload[0]) + " " + std::to_string(f.payload[1]) + " " +
                   std::to_string(f.payload[2]) + " " + std::to_string(f.payload[3]);
        else
            what = "done";
    } else if (d && !reply && f.command == CMD_HOOTER && f.payload.size() == 1) {
        what = f.payload[0] ? "on" : "off";
        if (f.payload[0] > 1)
            what += " (" + std::to_string(f.payload[0]) + ")";
    } else if (!f.payload.empty()) {
        what = hex(f.payload);
    }
    if (!what.empty())
        out += ": " + what;
    if (!f.sum_ok)
        out += " (bad checksum)";
    // A frame from the terminal carrying a reply's direction, or one from the bus carrying a
    // request's, gets a note naming the mismatch.
    if (reply == from_terminal)
        out += from_terminal ? " (a reply's direction byte)" : " (a request's direction byte: an echo?)";
    return out;
}

}  // namespace vsim
