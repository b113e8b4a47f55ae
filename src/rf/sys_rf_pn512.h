#pragma once

#include <stdint.h>
#include <time.h>

#include "i2c_dev.h"

// PN512 registers and their bits as the driver uses them.
enum {
    PN512_PAGE = 0x00,
    PN512_COMMAND = 0x01,
    PN512_COMM_IEN = 0x02,
    PN512_COMM_IRQ = 0x04,
    PN512_ERROR = 0x06,
    PN512_STATUS2 = 0x08,
    PN512_FIFO_DATA = 0x09,
    PN512_FIFO_LEVEL = 0x0A,
    PN512_CONTROL = 0x0C,
    PN512_BIT_FRAMING = 0x0D,
    PN512_COLL = 0x0E,
    PN512_TX_MODE = 0x12,
    PN512_RX_MODE = 0x13,
    PN512_TX_CONTROL = 0x14,
    PN512_TX_AUTO = 0x15,
    PN512_RX_THRESHOLD = 0x18,
    PN512_GSN_OFF = 0x23,
    PN512_MOD_WIDTH = 0x24,
    PN512_TX_BIT_PHASE = 0x25,
    PN512_RF_CFG = 0x26,
    PN512_GSN_ON = 0x27,
    PN512_CW_GSP = 0x28,
    PN512_MOD_GSP = 0x29,
    PN512_T_MODE = 0x2A,
    PN512_T_PRESCALER = 0x2B,
    PN512_T_RELOAD_H = 0x2C,
    PN512_T_RELOAD_L = 0x2D,
    PN512_VERSION = 0x37,
};

enum {
    PCD_IDLE = 0x00,
    PCD_TRANSCEIVE = 0x0C,
    PCD_AUTHENT = 0x0E,
    PCD_RESETPHASE = 0x0F,
    PCD_RCV_OFF = 0x20,

    PN512_IRQ_INVERT = 0x80,
    PN512_IRQ_TIMER = 0x01,
    PN512_IRQ_IDLE = 0x10,
    PN512_IRQ_RX = 0x20,
    PN512_IRQ_CLEAR_ALL = 0x7F,
    PN512_ERR_BUFFER_OVFL = 0x10,
    PN512_ERR_COLL = 0x08,
    PN512_ERR_CRC = 0x04,
    PN512_ERR_PARITY = 0x02,
    PN512_ERR_PROTOCOL = 0x01,
    PN512_MF_CRYPTO1_ON = 0x08,
    PN512_FLUSH_BUFFER = 0x80,
    PN512_INITIATOR = 0x10,
    PN512_RX_LAST_BITS = 0x07,
    PN512_START_SEND = 0x80,
    PN512_VALUES_AFTER_COLL = 0x80,
    PN512_CRC_EN = 0x80,
    PN512_RX_NO_ERR = 0x08,
    PN512_TX_RF_EN = 0x03,
    PN512_FORCE_100ASK = 0x40,
    PN512_T_AUTO = 0x80,
    PN512_T_PRESCALER_HI = 0x0F,

    PN512_VERSION_MIN = 0x71,
    PN512_VERSION_MAX = 0xEF,
    PN512_I2C_ADDR = 0x28,
    PN512_FIFO_SIZE = 64,
};

// Exchange results.
enum { PCD_OK = 0, PCD_ERR = -1, PCD_NO_ANSWER = -2, PCD_COLLISION = -3 };

enum { PCD_FIELD_OFF = 0, PCD_FIELD_ON = 3 };
enum { PCD_ISO14443_A = 0, PCD_ISO14443_B = 1 };

// ISO 14443 and Mifare commands the reader sends.
enum {
    PICC_REQA = 0x26,
    PICC_ANTICOLL1 = 0x93,
    PICC_ANTICOLL2 = 0x95,
    PICC_ANTICOLL3 = 0x97,
    PICC_NVB_ANTICOLL = 0x20,
    PICC_NVB_SELECT = 0x70,
    PICC_CASCADE_TAG = 0x88,
    PICC_SAK_CASCADE = 0x04,
    PICC_SAK_ISO14443_4 = 0x20,
    PICC_RATS = 0xE0,
    PICC_RATS_PARAM = 0x80,
    PICC_PPS = 0xD0,
    PICC_PPS0 = 0x11,
    PICC_PPS1 = 0x00,
    PICC_IBLOCK_CID = 0x0A,
    PICC_SBLOCK_WTX_CID = 0xFA,
    PICC_PCB_CID = 0x08,
    PICC_WTXM_MASK = 0x3F,
    PICC_AUTHENT1A = 0x60,
    PICC_AUTHENT1B = 0x61,
    PICC_READ = 0x30,
    PICC_REQB = 0x05,
    PICC_ATTRIB = 0x1D,
    MFP_FIRST_AUTH = 0x70,
    MFP_AUTH_CONTINUE = 0x72,
    MFP_READ_MACED = 0x33,
    MFP_OK = 0x90,
};

enum {
    PICC_UID_MAX = 10,
    PICC_UID_BUFFER = 32,
    PICC_CASCADE_LEVELS = 3,
    MF_BLOCK_BYTES = 16,
    MF_CLASSIC_KEY_BYTES = 6,
    MFP_READ_ANSWER = 25,  // status, 16 data bytes, 8 MAC bytes
    MFP_MAC_BYTES = 8,
    MFP_KEY_BASE = 0x4000,
    TYPEB_UID_BYTES = 8,
    TYPEB_GETUID_ANSWER = 10,
    TYPEB_FORGET_POLLS = 3,
    TYPEB_ATQB_FWI = 11,  // protocol information's last byte: FWI in its high nibble
    MF_SMALL_SECTORS = 32,  // of 4 blocks; the large sectors of 4K cards after them have 16
    MF_LARGE_SECTOR_BLOCKS = 16,
};

// One Mifare Plus SL3 authentication.
struct mf4Session {
    bool Authenticated;
    uint8_t Key[16];
    uint16_t KeyNum;
    uint8_t RndA[16];
    uint8_t RndB[16];
    uint8_t TI[4];
    uint8_t PICCap2[6];
    uint8_t PCDCap2[6];
    uint8_t Kenc[16];
    uint8_t Kmac[16];
    uint16_t R_Ctr;
    uint16_t W_Ctr;
};

enum MACType_t { mtypReadCmd = 0, mtypReadResp = 1, mtypWriteCmd = 2, mtypWriteResp = 3 };

// The door station's PN512 reader chip on I2C: ISO 14443 A and B, Mifare Classic and
// Mifare Plus SL3, polled once a pass by the card reader thread.
class sys_rf_pn512 {
public:
    sys_rf_pn512();

    int start();
    void process();
    void force_reset();
    void power_reset();
    const char* device();

    uint8_t r8(uint8_t addr);
    void w8(uint8_t addr, uint8_t value);
    void cMask(uint8_t addr, uint8_t mask);
    void sMask(uint8_t addr, uint8_t mask);

    void Pcd_SetRF(int mode);
    void Pcd_Reset();
    void Pcd_SetTimer(int delay);
    // pOutData holds PN512_FIFO_SIZE bytes.
    int Pcd_Comm(uint8_t Command, const uint8_t* pInData, int InLenByte, uint8_t* pOutData, int* pOutLenBit);
    void Pcd_ConfigISOType(int type);

    int TypeA_Request(uint8_t* pATQA);
    int TypeA_Anticollision(uint8_t code, uint8_t* pSnr);
    int TypeA_Select(uint8_t code, const uint8_t* pSnr, uint8_t* pSak);
    int TypeA_CardActive();
    int TypeA_Card();

    int Mifare_RATS();
    int Mifare_PPS();
    // *outlen holds the room in out on entry, and the bytes given back on return; a
    // longer answer is cut to that room.
    int Mifare_ExchangeRAW14a(const uint8_t* in, int inlen, uint8_t* out, int* outlen);

    int TypeB_Request(uint8_t* data, int* length);
    int TypeB_Select(const uint8_t* sn, uint8_t* data, int* length);
    int TypeB_GetUID(uint8_t* data, int* length);
    int TypeB_Card();

    int Mifare_Auth(const uint8_t* uid, int key_mode, const uint8_t* key, uint8_t addr);
    int Mifare_rBlock(uint8_t block, uint8_t* data);
    int Mifare_Auth(mf4Session* session, const uint8_t* key_addr, const uint8_t* key);
    // data holds MFP_READ_ANSWER bytes.
    int Mifare_rBlock(mf4Session* session, uint8_t block, uint8_t* data);
    int Mifre_CMAC(const uint8_t* key, const uint8_t* input, int length, uint8_t* mac);
    int Mifre_calcMAC(const mf4Session* session, MACType_t mtype, uint8_t blockNum, uint8_t blockCount,
                      const uint8_t* data, int datalen, uint8_t* mac);
    // The SL3 session keys from the two random numbers, as the card derives them too.
    static int Mifare_SessionKeys(const uint8_t* key, const uint8_t* rndA, const uint8_t* rndB, uint8_t* kenc,
                                  uint8_t* kmac);
    // The card's block number of a block within a sector, kept to 8 bits.
    static uint8_t Mifare_BlockAddress(int sector, int block);

    uint8_t m_uid_a[PICC_UID_BUFFER];
    int m_uid_a_sz;
    uint8_t m_uid_b[PICC_UID_BUFFER];
    int m_uid_b_sz;
    int m_uid_b_err;
    i2c_dev m_i2c;
    int m_haved;
    int m_i2c_err;
    int m_pcd_err;
    bool responseNum;

private:
    int TypeA_Accept(uint8_t sak);
    void TypeA_Forget();
    int iso14443_4(const uint8_t* in, int inlen, uint8_t* out, int* bits, int timer_ms);
    static int Iso4_AtsFrameWaitingUs(const uint8_t* ats, int length);
    static int Iso4_FrameWaitingUs(int fwi);
    // A type B command's wait: its own, or the card's frame waiting time when longer.
    int TypeB_Wait(int ms);

    uint8_t m_sak;
    int m_timer_ms;  // the chip's timer as last set
    int m_fwt_us;    // the frame waiting time the card's ATS or ATQB gave
    time_t m_checked;  // the last chip check of the polling pass; 0 before the first pass
};

extern sys_rf_pn512 rf_pn512;
