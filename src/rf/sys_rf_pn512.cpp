/*
 * Drives the PN512 reader chip over I2C: it finds the chip at start, polls for ISO 14443 A and B
 * cards on each pass, and power-cycles the chip when it stops answering. Register accesses go
 * through r8 and w8, which share one failure counter that stops bus traffic after too many
 * failures in a row. Pcd_Comm builds every card exchange on them and counts chip time-outs in
 * m_pcd_err. process runs the Type A search (REQA, then anticollision and select per cascade
 * level) and the Type B search (REQB, ATTRIB, GetUID), with the field on only during each search.
 * It then checks the chip's version register every few seconds and calls force_reset on a bad
 * version or on repeated time-outs. A card is reported only when its identifier differs from the
 * stored one: Type A through TypeA_Accept, Type B through rf_reader.doCardB.
 */
#include "sys_rf_pn512.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sGpio.h"
#include "sys_board.h"
#include "sys_rf_ble.h"
#include "sys_rfic.h"

enum {
    // Once m_i2c_err passes 32, r8 and w8 skip the bus entirely, so no later access can succeed
    // and reset the count. Only power_reset (or construction) sets it back to zero.
    PN512_I2C_FROZEN = 32,  // failures in a row after which the bus is left alone
    PN512_PROBE_ROUNDS = 5,
    PN512_PROBE_TRIES = 5,
    PCD_POLL_READS = 25,
    PCD_TIMEOUTS_MAX = 10,
    PN512_CHECK_S = 4,
    PN512_TIMER_KHZ = 13560,
    PN512_PRESCALER_MAX = 4095,
    PN512_RELOAD_MAX = 65534,
};

static const int PN512_START_MS = 1000;
static const int PN512_PROBE_PAUSE_MS = 200;
static const int PN512_POWER_OFF_MS = 2000;
static const int PN512_POWER_ON_MS = 2000;
static const int PN512_RECOVER_MS = 10000;
static const int PCD_FIELD_SETTLE_MS = 1;
static const int PCD_CONFIG_SETTLE_MS = 10;
static const int PCD_POLL_MS = 1;
static const int PN512_TYPE_B_PAUSE_MS = 20;
static const int PCD_TYPE_A_TIMER_MS = 20;
static const int PCD_REQB_TIMER_MS = 10;
static const int PCD_ATTRIB_TIMER_MS = 20;
static const int PCD_GETUID_TIMER_MS = 15;
// The chip's timer decides when a card has not answered; the polls of an exchange cover
// a timer longer than the usual 20 ms too.
static const int PCD_POLL_MARGIN = PCD_POLL_READS - PCD_TYPE_A_TIMER_MS;
// ISO 14443-4: frame waiting time 256 x 16 x 2^FWI / fc, FWI 4 when the ATS gives none;
// a card may ask for that many times more (S(WTX)), at most 59, and the whole is
// bounded by FWT's maximum.
static const int ISO4_FWI_DEFAULT = 4;
// One FWT unit is 256 x 16 / 13.56 MHz, or 302.064 us. At FWI 14 the time is 302064 x 16384 / 1000
// = 4949016 us, which is where ISO4_WAIT_MAX_MS comes from.
static const int ISO4_FWI_MAX = 14;
static const int ISO4_FWT_UNIT_NS = 302064;
static const int ISO4_WTXM_MAX = 59;
static const int ISO4_WAIT_MAX_MS = 4950;
static const int ISO4_WTX_ROUNDS = 16;
static const uint8_t ATS_TA_PRESENT = 0x10;
static const uint8_t ATS_TB_PRESENT = 0x20;

// All counters start at zero. m_checked at 0 makes process take the current time as its first
// check point.
sys_rf_pn512::sys_rf_pn512()
    : m_uid_a(), m_uid_a_sz(0), m_uid_b(), m_uid_b_sz(0), m_uid_b_err(0), m_haved(0), m_i2c_err(0), m_pcd_err(0),
      responseNum(false), m_sak(0), m_timer_ms(0), m_fwt_us(0), m_checked(0)
{
}

const char* sys_rf_pn512::device()
{
    // Each supported CPU has the reader on a different I2C bus. Unknown CPUs fall back to bus 1.
    switch (sys_cpu()) {
    case SYS_RK3368:
    case SYS_X10:
        return "/dev/i2c-4";
    case SYS_RK3568:
        return "/dev/i2c-3";
    default:
        return "/dev/i2c-1";
    }
}

uint8_t sys_rf_pn512::r8(uint8_t addr)
{
    // Gives 0xFF when frozen or failing. 0xFF lies above PN512_VERSION_MAX, so every version check
    // in start and process fails on a dead bus.
    if (m_i2c_err > PN512_I2C_FROZEN)
        return 0xFF;
    uint8_t value = 0xFF;
    if (m_i2c.r8(addr, &value, 1) < 0) {
        m_i2c_err++;
        return 0xFF;
    }
    m_i2c_err = 0;
    return value;
}

void sys_rf_pn512::w8(uint8_t addr, uint8_t value)
{
    if (m_i2c_err > PN512_I2C_FROZEN)
        return;
    // Shares m_i2c_err with r8, so failed reads and writes in any mix add up toward the freeze.
    if (m_i2c.w8(addr, value) < 0)
        m_i2c_err++;
    else
        m_i2c_err = 0;
}

void sys_rf_pn512::cMask(uint8_t addr, uint8_t mask)
{
    // A read-modify-write takes two bus transfers, each counted by r8 and w8 on its own.
    w8(addr, uint8_t(r8(addr) & ~mask));
}

void sys_rf_pn512::sMask(uint8_t addr, uint8_t mask)
{
    w8(addr, uint8_t(r8(addr) | mask));
}

// Blocks for about 4 s: 2 s with power (and on A33 the I2C lines) held low, then 2 s for the chip
// to come up. It clears both error counters, so the freeze and the time-out count begin again.
void sys_rf_pn512::power_reset()
{
    sGpio gpio;
    if (sys_cpu() == SYS_A33) {
        // The reader's own I2C lines are held low too, so that it cannot be fed through them.
        gpio.start("twi1", "twi_scl");
        gpio.dir("twi1", "twi_scl", 1);
        gpio.set("twi1", "twi_scl", 0);
        gpio.start("twi1", "twi_sda");
        gpio.dir("twi1", "twi_sda", 1);
        gpio.set("twi1", "twi_sda", 0);
        gpio.set("gsensor_para", "gsensor_int1", 0);
        sys_msleep(PN512_POWER_OFF_MS);
        gpio.dir("twi1", "twi_scl", 0);
        gpio.stop("twi1", "twi_scl");
        gpio.dir("twi1", "twi_sda", 0);
        gpio.stop("twi1", "twi_sda");
        gpio.set("gsensor_para", "gsensor_int1", 1);
    } else {
        gpio.set("rk", "rfid", 0);
        sys_msleep(PN512_POWER_OFF_MS);
        gpio.set("rk", "rfid", 1);
    }
    gpio.close();
    m_i2c_err = 0;
    m_pcd_err = 0;
    sys_msleep(PN512_POWER_ON_MS);
}

int sys_rf_pn512::start()
{
    // Worst case is 1 s here plus 5 rounds of (5 probes x 200 ms + 4 s of power_reset), about 26
    // s. Only success sets m_haved, and process does nothing without it.
    sys_msleep(PN512_START_MS);
    for (int round = 0; round < PN512_PROBE_ROUNDS; round++) {
        m_i2c.open(device());
        m_i2c.addr(PN512_I2C_ADDR);
        for (int i = 0; i < PN512_PROBE_TRIES; i++) {
            // The page register is set to 0 before each probe so the version address is read as
            // register 0x37.
            w8(PN512_PAGE, 0);
            uint8_t version = r8(PN512_VERSION);
            if (version >= PN512_VERSION_MIN && version <= PN512_VERSION_MAX) {
                m_haved = 1;
                fprintf(stderr, "sys_rf_pn512::start version=0x%02X i2c detect ok.\n", version);
                return 0;
            }
            sys_msleep(PN512_PROBE_PAUSE_MS);
        }
        m_i2c.close();
        power_reset();
    }
    fprintf(stderr, "sys_rf_pn512::start i2c detect err...\n");
    return -1;
}

void sys_rf_pn512::force_reset()
{
    // The BLE module is stopped while the reader is power-cycled and started again once the bus is
    // reopened and the chip has had 10 s to recover.
    rf_ble.stop();
    m_i2c.close();
    power_reset();
    m_i2c.open(device());
    m_i2c.addr(PN512_I2C_ADDR);
    sys_msleep(PN512_RECOVER_MS);
    rf_ble.start();
    fprintf(stderr, "sys_rf_pn512::process power reset...\n");
}

void sys_rf_pn512::Pcd_SetRF(int mode)
{
    // PCD_FIELD_ON equals PN512_TX_RF_EN (3), so the masked register compares directly with mode.
    // A field already in that state costs one read and no settle pause.
    if ((r8(PN512_TX_CONTROL) & PN512_TX_RF_EN) == mode)
        return;
    if (mode == PCD_FIELD_OFF) {
        cMask(PN512_TX_CONTROL, PN512_TX_RF_EN);
        // Turning the field off also puts the receiver off.
        w8(PN512_COMMAND, PCD_RCV_OFF);
    } else {
        sMask(PN512_TX_CONTROL, PN512_TX_RF_EN);
    }
    sys_msleep(PCD_FIELD_SETTLE_MS);
}

void sys_rf_pn512::Pcd_Reset()
{
    w8(PN512_PAGE, 0);
    // This soft reset clears the initiator bit, which Pcd_ConfigISOType sets again at the start of
    // the next search.
    w8(PN512_COMMAND, PCD_RESETPHASE);
    cMask(PN512_CONTROL, PN512_INITIATOR);
}

void sys_rf_pn512::Pcd_SetTimer(int delay)
{
    // Searches for the smallest prescaler p whose reload fits 65534 at 13560 ticks per ms divided
    // by 2p+1. Example, 20 ms: p=0 gives 271199, p=1 gives 90399, p=2 gives 54239, which is taken.
    // The search stops at prescaler 4095 whatever the reload.
    unsigned prescaler = 0;
    unsigned reload = 0;
    for (;; prescaler++) {
        reload = (unsigned(delay) * PN512_TIMER_KHZ - 1) / (2 * prescaler + 1);
        if (reload <= PN512_RELOAD_MAX || prescaler >= PN512_PRESCALER_MAX)
            break;
    }
    // Pcd_Comm sizes its polling loop from this value, so the two must be set together.
    m_timer_ms = delay;
    // The prescaler's high bits replace those of an earlier, longer time.
    w8(PN512_T_MODE, uint8_t((r8(PN512_T_MODE) & ~PN512_T_PRESCALER_HI) | (prescaler >> 8)));
    w8(PN512_T_PRESCALER, uint8_t(prescaler & 0xFF));
    w8(PN512_T_RELOAD_H, uint8_t(reload >> 8));
    w8(PN512_T_RELOAD_L, uint8_t(reload & 0xFF));
}

int sys_rf_pn512::Pcd_Comm(uint8_t Command, const uint8_t* pInData, int InLenByte, uint8_t* pOutData,
                           int* pOutLenBit)
{
    *pOutLenBit = 0;
    // Stale interrupt flags would end the next poll at once.
    w8(PN512_COMM_IRQ, PN512_IRQ_CLEAR_ALL);
    // TAuto, keeping the prescaler's high bits that the timer's set-up wrote.
    w8(PN512_T_MODE, uint8_t(PN512_T_AUTO | (r8(PN512_T_MODE) & PN512_T_PRESCALER_HI)));

    uint8_t irqEn = 0;
    uint8_t waitFor = 0;
    if (Command == PCD_TRANSCEIVE) {
        irqEn = 0x77;
        waitFor = PN512_IRQ_RX | PN512_IRQ_IDLE;
    } else if (Command == PCD_AUTHENT) {
        irqEn = 0x12;
        waitFor = PN512_IRQ_IDLE;
    }
    w8(PN512_COMM_IEN, uint8_t(irqEn | PN512_IRQ_INVERT));

    w8(PN512_COMMAND, PCD_IDLE);
    // Flushing first keeps bytes left from an earlier exchange out of this frame.
    sMask(PN512_FIFO_LEVEL, PN512_FLUSH_BUFFER);
    for (int i = 0; i < InLenByte; i++)
        w8(PN512_FIFO_DATA, pInData[i]);
    w8(PN512_COMMAND, Command);
    if (Command == PCD_TRANSCEIVE)
        sMask(PN512_BIT_FRAMING, PN512_START_SEND);

    // The last of the reads counts as a time-out whatever it shows.
    int left = m_timer_ms + PCD_POLL_MARGIN > PCD_POLL_READS ? m_timer_ms + PCD_POLL_MARGIN : PCD_POLL_READS;
    uint8_t irq;
    do {
        irq = r8(PN512_COMM_IRQ);
        left--;
        sys_msleep(PCD_POLL_MS);
    } while (left != 0 && !(irq & PN512_IRQ_TIMER) && !(irq & waitFor));
    cMask(PN512_BIT_FRAMING, PN512_START_SEND);

    // The loop ran out before the chip's own timer fired, which points at the chip, not the card.
    // These count toward force_reset in process, and any exchange that finishes resets the count.
    if (left == 0) {
        m_pcd_err++;
        fprintf(stderr, "sys_rf_pn512::Pcd_Comm error(%d).\n", PCD_ERR);
        return PCD_ERR;
    }

    int result;
    bool read_fifo;
    // A frame that fails its CRC or breaks the protocol is no more an answer than one
    // with a parity error.
    uint8_t error = r8(PN512_ERROR);
    // A collision still reads the FIFO so the caller sees the bits before it. The other errors
    // return PCD_ERR with no data.
    if (error & (PN512_ERR_BUFFER_OVFL | PN512_ERR_COLL | PN512_ERR_PARITY | PN512_ERR_CRC | PN512_ERR_PROTOCOL)) {
        read_fifo = (error & PN512_ERR_COLL) != 0;
        if (read_fifo)
            r8(PN512_COLL);
        result = read_fifo ? PCD_COLLISION : PCD_ERR;
    } else {
        // A timer end is a missing answer only where irqEn includes the timer bit, as the
        // transceive mask does.
        result = (irq & irqEn & PN512_IRQ_TIMER) ? PCD_NO_ANSWER : PCD_OK;
        read_fifo = Command == PCD_TRANSCEIVE;
    }
    m_pcd_err = 0;

    if (read_fifo) {
        // The FIFO holds 64 bytes; a level read as more (a faulty bus) is held to that.
        int n = r8(PN512_FIFO_LEVEL) & 0x7F;
        if (n > PN512_FIFO_SIZE)
            n = PN512_FIFO_SIZE;
        int last = r8(PN512_CONTROL) & PN512_RX_LAST_BITS;
        *pOutLenBit = (last && n > 0) ? (n - 1) * 8 + last : n * 8;
        // At least one byte is read even when the level is 0, so pOutData needs room for a byte in
        // every case.
        for (int i = 0; i < (n == 0 ? 1 : n); i++)
            pOutData[i] = r8(PN512_FIFO_DATA);
    }
    if (result != PCD_OK && result != PCD_NO_ANSWER)
        fprintf(stderr, "sys_rf_pn512::Pcd_Comm error(%d).\n", result);
    return result;
}

void sys_rf_pn512::Pcd_ConfigISOType(int type)
{
    // Type A writes TX/RX mode as 0x00, clearing CRC, and each Type A step sets CRC itself. Type B
    // writes 0x83, which includes PN512_CRC_EN, and the Type B steps leave CRC as set here.
    if (type == PCD_ISO14443_A) {
        sMask(PN512_CONTROL, PN512_INITIATOR);
        sMask(PN512_TX_AUTO, PN512_FORCE_100ASK);
        w8(PN512_TX_MODE, 0x00);
        w8(PN512_RX_MODE, 0x00);
        w8(PN512_MOD_WIDTH, 0x26);
        w8(PN512_GSN_ON, 0xF8);
        w8(PN512_GSN_OFF, 0xF8);
        w8(PN512_CW_GSP, 0x1F);
        w8(PN512_RF_CFG, 0x40);
        w8(PN512_RX_THRESHOLD, 0x84);
    } else {
        w8(PN512_CONTROL, PN512_INITIATOR);
        w8(PN512_TX_MODE, 0x83);
        w8(PN512_RX_MODE, 0x83);
        w8(PN512_TX_AUTO, 0x00);
        w8(PN512_MOD_WIDTH, 0x26);
        w8(PN512_RX_THRESHOLD, 0x55);
        w8(PN512_GSN_ON, 0x83);
        w8(PN512_GSN_OFF, 0x38);
        w8(PN512_CW_GSP, 0x30);
        w8(PN512_MOD_GSP, 0x20);
        w8(PN512_RF_CFG, 0x48);
        w8(PN512_TX_BIT_PHASE, 0x87);
    }
    sys_msleep(PCD_CONFIG_SETTLE_MS);
}

int sys_rf_pn512::TypeA_Request(uint8_t* pATQA)
{
    // REQA is a 7-bit short frame without CRC. PN512_RX_NO_ERR stays set until the next Type A
    // configuration rewrites RX mode.
    cMask(PN512_TX_MODE, PN512_CRC_EN);
    cMask(PN512_RX_MODE, PN512_CRC_EN);
    sMask(PN512_RX_MODE, PN512_RX_NO_ERR);
    cMask(PN512_STATUS2, PN512_MF_CRYPTO1_ON);
    w8(PN512_BIT_FRAMING, 0x07);
    Pcd_SetTimer(PCD_TYPE_A_TIMER_MS);
    uint8_t cmd[1] = {PICC_REQA};
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), rx, &bits);
    if (rc != PCD_OK)
        return rc;
    // An ATQA is exactly two bytes. Anything else, including a collision that returned
    // PCD_COLLISION above, means no card is taken.
    if (bits != 16)
        return PCD_ERR;
    pATQA[0] = rx[0];
    pATQA[1] = rx[1];
    return PCD_OK;
}

int sys_rf_pn512::TypeA_Anticollision(uint8_t code, uint8_t* pSnr)
{
    cMask(PN512_TX_MODE, PN512_CRC_EN);
    cMask(PN512_RX_MODE, PN512_CRC_EN);
    cMask(PN512_STATUS2, PN512_MF_CRYPTO1_ON);
    w8(PN512_BIT_FRAMING, 0x00);
    cMask(PN512_COLL, PN512_VALUES_AFTER_COLL);
    Pcd_SetTimer(PCD_TYPE_A_TIMER_MS);
    uint8_t cmd[2] = {code, PICC_NVB_ANTICOLL};
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), rx, &bits);
    if (rc != PCD_OK)
        return rc;
    // The answer is four identifier bytes and a check byte, which must be their XOR. Example: 01
    // 02 03 04 needs 04.
    if (bits != 40)
        return PCD_ERR;
    memcpy(pSnr, rx, 5);
    return (pSnr[0] ^ pSnr[1] ^ pSnr[2] ^ pSnr[3]) == pSnr[4] ? PCD_OK : PCD_ERR;
}

int sys_rf_pn512::TypeA_Select(uint8_t code, const uint8_t* pSnr, uint8_t* pSak)
{
    w8(PN512_BIT_FRAMING, 0x00);
    sMask(PN512_TX_MODE, PN512_CRC_EN);
    sMask(PN512_RX_MODE, PN512_CRC_EN);
    cMask(PN512_STATUS2, PN512_MF_CRYPTO1_ON);
    Pcd_SetTimer(PCD_TYPE_A_TIMER_MS);
    uint8_t cmd[7] = {code, PICC_NVB_SELECT, pSnr[0], pSnr[1], pSnr[2], pSnr[3], pSnr[4]};
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), rx, &bits);
    if (rc != PCD_OK)
        return rc;
    // SAK is the first byte; a longer answer is accepted and the rest ignored.
    if (bits < 8)
        return PCD_ERR;
    *pSak = rx[0];
    return PCD_OK;
}

uint8_t sys_rf_pn512::Mifare_BlockAddress(int sector, int block)
{
    // Sectors 0 to 31 have 4 blocks and later ones 16. Example: sector 31 block 3 gives 127,
    // sector 32 block 0 gives 128, and sector 39 block 15 gives 128 + 7x16 + 15 = 255.
    if (sector < MF_SMALL_SECTORS)
        return uint8_t(sector * 4 + block);
    return uint8_t(MF_SMALL_SECTORS * 4 + (sector - MF_SMALL_SECTORS) * MF_LARGE_SECTOR_BLOCKS + block);
}

int sys_rf_pn512::TypeA_CardActive()
{
    Pcd_SetRF(PCD_FIELD_ON);
    Pcd_ConfigISOType(PCD_ISO14443_A);
    int rc = TypeA_Card();
    // Without the field the card resets, so every pass finds it from scratch.
    Pcd_SetRF(PCD_FIELD_OFF);
    return rc;
}

void sys_rf_pn512::TypeA_Forget()
{
    // Clearing the stored identifier makes the next card found, even the same one, count as new.
    m_uid_a_sz = 0;
    memset(m_uid_a, 0, sizeof(m_uid_a));
}

int sys_rf_pn512::TypeA_Card()
{
    uint8_t atqa[2] = {};
    if (TypeA_Request(atqa) != PCD_OK) {
        TypeA_Forget();
        return -1;
    }
    // The ATQA's top two bits give the identifier size: 4, 7 or 10 bytes. A value of 3 leaves
    // m_uid_a_sz as it was.
    switch (atqa[0] >> 6) {
    case 0:
        m_uid_a_sz = 4;
        break;
    case 1:
        m_uid_a_sz = 7;
        break;
    case 2:
        m_uid_a_sz = 10;
        break;
    default:
        break;
    }

    uint8_t uid[PICC_UID_BUFFER] = {};
    uint8_t code = PICC_ANTICOLL1;
    uint8_t sak = 0;
    for (int level = 0;; level++) {
        // An identifier ends at the third level; a card that still announces more is
        // not one this reader can name.
        if (level == PICC_CASCADE_LEVELS) {
            fprintf(stderr, "sys_rf_pn512::TypeA_Card cascade beyond level %d\n", PICC_CASCADE_LEVELS);
            TypeA_Forget();
            return -1;
        }
        uint8_t snr[5];
        if (TypeA_Anticollision(code, snr) != PCD_OK) {
            TypeA_Forget();
            return -1;
        }
        // Levels before the last start with the cascade tag, so only 3 bytes are kept. For 7
        // bytes: level 0 copies snr[1..3] to uid[0..2], then level 1 copies 4 bytes to uid[3..6].
        // For 10 bytes, the copies land at 0, 3 and 6, and the last one is 4 bytes.
        int p = 3 * level;
        if (m_uid_a_sz == 4)
            memcpy(uid, snr, 4);
        else if (p + 4 < m_uid_a_sz)
            memcpy(uid + p, snr + 1, 3);
        else
            memcpy(uid + p, snr, 4);
        if (TypeA_Select(code, snr, &sak) != PCD_OK) {
            TypeA_Forget();
            return -1;
        }
        if (!(sak & PICC_SAK_CASCADE))
            break;
        // The next level's select code follows level 0 or level 1; level 2 is the last the check
        // above lets through.
        code = level == 0 ? PICC_ANTICOLL2 : PICC_ANTICOLL3;
    }

    // Because the field drops after every pass, a card left on the reader is found again each
    // pass. This comparison keeps it from being reported twice.
    if (memcmp(uid, m_uid_a, size_t(m_uid_a_sz)) == 0)
        return 0;
    memcpy(m_uid_a, uid, sizeof(m_uid_a));
    m_sak = sak;
    return TypeA_Accept(sak);
}

int sys_rf_pn512::iso14443_4(const uint8_t* in, int inlen, uint8_t* out, int* bits, int timer_ms)
{
    w8(PN512_BIT_FRAMING, 0x00);
    sMask(PN512_TX_MODE, PN512_CRC_EN);
    sMask(PN512_RX_MODE, PN512_CRC_EN);
    cMask(PN512_STATUS2, PN512_MF_CRYPTO1_ON);
    // An ISO 14443-4 frame uses whole bytes, CRC both ways, no Crypto1, and the caller's time-out.
    Pcd_SetTimer(timer_ms);
    return Pcd_Comm(PCD_TRANSCEIVE, in, inlen, out, bits);
}

int sys_rf_pn512::Mifare_RATS()
{
    uint8_t cmd[2] = {PICC_RATS, PICC_RATS_PARAM};
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    int rc = iso14443_4(cmd, sizeof(cmd), rx, &bits, PCD_TYPE_A_TIMER_MS);
    if (rc != PCD_OK)
        fprintf(stderr, "RATS error\n");
    else
        m_fwt_us = Iso4_AtsFrameWaitingUs(rx, bits / 8);
    return rc;
}

int sys_rf_pn512::Iso4_AtsFrameWaitingUs(const uint8_t* ats, int length)
{
    // TL, T0, then TA and TB as T0 announces them; FWI is TB's high nibble.
    int fwi = ISO4_FWI_DEFAULT;
    // ats[0] (TL) counts the ATS's own bytes, so TB must lie below both TL and the bytes received.
    // Example: 05 78 80 70 02 has TA and TB, so TB is ats[3] = 0x70, FWI 7 and 38664 us.
    if (length >= 2 && ats[0] <= length && (ats[1] & ATS_TB_PRESENT)) {
        int tb = (ats[1] & ATS_TA_PRESENT) ? 3 : 2;
        if (tb < ats[0] && tb < length)
            fwi = ats[tb] >> 4;
    }
    return Iso4_FrameWaitingUs(fwi);
}

int sys_rf_pn512::Iso4_FrameWaitingUs(int fwi)
{
    // 15 is reserved: taken as the default.
    if (fwi < 0 || fwi > ISO4_FWI_MAX)
        fwi = ISO4_FWI_DEFAULT;
    // long long is needed because 302064 x 16384 overflows int. FWI 4 gives 4833 us.
    return int((long long)ISO4_FWT_UNIT_NS * (1 << fwi) / 1000);
}

int sys_rf_pn512::TypeB_Wait(int ms)
{
    // Rounds up to whole ms and adds 1. Example: 38664 us gives 40 ms, longer than ATTRIB's 20.
    // 4833 us gives 6, so 20 is used.
    int fwt_ms = (m_fwt_us + 999) / 1000 + 1;
    return fwt_ms > ms ? fwt_ms : ms;
}

int sys_rf_pn512::Mifare_PPS()
{
    uint8_t cmd[3] = {PICC_PPS, PICC_PPS0, PICC_PPS1};
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    int rc = iso14443_4(cmd, sizeof(cmd), rx, &bits, PCD_TYPE_A_TIMER_MS);
    if (rc != PCD_OK)
        fprintf(stderr, "PPS error\n");
    return rc;
}

int sys_rf_pn512::Mifare_ExchangeRAW14a(const uint8_t* in, int inlen, uint8_t* out, int* outlen)
{
    int room = *outlen;
    *outlen = 0;
    // The PCB and CID bytes take two places, leaving 62 bytes of payload.
    if (inlen < 0 || inlen + 2 > PN512_FIFO_SIZE) {
        fprintf(stderr, "Exchande raw error: %d\n", PCD_ERR);
        return PCD_ERR;
    }
    uint8_t block[PN512_FIFO_SIZE];
    block[0] = uint8_t(PICC_IBLOCK_CID | (responseNum ? 1 : 0));
    block[1] = 0;
    memcpy(block + 2, in, size_t(inlen));
    // The block number toggles on every call, answered or not, so the card and reader stay in step
    // only while exchanges succeed.
    responseNum = !responseNum;
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    // The card has its frame waiting time to answer (20 ms when it gave none, as before
    // the ATS was read), and more whenever it asks for an extension.
    int fwt_ms = m_fwt_us > 0 ? (m_fwt_us + 999) / 1000 + 1 : PCD_TYPE_A_TIMER_MS;
    int wait_ms = fwt_ms > PCD_TYPE_A_TIMER_MS ? fwt_ms : PCD_TYPE_A_TIMER_MS;
    int rc = iso14443_4(block, inlen + 2, rx, &bits, wait_ms);
    int received = (bits + 7) / 8;
    // A 3-byte answer whose PCB matches the WTX S-block (CID bit ignored) is an extension request,
    // not data. It is echoed back with the same WTXM.
    for (int round = 0; rc == PCD_OK && received == 3 && (rx[0] & ~PICC_PCB_CID) == (PICC_SBLOCK_WTX_CID & ~PICC_PCB_CID);
         round++) {
        int wtxm = rx[2] & PICC_WTXM_MASK;
        // Up to 16 extensions are answered. A WTXM of 0 or above 59 ends the exchange as an error.
        if (round == ISO4_WTX_ROUNDS || wtxm == 0 || wtxm > ISO4_WTXM_MAX) {
            rc = PCD_ERR;
            break;
        }
        uint8_t wtx[3] = {PICC_SBLOCK_WTX_CID, 0x00, uint8_t(wtxm)};
        // The extended wait is the frame waiting time times WTXM, with no 20 ms floor. Example: 6
        // ms x 10 = 60 ms, capped at 4950.
        wait_ms = fwt_ms * wtxm > ISO4_WAIT_MAX_MS ? ISO4_WAIT_MAX_MS : fwt_ms * wtxm;
        memset(rx, 0, sizeof(rx));
        rc = iso14443_4(wtx, sizeof(wtx), rx, &bits, wait_ms);
        received = (bits + 7) / 8;
    }
    // An answer needs its PCB and CID bytes.
    if (rc == PCD_OK && received < 2)
        rc = PCD_ERR;
    if (rc != PCD_OK) {
        fprintf(stderr, "Exchande raw error: %d\n", rc);
        return rc;
    }
    // Drops the PCB and CID and cuts the rest to the caller's room.
    int n = received - 2 < room ? received - 2 : room;
    memcpy(out, rx + 2, size_t(n));
    *outlen = n;
    return PCD_OK;
}

int sys_rf_pn512::TypeB_Request(uint8_t* data, int* length)
{
    w8(PN512_BIT_FRAMING, 0x00);
    // REQB gets a 10 ms timer, and CRC comes from the Type B configuration.
    Pcd_SetTimer(PCD_REQB_TIMER_MS);
    uint8_t cmd[3] = {PICC_REQB, 0x00, 0x00};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), data, &bits);
    *length = rc == PCD_OK ? bits / 8 : 0;
    return rc;
}

int sys_rf_pn512::TypeB_Select(const uint8_t* sn, uint8_t* data, int* length)
{
    w8(PN512_BIT_FRAMING, 0x00);
    Pcd_SetTimer(TypeB_Wait(PCD_ATTRIB_TIMER_MS));
    // The PUPI from the ATQB addresses the card. The timer is the longer of 20 ms and the card's
    // frame waiting time.
    uint8_t cmd[9] = {PICC_ATTRIB, sn[0], sn[1], sn[2], sn[3], 0x00, 0x08, 0x01, 0x01};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), data, &bits);
    *length = rc == PCD_OK ? bits / 8 : 0;
    return rc;
}

int sys_rf_pn512::TypeB_GetUID(uint8_t* data, int* length)
{
    w8(PN512_BIT_FRAMING, 0x00);
    Pcd_SetTimer(TypeB_Wait(PCD_GETUID_TIMER_MS));
    // Asks for TYPEB_UID_BYTES bytes. TypeB_Card accepts only an answer of exactly
    // TYPEB_GETUID_ANSWER bytes.
    uint8_t cmd[5] = {0x00, 0x36, 0x00, 0x00, TYPEB_UID_BYTES};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), data, &bits);
    *length = rc == PCD_OK ? bits / 8 : 0;
    return rc;
}

int sys_rf_pn512::TypeB_Card()
{
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int length = 0;
    if (TypeB_Request(rx, &length) != PCD_OK) {
        // Only failed REQBs count. After 4 in a row the stored identifier is dropped, so a card
        // returning then is reported again. Failures after the REQB leave the count alone.
        if (++m_uid_b_err > TYPEB_FORGET_POLLS) {
            m_uid_b_err = 0;
            m_uid_b_sz = 0;
        }
        return -1;
    }
    // The PUPI is ATQB bytes 1 to 4.
    if (length < 5)
        return -1;
    // The protocol information's last byte gives FWI (4 without it).
    int fwi = length >= TYPEB_ATQB_FWI + 1 ? rx[TYPEB_ATQB_FWI] >> 4 : ISO4_FWI_DEFAULT;
    m_fwt_us = Iso4_FrameWaitingUs(fwi);
    uint8_t pupi[4];
    memcpy(pupi, rx + 1, sizeof(pupi));
    if (TypeB_Select(pupi, rx, &length) != PCD_OK)
        return -1;
    if (TypeB_GetUID(rx, &length) != PCD_OK || length != TYPEB_GETUID_ANSWER)
        return -1;
    m_uid_b_err = 0;
    // Only the first 8 bytes of the answer are stored and compared.
    if (m_uid_b_sz > 0 && memcmp(rx, m_uid_b, size_t(m_uid_b_sz)) == 0)
        return 0;
    memcpy(m_uid_b, rx, TYPEB_UID_BYTES);
    m_uid_b_sz = TYPEB_UID_BYTES;
    rf_reader.doCardB(m_uid_b, m_uid_b_sz);
    return 0;
}

void sys_rf_pn512::process()
{
    if (!m_haved)
        return;
    // On the first pass m_checked is set to the current time.
    if (m_checked == 0)
        m_checked = time(nullptr);

    // Both searches expect register page 0.
    w8(PN512_PAGE, 0);
    TypeA_CardActive();
    // The field stays off for 20 ms between the Type A and Type B searches.
    sys_msleep(PN512_TYPE_B_PAUSE_MS);

    Pcd_SetRF(PCD_FIELD_ON);
    Pcd_ConfigISOType(PCD_ISO14443_B);
    TypeB_Card();
    Pcd_SetRF(PCD_FIELD_OFF);

    time_t now = time(nullptr);
    // llabs makes a wall clock set back by more than 4 s start a check too.
    if (llabs((long long)(now - m_checked)) > PN512_CHECK_S) {
        uint8_t version = r8(PN512_VERSION);
        if (version < PN512_VERSION_MIN || version > PN512_VERSION_MAX) {
            fprintf(stderr, "sys_rf_pn512::process i2c err(VersionReg=0x%02X), reset power!\n", version);
            force_reset();
        }
        m_checked = time(nullptr);
        // The soft reset follows every check, after a force_reset as well.
        Pcd_Reset();
    }
    // More than 10 chip time-outs in a row, each counted in Pcd_Comm, lead to a power cycle.
    if (m_pcd_err > PCD_TIMEOUTS_MAX) {
        fprintf(stderr, "sys_rf_pn512::process Pcd_Comm err, power reset...\n");
        force_reset();
    }
}
