// The card store "/vesko/cfg/sys_card.txt" as the server link reads it for a card-list
// upload. Reading ends; it takes no more entries than the file has lines; every entry
// fits the digits of the room identity the upload writes; and the entries, written
// back in the store's own form, read back as the same entries.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__q820.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";

q820_card_data_t* table = nullptr;
q820_card_data_t* again = nullptr;

std::string store_text(const q820_card_data_t* t)
{
    std::string text;
    char line[96];
    for (int i = 0; i < t->max; i++) {
        const auto& e = t->d[i];
        snprintf(line, sizeof(line), "%d-%d-%d-%d %u\n", e.build, e.unit, e.floor, e.family, e.card);
        text += line;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    table = new q820_card_data_t;
    again = new q820_card_data_t;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPlatform::Input input;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!FuzzJail::write(Q820_CARD_FILE, text))
        FuzzPlatform::fail("card_store: cannot write the store\n");
    int count = q820_load_card(table, Q820_CARD_FILE);
    size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + (text.empty() || text.back() == '\n' ? 0 : 1);
    if (count != table->max || count < 0 || size_t(count) > lines)
        FuzzPlatform::fail("card_store: %d entries from %zu lines\n", count, lines);
    for (int i = 0; i < count; i++) {
        const auto& e = table->d[i];
        if (e.build < 0 || e.build > 9999 || e.unit < 0 || e.unit > 99 || e.floor < 0 || e.floor > 99 ||
            e.family < 0 || e.family > 99)
            FuzzPlatform::fail("card_store: entry %d is %d-%d-%d-%d\n", i, e.build, e.unit, e.floor, e.family);
    }

    std::string written = store_text(table);
    if (!FuzzJail::write(Q820_CARD_FILE, written))
        FuzzPlatform::fail("card_store: cannot write the store\n");
    if (q820_load_card(again, Q820_CARD_FILE) != count || store_text(again) != written)
        FuzzPlatform::fail("card_store: the entries read back differently:\n%s", written.c_str());
    return 0;
}
