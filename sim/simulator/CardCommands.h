#pragma once

#include "CommandTopic.h"

namespace vsim {

// Cards at the reader and on the Wiegand input, the card settings file, and a phone
// beside the door station's Bluetooth module.
class CardCommands : public CommandTopic {
public:
    explicit CardCommands(Simulator& sim);

private:
    static const Row<CardCommands> kVerbs[];

    int phone(const Words& w);
    int ble(const Words& w);
    int wiegand(const Words& w);
    int card(const Words& w);
};

}  // namespace vsim
