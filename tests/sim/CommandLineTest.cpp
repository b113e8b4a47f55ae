/*
 * Tests the tokenizer and number parsers behind the simulator's script commands. split turns a
 * line into words, with shell-like quoting, comments and a trailing carriage return dropped; it
 * refuses bad quoting or control characters and gives a reason. integer accepts a whole decimal
 * number within inclusive bounds. card_entries and card_numbers read a command's card arguments
 * from a given word index on, and return an empty string or the reason they refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "ServerEmu.h"
#include "ServerProto.h"

using vsim::CommandLine;

TEST(CommandLine, SplitsWordsQuotesAndComments)
{
    // The cases show several rules: adjacent quoted pieces join into one word ('it''s' gives its),
    // and a backslash escapes only inside double quotes. A # starts a comment only as the first
    // non-blank character of the line, never after a word or inside quotes.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"key 5", {"key", "5"}},
        {"  key\t\t5  ", {"key", "5"}},
        {"server text \"hello world\"", {"server", "text", "hello world"}},
        {"server text 'it''s'", {"server", "text", "its"}},
        {"server text \"say \\\"hi\\\" \\\\ now\"", {"server", "text", "say \"hi\" \\ now"}},
        {"server text 'back\\slash'", {"server", "text", "back\\slash"}},
        {"post /control/led led=1 onoff=\"1\"", {"post", "/control/led", "led=1", "onoff=1"}},
        {"text \"\"", {"text", ""}},
        {"# a whole comment", {}},
        {"   #indented comment \"", {}},
        {"key #", {"key", "#"}},
        {"key # and more", {"key", "#", "and", "more"}},
        {"key 5#", {"key", "5#"}},
        {"\"#\" quoted", {"#", "quoted"}},
        {"text \"# kept\"", {"text", "# kept"}},
        {"key 5\r", {"key", "5"}},
    };
    for (const Case& c : cases) {
        // Prefilled so the test shows that split replaces the vector instead of appending to it;
        // the empty lines must come back with no words at all.
        std::vector<std::string> words = {"stale"};
        std::string error;
        ASSERT_TRUE(CommandLine::split(c.line, &words, &error)) << c.line << ": " << error;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(CommandLine, RefusesUnterminatedQuotesAndControlCharacters)
{
    // A backslash inside double quotes passes on the next character, but never a control
    // character.
    const char* lines[] = {"server text \"hello", "server text 'hello", "key \"5\\\"", "key 5\x01", "key\n5",
                           "server text \"a\\\nb\"", "server text \"a\\\rb\"", "server text \"a\\\r\""};
    for (const char* line : lines) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(CommandLine::split(line, &words, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
        // A refused line always comes with a non-empty reason and leaves no words behind.
        EXPECT_TRUE(words.empty()) << line;
    }
}

TEST(CommandLine, IntegersMustBeWholeAndInRange)
{
    // The bounds are inclusive and a leading + is accepted. A leading space, a trailing letter,
    // hex notation, a lone sign and the empty word are refused, and a 20-digit number is refused
    // instead of wrapping.
    struct Case {
        const char* word;
        long long lo, hi;
        bool ok;
        long long value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"-1", -1, 10, true, -1},
        {"+7", 0, 10, true, 7},
        {"4294967295", 0, 4294967295LL, true, 4294967295LL},
        {"4294967296", 0, 4294967295LL, false, 0},
        {"99999999999999999999", 0, 1LL << 62, false, 0},
        {"5x", 0, 10, false, 0},
        {"x5", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {"-", -10, 10, false, 0},
        {"0x10", 0, 100, false, 0},
    };
    for (const Case& c : cases) {
        // A sentinel value: a refused word must leave the output untouched, so v still reads 12345
        // afterwards.
        long long v = 12345;
        EXPECT_EQ(CommandLine::integer(c.word, c.lo, c.hi, &v), c.ok) << c.word;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.word;
    }
}

// The cards of "server card add|remove", for one terminal and for a building alike.
TEST(CommandLine, CardEntriesAndNumbers)
{
    std::vector<vsim::ServerCard> cards;
    // From index 3 on, the words pair a card number with a room of four dash-separated numbers.
    // 4294967295 is still a valid card, and 9999-0-99-1 is an accepted room.
    EXPECT_EQ(CommandLine::card_entries({"server", "card", "add", "7", "1-2-3-4", "4294967295", "9999-0-99-1"}, 3,
                                        &cards),
              "");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].card, 7u);
    EXPECT_EQ(cards[0].host, vsim::server::room_host(1, 2, 3, 4));
    EXPECT_EQ(cards[1].card, 4294967295u);
    EXPECT_EQ(cards[1].host, vsim::server::room_host(9999, 0, 99, 1));

    struct Bad {
        std::vector<std::string> words;
        const char* why;
    } bad[] = {
        {{"4294967296", "1-2-3-4"}, "a card number"},
        {{"-1", "1-2-3-4"}, "a card number"},
        {{"7", "1-2-3"}, "a room"},
        {{"7", "1-100-3-4"}, "a room"},
        {{"7", "1-2-3-4", "x", "1-2-3-4"}, "a card number"},
    };
    // Each refusal must name the part at fault. In the last case, the x after a complete pair is
    // read as the next card number.
    for (const Bad& b : bad)
        EXPECT_NE(CommandLine::card_entries(b.words, 0, &cards).find(b.why), std::string::npos) << b.words[0];

    std::vector<uint32_t> numbers;
    // Reading starts at index 1, so "door" is skipped; both zero and the 32-bit maximum are
    // accepted.
    EXPECT_EQ(CommandLine::card_numbers({"door", "1", "0", "4294967295"}, 1, &numbers), "");
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 0, 4294967295u}));
    EXPECT_NE(CommandLine::card_numbers({"1", "two"}, 0, &numbers), "");
}
