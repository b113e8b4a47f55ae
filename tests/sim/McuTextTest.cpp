/*
 * Checks McuText's trace text for MCU payloads, the hex helper's cut of long byte runs, and the
 * mapping between keypad indexes and labels. Each describe case names the variant, the direction,
 * the code and the payload, so one code can be checked to read differently across variants and
 * directions. Payloads too short for a code's layout, and unknown codes, are expected back as
 * plain hex bytes, or as empty text when there are none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hex.h"
#include "McuProto.h"
#include "McuText.h"

using vsim::McuText;
using namespace vsim::mcu;

TEST(McuText, DescribesPayloadsOfBothVariantsAndDirections)
{
    // One row per expectation; the loop below runs describe on each row and compares the text
    // exactly.
    struct Case {
        // True picks the door station's MCU_D_ codes, false the standard variant's.
        bool w350;
        bool to_mcu;
        int code;
        std::vector<uint8_t> payload;
        const char* text;
    } cases[] = {
        // door station
        {true, true, MCU_D_LOCK, {1}, "on"},
        {true, true, MCU_D_LOCK, {0}, "off"},
        {true, true, MCU_D_LOCK2, {2}, "on (2)"},
        {true, true, MCU_D_LIGHT, {0, 1}, "index 0 on"},
        {true, true, MCU_D_RGB, {0x05}, "state 0x05 (bits 0 2)"},
        {true, true, MCU_D_RGB, {0}, "state 0x00 (bits none)"},
        {true, true, MCU_D_IR2, {40}, "period 40"},
        {true, false, MCU_D_IR2, {0xFE, 0xFF}, "reading -2"},
        {true, false, MCU_D_KEY, {9}, "key 5 (index 9)"},
        {true, false, MCU_D_KEY, {15}, "key # (index 15)"},
        {true, false, MCU_D_KEY, {16}, "index 16 (no such key)"},
        {true, false, MCU_D_EXIT, {1}, "1"},
        {true, false, MCU_D_AKEY, {2, 1}, "io 2 value 1"},
        {true, false, MCU_D_ADC, {0x00, 0x02}, "512"},
        {true, false, MCU_D_VERSION, {1, 2, 3}, "version 1.2.3"},
        {true, true, MCU_D_VERSION, {}, ""},
        {true, true, MCU_D_HEART, {}, ""},
        {true, false, MCU_D_CARD, {0x12, 0x34, 0x56}, "wiegand 12 34 56"},
        // standard variant
        {false, false, MCU_KEY, {5, 1}, "key 5 down"},
        {false, false, MCU_KEY, {5, 0}, "key 5 up"},
        {false, false, MCU_IO, {0, 1, 0, 2}, "inputs 0 1 0 2"},
        {false, true, MCU_IO, {}, ""},
        {false, true, MCU_LED, {2, 1}, "led 2 on"},
        {false, true, MCU_HOOTER, {0}, "off"},
        {false, false, MCU_ADC, {0xFF, 0x03}, "1023"},
        {false, false, MCU_SYS, {2}, "kind 2"},
        {false, true, MCU_EE_RD, {0, 6}, "offset 0 length 6"},
        {false, false, MCU_EE_RD, {0x6D, 1, 2}, "3 bytes: 6D 01 02"},
        {false, true, MCU_EE_WR, {0, 0x6D, 0x02}, "offset 0: 6D 02"},
        {false, true, MCU_RS485_C, {1, 7}, "parity 1 speed 7"},
        {false, true, MCU_RS485_M, {1}, "mode 1"},
        {false, true, MCU_RS485_RW, {0xAA, 0x55}, "2 bytes: AA 55"},
        // short payloads and unknown codes fall back to the bytes
        {true, false, MCU_D_KEY, {}, ""},
        {true, false, MCU_D_ADC, {7}, "07"},
        {false, false, MCU_KEY, {5}, "05"},
        {false, true, 250, {1, 2}, "01 02"},
        // a code means different things in the two variants
        {false, false, MCU_LED, {1, 1}, "led 1 on"},
        {true, false, MCU_D_BOOT, {}, ""},
    };
    // The streamed message names the variant, direction and code, so a failing row can be found
    // among the rest.
    for (const Case& c : cases)
        EXPECT_EQ(McuText::describe(c.w350, c.to_mcu, c.code, c.payload), c.text)
            << (c.w350 ? "w350" : "standard") << (c.to_mcu ? " to mcu" : " from mcu") << " code " << c.code;
}

TEST(McuText, HexCutsLongRuns)
{
    std::vector<uint8_t> bytes(40, 0xAB);
    // Forty equal bytes with a limit of 3 give three pairs and then the mark of the cut, "AB AB AB
    // ...".
    std::string text = vsim::hex(bytes, 3);
    EXPECT_EQ(text, "AB AB AB ...");
    // An empty run gives empty text under the default limit.
    EXPECT_EQ(vsim::hex({}), "");
}

TEST(McuText, KeyLabelsAndIndexesAreInverse)
{
    const std::string keys = D_KEYS;
    // All 16 indexes must round-trip: the label is D_KEYS's character at that index, and key_index
    // gives the index back.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(McuText::key_label(i), std::string(1, keys[size_t(i)]));
        EXPECT_EQ(McuText::key_index(McuText::key_label(i)), i);
    }
    EXPECT_EQ(McuText::key_index("5"), 9);
    EXPECT_EQ(McuText::key_index("0"), 11);
    EXPECT_EQ(McuText::key_index("a"), 0);
    // Anything that is not a single known label, including empty text and two-character strings,
    // gives -1.
    for (const char* bad : {"", "E", "55", "+", " "})
        EXPECT_EQ(McuText::key_index(bad), -1) << bad;
    // Indexes outside 0..15 give an empty label.
    EXPECT_EQ(McuText::key_label(-1), "");
    EXPECT_EQ(McuText::key_label(16), "");
}
