// What a type A card contributes once it is activated: its identifier, or with a site
// key the Mifare Classic or Mifare Plus SL3 authentication and block read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/crypto.h>

#include "rf_aes.h"
#include "rf_hex.h"
#include "sys_rf_pn512.h"
#include "sys_rfic.h"
#include "vesko_random.h"

// Turns an activated type A card into a card number for rf_reader and, when a site key is set,
// first proves the card by reading one block with it. TypeA_Accept picks the path from the SAK.
// ISO 14443-4 cards take the Mifare Plus SL3 route: RATS and PPS, then AES authentication in
// Mifare_Auth, which derives Kenc and Kmac through Mifare_SessionKeys into an mf4Session, then a
// MACed read checked with Mifre_calcMAC. Other cards take the Classic route: the PN512's own
// authentication, then a plain read. The timer values bound each PCD exchange; the answer sizes
// and MAC tags belong to the SL3 exchange.
enum {
    MF_AUTH_TIMER_MS = 20,
    MF_READ_TIMER_MS = 1,
    MFP_FIRST_ANSWER = 17,  // status and RndB encrypted
    MFP_SECOND_ANSWER = 33,
    MFP_MAC_INPUT_MAX = 257,
    MFP_KENC_TAG = 0x11,
    MFP_KMAC_TAG = 0x22,
};

// Returns 0 once the number has been handed to rf_reader, and -1 after a failed proof, which also
// forgets the card. With no secret, or in CARD_MODE_VESKO_CARD_MODE, no block is read and the
// identifier alone is accepted.
int sys_rf_pn512::TypeA_Accept(uint8_t sak)
{
    rfic_settings_t s = rf_reader.settings();
    uint8_t number[PICC_UID_BUFFER];
    // In CARD_MODE_VESKO_CARD_MODE a longer identifier is cut to four bytes, PICC_CASCADE_TAG
    // followed by its first three bytes, and m_uid_a_sz is set to 4 to match.
    if (m_uid_a_sz > 4 && s.mode == CARD_MODE_VESKO_CARD_MODE) {
        number[0] = PICC_CASCADE_TAG;
        memcpy(number + 1, m_uid_a, 3);
        m_uid_a_sz = 4;
    } else {
        // The whole buffer is copied, but only the first m_uid_a_sz bytes are used from here on.
        memcpy(number, m_uid_a, sizeof(number));
    }
    // hex_invert works on the copy only; the Classic path below still reads m_uid_a in its own
    // order.
    hex_invert(number, m_uid_a_sz);

    if (s.secret == SECRET_NONE || s.mode == CARD_MODE_VESKO_CARD_MODE) {
        rf_reader.doCard(number, m_uid_a_sz, READER_TYPE_NORMAL, 0);
        return 0;
    }

    uint8_t key[AES_KEY_BYTES] = {};
    int key_len = 0;
    // The key text is read as hex into at most AES_KEY_BYTES bytes; key_len tells the SL3 path
    // whether a whole AES key was given.
    string_to_hex(s.key, key, &key_len, sizeof(key));
    uint8_t addr = Mifare_BlockAddress(s.sector, s.block);

    if (sak & PICC_SAK_ISO14443_4) {
        if (key_len != AES_KEY_BYTES) {
            fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL3 Key length err.\n");
        } else if (Mifare_RATS() == PCD_OK && Mifare_PPS() == PCD_OK) {
            // Each sector owns two key numbers counted from MFP_KEY_BASE, and the first of them is
            // used. For example, sector 3 gives MFP_KEY_BASE + 6, stored high byte first.
            unsigned key_num = MFP_KEY_BASE + 2u * unsigned(s.sector);
            uint8_t key_addr[2] = {uint8_t(key_num >> 8), uint8_t(key_num)};
            // Zeroed so that Authenticated is false and both counters are 0 until Mifare_Auth
            // fills the session in.
            mf4Session session;
            memset(&session, 0, sizeof(session));
            uint8_t data[MFP_READ_ANSWER] = {};
            if (Mifare_Auth(&session, key_addr, key) != 0) {
                fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL3 Auth err.\n");
            } else if (Mifare_rBlock(&session, addr, data) != 0) {
                fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL3 rBlock err.\n");
            } else {
                fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL3 read, sector:%d block:%d data:[%s]\n", s.sector,
                        s.block, hex_to_string(data, MF_BLOCK_BYTES).c_str());
                // CARD_INPUT_NO_WIEGAND keeps an SL3 number off the Wiegand output; it is still
                // shown and posted.
                rf_reader.doCard(number, m_uid_a_sz, READER_TYPE_NORMAL, CARD_INPUT_NO_WIEGAND);
                return 0;
            }
        }
    } else {
        // Classic cards authenticate against the last 4 bytes of a 7-byte identifier.
        const uint8_t* uid = m_uid_a_sz == 7 ? m_uid_a + 3 : m_uid_a;
        uint8_t data[PN512_FIFO_SIZE] = {};
        // The Classic key is the first MF_CLASSIC_KEY_BYTES of the parsed key, and key_mode 0
        // selects key A.
        if (Mifare_Auth(uid, 0, key, addr) != 0) {
            fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL1 Auth err.\n");
        } else if (Mifare_rBlock(addr, data) != 0) {
            fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL1 rBlock err.\n");
        } else {
            fprintf(stderr, "sys_rf_pn512::TypeA_Card Mifare SL1 read, sector:%d block:%d data:[%s]\n", s.sector,
                    s.block, hex_to_string(data, MF_BLOCK_BYTES).c_str());
            rf_reader.doCard(number, m_uid_a_sz, READER_TYPE_NORMAL, 0);
            return 0;
        }
    }
    // Forgotten, so that the next pass tries the card again.
    TypeA_Forget();
    return -1;
}

// Runs the PN512's Crypto1 authentication with a 12-byte command: the auth code, the block
// address, six key bytes and four identifier bytes. Success is judged by the chip's Crypto1-on
// flag in Status2, not by any answer bytes.
int sys_rf_pn512::Mifare_Auth(const uint8_t* uid, int key_mode, const uint8_t* key, uint8_t addr)
{
    Pcd_SetTimer(MF_AUTH_TIMER_MS);
    uint8_t cmd[12];
    cmd[0] = key_mode == 0 ? PICC_AUTHENT1A : PICC_AUTHENT1B;
    cmd[1] = addr;
    memcpy(cmd + 2, key, MF_CLASSIC_KEY_BYTES);
    memcpy(cmd + 8, uid, 4);
    uint8_t rx[PN512_FIFO_SIZE] = {};
    int bits = 0;
    int rc = Pcd_Comm(PCD_AUTHENT, cmd, sizeof(cmd), rx, &bits);
    if (rc != PCD_OK || !(r8(PN512_STATUS2) & PN512_MF_CRYPTO1_ON))
        return -1;
    return 0;
}

// Succeeds only when exactly one block's worth of bits came back. data must hold whatever Pcd_Comm
// may write, so the caller passes a PN512_FIFO_SIZE buffer.
int sys_rf_pn512::Mifare_rBlock(uint8_t block, uint8_t* data)
{
    Pcd_SetTimer(MF_READ_TIMER_MS);
    uint8_t cmd[2] = {PICC_READ, block};
    int bits = 0;
    int rc = Pcd_Comm(PCD_TRANSCEIVE, cmd, sizeof(cmd), data, &bits);
    return rc == PCD_OK && bits == MF_BLOCK_BYTES * 8 ? 0 : -1;
}

// Moves the 16 bytes one place left and puts the first byte at the end, so 00 01 .. 0F becomes 01
// .. 0F 00. in and out must be different buffers, because memcpy does not allow overlap.
static void rotate_left(const uint8_t* in, uint8_t* out)
{
    memcpy(out, in + 1, 15);
    out[15] = in[0];
}

// Each 16-byte input is five bytes of RndA, five of RndB, five of RndA XOR RndB and a tag byte,
// encrypted with the card key. Kenc uses bytes 11 to 15 of both numbers and XOR bytes 4 to 8. Kmac
// uses bytes 7 to 11 and XOR bytes 0 to 4.
int sys_rf_pn512::Mifare_SessionKeys(const uint8_t* key, const uint8_t* rndA, const uint8_t* rndB, uint8_t* kenc,
                                     uint8_t* kmac)
{
    uint8_t mix[16];
    for (int i = 0; i < 16; i++)
        mix[i] = uint8_t(rndA[i] ^ rndB[i]);
    uint8_t in[16];
    memcpy(in, rndA + 11, 5);
    memcpy(in + 5, rndB + 11, 5);
    memcpy(in + 10, mix + 4, 5);
    in[15] = MFP_KENC_TAG;
    if (aes_encrypt(key, in, sizeof(in), kenc) != 0)
        return -1;
    memcpy(in, rndA + 7, 5);
    memcpy(in + 5, rndB + 7, 5);
    memcpy(in + 10, mix, 5);
    in[15] = MFP_KMAC_TAG;
    return aes_encrypt(key, in, sizeof(in), kmac);
}

// Two-pass AES authentication against the key number in key_addr. The card first answers a status
// byte and RndB encrypted. The reader returns RndA followed by RndB rotated, encrypted as 32
// bytes. The card's second answer decrypts to TI, rotated RndA and the two capability fields. Only
// when the rotated RndA matches is the session filled in and marked authenticated.
int sys_rf_pn512::Mifare_Auth(mf4Session* session, const uint8_t* key_addr, const uint8_t* key)
{
    responseNum = false;
    uint8_t cmd[1 + 32];
    uint8_t rx[PN512_FIFO_SIZE] = {};
    cmd[0] = MFP_FIRST_AUTH;
    // The key number goes out low byte first, the reverse of its order in key_addr.
    cmd[1] = key_addr[1];
    cmd[2] = key_addr[0];
    cmd[3] = 0x00;
    int len = sizeof(rx);
    if (Mifare_ExchangeRAW14a(cmd, 4, rx, &len) != PCD_OK)
        return -1;
    if (len == 0) {
        printf("Card response wrong length: %d\n", len);
        return -1;
    }
    if (rx[0] != MFP_OK) {
        printf("Card response error: %02x\n", rx[2]);
        return -1;
    }
    if (len != MFP_FIRST_ANSWER) {
        printf("Card response must be 17 bytes(without 2byte crc) long instead of: %d\n", len);
        return -1;
    }

    uint8_t rndB[16], rndB1[16], rndA[16];
    if (aes_decrypt(key, rx + 1, 16, rndB) != 0)
        return -1;
    rotate_left(rndB, rndB1);
    // A number that an earlier session used would let that session's recording pass.
    if (vesko_random_bytes(rndA, sizeof(rndA)) != 0)
        return -1;

    memcpy(cmd + 1, rndA, 16);
    memcpy(cmd + 17, rndB1, 16);
    if (aes_encrypt(key, cmd + 1, 32, cmd + 1) != 0)
        return -1;
    cmd[0] = MFP_AUTH_CONTINUE;
    // Zeroed again, so that a short second answer leaves zeros that fail the comparison below
    // rather than bytes of the first answer.
    memset(rx, 0, sizeof(rx));
    len = sizeof(rx);
    if (Mifare_ExchangeRAW14a(cmd, sizeof(cmd), rx, &len) != PCD_OK)
        return -1;

    uint8_t plain[32];
    if (aes_decrypt(key, rx + 1, 32, plain) != 0)
        return -1;
    uint8_t rndA1[16];
    rotate_left(rndA, rndA1);
    // The decrypted answer holds TI at bytes 0 to 3, rotated RndA at 4 to 19, PICCap2 at 20 to 25
    // and PCDCap2 at 26 to 31.
    if (memcmp(plain + 4, rndA1, 16) != 0) {
        printf("Authentication FAILED. rnd not equal\n");
        return -1;
    }
    if (Mifare_SessionKeys(key, rndA, rndB, session->Kenc, session->Kmac) != 0)
        return -1;
    session->Authenticated = true;
    // Both counters restart at 0 with every new authentication, and every MAC in this session
    // covers one of them.
    session->R_Ctr = 0;
    session->W_Ctr = 0;
    session->KeyNum = uint16_t(key_addr[0] * 256 + key_addr[1]);
    memcpy(session->RndA, rndA, 16);
    memcpy(session->RndB, rndB, 16);
    memcpy(session->Key, key, 16);
    memcpy(session->TI, plain, 4);
    memcpy(session->PICCap2, plain + 20, 6);
    memcpy(session->PCDCap2, plain + 26, 6);
    printf("Authentication OK\n");
    return 0;
}

// The SL3 MAC is the odd-indexed bytes of the full CMAC, that is bytes 1, 3, 5 and so on, for
// MFP_MAC_BYTES bytes. mac is cleared first so that it is all zeros on failure.
int sys_rf_pn512::Mifre_CMAC(const uint8_t* key, const uint8_t* input, int length, uint8_t* mac)
{
    uint8_t full[AES_BLOCK_BYTES];
    memset(mac, 0, MFP_MAC_BYTES);
    if (aes_cmac(key, input, length, full) != 0)
        return -1;
    for (int i = 0; i < MFP_MAC_BYTES; i++)
        mac[i] = full[2 * i + 1];
    return 0;
}

// The MAC input is the command or status byte, the read or write counter low byte first, the
// 4-byte TI, then the rest of data; answers also get the block number, 0 and the block count
// before the rest of data. The 4-byte read command gives 10 input bytes; a read answer of status
// plus 16 block bytes gives 26. Returns 1 on bad arguments or an input over MFP_MAC_INPUT_MAX, and
// -1 if the CMAC fails.
int sys_rf_pn512::Mifre_calcMAC(const mf4Session* session, MACType_t mtype, uint8_t blockNum, uint8_t blockCount,
                                const uint8_t* data, int datalen, uint8_t* mac)
{
    if (session == nullptr || !session->Authenticated || data == nullptr || mac == nullptr || datalen <= 0)
        return 1;
    bool read = mtype == mtypReadCmd || mtype == mtypReadResp;
    int extra = mtype == mtypReadResp || mtype == mtypWriteResp ? 9 : 6;
    if (datalen + extra > MFP_MAC_INPUT_MAX)
        return 1;
    memset(mac, 0, MFP_MAC_BYTES);
    uint16_t counter = read ? session->R_Ctr : session->W_Ctr;
    uint8_t input[MFP_MAC_INPUT_MAX] = {};
    input[0] = data[0];
    input[1] = uint8_t(counter);
    input[2] = uint8_t(counter >> 8);
    memcpy(input + 3, session->TI, 4);
    if (extra == 9) {
        input[7] = blockNum;
        input[8] = 0;
        input[9] = blockCount;
        memcpy(input + 10, data + 1, size_t(datalen - 1));
    } else {
        memcpy(input + 7, data + 1, size_t(datalen - 1));
    }
    return Mifre_CMAC(session->Kmac, input, datalen + extra, mac) == 0 ? 0 : -1;
}

// Sends the read code, the block, 0x00 and 0x01, followed by their MAC under the current read
// counter; data must hold MFP_READ_ANSWER bytes. Returns the exchange's own code when the exchange
// fails, and -1 for a refused or unverified answer.
int sys_rf_pn512::Mifare_rBlock(mf4Session* session, uint8_t block, uint8_t* data)
{
    uint8_t cmd[4 + MFP_MAC_BYTES] = {MFP_READ_MACED, block, 0x00, 0x01};
    if (Mifre_calcMAC(session, mtypReadCmd, block, 1, cmd, 4, cmd + 4) != 0)
        return -1;
    int len = MFP_READ_ANSWER;
    int rc = Mifare_ExchangeRAW14a(cmd, sizeof(cmd), data, &len);
    if (rc != PCD_OK)
        return rc;
    // Counted as soon as the card answers, so the answer's MAC and any later command use the next
    // value.
    session->R_Ctr++;
    // A card that refuses the read (its status) or answers without the block has given
    // nothing to accept the card by.
    if (len < 1 + MF_BLOCK_BYTES + MFP_MAC_BYTES || data[0] != MFP_OK)
        return -1;
    // Only a card that holds the key can MAC the answer under this session's key and
    // the read counter after the read: a recorded answer replayed does not check.
    uint8_t mac[MFP_MAC_BYTES];
    if (Mifre_calcMAC(session, mtypReadResp, block, 1, data, 1 + MF_BLOCK_BYTES, mac) != 0 ||
        CRYPTO_memcmp(mac, data + 1 + MF_BLOCK_BYTES, MFP_MAC_BYTES) != 0) {
        printf("Read answer MAC wrong\n");
        return -1;
    }
    return 0;
}
