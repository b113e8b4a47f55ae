/*
 * Parses the words of a command line. split breaks a line into words, handling shell-like quotes
 * and comments. The other functions turn words into checked values: integers in a range, on or
 * off, hex bytes, rooms and card numbers. Each returns false on the first word it rejects; the
 * card-list functions instead return a non-empty error text.
 */
#include "CommandLine.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include "ServerEmu.h"
#include "ServerProto.h"

namespace vsim {

bool CommandLine::split(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // A final CR outside quotes is dropped; anywhere else it is a control character and the
        // line fails.
        if (c == '\r' && i + 1 == line.size() && !quote)
            break;  // a script written on another system
        // The character a backslash passes on is checked like any other.
        bool escaped = c == '\\' && quote == '"' && i + 1 < line.size();
        if (escaped)
            c = line[++i];
        if ((unsigned char)c < 0x20 && c != '\t') {
            *error = "control character in the line";
            words->clear();
            return false;
        }
        if (quote) {
            // An escaped quote character becomes part of the word instead of closing the quote.
            if (c == quote && !escaped)
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word)
                words->push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        // '#' starts a comment only where the first word would begin; anywhere else it is an
        // ordinary character.
        if (c == '#' && !in_word && words->empty())
            break;
        if (c == '"' || c == '\'') {
            // Opening a quote starts a word even if the quote is empty, so '' yields an empty
            // word.
            quote = c;
            in_word = true;
            continue;
        }
        word += c;
        in_word = true;
    }
    if (quote) {
        *error = std::string("unterminated ") + (quote == '"' ? "double" : "single") + " quote";
        words->clear();
        return false;
    }
    if (in_word)
        words->push_back(word);
    return true;
}

bool CommandLine::integer(const std::string& word, long long lo, long long hi, long long* out)
{
    // No long long needs more than 20 characters, sign included.
    if (word.empty() || word.size() > 20)
        return false;
    const char* s = word.c_str();
    if (*s == '+' || *s == '-')
        s++;
    // strtoll would skip leading spaces, so a digit is required right after the optional sign.
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(word.c_str(), &end, 10);
    // errno catches overflow, and *end catches trailing text such as the x in 12x.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool CommandLine::onoff(const std::string& w, int* v)
{
    if (w == "on" || w == "1") {
        *v = 1;
        return true;
    }
    if (w == "off" || w == "0") {
        *v = 0;
        return true;
    }
    return false;
}

bool CommandLine::hex_bytes(const std::vector<std::string>& w, size_t from, std::vector<uint8_t>* out)
{
    std::string digits;
    for (size_t i = from; i < w.size(); i++)
        digits += w[i];
    // An odd count of digits fails: 123 is refused, while 0123 gives 01 23. At most 2047 bytes are
    // accepted.
    if (digits.empty() || digits.size() % 2 || digits.size() > 2 * 2047)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
            return false;
        // Bytes are appended to out, which is not cleared first; if a later pair is bad, the bytes
        // before it stay in out.
        out->push_back(uint8_t(strtoul(pair, nullptr, 16)));
    }
    return true;
}

bool CommandLine::room(const std::string& w, std::string* host)
{
    int v[4];
    if (!room_numbers(w, v))
        return false;
    *host = server::room_host(v[0], v[1], v[2], v[3]);
    return true;
}

bool CommandLine::room_numbers(const std::string& w, int numbers[4])
{
    long long v[4];
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        // The first three parts end at a dash and the fourth at the end of the word: 1-2-3-4 gives
        // 1, 2, 3, 4. The first part may be 0-9999, the others 0-99.
        size_t dash = i < 3 ? w.find('-', start) : w.size();
        if (dash == std::string::npos)
            return false;
        // integer refuses an empty part, so 1--3-4 fails.
        if (!CommandLine::integer(w.substr(start, dash - start), 0, i == 0 ? 9999 : 99, &v[i]))
            return false;
        start = dash + 1;
    }
    for (int i = 0; i < 4; i++)
        numbers[i] = int(v[i]);
    return true;
}

namespace {

const long long kCardMax = 4294967295LL;
const char kBadCard[] = "a card number is 0-4294967295";

}  // namespace

std::string CommandLine::card_entries(const std::vector<std::string>& words, size_t from,
                                      std::vector<ServerCard>* cards)
{
    cards->clear();
    // Words come in number-room pairs; an unpaired last word is ignored.
    for (size_t i = from; i + 1 < words.size(); i += 2) {
        ServerCard c;
        long long n;
        if (!integer(words[i], 0, kCardMax, &n))
            return kBadCard;
        if (!room(words[i + 1], &c.host))
            return "a room is building-unit-floor-family, e.g. 1-2-3-4";
        // The range check stops at 4294967295, so the cast to uint32_t keeps the value.
        c.card = uint32_t(n);
        cards->push_back(c);
    }
    return "";
}

std::string CommandLine::card_numbers(const std::vector<std::string>& words, size_t from,
                                      std::vector<uint32_t>* cards)
{
    cards->clear();
    for (size_t i = from; i < words.size(); i++) {
        long long n;
        if (!integer(words[i], 0, kCardMax, &n))
            return kBadCard;
        cards->push_back(uint32_t(n));
    }
    return "";
}

}  // namespace vsim
