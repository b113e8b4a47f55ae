#pragma once

#include <string>
#include <vector>

namespace vsim {

// What the platform tool stubs keep inside the terminal: the log of every call, the
// system properties that setprop, start and stop write and the daemon reads, and the
// settings that `settings get` answers from. Readers of a property or a setting see
// its old value or its new one, never half of it.
class PlatformStores {
public:
    static std::vector<std::string> commands();  // one entry per stub call: "tool arg ..."
    static bool wait_command(const std::string& prefix, int timeout_ms);
    static void clear_commands();

    static std::string property(const std::string& name);
    static bool set_property(const std::string& name, const std::string& value);
    static bool set_setting(const std::string& ns, const std::string& key, const std::string& value);
    // The value a setting holds, as the last `settings put` or set_setting left it;
    // false when it is not set.
    static bool setting(const std::string& ns, const std::string& key, std::string* value);

    // Names of properties, settings and interfaces end up in file names and command
    // arguments, so only the platform's own characters pass: letters, digits, '_', '-'
    // and, with dots, '.'; at most 64 characters.
    static bool plain_name(const std::string& name, bool dots);

private:
    static bool replace(const std::string& dir, const std::string& name, const std::string& value);
};

}  // namespace vsim
