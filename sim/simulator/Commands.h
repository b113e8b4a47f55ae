#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CommandTopic.h"

namespace vsim {

class KeyCommands;
class Simulator;

// The simulator's command language, the same typed and in a script. Its verbs come in
// topics (keys, cards, boards ...), each a table of verbs with their usage, what they
// do, whether they need the MCU link, and their handlers; the help is written from them.
class Commands {
public:
    explicit Commands(Simulator& sim);
    ~Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // One line: Simulator::OK, FAILED (the action failed), BAD (not understood) or
    // QUIT. Lines may come from two threads (the person's and the front panel's): one
    // action runs at a time, while wait and expect, which only watch, run beside them.
    int execute(const std::string& line);
    // The help: with no subject the topics, each with its verbs; else the help of the
    // topic or the verb named. False, with *text saying why, for a name that is neither.
    bool help(const std::string& subject, std::string* text) const;
    // The MCU's alarm inputs as the last command set them.
    std::vector<uint8_t> inputs();

private:
    // The verb of that name, or null; *described is the one whose help tells it (the
    // verb above it, for another name of a verb).
    const CommandTopic::Verb* find(const std::string& name, const CommandTopic::Verb** described) const;

    Simulator& m_sim;
    std::mutex m_mutex;  // one action at a time; guards every topic's state
    std::vector<std::unique_ptr<CommandTopic>> m_topics;
    KeyCommands* m_keys = nullptr;  // one of the topics
};

}  // namespace vsim
