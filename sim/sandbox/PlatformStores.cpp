/*
 * Keeps the platform tool stubs' stores as plain files. The command log is split into lines. Each
 * property or setting is one file in a fixed directory, written to a temporary file and renamed
 * over the old one, so readers see a whole value. plain_name checks every name before it becomes
 * part of a path.
 */
#include "PlatformStores.h"

#include <stdio.h>
#include <unistd.h>

#include "Posix.h"
#include "SandboxPaths.h"

namespace vsim {

bool PlatformStores::plain_name(const std::string& name, bool dots)
{
    // With dots allowed, "." and ".." would otherwise name the directory itself or its parent.
    if (name.empty() || name.size() > 64 || name == "." || name == "..")
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || (dots && c == '.');
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string> PlatformStores::commands()
{
    std::vector<std::string> lines;
    std::string text;
    // A missing log leaves text empty, which gives no entries.
    read_file(VSIM_COMMAND_LOG, &text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without '\n' still counts, and a trailing '\n' adds no empty entry: "a\nb"
        // gives ["a","b"], and "a\n" gives ["a"].
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool PlatformStores::wait_command(const std::string& prefix, int timeout_ms)
{
    return wait_until(
        [&] {
            // True when c starts with prefix; an empty prefix matches any entry.
            for (const std::string& c : commands())
                if (c.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        },
        timeout_ms);
}

void PlatformStores::clear_commands()
{
    truncate(VSIM_COMMAND_LOG, 0);
}

std::string PlatformStores::property(const std::string& name)
{
    if (!plain_name(name, true))
        return std::string();
    std::string value;
    read_file(std::string(VSIM_PROPERTY_DIR "/") + name, &value);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

bool PlatformStores::set_property(const std::string& name, const std::string& value)
{
    if (!plain_name(name, true) || value.size() >= VSIM_PROPERTY_VALUE_MAX || value.find('\n') != std::string::npos)
        return false;
    return replace(VSIM_PROPERTY_DIR, name, value);
}

bool PlatformStores::set_setting(const std::string& ns, const std::string& key, const std::string& value)
{
    // ns allows no dots, so "ns.key" splits at its first dot: "global" and "a.b" give
    // "global.a.b".
    if (!plain_name(ns, false) || !plain_name(key, true) || value.find('\n') != std::string::npos)
        return false;
    return replace(VSIM_SETTINGS_DIR, ns + "." + key, value);
}

bool PlatformStores::setting(const std::string& ns, const std::string& key, std::string* value)
{
    if (!plain_name(ns, false) || !plain_name(key, true))
        return false;
    return read_file(std::string(VSIM_SETTINGS_DIR "/") + ns + "." + key, value);
}

bool PlatformStores::replace(const std::string& dir, const std::string& name, const std::string& value)
{
    std::string path = dir + "/" + name;
    std::string temp = dir + "/." + name + ".tmp";
    // The temporary file sits in the same directory, so rename replaces the old file in one step.
    return write_file(temp, value, 0644) && rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace vsim
