/*
 * Shows a verb's failure as the simulator's error and returns its code: BAD for a line not
 * understood, FAILED for an action not sent.
 */
#include "CommandTopic.h"

#include "Simulator.h"

namespace vsim {

CommandTopic::CommandTopic(Simulator& sim, const char* name, const char* what) : m_sim(sim), m_name(name), m_what(what)
{
}

int CommandTopic::bad(const std::string& why)
{
    m_sim.error(why);
    return Simulator::BAD;
}

int CommandTopic::report(bool sent, const std::string& what)
{
    if (sent)
        return Simulator::OK;
    m_sim.error(what);
    return Simulator::FAILED;
}

}  // namespace vsim
