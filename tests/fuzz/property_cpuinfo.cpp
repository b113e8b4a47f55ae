// Two of the platform's texts that the daemon reads at start-up, chosen by the input's
// first byte:
//
// - even: one property of the platform's file store (one file a property under
//   SYS_PROPERTY_DIR), then read back: the input's second byte sizes the caller's
//   buffer, its third chooses whether a default is given, the bytes up to the first line
//   feed are the property's name and the rest is its file. A value is what the
//   platform's call makes of the file: its head of at most the platform's length,
//   without its line ends, up to a zero; an empty one reads as unset. A name outside the platform's characters is never looked
//   up, although a file of that name is there. Nothing is written past the buffer and
//   the length returned is the length of the text copied.
// - odd: a /proc/cpuinfo text (the rest of the input) and the SDK level from the second
//   byte: the processor family is the one that the last line naming one names (a line's
//   first name in the daemon's order), SYS_A20 when none does, and always one of the
//   families the daemon knows.

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "sys_board.h"
#include "sys_property.h"

extern "C" int __system_property_get(const char* name, char* value) __attribute__((weak));

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char CPUINFO_COPY[] = "/data/cpuinfo";
const char DEFAULT[] = "fallback-value";
const size_t INPUT_LIMIT = 8192;
// The longest name the platform has.
const size_t NAME_MAX_LENGTH = 64;
// Bytes past the caller's buffer that must stay as they were.
const int GUARD = 16;
const char GUARD_BYTE = '\x5a';
// fgets' line of the daemon: a longer line is read in pieces.
const size_t CPUINFO_LINE = 1024;

bool name_ok(const std::string& name)
{
    if (name.empty() || name.size() > NAME_MAX_LENGTH || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// A name that can be a file of the store's directory: the trap for a name that is
// never to be looked up.
bool file_name(const std::string& name)
{
    return !name.empty() && name.size() <= NAME_MAX_LENGTH && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void property(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    int buffer_size = data[1] % (SYS_PROPERTY_VALUE_MAX + 8);
    const char* def = data[2] & 1 ? DEFAULT : nullptr;
    std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    size_t nl = rest.find('\n');
    std::string name = rest.substr(0, nl);
    name = name.substr(0, name.find('\0'));
    std::string file = nl == std::string::npos ? std::string() : rest.substr(nl + 1);

    mkdir(SYS_PROPERTY_DIR, 0755);
    std::string path = std::string(SYS_PROPERTY_DIR) + "/" + name;
    bool planted = file_name(name) && FuzzJail::write(path.c_str(), file);
    if (name_ok(name) && !planted)
        FuzzPlatform::fail("property_cpuinfo: cannot write the property %s\n", name.c_str());

    std::string want = def ? DEFAULT : "";
    if (name_ok(name)) {
        std::string v = file.substr(0, SYS_PROPERTY_VALUE_MAX - 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        v = v.substr(0, v.find('\0'));
        if (!v.empty())
            want = v;
    }
    if (buffer_size == 0)
        want.clear();
    else if (want.size() > size_t(buffer_size - 1))
        want.resize(buffer_size - 1);

    std::vector<char> value(buffer_size + GUARD, GUARD_BYTE);
    int n = sys_property_get(name.c_str(), value.data(), buffer_size, def);
    for (int i = buffer_size; i < buffer_size + GUARD; i++)
        if (value[i] != GUARD_BYTE)
            FuzzPlatform::fail("property_cpuinfo: %s written past a buffer of %d\n", name.c_str(), buffer_size);
    if (buffer_size == 0) {
        if (n != 0)
            FuzzPlatform::fail("property_cpuinfo: %d returned for no buffer\n", n);
    } else {
        std::string got(value.data(), strnlen(value.data(), buffer_size));
        if (got.size() == size_t(buffer_size))
            FuzzPlatform::fail("property_cpuinfo: %s left without its zero\n", name.c_str());
        if (n < 0 || size_t(n) != got.size() || got != want)
            FuzzPlatform::fail("property_cpuinfo: %s read [%s] (%d), expected [%s]\n", name.c_str(), got.c_str(), n,
                               want.c_str());
    }
    if (planted)
        remove(path.c_str());
}

bool contains_nocase(const std::string& text, const char* word)
{
    size_t w = strlen(word);
    for (size_t i = 0; i + w <= text.size(); i++) {
        size_t k = 0;
        while (k < w && tolower(static_cast<unsigned char>(text[i + k])) == word[k])
            k++;
        if (k == w)
            return true;
    }
    return false;
}

// The family one line names, or -1.
int family_of(const std::string& line, int sdk)
{
    const struct {
        const char* word;
        int family;
        int sdk;
        int family_at_sdk;
    } names[] = {
        {"sun4i", SYS_A10, -1, 0},
        {"sun5i", SYS_A13, -1, 0},
        {"sun8i", SYS_A33, 23, SYS_A33_6},
        {"sun50iw10p1", SYS_X10, -1, 0},
        {"rk3368", SYS_RK3368, 29, SYS_RK3368_10},
        {"rk3288", SYS_RK3288, -1, 0},
        {"rk3399", SYS_RK3399, -1, 0},
        {"rk3588", SYS_RK3588, -1, 0},
        {"rk3568", SYS_RK3568, -1, 0},
        {"rk3566", SYS_RK3566, -1, 0},
    };
    std::string text = line.substr(0, line.find('\0'));
    for (const auto& n : names)
        if (contains_nocase(text, n.word))
            return sdk == n.sdk ? n.family_at_sdk : n.family;
    return -1;
}

bool known_family(int f)
{
    const int families[] = {SYS_A10,    SYS_A13,    SYS_A20,    SYS_A33,       SYS_A33_6,  SYS_X10,
                            SYS_RK3288, SYS_RK3368, SYS_RK3368_10, SYS_RK3399, SYS_RK3566, SYS_RK3568,
                            SYS_RK3588};
    for (int k : families)
        if (k == f)
            return true;
    return false;
}

void cpuinfo(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const int sdks[] = {23, 29, 16, 25};
    int sdk = data[1] < 4 ? sdks[data[1]] : data[1];
    std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (!FuzzJail::write(CPUINFO_COPY, text))
        FuzzPlatform::fail("property_cpuinfo: cannot write %s\n", CPUINFO_COPY);
    FILE* f = fopen(CPUINFO_COPY, "r");
    if (f == nullptr)
        FuzzPlatform::fail("property_cpuinfo: cannot open %s\n", CPUINFO_COPY);
    int got = sys_cpu_of(f, sdk);
    fclose(f);
    if (!known_family(got))
        FuzzPlatform::fail("property_cpuinfo: family %d is none the daemon knows\n", got);

    // A line longer than the daemon's line is looked at in pieces: only the range of the
    // result holds for such a text.
    int want = SYS_A20;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (end - start > CPUINFO_LINE - 1)
            return;
        int family = family_of(text.substr(start, end - start), sdk);
        if (family >= 0)
            want = family;
        start = end;
    }
    if (got != want)
        FuzzPlatform::fail("property_cpuinfo: family %d at SDK %d, expected %d\n", got, sdk, want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    // The store is what is read here, not a platform's call.
    if (__system_property_get)
        FuzzPlatform::fail("property_cpuinfo: the program has the platform's property call\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    if (data[0] & 1)
        cpuinfo(data, size);
    else
        property(data, size);
    return 0;
}
