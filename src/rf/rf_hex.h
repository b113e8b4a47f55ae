#pragma once

#include <stdint.h>

#include <string>

// Conversions between card bytes and their text forms.

// Hexadecimal digit pairs to bytes; a ':' where a pair would begin is skipped. At most
// out_size bytes are written: a text with more pairs fails like a text that is not hex.
// On success *out_len is half the text's length, colons included.
int string_to_hex(const char* str, uint8_t* out, int* out_len, int out_size);

// Each byte as two upper-case digits; 512 bytes or more give an empty text.
std::string hex_to_string(const uint8_t* buffer, int len);

// The bytes as one big-endian number; more than 8 bytes give 0 and a message.
uint64_t hex_to_dec(const uint8_t* buffer, int len);

// The bytes as one big-endian number in decimal, whatever their count (a 10-byte card
// identifier needs 80 bits).
std::string hex_to_dec_text(const uint8_t* buffer, int len);

// Reverses the bytes in place.
int hex_invert(uint8_t* buffer, int len);
