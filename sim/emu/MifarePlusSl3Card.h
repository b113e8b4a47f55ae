#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "Iso14443aCard.h"

namespace vsim {

// The card's side of one Mifare Plus SL3 authentication, for tests to compare.
struct MfpSession {
    bool authenticated = false;
    uint16_t key_num = 0;
    std::array<uint8_t, 16> rnd_a{};
    std::array<uint8_t, 16> rnd_b{};
    std::array<uint8_t, 4> ti{};
    std::array<uint8_t, 16> kenc{};
    std::array<uint8_t, 16> kmac{};
    uint16_t r_ctr = 0;
};

// A Mifare Plus card in security level 3, 2K (32 sectors of 4 blocks) or 4K (then 8
// sectors of 16 blocks from block 128): ISO 14443-4 after RATS (and an optional PPS),
// I-blocks with CID 0, the AES First Authenticate with a sector's key, and reads with
// a MAC on command and answer. It checks the reader's MAC under the session key it
// derived itself, so a reader whose session keys differ is refused. A test may fix
// RndB and TI, and make read answers longer than a block's.
//
// Timing: its ATS gives FWI (frame waiting time 256 x 16 x 2^FWI / fc); a slow card
// (set_slow_ms, the time its AES work takes) answers a command late, and when that is
// beyond the frame waiting time it first asks for more with S(WTX) and answers once the
// reader has granted it.
class MifarePlusSl3Card : public Iso14443aCard {
public:
    typedef std::array<uint8_t, 16> Bytes16;
    enum { SECTORS_2K = 32, SECTORS_4K = 40 };

    explicit MifarePlusSl3Card(const std::vector<uint8_t>& uid, int sectors = SECTORS_2K);

    int sector_of(int block) const;  // -1 past the card's blocks
    void set_fwi(int fwi);           // 0 to 14; 8 as the card leaves the factory
    int fwt_us() const;
    int wtx_requests() const { return m_wtx_requests; }

    void set_key(uint16_t key_num, const Bytes16& key);
    void set_block(int block, const Bytes16& data);
    void set_rnd_b(const Bytes16& rnd_b);  // instead of a random one
    void set_ti(const std::array<uint8_t, 4>& ti);
    void set_answer_padding(int extra) { m_padding = extra; }  // bytes added to a read answer
    void set_read_refusal(uint8_t status) { m_refusal = status; }  // answers reads with it; 0: none
    void set_answer_mac_fault(bool on) { m_mac_fault = on; }  // read answers carry a wrong MAC
    MfpSession session() const;
    int reads() const { return m_reads; }

protected:
    bool selected(const RfFrame& in, RfFrame* out, RejectLog& rejects) override;
    void deselect() override;
    bool slow_everywhere() const override { return false; }

private:
    std::vector<uint8_t> command(const std::vector<uint8_t>& inf, RejectLog& rejects);
    std::vector<uint8_t> first_auth(const std::vector<uint8_t>& inf, RejectLog& rejects);
    std::vector<uint8_t> auth_continue(const std::vector<uint8_t>& inf, RejectLog& rejects);
    std::vector<uint8_t> read(const std::vector<uint8_t>& inf, RejectLog& rejects);

    mutable std::mutex m_mutex;  // what tests read or set while the reader runs
    std::map<uint16_t, Bytes16> m_keys;
    std::map<int, Bytes16> m_blocks;
    bool m_fixed_rnd_b = false;
    Bytes16 m_rnd_b_fixed{};
    bool m_fixed_ti = false;
    std::array<uint8_t, 4> m_ti_fixed{};
    std::atomic<int> m_padding{0};
    std::atomic<uint8_t> m_refusal{0};
    std::atomic<bool> m_mac_fault{false};
    std::atomic<int> m_reads{0};

    int m_sectors;
    std::atomic<int> m_fwi{8};
    std::atomic<int> m_wtx_requests{0};
    bool m_wtx_pending = false;
    uint8_t m_wtxm = 0;
    std::vector<uint8_t> m_held;  // the answer that waits for the granted extension

    bool m_iso4 = false;
    bool m_pps_allowed = false;
    int m_block_number = 1;
    bool m_auth_pending = false;
    Bytes16 m_pending_key{};
    MfpSession m_session;
};

}  // namespace vsim
