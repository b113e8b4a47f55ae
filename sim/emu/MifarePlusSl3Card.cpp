/*
 * Emulates a Mifare Plus card in security level 3 from the point after anticollision. selected
 * checks each CRC_A frame, handles RATS, PPS, S(WTX) and I-blocks, and passes each I-block's
 * information field to command. command dispatches to the two authentication steps and the MACed
 * read. first_auth and auth_continue must come in that order, linked by m_auth_pending and
 * m_pending_key, and they leave the session keys, TI and read counter in m_session for read.
 * Protocol state is guarded by m_mutex in selected and in the setters, while counters and fault
 * switches are atomics.
 */
#include "MifarePlusSl3Card.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Hex.h"
#include "Pn512Proto.h"

namespace vsim {

using namespace iso14443;

namespace {

const uint8_t SAK_PLUS_SL3 = 0x20;
const uint8_t ATQA_PLUS_2K = 0x04;
const uint8_t ATQA_PLUS_4K = 0x02;
// TL, T0 (TA, TB, TC follow; FSCI 5), TA, TB (FWI in its high nibble, SFGI 1), TC
const uint8_t ATS_TB = 2 + 1;
// selected sends a copy of these bytes with the high nibble of index ATS_TB replaced by the
// current FWI.
const std::vector<uint8_t> ATS = {0x05, 0x75, 0x77, 0x81, 0x02};
const uint8_t RATS_CID_MASK = 0x0F;
const int SMALL_SECTORS = 32;
const int LARGE_SECTOR_BLOCKS = 16;
// Blocks 0 to 127 form 32 sectors of 4; from block 128 the sectors have 16 blocks each.
const int LARGE_FIRST_BLOCK = SMALL_SECTORS * 4;
const int FWI_MAX = 14;
const int WTXM_MAX = 59;

// Moves the first of 16 bytes to the end, as the authentication does to RndA and RndB.
void rotate_left(const uint8_t* in, uint8_t* out)
{
    memcpy(out, in + 1, 15);
    out[15] = in[0];
}

// Each byte is the low 8 bits of one random() call.
void random_bytes(uint8_t* out, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = uint8_t(random());
}

}  // namespace

// Any count above 32 gives the 4K layout of 40 sectors and its ATQA; anything else gives 2K.
MifarePlusSl3Card::MifarePlusSl3Card(const std::vector<uint8_t>& uid, int sectors)
    : Iso14443aCard(uid, SAK_PLUS_SL3, sectors > SECTORS_2K ? ATQA_PLUS_4K : ATQA_PLUS_2K),
      m_sectors(sectors > SECTORS_2K ? SECTORS_4K : SECTORS_2K)
{
    m_kind = m_sectors == SECTORS_4K ? "Mifare Plus SL3 4K" : "Mifare Plus SL3";
}

// Blocks below 128 always lie within both sizes; above that, block 130 gives 32 + 2 / 16 = 32 and
// block 255 gives 39, while block 256 (sector 40), or block 128 on a 2K card, gives -1.
int MifarePlusSl3Card::sector_of(int block) const
{
    if (block < 0)
        return -1;
    if (block < LARGE_FIRST_BLOCK)
        return block / mifare::BLOCKS_PER_SECTOR;
    int sector = SMALL_SECTORS + (block - LARGE_FIRST_BLOCK) / LARGE_SECTOR_BLOCKS;
    return sector < m_sectors ? sector : -1;
}

// Clamps into 0 to 14, so set_fwi(20) stores 14.
void MifarePlusSl3Card::set_fwi(int fwi)
{
    m_fwi = fwi < 0 ? 0 : fwi > FWI_MAX ? FWI_MAX : fwi;
}

// With FWI 8: (4096 << 8) * 1000000 / 13560000 = 77328 us after integer truncation.
int MifarePlusSl3Card::fwt_us() const
{
    // 256 x 16 / fc = 302.06 us, doubled per FWI step.
    return int((int64_t(256 * 16) << m_fwi.load()) * 1000000 / 13560000);
}

// No range check: any key number is stored in the map, and first_auth looks it up there.
void MifarePlusSl3Card::set_key(uint16_t key_num, const Bytes16& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys[key_num] = key;
}

void MifarePlusSl3Card::set_block(int block, const Bytes16& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blocks[block] = data;
}

void MifarePlusSl3Card::set_rnd_b(const Bytes16& rnd_b)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fixed_rnd_b = true;
    m_rnd_b_fixed = rnd_b;
}

void MifarePlusSl3Card::set_ti(const std::array<uint8_t, 4>& ti)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fixed_ti = true;
    m_ti_fixed = ti;
}

MfpSession MifarePlusSl3Card::session() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session;
}

// Restores the state before RATS; block number 1 makes a first I-block numbered 0 count as a fresh
// one.
void MifarePlusSl3Card::deselect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iso4 = false;
    m_pps_allowed = false;
    m_block_number = 1;
    m_auth_pending = false;
    m_session.authenticated = false;
    m_wtx_pending = false;
    m_held.clear();
}

bool MifarePlusSl3Card::selected(const RfFrame& in, RfFrame* out, RejectLog& rejects)
{
    std::vector<uint8_t> frame = in.bytes;
    // The CRC is checked before the lock, since it touches only the local copy.
    if (!check_crc(&frame, false)) {
        rejects.add("frame without a valid CRC_A: " + hex(in.bytes));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_iso4) {
        if (frame.size() == 2 && frame[0] == RATS) {
            // A nonzero CID is logged, but the card still answers and behaves as CID 0.
            if ((frame[1] & RATS_CID_MASK) != 0)
                rejects.add("RATS asks for CID " + std::to_string(frame[1] & RATS_CID_MASK) + "; this card has 0");
            m_iso4 = true;
            m_pps_allowed = true;
            m_block_number = 1;
            out->bytes = ATS;
            out->bytes[ATS_TB] = uint8_t((m_fwi << 4) | (ATS[ATS_TB] & 0x0F));
            append_crc(&out->bytes, false);
            return true;
        }
        if (frame.size() == 2 && frame[0] == HLTA)
            return Iso14443aCard::selected(in, out, rejects);
        rejects.add("before RATS the card takes no " + hex(frame));
        return false;
    }
    // PPS is taken only as the first frame after the ATS; any other frame first clears
    // m_pps_allowed.
    if (m_pps_allowed && !frame.empty() && (frame[0] & 0xF0) == PPS) {
        m_pps_allowed = false;
        if (frame.size() != 3 || frame[1] != PPS0_PPS1 || frame[2] != 0x00) {
            rejects.add("PPS " + hex(frame) + " is not the 106 kbit/s one this card takes");
            return false;
        }
        // A PPS is answered with its start byte alone.
        out->bytes = {frame[0]};
        append_crc(&out->bytes, false);
        return true;
    }
    m_pps_allowed = false;
    // The frame after an S(WTX) request must be the reader's S(WTX) with the same WTXM; only then
    // is the held answer released, and a wrong reply discards it.
    if (m_wtx_pending) {
        m_wtx_pending = false;
        if (frame.size() != 3 || (frame[0] & ~PCB_CID) != S_WTX || frame[1] != 0 ||
            (frame[2] & WTXM_MASK) != m_wtxm) {
            rejects.add("S(WTX) " + hex({S_WTX | PCB_CID, 0x00, m_wtxm}) + " answered with " + hex(frame));
            m_held.clear();
            return false;
        }
        out->bytes = m_held;
        m_held.clear();
        // The extension was asked for halfway through the waiting time.
        out->delay_us = std::max(0, slow_ms() * 1000 - fwt_us() / 2);
        return true;
    }
    if (frame.size() < 2 || (frame[0] & PCB_I_MASK) != PCB_I_BLOCK) {
        rejects.add("block " + hex(frame) + " is not an I-block");
        return false;
    }
    uint8_t pcb = frame[0];
    // Only unchained I-blocks carrying CID 0 are taken.
    if (!(pcb & PCB_CID) || frame[1] != 0 || (pcb & PCB_CHAINING)) {
        rejects.add("I-block " + hex(frame) + " without CID 0 or chained");
        return false;
    }
    int number = pcb & PCB_BLOCK_NUMBER;
    // The reader's block number alternates, starting from the opposite of the card's.
    if (number == m_block_number)
        rejects.add("I-block number " + std::to_string(number) + " repeats the last one");
    // A repeated number is logged but processed anyway, and the reply reuses the reader's PCB, so
    // the numbers stay in step.
    m_block_number = number;
    std::vector<uint8_t> inf(frame.begin() + 2, frame.end());
    std::vector<uint8_t> answer = command(inf, rejects);
    out->bytes = {pcb, 0x00};
    out->bytes.insert(out->bytes.end(), answer.begin(), answer.end());
    append_crc(&out->bytes, false);
    // Work within the waiting time just delays the answer; longer work is held back behind an
    // S(WTX).
    int work_us = slow_ms() * 1000;
    int fwt = fwt_us();
    if (work_us <= fwt) {
        out->delay_us = work_us;
        return true;
    }
    m_held = out->bytes;
    m_wtx_pending = true;
    m_wtx_requests++;
    // The multiplier is rounded up: 200000 us of work with a 77328 us FWT gives 277327 / 77328 =
    // 3.
    int wtxm = (work_us + fwt - 1) / fwt;
    m_wtxm = uint8_t(wtxm > WTXM_MAX ? WTXM_MAX : wtxm);
    out->bytes = {uint8_t(S_WTX | PCB_CID), 0x00, m_wtxm};
    append_crc(&out->bytes, false);
    // The request goes out halfway through the waiting time; the grant handler later subtracts
    // that half, so 200000 us of work leaves 161336 us after the grant.
    out->delay_us = fwt / 2;
    return true;
}

std::vector<uint8_t> MifarePlusSl3Card::command(const std::vector<uint8_t>& inf, RejectLog& rejects)
{
    // An empty information field gets a length error instead of a dispatch.
    if (inf.empty())
        return {mifare::ERR_LENGTH};
    switch (inf[0]) {
    case mifare::FIRST_AUTH:
        return first_auth(inf, rejects);
    case mifare::AUTH_CONTINUE:
        return auth_continue(inf, rejects);
    case mifare::READ_MACED:
        return read(inf, rejects);
    default:
        rejects.add("Mifare Plus command " + hex({inf[0]}) + " is not emulated");
        return {mifare::ERR_COMMAND};
    }
}

std::vector<uint8_t> MifarePlusSl3Card::first_auth(const std::vector<uint8_t>& inf, RejectLog& rejects)
{
    // The old session is dropped before any check, so a failed first step leaves the card
    // unauthenticated.
    m_session = MfpSession();
    m_auth_pending = false;
    // Byte 3 gives the length of the capability bytes that follow: 0 needs 4 bytes in all, 6 needs
    // 10.
    if (inf.size() < 4 || inf.size() != size_t(4 + inf[3])) {
        rejects.add("First Authenticate of " + std::to_string(inf.size()) + " bytes: " + hex(inf));
        return {mifare::ERR_LENGTH};
    }
    // The key number is little-endian in bytes 1 and 2; an unknown key number is answered with
    // ERR_BLOCK.
    uint16_t key_num = uint16_t(inf[1] | inf[2] << 8);
    auto key = m_keys.find(key_num);
    if (key == m_keys.end())
        return {mifare::ERR_BLOCK};
    Bytes16 rnd_b = m_rnd_b_fixed;
    if (!m_fixed_rnd_b)
        random_bytes(rnd_b.data(), rnd_b.size());
    std::vector<uint8_t> answer(1 + 16);
    answer[0] = mifare::OK;
    // The answer is OK followed by RndB encrypted under the sector key; the key is kept until the
    // second step.
    if (!mifare::aes_cbc(key->second.data(), rnd_b.data(), 16, answer.data() + 1, true))
        return {mifare::ERR_AUTH};
    m_session.key_num = key_num;
    m_session.rnd_b = rnd_b;
    m_pending_key = key->second;
    m_auth_pending = true;
    return answer;
}

std::vector<uint8_t> MifarePlusSl3Card::auth_continue(const std::vector<uint8_t>& inf, RejectLog& rejects)
{
    if (!m_auth_pending) {
        rejects.add("the second part of First Authenticate without its first");
        return {mifare::ERR_AUTH};
    }
    // Cleared before any check, so each second step needs a fresh first one.
    m_auth_pending = false;
    if (inf.size() != 33) {
        rejects.add("the second part of First Authenticate has " + std::to_string(inf.size()) + " bytes, not 33");
        return {mifare::ERR_LENGTH};
    }
    uint8_t plain[32];
    // Decrypted, the 32 bytes are RndA followed by RndB rotated left by one byte.
    if (!mifare::aes_cbc(m_pending_key.data(), inf.data() + 1, 32, plain, false))
        return {mifare::ERR_AUTH};
    uint8_t rnd_b1[16];
    rotate_left(m_session.rnd_b.data(), rnd_b1);
    if (memcmp(plain + 16, rnd_b1, 16) != 0)
        return {mifare::ERR_AUTH};  // the reader does not hold the key
    memcpy(m_session.rnd_a.data(), plain, 16);
    if (m_fixed_ti)
        m_session.ti = m_ti_fixed;
    else
        random_bytes(m_session.ti.data(), m_session.ti.size());
    // The reply is TI, then RndA rotated left, then 12 zero bytes, encrypted under the same key.
    uint8_t reply[32] = {};
    memcpy(reply, m_session.ti.data(), 4);
    rotate_left(m_session.rnd_a.data(), reply + 4);
    // PICCcap2 and PCDcap2 (the reader sent none) stay zero.
    std::vector<uint8_t> answer(1 + 32);
    answer[0] = mifare::OK;
    if (!mifare::aes_cbc(m_pending_key.data(), reply, 32, answer.data() + 1, true) ||
        !mifare::session_keys(m_pending_key.data(), m_session.rnd_a.data(), m_session.rnd_b.data(),
                              m_session.kenc.data(), m_session.kmac.data()))
        return {mifare::ERR_AUTH};
    m_session.authenticated = true;
    // The read counter restarts at 0 with the newly derived session keys.
    m_session.r_ctr = 0;
    return answer;
}

std::vector<uint8_t> MifarePlusSl3Card::read(const std::vector<uint8_t>& inf, RejectLog& rejects)
{
    if (!m_session.authenticated)
        return {mifare::ERR_AUTH};
    // A MACed read carries a code byte, a little-endian block number, a count and an 8-byte MAC.
    if (inf.size() != 4 + mifare::MAC_BYTES) {
        rejects.add("MACed read of " + std::to_string(inf.size()) + " bytes, not 12");
        return {mifare::ERR_LENGTH};
    }
    uint8_t mac[mifare::MAC_BYTES];
    std::vector<uint8_t> input = mifare::read_cmd_mac_input(m_session.r_ctr, m_session.ti.data(), inf.data());
    // A MAC that does not match ends the session, so later reads need a new authentication.
    if (!mifare::mac8(m_session.kmac.data(), input, mac) || memcmp(mac, inf.data() + 4, sizeof(mac)) != 0) {
        rejects.add("MACed read with a MAC that does not check under the session's key");
        m_session.authenticated = false;
        return {mifare::ERR_MAC};
    }
    uint16_t block = uint16_t(inf[1] | inf[2] << 8);
    uint8_t count = inf[3];
    // Each sector has two key numbers starting at AES_KEY_BASE: AES_KEY_BASE + 5 gives sector 2,
    // whose blocks are 8 to 11.
    int sector = (m_session.key_num - mifare::AES_KEY_BASE) / 2;
    if (count != 1 || sector_of(block) != sector)
        return {mifare::ERR_BLOCK};
    // The refusal comes after the MAC and block checks and before the counter step, so a refused
    // read leaves r_ctr unchanged.
    if (m_refusal != 0)
        return {m_refusal.load()};
    // The counter advances before the answer's MAC, so that MAC uses r_ctr + 1 while the command's
    // MAC used r_ctr.
    m_session.r_ctr++;
    m_reads++;
    Bytes16 data{};
    auto it = m_blocks.find(block);
    // A block never set reads as 16 zero bytes.
    if (it != m_blocks.end())
        data = it->second;
    std::vector<uint8_t> answer = {mifare::OK};
    answer.insert(answer.end(), data.begin(), data.end());
    std::vector<uint8_t> resp =
        mifare::read_answer_mac_input(m_session.r_ctr, m_session.ti.data(), block, count, data.data(), data.size());
    uint8_t rmac[mifare::MAC_BYTES] = {};
    mifare::mac8(m_session.kmac.data(), resp, rmac);
    // The fault flips the low bit of the first MAC byte.
    if (m_mac_fault)
        rmac[0] ^= 0x01;
    answer.insert(answer.end(), rmac, rmac + sizeof(rmac));
    // The padding bytes of 0xEE come after the MAC.
    answer.insert(answer.end(), size_t(m_padding.load()), uint8_t(0xEE));
    return answer;
}

}  // namespace vsim
