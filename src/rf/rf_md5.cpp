/*
 * Implements the MD5 digest in the reference streaming style. Init sets the four chaining words
 * and zeroes the bit count. Update buffers bytes in the context until a 64-byte block is whole and
 * runs the compression function on each full block. Final appends the padding and the 64-bit bit
 * count, then writes out the state. Words are read and written little-endian through the decode
 * and encode helpers. Calls must go init, any number of updates, then final; final does not reset
 * the context.
 */
#include "rf_md5.h"

#include <string.h>

namespace {

// Padding starts with a single 1 bit (0x80) followed by zeros; final feeds in only as many of
// these bytes as it needs.
const uint8_t PADDING[64] = {0x80};

// Per-round shift amounts and the sine-derived constants of RFC 1321.
const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, int n)
{
    // n is always between 4 and 23 here, so neither shift reaches 32.
    return (x << n) | (x >> (32 - n));
}

void MD5Decode(uint32_t* output, const uint8_t* input, unsigned int len)
{
    // Groups each four bytes into one word, lowest byte first; len must be a multiple of 4.
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
        output[i] = uint32_t(input[j]) | uint32_t(input[j + 1]) << 8 | uint32_t(input[j + 2]) << 16 |
                    uint32_t(input[j + 3]) << 24;
}

void MD5Encode(uint8_t* output, const uint32_t* input, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        output[j] = uint8_t(input[i]);
        output[j + 1] = uint8_t(input[i] >> 8);
        output[j + 2] = uint8_t(input[i] >> 16);
        output[j + 3] = uint8_t(input[i] >> 24);
    }
}

void MD5Transform(uint32_t state[4], const uint8_t block[64])
{
    static const uint32_t T[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
    };
    uint32_t x[16];
    MD5Decode(x, block, 64);
    // These are working copies; the block's result is added back into state after all 64 steps.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        // There are four rounds of 16 steps, each with its own mixing function and message word
        // order: step 17, in round 1, uses word (5*17+1)%16 = 6.
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        // After each step the four words rotate: a takes d, d takes c, c takes b, and b takes the
        // new value.
        uint32_t next = b + rotl(a + f + x[k] + T[i], S[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* context)
{
    // count is the message length in bits, split across two 32-bit words.
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const uint8_t* input, unsigned int inputlen)
{
    // This is the number of bytes already waiting in buffer: the bit count divided by 8, modulo
    // 64.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = uint32_t(inputlen) << 3;
    // A wrap of the low word shows as the sum being smaller than what was added, and it carries
    // into the high word.
    context->count[0] += bits;
    if (context->count[0] < bits)
        context->count[1]++;
    // The bits of inputlen that the << 3 shifted out of the 32-bit low word go into the high word.
    context->count[1] += uint32_t(inputlen >> 29);

    unsigned int part = 64 - index;
    unsigned int i = 0;
    // This runs only when the new bytes complete the buffered block: fill it, compress it, then
    // compress whole blocks straight from input without copying them.
    if (inputlen >= part) {
        memcpy(&context->buffer[index], input, part);
        MD5Transform(context->state, context->buffer);
        for (i = part; i + 63 < inputlen; i += 64)
            MD5Transform(context->state, &input[i]);
        index = 0;
    }
    // The leftover tail, under 64 bytes, waits in buffer for the next call.
    if (inputlen > i)
        memcpy(&context->buffer[index], &input[i], inputlen - i);
}

void MD5Final(MD5_CTX* context, uint8_t digest[16])
{
    uint8_t bits[8];
    // The count is taken before padding, because the padding updates change it.
    MD5Encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Padding brings the buffered length to 56 mod 64, leaving 8 bytes for the count. Index 60
    // needs 120 - 60 = 60 bytes, which run into the next block.
    unsigned int padlen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, PADDING, padlen);
    // The 8 count bytes complete the last block, so this update runs the final transform.
    MD5Update(context, bits, 8);
    MD5Encode(digest, context->state, 16);
}
