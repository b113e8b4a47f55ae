#pragma once

#include <stdint.h>

#include <vector>

#include "CommandTopic.h"

namespace vsim {

class Stk3x3xEmu;

// The keys and buttons, the MCU's alarm and extended inputs, its IR presence sensor,
// the proximity and light sensor and the touch panel.
class KeyCommands : public CommandTopic {
public:
    explicit KeyCommands(Simulator& sim);
    // The MCU's alarm inputs as the last command set them; under the commands' lock.
    const std::vector<uint8_t>& alarm_inputs() const { return m_inputs; }

private:
    static const Row<KeyCommands> kVerbs[];

    int key(const Words& w);
    int call(const Words& w);
    int button(const Words& w);
    int input(const Words& w);
    int inputs(const Words& w);
    int adc(const Words& w);
    int eio(const Words& w);
    int ir(const Words& w);
    int proximity(const Words& w);
    int light(const Words& w);
    int sensor(const Words& w);
    int touch(const Words& w);
    int send_inputs(const std::vector<uint8_t>& next);
    Stk3x3xEmu* stk3x3x();

    std::vector<uint8_t> m_inputs = std::vector<uint8_t>(8, 0);  // the MCU's alarm inputs as last set
};

}  // namespace vsim
