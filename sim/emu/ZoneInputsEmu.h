#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "GpioEmu.h"
#include "RejectLog.h"

namespace vsim {

// The alarm inputs that some boards wire to the processor, on its GPIO lines (group
// "rk"): eight zones behind a 4051 multiplexer whose select lines 4051_out0 to
// 4051_out2 carry bits 2, 1 and 0 of the zone, each zone's loop judged by two
// comparators read on 4051_in0 and 4051_in1 (both 1: state 1, alarm; both 0: state
// 2, a cut loop; one of them: state 0, at rest), and three digital inputs din0 to din2.
//
// It is strict: a comparator read within SETTLE_US of a select line's change reads
// the multiplexer while it switches and is refused; so is a state other than 0 to 2.
// A zone can flicker: for a number of selections it reads the other state each time
// it is selected again.
class ZoneInputsEmu {
public:
    explicit ZoneInputsEmu(GpioEmu& gpio);
    ~ZoneInputsEmu();
    ZoneInputsEmu(const ZoneInputsEmu&) = delete;
    ZoneInputsEmu& operator=(const ZoneInputsEmu&) = delete;

    enum { ZONES = 8, INPUTS = 3, SETTLE_US = 2000 };

    // False for a zone or state out of range.
    bool set_zone(int zone, int state);
    int zone(int zone) const;
    // The next selections of the zone read, in turn, the other state (1 for 0 or 2, 0
    // for 1) and its own, beginning with the other. A selection is the zone that the
    // select lines' levels choose, read at least once before they choose another.
    bool flicker(int zone, int selections);
    bool set_input(int input, int level);
    // A digital input's level as last set, -1 for one out of range.
    int input(int input) const;
    // The zone the select lines choose now.
    int selected() const;
    RejectLog& rejects() { return m_rejects; }

    // The comparator outputs of a zone state.
    static void comparators(int state, int* in0, int* in1);
    // Whether the daemon of a board (its processor family, and whether it is a door
    // station) scans these inputs: a standard board of family 3368, 3369, 10, 3588,
    // 3568 or 3566; a door station of any family but 3368, 10 and 3588.
    static bool scanned(int family, bool w350);

private:
    void on_select(int bit, const GpioCall& call);
    void on_read(const GpioCall& call);
    void show_locked();

    GpioEmu& m_gpio;
    mutable std::mutex m_mutex;
    int m_zones[ZONES] = {0, 0, 0, 0, 0, 0, 0, 0};
    int m_flicker[ZONES] = {0, 0, 0, 0, 0, 0, 0, 0};
    int m_select = 0;
    int m_inputs[INPUTS] = {0, 0, 0};
    bool m_glitch = false;  // the selected zone reads the other state
    bool m_fresh = false;   // selected, not read yet
    int64_t m_switched_us = -1;
    RejectLog m_rejects{"zones"};
};

}  // namespace vsim
