#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

namespace vsim {

class Simulator;

// One topic of the simulator's command language: its verbs, each with its usage, what
// it does, whether it needs the MCU link, and its handler. The help is written from
// them; Commands finds a line's verb among every topic's.
class CommandTopic {
public:
    typedef std::vector<std::string> Words;
    struct Verb {
        const char* name;
        const char* help;  // null for another name of the verb above
        bool mcu;          // needs the MCU link
        bool watch;        // only watches the trace: runs beside the actions
        std::function<int(const Words&)> run;
    };

    CommandTopic(Simulator& sim, const char* name, const char* what);
    virtual ~CommandTopic() = default;
    CommandTopic(const CommandTopic&) = delete;
    CommandTopic& operator=(const CommandTopic&) = delete;

    const char* name() const { return m_name; }
    // What the topic is about, in a few words.
    const char* what() const { return m_what; }
    const std::vector<Verb>& verbs() const { return m_verbs; }

protected:
    // A topic's table of verbs: one row a verb, the help of a verb one line per form,
    // its usage and after a tab what it does; a line that begins with a tab goes on
    // with the text of the form above.
    template <class T>
    struct Row {
        const char* name;
        const char* help;
        bool mcu;
        int (T::*run)(const Words& w);
        bool watch = false;
    };

    template <class T, size_t N>
    void take(T* self, const Row<T> (&rows)[N])
    {
        for (const Row<T>& r : rows) {
            int (T::*run)(const Words&) = r.run;
            m_verbs.push_back({r.name, r.help, r.mcu, r.watch, [self, run](const Words& w) { return (self->*run)(w); }});
        }
    }

    // Simulator::BAD, the reason shown.
    int bad(const std::string& why);
    // OK when sent, else FAILED with what did not go shown.
    int report(bool sent, const std::string& what);

    Simulator& m_sim;

private:
    const char* m_name;
    const char* m_what;
    std::vector<Verb> m_verbs;
};

}  // namespace vsim
