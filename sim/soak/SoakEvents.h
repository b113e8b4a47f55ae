#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Profile.h"

namespace vsim {

// The soak's events: every kind of event the profile's peers can make, drawn at random
// from a seeded generator (a run can be repeated), and the scene they leave, which a
// later event takes back: a card presented is lifted, a cable pulled is put back.
class SoakEvents {
public:
    SoakEvents(const Profile& profile, unsigned long long seed);

    // The command line of one event that the scene allows now, and its kind's name.
    std::string draw(std::string* kind);
    // A pause from lo to hi ms, from the same generator.
    long long pause_ms(long long lo, long long hi);

private:
    typedef std::mt19937_64 Random;
    // What the events have put in place that a later event takes back.
    struct Scene {
        bool card = false;
        bool eth0_out = false;  // then the server and the LAN's hosts cannot send
        bool touching = false;
        bool near = false;
        std::map<int, bool> hook_off;        // by board
        std::map<int, bool> board_input;     // by board * 4 + input
        // When a card number last reached the daemon (monotonic): it goes out to the
        // Bluetooth module's Wiegand output within a pass, and a send to the module drops
        // whatever the module holds unread, a phone's message too.
        int64_t card_us = 0;
    };
    // One kind of event: its name in the tally, and the command line it makes; empty
    // when the scene does not allow it now.
    struct Kind {
        std::string name;
        std::function<std::string(Random&, Scene&)> make;
    };

    // The events the profile's peers can make.
    static std::vector<Kind> kinds_for(const Profile& p);

    Random m_random;
    Scene m_scene;
    std::vector<Kind> m_kinds;
};

}  // namespace vsim
