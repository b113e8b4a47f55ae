// The card store "/vesko/cfg/sys_card.txt" as the server link reads it for a card-list
// upload. Reading ends; it takes the entries a model built on the C library's strtoll
// takes, line by line; every entry fits the digits of the room identity the upload
// writes; and the entries, written back in the store's own form, read back as the same
// entries.

#include <stddef.h>
#include <stdint.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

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

// One number as strtoll reads it after blanks, digits required.
bool model_number(const char** p, long long lo, long long hi, long long* out)
{
    const char* s = *p;
    while (*s == ' ' || *s == '\t')
        s++;
    const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
    if (*digits < '0' || *digits > '9')
        return false;
    char* end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno == ERANGE || v < lo || v > hi)
        return false;
    *p = end;
    *out = v;
    return true;
}

// The entries of the store's text: lines of at most 255 bytes, each read up to its
// first NUL as "building-unit-floor-family card".
std::vector<std::vector<long long>> model_entries(const std::string& text)
{
    static const long long max[4] = {9999, 99, 99, 99};
    std::vector<std::vector<long long>> out;
    size_t start = 0;
    while (start < text.size() && out.size() < size_t(Q820_CARD_MAX)) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > 255)
            continue;
        const char* p = line.c_str();
        std::vector<long long> e;
        long long v = 0;
        bool ok = true;
        for (int i = 0; i < 4 && ok; i++) {
            ok = model_number(&p, 0, max[i], &v) && (i == 3 || *p++ == '-');
            e.push_back(v);
        }
        ok = ok && (*p == ' ' || *p == '\t') && model_number(&p, -2147483648LL, 4294967295LL, &v);
        if (ok) {
            e.push_back((long long)uint32_t(v));
            out.push_back(e);
        }
    }
    return out;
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
    std::vector<std::vector<long long>> model = model_entries(text);
    if (model.size() != size_t(count))
        FuzzPlatform::fail("card_store: %d entries where the model takes %zu\n", count, model.size());
    for (int i = 0; i < count; i++) {
        const auto& e = table->d[i];
        if (std::vector<long long>({e.build, e.unit, e.floor, e.family, (long long)e.card}) != model[size_t(i)])
            FuzzPlatform::fail("card_store: entry %d differs from the model's\n", i);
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
