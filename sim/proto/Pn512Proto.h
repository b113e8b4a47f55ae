#pragma once

// The card reader as the simulation sees it: the NXP PN512 reader chip on I2C (its
// registers, commands and interrupt bits as its data sheet gives them), the ISO/IEC
// 14443 type A and type B frames it exchanges with cards over the radio field, and the
// Mifare Classic and Mifare Plus SL3 commands inside them.
//
// I2C: the chip answers at one 7-bit address; the first byte of a write selects a
// register (6 bits), the bytes after it are written to that register; a read returns
// bytes of the register selected last. The address does not advance, so a burst to
// FIFODataReg fills the FIFO.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace vsim {
namespace pn512 {

const uint8_t I2C_ADDR = 0x28;
const int FIFO_SIZE = 64;
const int REGISTERS = 0x40;
const int TIMER_KHZ = 13560;  // the timer counts the 13.56 MHz carrier

enum Reg : uint8_t {
    PAGE = 0x00,
    COMMAND = 0x01,
    COMM_IEN = 0x02,
    DIV_IEN = 0x03,
    COMM_IRQ = 0x04,
    DIV_IRQ = 0x05,
    ERROR = 0x06,
    STATUS1 = 0x07,
    STATUS2 = 0x08,
    FIFO_DATA = 0x09,
    FIFO_LEVEL = 0x0A,
    WATER_LEVEL = 0x0B,
    CONTROL = 0x0C,
    BIT_FRAMING = 0x0D,
    COLL = 0x0E,
    MODE = 0x11,
    TX_MODE = 0x12,
    RX_MODE = 0x13,
    TX_CONTROL = 0x14,
    TX_AUTO = 0x15,
    TX_SEL = 0x16,
    RX_SEL = 0x17,
    RX_THRESHOLD = 0x18,
    DEMOD = 0x19,
    CRC_RESULT_MSB = 0x21,
    CRC_RESULT_LSB = 0x22,
    GSN_OFF = 0x23,
    MOD_WIDTH = 0x24,
    TX_BIT_PHASE = 0x25,
    RF_CFG = 0x26,
    GSN_ON = 0x27,
    CW_GSP = 0x28,
    MOD_GSP = 0x29,
    T_MODE = 0x2A,
    T_PRESCALER = 0x2B,
    T_RELOAD_H = 0x2C,
    T_RELOAD_L = 0x2D,
    VERSION = 0x37,
};

// CommandReg: the command in bits 0-3; RcvOff and PowerDown above it.
enum Command : uint8_t {
    CMD_IDLE = 0x0,
    CMD_MEM = 0x1,
    CMD_RANDOM_ID = 0x2,
    CMD_CALC_CRC = 0x3,
    CMD_TRANSMIT = 0x4,
    CMD_NO_CHANGE = 0x7,
    CMD_RECEIVE = 0x8,
    CMD_AUTOCOLL = 0xD,
    CMD_TRANSCEIVE = 0xC,
    CMD_MF_AUTHENT = 0xE,
    CMD_SOFT_RESET = 0xF,
};
const uint8_t COMMAND_MASK = 0x0F;
const uint8_t RCV_OFF = 0x20;
const uint8_t POWER_DOWN = 0x10;

// CommIRqReg; bit 7 of a write says whether the marked bits are set or cleared.
const uint8_t IRQ_SET1 = 0x80;
const uint8_t IRQ_TX = 0x40;
const uint8_t IRQ_RX = 0x20;
const uint8_t IRQ_IDLE = 0x10;
const uint8_t IRQ_HI_ALERT = 0x08;
const uint8_t IRQ_LO_ALERT = 0x04;
const uint8_t IRQ_ERR = 0x02;
const uint8_t IRQ_TIMER = 0x01;
const uint8_t DIV_IRQ_CRC = 0x04;

// ErrorReg.
const uint8_t ERR_WR = 0x80;
const uint8_t ERR_TEMP = 0x40;
const uint8_t ERR_BUFFER_OVFL = 0x10;
const uint8_t ERR_COLL = 0x08;
const uint8_t ERR_CRC = 0x04;
const uint8_t ERR_PARITY = 0x02;
const uint8_t ERR_PROTOCOL = 0x01;

const uint8_t MF_CRYPTO1_ON = 0x08;  // Status2Reg
const uint8_t FLUSH_BUFFER = 0x80;   // FIFOLevelReg
const uint8_t LEVEL_MASK = 0x7F;
const uint8_t INITIATOR = 0x10;      // ControlReg
const uint8_t RX_LAST_BITS = 0x07;   // ControlReg
const uint8_t START_SEND = 0x80;     // BitFramingReg
const uint8_t TX_LAST_BITS = 0x07;   // BitFramingReg
const uint8_t VALUES_AFTER_COLL = 0x80;  // CollReg
const uint8_t COLL_POS_NOT_VALID = 0x20;
const uint8_t CRC_EN = 0x80;         // TxModeReg and RxModeReg
const uint8_t FRAMING_MASK = 0x03;   // TxModeReg and RxModeReg
const uint8_t FRAMING_A = 0x00;
const uint8_t FRAMING_B = 0x03;
const uint8_t RX_NO_ERR = 0x08;      // RxModeReg
const uint8_t TX_RF_EN = 0x03;       // TxControlReg: Tx1RFEn, Tx2RFEn
const uint8_t FORCE_100ASK = 0x40;   // TxAutoReg
const uint8_t T_AUTO = 0x80;         // TModeReg
const uint8_t T_PRESCALER_HI = 0x0F;
const uint8_t CRC_PRESET_MASK = 0x03;  // ModeReg

// "CommandReg", or "" for a register the driver has no business with.
inline const char* reg_name(uint8_t reg)
{
    switch (reg) {
    case PAGE: return "PageReg";
    case COMMAND: return "CommandReg";
    case COMM_IEN: return "CommIEnReg";
    case DIV_IEN: return "DivIEnReg";
    case COMM_IRQ: return "CommIRqReg";
    case DIV_IRQ: return "DivIRqReg";
    case ERROR: return "ErrorReg";
    case STATUS1: return "Status1Reg";
    case STATUS2: return "Status2Reg";
    case FIFO_DATA: return "FIFODataReg";
    case FIFO_LEVEL: return "FIFOLevelReg";
    case WATER_LEVEL: return "WaterLevelReg";
    case CONTROL: return "ControlReg";
    case BIT_FRAMING: return "BitFramingReg";
    case COLL: return "CollReg";
    case MODE: return "ModeReg";
    case TX_MODE: return "TxModeReg";
    case RX_MODE: return "RxModeReg";
    case TX_CONTROL: return "TxControlReg";
    case TX_AUTO: return "TxAutoReg";
    case TX_SEL: return "TxSelReg";
    case RX_SEL: return "RxSelReg";
    case RX_THRESHOLD: return "RxThresholdReg";
    case DEMOD: return "DemodReg";
    case CRC_RESULT_MSB: return "CRCResultReg(MSB)";
    case CRC_RESULT_LSB: return "CRCResultReg(LSB)";
    case GSN_OFF: return "GsNOffReg";
    case MOD_WIDTH: return "ModWidthReg";
    case TX_BIT_PHASE: return "TxBitPhaseReg";
    case RF_CFG: return "RFCfgReg";
    case GSN_ON: return "GsNOnReg";
    case CW_GSP: return "CWGsPReg";
    case MOD_GSP: return "ModGsPReg";
    case T_MODE: return "TModeReg";
    case T_PRESCALER: return "TPrescalerReg";
    case T_RELOAD_H: return "TReloadReg(high)";
    case T_RELOAD_L: return "TReloadReg(low)";
    case VERSION: return "VersionReg";
    default: return "";
    }
}

inline bool read_only(uint8_t reg)
{
    return reg == ERROR || reg == STATUS1 || reg == CRC_RESULT_MSB || reg == CRC_RESULT_LSB || reg == VERSION;
}

}  // namespace pn512

namespace iso14443 {

// Type A (ISO/IEC 14443-3 A).
const uint8_t REQA = 0x26;  // short frame, 7 bits
const uint8_t WUPA = 0x52;
const uint8_t SHORT_FRAME_BITS = 7;
const uint8_t SEL_CL1 = 0x93;
const uint8_t SEL_CL2 = 0x95;
const uint8_t SEL_CL3 = 0x97;
const uint8_t NVB_ANTICOLL = 0x20;  // no identifier bytes follow
const uint8_t NVB_SELECT = 0x70;    // all 40 bits follow
const uint8_t CASCADE_TAG = 0x88;
const uint8_t SAK_CASCADE = 0x04;
const uint8_t SAK_ISO14443_4 = 0x20;
const uint8_t HLTA = 0x50;
const int LEVELS = 3;
// ATQA byte 0, bits 7-6: the identifier's size.
const uint8_t ATQA_UID_SINGLE = 0x00;
const uint8_t ATQA_UID_DOUBLE = 0x40;
const uint8_t ATQA_UID_TRIPLE = 0x80;
const uint8_t ATQA_BIT_FRAME = 0x04;

// Type A, ISO/IEC 14443-4.
const uint8_t RATS = 0xE0;
const uint8_t PPS = 0xD0;          // low nibble CID
const uint8_t PPS0_PPS1 = 0x11;    // PPS1 follows
const uint8_t PCB_I_BLOCK = 0x02;  // and the block number in bit 0
const uint8_t PCB_I_MASK = 0xE2;
const uint8_t PCB_CID = 0x08;
const uint8_t PCB_CHAINING = 0x10;
const uint8_t PCB_BLOCK_NUMBER = 0x01;
const uint8_t S_WTX = 0xF2;        // S-block WTX; with PCB_CID a CID byte follows
const uint8_t WTXM_MASK = 0x3F;    // the multiplier in the S(WTX)'s INF byte

// Type B (ISO/IEC 14443-3 B).
const uint8_t REQB = 0x05;  // APf
const uint8_t ATQB = 0x50;
const uint8_t ATTRIB = 0x1D;
const uint8_t REQB_WUPB = 0x08;  // PARAM bit: wake-up
const uint8_t AFI_ALL = 0x00;
// The command that makes a card give its identifier (8 bytes and 90 00).
const uint8_t GET_UID[] = {0x00, 0x36, 0x00, 0x00, 0x08};
const uint8_t SW_OK[] = {0x90, 0x00};
const int GET_UID_BYTES = 8;

// The CRC of ISO/IEC 14443 (x^16 + x^12 + x^5 + 1, bits low first) from a preset.
inline uint16_t crc16(uint16_t preset, const uint8_t* data, size_t length)
{
    uint16_t crc = preset;
    for (size_t i = 0; i < length; i++) {
        uint8_t b = uint8_t(data[i] ^ uint8_t(crc));
        b = uint8_t(b ^ (b << 4));
        crc = uint16_t((crc >> 8) ^ (uint16_t(b) << 8) ^ (uint16_t(b) << 3) ^ (uint16_t(b) >> 4));
    }
    return crc;
}

const uint16_t CRC_A_PRESET = 0x6363;
const uint16_t CRC_B_PRESET = 0xFFFF;

// CRC_A (preset 0x6363) and CRC_B (preset 0xFFFF, complemented), sent low byte first.
inline uint16_t crc_a(const uint8_t* data, size_t length)
{
    return crc16(CRC_A_PRESET, data, length);
}

inline uint16_t crc_b(const uint8_t* data, size_t length)
{
    return uint16_t(~crc16(CRC_B_PRESET, data, length));
}

inline void append_crc(std::vector<uint8_t>* frame, bool type_b)
{
    uint16_t crc = type_b ? crc_b(frame->data(), frame->size()) : crc_a(frame->data(), frame->size());
    frame->push_back(uint8_t(crc));
    frame->push_back(uint8_t(crc >> 8));
}

// A frame ending in its CRC: true when it checks, and then the CRC is removed.
inline bool check_crc(std::vector<uint8_t>* frame, bool type_b)
{
    if (frame->size() < 2)
        return false;
    size_t n = frame->size() - 2;
    uint16_t crc = type_b ? crc_b(frame->data(), n) : crc_a(frame->data(), n);
    if ((*frame)[n] != uint8_t(crc) || (*frame)[n + 1] != uint8_t(crc >> 8))
        return false;
    frame->resize(n);
    return true;
}

// The check byte of an anticollision answer.
inline uint8_t bcc(const uint8_t* four)
{
    return uint8_t(four[0] ^ four[1] ^ four[2] ^ four[3]);
}

}  // namespace iso14443

namespace mifare {

// Mifare Classic, under the reader chip's Crypto1.
const uint8_t AUTH_A = 0x60;
const uint8_t AUTH_B = 0x61;
const uint8_t READ = 0x30;
const int BLOCK_BYTES = 16;
const int KEY_BYTES = 6;
const int AUTH_FIFO_BYTES = 12;  // code, block, key, 4 identifier bytes
const int BLOCKS_PER_SECTOR = 4;

// Mifare Plus in security level 3, inside ISO 14443-4 I-blocks.
const uint8_t FIRST_AUTH = 0x70;
const uint8_t AUTH_CONTINUE = 0x72;
const uint8_t READ_MACED = 0x33;  // MAC on command and answer, plain data
const uint8_t OK = 0x90;
const uint8_t ERR_AUTH = 0x06;
const uint8_t ERR_MAC = 0x08;
const uint8_t ERR_BLOCK = 0x09;
const uint8_t ERR_COMMAND = 0x0B;
const uint8_t ERR_LENGTH = 0x0C;
const uint16_t AES_KEY_BASE = 0x4000;  // + 2 x sector: key A, + 1: key B
const int AES_BYTES = 16;
const int MAC_BYTES = 8;
const int TI_BYTES = 4;
const int CAP_BYTES = 6;
const uint8_t KENC_TAG = 0x11;
const uint8_t KMAC_TAG = 0x22;

// AES-128 in CBC mode with a zero IV over whole blocks; false on failure.
inline bool aes_cbc(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out, bool encrypt)
{
    if (length == 0 || length % AES_BYTES != 0)
        return false;
    static const uint8_t iv[AES_BYTES] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && size_t(n + tail) == length;
}

// The 8-byte MAC: the odd bytes of the AES-CMAC of the message.
inline bool mac8(const uint8_t* key, const std::vector<uint8_t>& message, uint8_t* mac)
{
    EVP_MAC* cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = cmac ? EVP_MAC_CTX_new(cmac) : nullptr;
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t full[AES_BYTES];
    size_t n = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key, AES_BYTES, params) == 1 &&
              EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
              EVP_MAC_final(ctx, full, &n, sizeof(full)) == 1 && n == sizeof(full);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(cmac);
    for (int i = 0; ok && i < MAC_BYTES; i++)
        mac[i] = full[2 * i + 1];
    return ok;
}

// The session keys of a First Authenticate from both random numbers.
inline bool session_keys(const uint8_t* key, const uint8_t* rnd_a, const uint8_t* rnd_b, uint8_t* kenc,
                         uint8_t* kmac)
{
    uint8_t enc[AES_BYTES];
    uint8_t mac[AES_BYTES];
    for (int i = 0; i < 5; i++) {
        enc[i] = rnd_a[11 + i];
        enc[5 + i] = rnd_b[11 + i];
        enc[10 + i] = uint8_t(rnd_a[4 + i] ^ rnd_b[4 + i]);
        mac[i] = rnd_a[7 + i];
        mac[5 + i] = rnd_b[7 + i];
        mac[10 + i] = uint8_t(rnd_a[i] ^ rnd_b[i]);
    }
    enc[15] = KENC_TAG;
    mac[15] = KMAC_TAG;
    return aes_cbc(key, enc, AES_BYTES, kenc, true) && aes_cbc(key, mac, AES_BYTES, kmac, true);
}

// The MAC input of a read command (its 4 bytes: code, block low and high, count) and
// of its answer (status and data): code or status, the read counter low byte first,
// the transaction identifier, then the rest.
inline std::vector<uint8_t> read_cmd_mac_input(uint16_t r_ctr, const uint8_t* ti, const uint8_t* cmd4)
{
    std::vector<uint8_t> m = {cmd4[0], uint8_t(r_ctr), uint8_t(r_ctr >> 8)};
    m.insert(m.end(), ti, ti + TI_BYTES);
    m.insert(m.end(), cmd4 + 1, cmd4 + 4);
    return m;
}

inline std::vector<uint8_t> read_answer_mac_input(uint16_t r_ctr, const uint8_t* ti, uint16_t block, uint8_t count,
                                                  const uint8_t* data, size_t length)
{
    std::vector<uint8_t> m = {OK, uint8_t(r_ctr), uint8_t(r_ctr >> 8)};
    m.insert(m.end(), ti, ti + TI_BYTES);
    m.push_back(uint8_t(block));
    m.push_back(uint8_t(block >> 8));
    m.push_back(count);
    m.insert(m.end(), data, data + length);
    return m;
}

}  // namespace mifare
}  // namespace vsim
