#include "MifareClassicCard.h"

#include <string.h>

#include "Hex.h"
#include "Pn512Proto.h"

namespace vsim {

namespace {
const uint8_t SAK_CLASSIC_1K = 0x08;
const uint8_t SAK_CLASSIC_4K = 0x18;
const int SMALL_SECTORS = 32;     // of 4 blocks; the large ones after them have 16
const int LARGE_SECTOR_BLOCKS = 16;
const int LARGE_FIRST_BLOCK = SMALL_SECTORS * mifare::BLOCKS_PER_SECTOR;
}  // namespace

MifareClassicCard::MifareClassicCard(const std::vector<uint8_t>& uid, int sectors)
    : Iso14443aCard(uid, sectors > SECTORS_1K ? SAK_CLASSIC_4K : SAK_CLASSIC_1K),
      m_sectors(sectors > SECTORS_1K ? SECTORS_4K : SECTORS_1K)
{
    m_kind = m_sectors == SECTORS_4K ? "Mifare Classic 4K" : "Mifare Classic";
    // A card as it leaves the factory: every key FF FF FF FF FF FF, blank blocks.
    for (auto& sector : m_keys)
        for (Key& k : sector)
            k.fill(0xFF);
    for (Block& b : m_blocks)
        b.fill(0);
}

int MifareClassicCard::blocks() const
{
    return m_sectors == SECTORS_4K ? BLOCKS : SECTORS_1K * mifare::BLOCKS_PER_SECTOR;
}

int MifareClassicCard::sector_of(int block) const
{
    if (block < 0 || block >= blocks())
        return -1;
    if (block < LARGE_FIRST_BLOCK)
        return block / mifare::BLOCKS_PER_SECTOR;
    return SMALL_SECTORS + (block - LARGE_FIRST_BLOCK) / LARGE_SECTOR_BLOCKS;
}

void MifareClassicCard::set_key(int sector, bool key_b, const Key& key)
{
    if (sector >= 0 && sector < m_sectors)
        m_keys[sector][key_b ? 1 : 0] = key;
}

void MifareClassicCard::set_block(int block, const Block& data)
{
    if (block >= 0 && block < blocks())
        m_blocks[block] = data;
}

bool MifareClassicCard::authenticate(uint8_t code, uint8_t block, const uint8_t* key, const uint8_t* uid4, bool* nak)
{
    *nak = false;
    m_sector = -1;
    const std::vector<uint8_t>& id = uid();
    const uint8_t* mine = id.size() == 7 ? id.data() + 3 : id.data();
    // The identifier is part of the cipher's start: with another one the card cannot
    // read the reader's token at all.
    if (!active() || (code != mifare::AUTH_A && code != mifare::AUTH_B) || memcmp(mine, uid4, 4) != 0)
        return false;
    int sector = sector_of(block);
    const Key& k = m_keys[sector < 0 ? 0 : sector][code == mifare::AUTH_B ? 1 : 0];
    if (sector < 0 || memcmp(k.data(), key, k.size()) != 0) {
        *nak = true;
        m_naks++;
        reset();
        return false;
    }
    m_sector = sector;
    return true;
}

bool MifareClassicCard::selected(const RfFrame& in, RfFrame* out, RejectLog& rejects)
{
    // Without the encryption of an authentication the card takes nothing but HLTA.
    if (!in.crypto || m_sector < 0)
        return Iso14443aCard::selected(in, out, rejects);
    std::vector<uint8_t> frame = in.bytes;
    if (!iso14443::check_crc(&frame, false)) {
        rejects.add("Mifare Classic command without a valid CRC_A: " + hex(in.bytes));
        return false;
    }
    if (frame.size() != 2 || frame[0] != mifare::READ) {
        rejects.add("Mifare Classic command " + hex(frame) + " is not emulated");
        return false;
    }
    uint8_t block = frame[1];
    if (sector_of(block) != m_sector)
        return false;
    out->bytes.assign(m_blocks[block].begin(), m_blocks[block].end());
    iso14443::append_crc(&out->bytes, false);
    return true;
}

}  // namespace vsim
