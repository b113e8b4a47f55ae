/*
 * Builds, for one profile, the kinds of event a soak run can make, each a closure that turns the
 * shared generator and the scene into one simulator command line, and draws among them. The
 * constructor seeds m_random and fills m_kinds once through kinds_for. draw then picks a kind,
 * lets its closure read and flip the Scene (a card presented or lifted, eth0 out or back, a hook
 * or input toggled), and retries until a closure gives a non-empty line. pause_ms takes from the
 * same generator, so a seed and profile repeat a run, except where the phone kind's check of the
 * monotonic clock makes draw retry.
 */
#include "SoakEvents.h"

#include <stdio.h>

#include "Posix.h"

namespace vsim {

namespace {

// A phone's dialogue is begun only this long after a card number, so that it does not
// meet a Wiegand output.
enum { PHONE_AFTER_CARD_MS = 1000 };

// Both ends are inclusive: pick(r, 0, 15) gives one of 16 values. A fresh distribution per call
// keeps no state between calls, so each value depends only on the generator's state.
int pick(std::mt19937_64& r, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(r);
}

// count random bytes, each as two upper-case hex digits, joined by sep: 3 bytes with " " give a
// shape such as "0A FF 3C", and 4 bytes with "" give 8 digits run together. b holds two digits and
// the terminator.
std::string hex_bytes(std::mt19937_64& r, int count, const char* sep)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        char b[4];
        snprintf(b, sizeof(b), "%02X", pick(r, 0, 255));
        out += (i ? sep : "") + std::string(b);
    }
    return out;
}

std::string num(int n)
{
    return std::to_string(n);
}

}  // namespace

// kinds_for only builds closures and draws nothing, so the seed alone fixes every later draw and
// pause.
SoakEvents::SoakEvents(const Profile& profile, unsigned long long seed) : m_random(seed), m_kinds(kinds_for(profile)) {}

// Picks a kind uniformly by index, so each board's kind and each exio address's kind gets the same
// share as any other kind. The kinds that give an empty line (server and lan while eth0 is out,
// phone too soon after a card) do so before touching the scene, so a retry costs only random
// numbers. The loop always ends, because net, clock and post are always in the list and never give
// an empty line.
std::string SoakEvents::draw(std::string* kind)
{
    const Kind* k;
    std::string line;
    do {
        k = &m_kinds[size_t(pick(m_random, 0, int(m_kinds.size()) - 1))];
        line = k->make(m_random, m_scene);
    } while (line.empty());
    *kind = k->name;
    return line;
}

// Inclusive range; lo must not be above hi, as uniform_int_distribution requires.
long long SoakEvents::pause_ms(long long lo, long long hi)
{
    return std::uniform_int_distribution<long long>(lo, hi)(m_random);
}

// Kinds are added by what the profile has: the two MCU variants (w350 or not) get different keys
// and inputs, one board kind is made per board number and one exio kind per address, and server,
// lan, net, clock and post are always added. The closures capture only b or a by value; every
// other piece of state lives in the Scene handed to them.
std::vector<SoakEvents::Kind> SoakEvents::kinds_for(const Profile& p)
{
    std::vector<Kind> k;
    // An empty mcu_port means no MCU, so neither MCU block adds its kinds.
    bool mcu = !p.mcu_port.empty();
    if (mcu && p.w350) {
        k.push_back({"key", [](Random& r, Scene&) {
                         // The string has 16 characters before its terminator, so pick(r, 0, 15)
                         // reaches every key and never the terminator.
                         static const char keys[] = "0123456789*#ABCD";
                         return "key " + std::string(1, keys[pick(r, 0, 15)]);
                     }});
        k.push_back({"call", [](Random&, Scene&) { return std::string("call"); }});
        k.push_back({"button", [](Random& r, Scene&) {
                         static const char* names[] = {"exit", "sensor"};
                         return "button " + std::string(names[pick(r, 0, 1)]) + " " + num(pick(r, 0, 1));
                     }});
        k.push_back({"wiegand", [](Random& r, Scene& s) {
                         // Stamps when a card number reached the daemon, so the phone kind holds
                         // back for PHONE_AFTER_CARD_MS after it.
                         s.card_us = monotonic_us();
                         return "wiegand " + hex_bytes(r, 3, " ");
                     }});
        k.push_back({"ir", [](Random&, Scene& s) {
                         // Alternates, so ir events never give the same state twice in a row.
                         s.near = !s.near;
                         return std::string(s.near ? "ir near" : "ir away");
                     }});
    }
    if (mcu && !p.w350) {
        k.push_back({"key", [](Random& r, Scene&) { return "key " + num(pick(r, 1, 40)); }});
        k.push_back({"input", [](Random& r, Scene&) { return "input " + num(pick(r, 0, 7)) + " " + num(pick(r, 0, 1)); }});
        k.push_back({"adc", [](Random& r, Scene&) { return "adc " + num(pick(r, 0, 65535)); }});
    }
    for (int b : p.boards) {
        k.push_back({"board", [b](Random& r, Scene& s) {
                         std::string head = "board " + num(b) + " ";
                         switch (pick(r, 0, 3)) {
                         case 0: {
                             // operator[] makes a false entry on a board's first hook event, so
                             // its first hook event is always "off".
                             bool& off = s.hook_off[b];
                             off = !off;
                             return head + "hook " + (off ? "off" : "on");
                         }
                         case 1:
                             return head + "unlock";
                         case 2:
                             return head + "call";
                         default: {
                             int input = pick(r, 0, 3);
                             // The four inputs of every board share one map keyed by b * 4 +
                             // input: board 2 input 3 is key 11. Toggled like the hook, so each
                             // event changes that input's level.
                             bool& on = s.board_input[b * 4 + input];
                             on = !on;
                             return head + "input " + num(input) + " " + (on ? "1" : "0");
                         }
                         }
                     }});
    }
    for (int a : p.exio) {
        k.push_back({"exio", [a](Random& r, Scene&) {
                         return "exio " + num(a) + " zone " + num(pick(r, 0, 15)) + " " + num(pick(r, 0, 1));
                     }});
    }
    if (p.w350) {
        k.push_back({"zone", [](Random& r, Scene&) {
                         static const char* states[] = {"on", "off", "cut", "flicker"};
                         return "zone " + num(pick(r, 0, 7)) + " " + states[pick(r, 0, 3)];
                     }});
        k.push_back({"din", [](Random& r, Scene&) { return "din " + num(pick(r, 0, 2)) + " " + num(pick(r, 0, 1)); }});
        k.push_back({"ain", [](Random& r, Scene&) { return "ain " + num(pick(r, 0, 1023)); }});
    }
    if (p.lock_board)
        k.push_back({"bridge", [](Random&, Scene&) { return std::string("bridge AC 04 02 AA"); }});
    if (p.reader_bus >= 0) {
        // Alternates present and lift: every second call lifts the card the one before presented,
        // whatever its type. Only a present stamps card_us.
        k.push_back({"card", [](Random& r, Scene& s) {
                         s.card = !s.card;
                         if (!s.card)
                             return std::string("card lift");
                         s.card_us = monotonic_us();
                         // Three card types, with UIDs of 4, 7 and 8 random bytes, written as 8,
                         // 14 and 16 hex digits.
                         switch (pick(r, 0, 2)) {
                         case 0:
                             return "card present classic " + hex_bytes(r, 4, "");
                         case 1:
                             return "card present a " + hex_bytes(r, 7, "");
                         default:
                             return "card present b " + hex_bytes(r, 8, "");
                         }
                     }});
    }
    if (p.ble_bus >= 0) {
        k.push_back({"phone", [](Random& r, Scene& s) {
                         // Within 1000 ms (1,000,000 us) of the last card number this kind gives
                         // nothing and draw picks again; the check uses real monotonic time, so it
                         // is not fixed by the seed.
                         if (monotonic_us() - s.card_us < PHONE_AFTER_CARD_MS * 1000LL)
                             return std::string();
                         // A room as three dash-joined numbers: draws of 3, 7 and 412 give
                         // "3-7-412".
                         std::string room = num(pick(r, 1, 9)) + "-" + num(pick(r, 1, 9)) + "-" + num(pick(r, 101, 999));
                         switch (pick(r, 0, 3)) {
                         case 0:
                             return "phone unlock " + room + " --key " + num(pick(r, 0, 19));
                         case 1:
                             return "phone unlock " + room + " --wrong";
                         case 2:
                             return std::string("phone send #BOOT");
                         default:
                             // The phone's own card number counts as a card, so it too holds back
                             // the next phone event.
                             s.card_us = monotonic_us();
                             return "phone card " + hex_bytes(r, 3, "");
                         }
                     }});
    }
    if (p.touch_event >= 0) {
        k.push_back({"touch", [](Random& r, Scene& s) {
                         // A touch left down is always lifted by the next touch event; otherwise a
                         // coin picks a press that stays down or a stroke given by two points and
                         // a fifth number from 100 to 2000.
                         if (s.touching) {
                             s.touching = false;
                             return std::string("touch up");
                         }
                         if (pick(r, 0, 1)) {
                             s.touching = true;
                             return "touch " + num(pick(r, 0, 4095)) + " " + num(pick(r, 0, 4095));
                         }
                         return "touch stroke " + num(pick(r, 0, 4095)) + " " + num(pick(r, 0, 4095)) + " " +
                                num(pick(r, 0, 4095)) + " " + num(pick(r, 0, 4095)) + " " + num(pick(r, 100, 2000));
                     }});
    }
    if (p.stk3x3x_bus >= 0) {
        k.push_back({"proximity", [](Random& r, Scene&) {
                         return std::string(pick(r, 0, 1) ? "proximity cover" : "proximity clear");
                     }});
        k.push_back({"light", [](Random& r, Scene&) { return "light " + num(pick(r, 0, 30000)); }});
    }
    // Withheld while the scene has eth0 out. The card number is drawn before the switch, so it
    // takes from the generator even for text and list.
    k.push_back({"server", [](Random& r, Scene& s) {
                     if (s.eth0_out)
                         return std::string();
                     int card = pick(r, 1000000, 9999999);
                     switch (pick(r, 0, 3)) {
                     case 0:
                         return "server text \"soak " + num(pick(r, 0, 99999)) + "\"";
                     case 1:
                         return "server card add " + num(card) + " " + num(pick(r, 1, 9)) + "-" + num(pick(r, 1, 9)) +
                                "-" + num(pick(r, 1, 30)) + "-" + num(pick(r, 1, 8));
                     case 2:
                         return "server card remove " + num(card);
                     default:
                         return std::string("server card list");
                     }
                 }});
    k.push_back({"lan", [](Random& r, Scene& s) {
                     if (s.eth0_out)
                         return std::string();
                     return std::string(pick(r, 0, 1) ? "lan intruder" : "lan probe");
                 }});
    k.push_back({"net", [](Random&, Scene& s) {
                     // The only kind that changes eth0_out, alternating unplug and plug, so a
                     // pulled cable is put back by the next net event.
                     s.eth0_out = !s.eth0_out;
                     return std::string(s.eth0_out ? "net unplug eth0" : "net plug eth0");
                 }});
    k.push_back({"clock", [](Random& r, Scene&) {
                     // A sign and a step of 1 to 3600.
                     return std::string("clock ") + (pick(r, 0, 1) ? "+" : "-") + num(pick(r, 1, 3600));
                 }});
    k.push_back({"post", [](Random& r, Scene&) {
                     return "post /control/led led=" + num(pick(r, 0, 3)) + " onoff=" + num(pick(r, 0, 1));
                 }});
    return k;
}

}  // namespace vsim
