#pragma once

#include <stdint.h>

#include "CommandTopic.h"

namespace vsim {

class RequestCommands;

// The terminal's network adapters and the hosts beside it on the LAN, the USB modem,
// and the emulated applications on the daemon's bus.
class NetworkCommands : public CommandTopic {
public:
    NetworkCommands(Simulator& sim, RequestCommands& requests);

private:
    static const Row<NetworkCommands> kVerbs[];

    int net(const Words& w);
    int usb(const Words& w);
    int modem(const Words& w);
    int lan(const Words& w);
    int peer(const Words& w);
    void attach_modem(uint16_t vendor, uint16_t product);

    RequestCommands& m_requests;  // posts the modem's arrival
};

}  // namespace vsim
