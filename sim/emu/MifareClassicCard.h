#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <vector>

#include "Iso14443aCard.h"

namespace vsim {

// A Mifare Classic 1K card: 16 sectors of 4 blocks, keys A and B per sector. The
// reader chip's MFAuthent succeeds only with the sector's key and the card's
// identifier (the last 4 bytes of a 7-byte one); a block is then read under the
// chip's encryption.
class MifareClassicCard : public Iso14443aCard {
public:
    enum { SECTORS = 16, BLOCKS = 64 };
    typedef std::array<uint8_t, 6> Key;
    typedef std::array<uint8_t, 16> Block;

    explicit MifareClassicCard(const std::vector<uint8_t>& uid);

    void set_key(int sector, bool key_b, const Key& key);
    void set_block(int block, const Block& data);
    bool authenticate(uint8_t code, uint8_t block, const uint8_t* key, const uint8_t* uid4) override;
    int authenticated_sector() const { return m_sector; }  // -1 none

protected:
    bool selected(const RfFrame& in, RfFrame* out, RejectLog& rejects) override;
    void deselect() override { m_sector = -1; }

private:
    Key m_keys[SECTORS][2];
    Block m_blocks[BLOCKS];
    std::atomic<int> m_sector{-1};
};

}  // namespace vsim
