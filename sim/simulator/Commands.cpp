/*
 * Builds the command language's topics, finds a line's verb among them, runs it, and writes the
 * help from the topics' tables. execute splits the line with CommandLine and looks up its first
 * word through find. It refuses a verb that needs the MCU link when the terminal has none, then
 * runs the handler under m_mutex unless the verb only watches. inputs reads the keys topic's alarm
 * inputs under the same lock. help and find walk the topics in the order the constructor pushed
 * them; for a name two topics share, the first one wins.
 */
#include "Commands.h"

#include "BoardCommands.h"
#include "CardCommands.h"
#include "ClockCommands.h"
#include "CommandLine.h"
#include "KeyCommands.h"
#include "NetworkCommands.h"
#include "RequestCommands.h"
#include "SessionCommands.h"
#include "Simulator.h"

namespace vsim {

namespace {

// The usage column of a verb's help, and the name column of the topic list.
enum { USAGE_WIDTH = 23, TOPIC_WIDTH = 10 };

const char kTrace[] = "Trace: '->' leaves the daemon, '<-' reaches it.";

// A verb's help as the person reads it: each form's usage, and what it does in a
// column beside it, or below it when the usage is wide.
std::string lines_of(const std::string& text)
{
    // Puts text under the column of what a verb does: two blanks of margin plus the usage width.
    const std::string indent(2 + USAGE_WIDTH, ' ');
    std::string out;
    // A last line without a line feed ends at text.size(); start then passes the end, so the loop
    // stops. For "a\tb", nl becomes 3 and start becomes 4.
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // With no tab, tab is npos: the whole line is the usage and what is empty.
        size_t tab = line.find('\t');
        std::string usage = line.substr(0, tab);
        std::string what = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        // A line that began with a tab has an empty usage and goes under the column. A usage of 23
        // characters or more puts its text on the next line. "key K [down|up]" has 15 characters,
        // so it gets 8 blanks and its text starts at column 25.
        if (usage.empty())
            out += indent + what + "\n";
        else if (what.empty())
            out += "  " + usage + "\n";
        else if (usage.size() < USAGE_WIDTH)
            out += "  " + usage + std::string(USAGE_WIDTH - usage.size(), ' ') + what + "\n";
        else
            out += "  " + usage + "\n" + indent + what + "\n";
    }
    return out;
}

}  // namespace

Commands::Commands(Simulator& sim) : m_sim(sim)
{
    // network takes a reference to requests, and session takes references to this and keys, so
    // those topics are made before they are moved into m_topics. Moving a unique_ptr leaves the
    // object where it is, so the references and m_keys stay valid.
    auto keys = std::make_unique<KeyCommands>(sim);
    auto requests = std::make_unique<RequestCommands>(sim);
    m_keys = keys.get();
    auto network = std::make_unique<NetworkCommands>(sim, *requests);
    auto session = std::make_unique<SessionCommands>(sim, *this, *keys);
    // The order pushed is the order of the help's topics and of find's search.
    m_topics.push_back(std::move(keys));
    m_topics.push_back(std::make_unique<CardCommands>(sim));
    m_topics.push_back(std::make_unique<BoardCommands>(sim));
    m_topics.push_back(std::move(requests));
    m_topics.push_back(std::move(network));
    m_topics.push_back(std::make_unique<ClockCommands>(sim));
    m_topics.push_back(std::move(session));
}

Commands::~Commands() = default;

// above follows the last verb with help in the current topic, so a row with no help reports the
// verb above it. above starts again at null for each topic.
const CommandTopic::Verb* Commands::find(const std::string& name, const CommandTopic::Verb** described) const
{
    for (const auto& t : m_topics) {
        const CommandTopic::Verb* above = nullptr;
        for (const CommandTopic::Verb& v : t->verbs()) {
            if (v.help)
                above = &v;
            if (name == v.name) {
                *described = above;
                return &v;
            }
        }
    }
    return nullptr;
}

bool Commands::help(const std::string& subject, std::string* text) const
{
    if (subject.empty()) {
        *text = "Commands (the same interactively and in a script; a line that begins with '#' is a comment), "
                "by topic:\n";
        for (const auto& t : m_topics) {
            std::string name = t->name();
            *text += "  " + name + std::string(TOPIC_WIDTH - name.size(), ' ');
            for (const CommandTopic::Verb& v : t->verbs())
                if (v.help)
                    *text += std::string(" ") + v.name;
            *text += "\n";
        }
        *text += "\"help TOPIC\" lists a topic's commands, \"help COMMAND\" tells one.\n";
        *text += kTrace;
        return true;
    }
    // A topic name is tried before a verb name, so a verb named like a topic is shown only within
    // its topic's help.
    for (const auto& t : m_topics) {
        if (subject != t->name())
            continue;
        *text = subject + ": " + t->what() + "\n";
        for (const CommandTopic::Verb& v : t->verbs())
            if (v.help)
                *text += lines_of(v.help);
        *text += kTrace;
        return true;
    }
    const CommandTopic::Verb* described = nullptr;
    if (find(subject, &described)) {
        *text = lines_of(described->help);
        // Drops the final line feed that lines_of leaves. The topic help ends with kTrace instead.
        text->pop_back();
        return true;
    }
    *text = "no topic or command \"" + subject + "\"; the topics are";
    for (const auto& t : m_topics)
        *text += std::string(" ") + t->name();
    return false;
}

int Commands::execute(const std::string& line)
{
    std::vector<std::string> w;
    std::string error;
    // A line that cannot be split is BAD before any verb is looked up.
    if (!CommandLine::split(line, &w, &error)) {
        m_sim.error(error);
        return Simulator::BAD;
    }
    // A line with no words does nothing and succeeds.
    if (w.empty())
        return Simulator::OK;
    const CommandTopic::Verb* described = nullptr;
    const CommandTopic::Verb* v = find(w[0], &described);
    if (!v) {
        m_sim.error("unknown command \"" + w[0] + "\" (help lists them)");
        return Simulator::BAD;
    }
    // The MCU link is checked before taking the lock, so a refused verb never waits behind another
    // thread's action.
    if (v->mcu && !m_sim.m_mcu) {
        m_sim.error("this terminal has no MCU link (profile: mcu none)");
        return Simulator::BAD;
    }
    // The lock is deferred so that watching verbs run without it and can wait on the trace while
    // an action holds the lock. Every other verb runs one at a time.
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!v->watch)
        lock.lock();
    return v->run(w);
}

std::vector<uint8_t> Commands::inputs()
{
    // The vector is copied into the return value under the lock, so it is never read while an
    // input command is changing it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys->alarm_inputs();
}

}  // namespace vsim
