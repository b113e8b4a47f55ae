// The card readers' hex, MD5 and AES utilities against their published vectors.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "rf_aes.h"
#include "rf_hex.h"
#include "rf_md5.h"

namespace {

// Parses hex text into bytes: the buffer gets half the character count plus one, so a text of odd
// length still fits, and it is then cut to the count string_to_hex reports. For example, a
// 32-digit key allocates 17 bytes and keeps 16.
std::vector<uint8_t> bytes(const char* text)
{
    std::vector<uint8_t> out(strlen(text) / 2 + 1);
    int n = 0;
    EXPECT_EQ(string_to_hex(text, out.data(), &n, int(out.size())), 0) << text;
    out.resize(size_t(n));
    return out;
}

// Hashes the whole message in one MD5Update call. The digest text is lowered because hex_to_string
// writes upper case (see "010AFF" below) while the reference digests are lower case.
std::string md5_hex(const std::string& message)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(message.data()), unsigned(message.size()));
    uint8_t digest[16];
    MD5Final(&ctx, digest);
    std::string text = hex_to_string(digest, 16);
    for (char& c : text)
        c = char(tolower(c));
    return text;
}

}  // namespace

TEST(RfHex, StringToHex)
{
    // Each case gives the return code, the count left in n and the leading bytes of the output;
    // only c.out.size() bytes of the output are compared.
    struct Case {
        const char* text;
        int rc;
        std::vector<uint8_t> out;
        int out_len;
    } cases[] = {
        {"0a1B", 0, {0x0A, 0x1B}, 2},
        {"0A:1B", 0, {0x0A, 0x1B}, 2},  // five characters halved
        {"0G", -1, {}, 99},
        {"ABC", -1, {0xAB}, 99},  // ends in the middle of a pair; the first byte stays
        {"", 0, {}, 0},
        {"A0B1C2D3E4F5061728394A5B6C7D8E9F", 0,
         {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16] = {};
        // 99 is a marker: a case that expects 99 shows that the failing call never wrote n.
        int n = 99;
        EXPECT_EQ(string_to_hex(c.text, out, &n, sizeof(out)), c.rc);
        EXPECT_EQ(n, c.out_len);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.out.size()), c.out);
    }
    uint8_t out[4];
    int n = 0;
    // A null text and a null output buffer both give -1.
    EXPECT_EQ(string_to_hex(nullptr, out, &n, 4), -1);
    EXPECT_EQ(string_to_hex("00", nullptr, &n, 4), -1);
}

// A text with more pairs than the buffer holds (a site key longer than 32 digits)
// fails without writing past it.
TEST(RfHex, StringToHexKeepsToItsBuffer)
{
    // Seventeen bytes are allocated but only 16 are offered, and byte 16 is set to 0x5A as a
    // guard. The text has 17 pairs, so a write past the limit would change that byte.
    uint8_t out[17];
    memset(out, 0x5A, sizeof(out));
    int n = 0;
    EXPECT_EQ(string_to_hex("000102030405060708090A0B0C0D0E0F10", out, &n, 16), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out[16], 0x5A);
}

TEST(RfHex, HexToStringDecInvert)
{
    const uint8_t b[] = {0x01, 0x0A, 0xFF};
    EXPECT_EQ(hex_to_string(b, 3), "010AFF");
    // 511 bytes give 1022 characters, but 512 bytes give an empty string.
    std::vector<uint8_t> big(512, 0x11);
    EXPECT_EQ(hex_to_string(big.data(), 512), "");
    EXPECT_EQ(hex_to_string(big.data(), 511).size(), 1022u);

    const uint8_t two[] = {0x01, 0x00};
    // The bytes are read most significant first: {0x01, 0x00} is 256.
    EXPECT_EQ(hex_to_dec(two, 2), 256u);
    const uint8_t eight[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(hex_to_dec(eight, 8), UINT64_MAX);
    // Nine bytes are more than 64 bits hold, so the call prints this message and returns 0.
    testing::internal::CaptureStderr();
    EXPECT_EQ(hex_to_dec(eight, 9), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hex_to_dec: buffer len error.\n");

    // The bytes are reversed in place. A zero length or a null buffer gives -1, and the buffer
    // stays as it was.
    uint8_t three[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(hex_invert(three, 3), 0);
    EXPECT_EQ(std::vector<uint8_t>(three, three + 3), (std::vector<uint8_t>{0x03, 0x02, 0x01}));
    EXPECT_EQ(hex_invert(three, 0), -1);
    EXPECT_EQ(three[0], 0x03);
    EXPECT_EQ(hex_invert(nullptr, 3), -1);
}

TEST(RfHex, DecimalTextOfAnyLength)
{
    struct Case {
        const char* hex;
        const char* dec;
    } cases[] = {
        {"00", "0"},
        {"0A1B2C3D", "169552957"},
        {"FFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"010000000000000000", "18446744073709551616"},
        {"04A1B2C3D4E5F6071829", "21872273100789168674857"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes(c.hex);
        EXPECT_EQ(hex_to_dec_text(b.data(), int(b.size())), c.dec) << c.hex;
    }
}

// RFC 1321, appendix A.5.
TEST(RfMd5, ReferenceSuite)
{
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(md5_hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

// Pieces of any size give the digest of the whole.
TEST(RfMd5, PiecesMakeTheWhole)
{
    // 200 bytes of the alphabet repeated, so pieces of different lengths end on different letters.
    std::string message(200, 'x');
    for (size_t i = 0; i < message.size(); i++)
        message[i] = char('a' + i % 26);
    MD5_CTX ctx;
    MD5Init(&ctx);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(message.data());
    // The step sizes are 1, 3, 7, 15, 31, 63 and 127, starting at offsets 0, 1, 4, 11, 26, 57 and
    // 120. The last piece is clipped to 200 − 120 = 80 bytes, and the pieces straddle the 64-byte
    // block edges at uneven points.
    for (unsigned at = 0, step = 1; at < message.size(); at += step, step = step * 2 + 1)
        MD5Update(&ctx, p + at, unsigned(std::min<size_t>(step, message.size() - at)));
    uint8_t digest[16];
    MD5Final(&ctx, digest);
    std::string text = hex_to_string(digest, 16);
    for (char& c : text)
        c = char(tolower(c));
    EXPECT_EQ(text, md5_hex(message));
}

// RFC 4493, section 4: the four examples.
TEST(RfAes, CmacRfc4493)
{
    std::vector<uint8_t> key = bytes("2b7e151628aed2a6abf7158809cf4f3c");
    // 64 bytes, four AES blocks. Lengths 0, 16, 40 and 64 cover an empty message, one whole block,
    // a partial last block and only whole blocks.
    std::vector<uint8_t> m = bytes(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b1"
        "7ad2b417be66c3710");
    struct Case {
        int length;
        const char* mac;
    } cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const Case& c : cases) {
        uint8_t mac[16];
        EXPECT_EQ(aes_cmac(key.data(), m.data(), c.length, mac), 0);
        EXPECT_EQ(std::vector<uint8_t>(mac, mac + 16), bytes(c.mac)) << c.length;
    }
}

// FIPS-197 appendix C.1 (one block; CBC with a zero IV is then plain AES) and
// SP 800-38A F.2.1/F.2.2 (CBC-AES128, whose IV the first block's input absorbs).
TEST(RfAes, EncryptDecryptVectors)
{
    // One 16-byte block under a 128-bit key.
    std::vector<uint8_t> key = bytes("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> plain = bytes("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    ASSERT_EQ(aes_encrypt(key.data(), plain.data(), 16, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), bytes("69c4e0d86a7b0430d8cdb78070b4c55a"));
    uint8_t back[16];
    ASSERT_EQ(aes_decrypt(key.data(), out, 16, back), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);

    // SP 800-38A with IV 000102...0F: the zero-IV CBC of (P1 xor IV), P2 gives C1, C2.
    std::vector<uint8_t> k2 = bytes("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<uint8_t> iv = bytes("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> p = bytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    // Only the first block is xored with the IV; the second block's chaining is done by
    // aes_encrypt itself with C1.
    for (int i = 0; i < 16; i++)
        p[size_t(i)] ^= iv[size_t(i)];
    std::vector<uint8_t> c(32);
    ASSERT_EQ(aes_encrypt(k2.data(), p.data(), 32, c.data()), 0);
    EXPECT_EQ(c, bytes("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
    // In place, and back.
    std::vector<uint8_t> same = p;
    // Input and output are the same buffer here, and the result must match the run with separate
    // buffers.
    ASSERT_EQ(aes_encrypt(k2.data(), same.data(), 32, same.data()), 0);
    EXPECT_EQ(same, c);
    // Decrypting gives back p, which still holds the IV xor in its first block.
    ASSERT_EQ(aes_decrypt(k2.data(), c.data(), 32, same.data()), 0);
    EXPECT_EQ(same, p);
}

TEST(RfAes, RefusesMissingArgumentsAndPartBlocks)
{
    uint8_t key[16] = {}, data[32] = {}, out[32];
    EXPECT_EQ(aes_encrypt(nullptr, data, 16, out), -1);
    EXPECT_EQ(aes_encrypt(key, nullptr, 16, out), -1);
    EXPECT_EQ(aes_decrypt(key, data, 16, nullptr), -1);
    // Lengths that are not a multiple of 16, including 15 and 0, are refused.
    EXPECT_EQ(aes_encrypt(key, data, 15, out), -1);
    EXPECT_EQ(aes_decrypt(key, data, 0, out), -1);
    uint8_t mac[16];
    // The mac is filled with 0x77 beforehand. Reading all zero after the refusal shows that
    // aes_cmac clears its output before it fails on the null key.
    memset(mac, 0x77, sizeof(mac));
    EXPECT_EQ(aes_cmac(nullptr, data, 16, mac), -1);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 16), std::vector<uint8_t>(16, 0));
}
