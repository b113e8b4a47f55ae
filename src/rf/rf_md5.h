#pragma once

#include <stdint.h>

// The MD5 message digest (RFC 1321) with its reference interface.
struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // bits hashed so far, low word first
    uint8_t buffer[64];
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const uint8_t* input, unsigned int inputlen);
void MD5Final(MD5_CTX* context, uint8_t digest[16]);
