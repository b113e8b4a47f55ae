// A building description as the simulator reads it: any text either makes a building
// whose every terminal has a name of its own that fits a port, an address inside its
// prefix, short of its broadcast address and not the server's, a MAC and an identity,
// or is refused with the line at fault.

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "BuildingPlan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vsim::BuildingPlan plan;
    std::string error;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!plan.parse(text, "fuzz", &error)) {
        if (error.compare(0, 5, "fuzz:") != 0)
            abort();
        return 0;
    }
    if (plan.terminals.empty())
        abort();
    std::string server = plan.server.substr(0, plan.server.find('/'));
    std::set<std::string> names;
    for (const vsim::BuildingTerminal& t : plan.terminals) {
        if (t.name.empty() || t.name.size() > vsim::BuildingPlan::MAX_NAME || t.name == "server" ||
            !names.insert(t.name).second || plan.find(t.name) != &t)
            abort();
        if (t.mac.size() != 17 || t.identity.empty() || t.identity.size() > 20)
            abort();
        size_t slash = t.address.find('/');
        in_addr a{};
        if (slash == std::string::npos || inet_pton(AF_INET, t.address.substr(0, slash).c_str(), &a) != 1)
            abort();
        if (t.address.substr(0, slash) == server)
            abort();
        int prefix = atoi(t.address.c_str() + slash + 1);
        uint32_t host = ntohl(a.s_addr);
        uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
        if (prefix < 1 || prefix > 32 || (prefix < 31 && ((host & ~mask) == 0 || (host & ~mask) == ~mask)))
            abort();
    }
    return 0;
}
