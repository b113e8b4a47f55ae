/*
 * Describes one radio exchange of the PN512 reader chip as text for the trace. command reads the
 * sent frame after payload() has stripped a valid CRC. It recognises ISO 14443 type A and B setup
 * commands, Mifare authentication, and I-blocks carrying Mifare Plus commands. answer_text reads
 * the reply in the light of what was sent, and answer adds notes about a late or damaged reply.
 * describe joins both halves on one line.
 */
#include "Pn512Text.h"

#include <stdio.h>

#include "Hex.h"
#include "Pn512Proto.h"

namespace vsim {

using namespace iso14443;

namespace {

// The hex form of a single byte.
std::string byte_hex(uint8_t b)
{
    return hex(std::vector<uint8_t>{b});
}

std::string level_name(uint8_t sel)
{
    // Any selector other than SEL_CL1 or SEL_CL2 is named CL3.
    return sel == SEL_CL1 ? "CL1" : sel == SEL_CL2 ? "CL2" : "CL3";
}

// The payload of an I-block to a Mifare Plus card.
std::string plus_command(const std::vector<uint8_t>& inf)
{
    if (inf.empty())
        return "empty";
    char text[96];
    switch (inf[0]) {
    case mifare::FIRST_AUTH:
        if (inf.size() >= 3) {
            // The key number is two bytes, low byte first, so 00 40 gives 0x4000.
            snprintf(text, sizeof(text), "First Authenticate key 0x%04X", inf[1] | inf[2] << 8);
            return text;
        }
        break;
    case mifare::AUTH_CONTINUE:
        // The second part carries everything after the code byte, which is counted but not
        // decoded.
        return "First Authenticate, part 2 (" + std::to_string(inf.size() - 1) + " bytes encrypted)";
    case mifare::READ_MACED:
        if (inf.size() >= 4) {
            snprintf(text, sizeof(text), "read block %d count %d, MACed", inf[1] | inf[2] << 8, inf[3]);
            return text;
        }
        break;
    default:
        break;
    }
    // Unknown codes, and frames too short for their code, end here as hex.
    return hex(inf);
}

std::string status_name(uint8_t s)
{
    switch (s) {
    case mifare::OK:
        return "OK";
    case mifare::ERR_AUTH:
        return "authentication error";
    case mifare::ERR_MAC:
        return "MAC error";
    case mifare::ERR_BLOCK:
        return "block error";
    case mifare::ERR_COMMAND:
        return "command error";
    case mifare::ERR_LENGTH:
        return "length error";
    default:
        return "status " + byte_hex(s);
    }
}

bool is_i_block(const std::vector<uint8_t>& b)
{
    // An I-block needs its PCB and one more byte, and its type is read from the PCB bits under
    // PCB_I_MASK.
    return b.size() >= 2 && (b[0] & PCB_I_MASK) == PCB_I_BLOCK;
}

// S(WTX) with CID: PCB, CID, the multiplier.
bool is_wtx(const std::vector<uint8_t>& b)
{
    // The CID bit is masked out of the PCB before comparing, so an S(WTX) matches with or without
    // the CID flag.
    return b.size() >= 3 && (b[0] & ~PCB_CID) == S_WTX;
}

std::string wtx_text(const std::vector<uint8_t>& b)
{
    // Only the bits under WTXM_MASK count. Both callers check is_wtx first, so b has at least
    // three bytes.
    return "S(WTX) x" + std::to_string(b[2] & WTXM_MASK);
}

// What the card's timing and the field did to an answer.
std::string answer_notes(const RfExchange& e)
{
    std::string notes;
    // Delays under a millisecond are not mentioned, and longer ones are rounded down, so 2500 µs
    // gives "after 2 ms".
    if (e.rx.delay_us >= 1000)
        notes += " (after " + std::to_string(e.rx.delay_us / 1000) + " ms)";
    if (e.rx.damage == RF_DAMAGE_PARITY)
        notes += " (damaged: parity)";
    else if (e.rx.damage == RF_DAMAGE_CRC)
        notes += " (damaged: CRC)";
    else if (e.rx.damage == RF_DAMAGE_PROTOCOL)
        notes += " (damaged: frame)";
    return notes;
}

// The frame without the CRC the chip added, when it added one.
std::vector<uint8_t> payload(const RfExchange& e)
{
    std::vector<uint8_t> b = e.tx.bytes;
    std::vector<uint8_t> copy = b;
    // check_crc works on a copy so the frame as sent is kept when the check fails. Frames of two
    // bytes or fewer are not checked for a CRC.
    if (copy.size() > 2 && check_crc(&copy, e.type_b))
        return copy;
    return b;
}

}  // namespace

std::string Pn512Text::command(const RfExchange& e)
{
    std::vector<uint8_t> b = payload(e);
    if (e.authent) {
        // An MFAuthent load of any other length is dumped whole. In the expected layout byte 0
        // picks key A or B, byte 1 is the block, and the bytes from 8 on are shown as the
        // identifier.
        if (b.size() != size_t(mifare::AUTH_FIFO_BYTES))
            return "MFAuthent " + hex(b);
        std::vector<uint8_t> uid(b.begin() + 8, b.end());
        return std::string("MFAuthent key ") + (b[0] == mifare::AUTH_B ? "B" : "A") + " block " +
               std::to_string(b[1]) + " for " + hex(uid);
    }
    if (b.empty())
        return "nothing";
    if (e.type_b) {
        if (b[0] == REQB)
            return "REQB";
        if (b[0] == ATTRIB && b.size() >= 5)
            return "ATTRIB " + hex(std::vector<uint8_t>(b.begin() + 1, b.begin() + 5));
        if (b == std::vector<uint8_t>(GET_UID, GET_UID + sizeof(GET_UID)))
            return "GET UID";
        return hex(b);
    }
    // One byte sent with SHORT_FRAME_BITS in its last byte is a short frame: REQA, WUPA or another
    // byte shown in hex.
    if (e.tx.last_bits == SHORT_FRAME_BITS && b.size() == 1)
        return b[0] == REQA ? "REQA" : b[0] == WUPA ? "WUPA" : "short frame " + byte_hex(b[0]);
    if ((b[0] == SEL_CL1 || b[0] == SEL_CL2 || b[0] == SEL_CL3) && b.size() >= 2) {
        if (b[1] == NVB_ANTICOLL)
            return "ANTICOLLISION " + level_name(b[0]);
        // A SELECT needs at least seven bytes, and only the four after the selector and NVB are
        // shown.
        if (b[1] == NVB_SELECT && b.size() >= 7)
            return "SELECT " + level_name(b[0]) + " " + hex(std::vector<uint8_t>(b.begin() + 2, b.begin() + 6));
    }
    if (e.tx.crypto && b.size() == 2 && b[0] == mifare::READ)
        return "READ block " + std::to_string(b[1]) + " (encrypted)";
    // The parameter byte splits into nibbles, so 0x80 gives FSDI 8 and CID 0.
    if (b[0] == RATS && b.size() == 2)
        return "RATS FSDI " + std::to_string(b[1] >> 4) + " CID " + std::to_string(b[1] & 0x0F);
    if ((b[0] & 0xF0) == PPS && b.size() == 3)
        return "PPS " + hex(std::vector<uint8_t>(b.begin() + 1, b.end()));
    // The first two bytes are left out of the Mifare Plus payload, and the block number comes from
    // the PCB bits under PCB_BLOCK_NUMBER.
    if (is_i_block(b))
        return "I-block " + std::to_string(b[0] & PCB_BLOCK_NUMBER) + ": " +
               plus_command(std::vector<uint8_t>(b.begin() + 2, b.end()));
    if (is_wtx(b))
        return wtx_text(b) + " granted";
    return hex(b);
}

std::string Pn512Text::answer(const RfExchange& e)
{
    // For an authentication step only its outcome counts: authenticated, a NAK, or silence.
    if (e.authent)
        return e.authenticated ? "authenticated (Crypto1 on)" : e.nak ? "NAK (wrong key)" : "no answer";
    if (e.answers == 0)
        return "no answer";
    // Several cards answering at once are reported by count, without decoding the mixed bytes.
    if (e.collision)
        return "collision of " + std::to_string(e.answers) + " cards";
    return answer_text(e) + answer_notes(e);
}

std::string Pn512Text::answer_text(const RfExchange& e)
{
    const std::vector<uint8_t>& r = e.rx.bytes;
    // The reply is matched against what was sent, with any valid CRC stripped from the sent frame.
    std::vector<uint8_t> sent = payload(e);
    if (r.empty())
        return "empty";
    if (e.type_b) {
        if (!sent.empty() && sent[0] == REQB && r.size() >= 5 && r[0] == ATQB)
            return "ATQB PUPI " + hex(std::vector<uint8_t>(r.begin() + 1, r.begin() + 5));
        if (!sent.empty() && sent[0] == ATTRIB)
            return "ATTRIB answer " + hex(r);
        // A ten-byte type B reply is split into an eight-byte UID and two status bytes.
        if (r.size() == 10)
            return "UID " + hex(std::vector<uint8_t>(r.begin(), r.begin() + 8)) + " status " +
                   hex(std::vector<uint8_t>(r.begin() + 8, r.end()));
        return hex(r) + " (" + std::to_string(r.size()) + " bytes)";
    }
    if (sent.size() == 1 && e.tx.last_bits == SHORT_FRAME_BITS && r.size() == 2) {
        // The top two bits of the ATQA's first byte give the identifier size: 0 for 4 bytes, 1 for
        // 7, 2 for 10, and 3 for no size. So 0x44 gives 7.
        int size = (r[0] >> 6) == 0 ? 4 : (r[0] >> 6) == 1 ? 7 : (r[0] >> 6) == 2 ? 10 : 0;
        return "ATQA " + hex(r) + (size ? " (" + std::to_string(size) + "-byte identifier)" : "");
    }
    if (sent.size() == 2 && sent[1] == NVB_ANTICOLL && r.size() == 5) {
        // bcc over the four identifier bytes must equal the fifth byte, and a mismatch is marked
        // "(wrong)".
        bool ok = bcc(r.data()) == r[4];
        return level_name(sent[0]) + " " + hex(std::vector<uint8_t>(r.begin(), r.begin() + 4)) + " BCC " +
               byte_hex(r[4]) + (ok ? "" : " (wrong)");
    }
    // Each SAK flag that is set adds its note, and both can appear.
    if (sent.size() >= 2 && sent[1] == NVB_SELECT && r.size() >= 1)
        return "SAK " + byte_hex(r[0]) + (r[0] & SAK_CASCADE ? " (more levels)" : "") +
               (r[0] & SAK_ISO14443_4 ? " (ISO 14443-4)" : "");
    if (!sent.empty() && sent[0] == RATS)
        return "ATS " + hex(r);
    if (!sent.empty() && (sent[0] & 0xF0) == PPS)
        return "PPS accepted";
    if (is_wtx(r))
        return wtx_text(r) + " asked for";
    if (is_i_block(r)) {
        std::vector<uint8_t> inf(r.begin() + 2, r.end());
        std::string text = "I-block " + std::to_string(r[0] & PCB_BLOCK_NUMBER) + ": ";
        if (inf.empty())
            return text + "empty";
        // The card's I-block payload starts with a Mifare status byte, and the bytes after it are
        // only counted.
        text += status_name(inf[0]);
        if (inf.size() > 1)
            text += ", " + std::to_string(inf.size() - 1) + " bytes";
        return text;
    }
    return hex(r) + " (" + std::to_string(r.size()) + " bytes)";
}

std::string Pn512Text::describe(const RfExchange& e)
{
    return "-> " + command(e) + "  <- " + answer(e);
}

}  // namespace vsim
