#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <vector>

#include "Iso14443aCard.h"

namespace vsim {

// A Mifare Classic card, 1K (16 sectors of 4 blocks) or 4K (32 sectors of 4 blocks,
// then 8 of 16 from block 128), keys A and B per sector. The reader chip's MFAuthent
// succeeds only with the sector's key and the card's identifier (the last 4 bytes of a
// 7-byte one); a wrong key is answered with a 4-bit NAK, after which the card takes
// nothing until it is woken again. A block is read under the chip's encryption.
class MifareClassicCard : public Iso14443aCard {
public:
    enum { SECTORS_1K = 16, SECTORS_4K = 40, SECTORS = SECTORS_4K, BLOCKS = 256 };
    typedef std::array<uint8_t, 6> Key;
    typedef std::array<uint8_t, 16> Block;

    explicit MifareClassicCard(const std::vector<uint8_t>& uid, int sectors = SECTORS_1K);

    // The sector a block belongs to, -1 past the card's blocks.
    int sector_of(int block) const;
    int blocks() const;
    void set_key(int sector, bool key_b, const Key& key);
    void set_block(int block, const Block& data);
    bool authenticate(uint8_t code, uint8_t block, const uint8_t* key, const uint8_t* uid4, bool* nak) override;
    int authenticated_sector() const { return m_sector; }  // -1 none
    int naks() const { return m_naks; }

protected:
    bool selected(const RfFrame& in, RfFrame* out, RejectLog& rejects) override;
    void deselect() override { m_sector = -1; }

private:
    int m_sectors;
    Key m_keys[SECTORS][2];
    Block m_blocks[BLOCKS];
    std::atomic<int> m_sector{-1};
    std::atomic<int> m_naks{0};
};

}  // namespace vsim
