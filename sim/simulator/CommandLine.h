#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {

struct ServerCard;  // ServerEmu.h

// One line of the simulator's command language, split into words the way a shell
// would for the simple cases: blanks separate words, double or single quotes keep
// blanks inside a word, and a backslash inside double quotes escapes the next
// character. A line whose first word begins with '#' is a comment; elsewhere '#' is a
// character like any other, since it is a key of the door station's keypad.
class CommandLine {
public:
    // False, with *error set, for an unterminated quote or a control character.
    static bool split(const std::string& line, std::vector<std::string>* words, std::string* error);

    // A decimal integer in [lo, hi], the whole word; a leading '-' or '+' is allowed.
    static bool integer(const std::string& word, long long lo, long long hi, long long* out);

    // "on" or "1" as 1, "off" or "0" as 0.
    static bool onoff(const std::string& word, int* value);
    // The words from words[from] on, joined, as pairs of hex digits: 1 to 2047 bytes
    // appended to *out.
    static bool hex_bytes(const std::vector<std::string>& words, size_t from, std::vector<uint8_t>* out);

    // "1-2-3-4" (building-unit-floor-family) as the room identity of a card entry.
    static bool room(const std::string& word, std::string* host);
    // The same as its four numbers.
    static bool room_numbers(const std::string& word, int numbers[4]);

    // The words from words[from] on as "CARD ROOM CARD ROOM ...", a card list's entries,
    // or as "CARD CARD ...", cards to remove. Empty when they are, else what is wrong.
    static std::string card_entries(const std::vector<std::string>& words, size_t from, std::vector<ServerCard>* cards);
    static std::string card_numbers(const std::vector<std::string>& words, size_t from, std::vector<uint32_t>* cards);
};

}  // namespace vsim
