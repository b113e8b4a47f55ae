#pragma once

#include <stdint.h>

#include "CommandTopic.h"

namespace vsim {

// What the building server sends and how it answers, requests to the daemon on its
// bus, and the replay of a captured session.
class RequestCommands : public CommandTopic {
public:
    explicit RequestCommands(Simulator& sim);
    // A request to the daemon, as the post verb takes it (the platform's USB hot-plug
    // posts too).
    int post(const Words& w);

private:
    static const Row<RequestCommands> kVerbs[];

    int server(const Words& w);
    int server_card(const Words& w);
    int replay(const Words& w);

    uint32_t m_seq = 0;  // sequence numbers of the server's own requests
};

}  // namespace vsim
