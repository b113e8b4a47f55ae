/*
 * Binds a BusPeer for every entry of the daemon's port table except "/control" and keeps them for
 * the process's lifetime. take merges what they received, drains them, and orders the result by
 * arrival time.
 */
#include "FuzzBus.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "FuzzPlatform.h"
#include "dmsg.h"

namespace {

std::vector<std::unique_ptr<vsim::BusPeer>> peers;

} // namespace

void FuzzBus::start()
{
    for (int i = 0; i < DMSG_PORTS; i++) {
        if (strcmp(msg_port[i].url, "/control") == 0)
            continue;
        peers.emplace_back(new vsim::BusPeer(msg_port[i].port));
        if (!peers.back()->ok())
            FuzzPlatform::fail("FuzzBus: no application at %s\n", msg_port[i].url);
    }
}

std::vector<vsim::BusMessage> FuzzBus::take()
{
    std::vector<vsim::BusMessage> all;
    for (auto& p : peers) {
        std::vector<vsim::BusMessage> m = p->messages();
        p->clear();
        all.insert(all.end(), m.begin(), m.end());
    }
    // stable_sort keeps each peer's own order among messages with equal timestamps.
    std::stable_sort(all.begin(), all.end(),
                     [](const vsim::BusMessage& a, const vsim::BusMessage& b) { return a.t_us < b.t_us; });
    return all;
}
