/*
 * Collects the bytes the daemon writes toward the MCU and cuts them into frames. add appends bytes
 * and stamps the buffer with their arrival time. take walks the buffer from its start and sorts
 * each position into junk, a frame of the other variant or a frame of this one. It then erases
 * what it consumed, so only the start of an unfinished frame stays. expire refuses that remainder
 * once nothing more has arrived within the pause. A run of junk is reported as one refusal,
 * flushed before the next frame or at the end of a pass, so refusals keep the order of the bytes.
 */
#include "McuFrameReader.h"

#include "Hex.h"
#include "McuProto.h"
#include "Posix.h"

namespace vsim {

using namespace mcu;

void McuFrameReader::add(const uint8_t* bytes, size_t n, int64_t t_us)
{
    m_in.insert(m_in.end(), bytes, bytes + n);
    // Overwritten on each add, so a frame taken later carries the arrival of the newest bytes.
    m_in_us = t_us;
}

void McuFrameReader::take(std::vector<McuFrame>* got, std::vector<McuFrame>* commands,
                          std::vector<std::string>* refused)
{
    const uint8_t own = sync_of(m_w350);
    const uint8_t other = sync_of(!m_w350);
    std::vector<uint8_t> junk;
    // Reports the collected junk bytes as one line, or nothing when there are none.
    auto end_junk = [&]() {
        if (!junk.empty())
            refused->push_back((junk.size() == 1 ? std::string("1 byte that is")
                                                 : std::to_string(junk.size()) + " bytes that are") +
                               " no frame: " + hex(junk));
        junk.clear();
    };
    size_t i = 0;
    while (i < m_in.size()) {
        const uint8_t* at = m_in.data() + i;
        size_t left = m_in.size() - i;
        if (at[0] != own && at[0] != other) {
            junk.push_back(at[0]);
            i++;
            continue;
        }
        // The announced length is a 16-bit value at LENGTH_AT, so those two bytes must be present
        // before it can be read; otherwise the rest waits for more input.
        if (left < LENGTH_AT + 2)
            break;
        size_t length = announced_length(at);
        // A zero length means the header cannot belong to a frame, so only this sync byte is
        // dropped as junk and the scan resumes at the next byte.
        if (length == 0) {
            junk.push_back(at[0]);
            i++;
            continue;
        }
        if (left < length)
            break;
        // A frame of the other variant is skipped whole only if it checks out as a frame;
        // otherwise its sync byte is treated as junk.
        if (at[0] == other) {
            if (!is_frame(at, length)) {
                junk.push_back(at[0]);
                i++;
                continue;
            }
            end_junk();
            refused->push_back(std::string("a frame of the ") + variant_name(!m_w350) +
                               " variant: " + hex(std::vector<uint8_t>(at, at + length)));
            i += length;
            continue;
        }
        end_junk();
        McuFrame f;
        f.to_mcu = true;
        f.sync = at[0];
        f.code = at[CODE_AT];
        f.raw.assign(at, at + length);
        // The payload is everything after the HEAD header bytes up to, but not including, the
        // trailing check byte.
        f.payload.assign(f.raw.begin() + HEAD, f.raw.end() - 1);
        f.valid = xor_of(at, length) == 0;
        f.t_us = m_in_us;
        i += length;
        got->push_back(f);
        if (!f.valid) {
            refused->push_back("bad check byte: " + hex(f.raw));
            continue;
        }
        std::string why = refusal(m_w350, f.code, f.payload);
        if (why.empty())
            commands->push_back(f);
        else
            refused->push_back(why);
    }
    end_junk();
    // Erasing only what was consumed keeps a partial frame in m_in for the next add, where expire
    // can also see it.
    m_in.erase(m_in.begin(), m_in.begin() + i);
}

int McuFrameReader::expire(int64_t now, std::vector<std::string>* refused)
{
    if (m_in.empty())
        return -1;
    // The deadline counts from the last arrival: with m_in_us 1000000 and a 50 ms pause, due is
    // 1050000, and at now 1020001 the rounded-up wait is (29999 + 999) / 1000 = 30 ms.
    int64_t due = m_in_us + int64_t(m_pause_ms) * 1000;
    if (now < due)
        return int((due - now + 999) / 1000);
    // The announced length is shown only when both of its bytes have arrived.
    std::string of = m_in.size() > LENGTH_AT + 1 ? " of " + std::to_string(le16(m_in.data() + LENGTH_AT)) : "";
    refused->push_back("a frame cut short: " + std::to_string(m_in.size()) + of + " bytes, then " +
                       std::to_string(m_pause_ms) + " ms of silence: " + hex(m_in));
    m_in.clear();
    return -1;
}

}  // namespace vsim
