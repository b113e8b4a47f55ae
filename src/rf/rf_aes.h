#pragma once

#include <stdint.h>

// AES-128 primitives of the Mifare Plus authentication.

enum { AES_KEY_BYTES = 16, AES_BLOCK_BYTES = 16 };

// AES-128 CMAC (RFC 4493) of the message; mac gets 16 bytes (zeros on failure).
int aes_cmac(const uint8_t* key, const uint8_t* input, int length, uint8_t* mac);

// AES-128 in CBC mode with an all-zero IV and no padding, over whole blocks; output
// may be the input.
int aes_encrypt(const uint8_t* key, const uint8_t* input, int length, uint8_t* output);
int aes_decrypt(const uint8_t* key, const uint8_t* input, int length, uint8_t* output);
