#pragma once

#include "CommandTopic.h"

namespace vsim {

class Commands;
class KeyCommands;

// The session itself: the help, the daemon's start and end, its status, the pauses and
// expectations of a script, the platform's settings and the MCU's own state.
class SessionCommands : public CommandTopic {
public:
    SessionCommands(Simulator& sim, const Commands& commands, const KeyCommands& keys);

private:
    static const Row<SessionCommands> kVerbs[];

    int setting(const Words& w);
    int mcu(const Words& w);
    int daemon(const Words& w);
    int status(const Words& w);
    int wait(const Words& w);
    int expect(const Words& w);
    int show_help(const Words& w);
    int quit(const Words& w);

    const Commands& m_commands;  // writes the help
    const KeyCommands& m_keys;   // the alarm inputs the status shows
};

}  // namespace vsim
