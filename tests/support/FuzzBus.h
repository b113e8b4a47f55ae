#pragma once

#include <vector>

#include "BusPeer.h"

// The applications at every bus endpoint but the daemon's own "/control", inside a fuzz
// program's jail: each answers 200 at once, so a request of the daemon's code costs a
// loopback round trip instead of its 400 ms wait, and records what it was sent.
class FuzzBus {
public:
    // Ends the process with a message when an endpoint cannot be bound.
    static void start();

    // The requests received since the last call, in the order they arrived.
    static std::vector<vsim::BusMessage> take();
};
