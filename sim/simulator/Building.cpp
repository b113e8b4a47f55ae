/*
 * Runs a building of simulated terminals: one sandboxed child per terminal, each with its own
 * Simulator, plus an emulated server (or a relay to an outside one) and optional DHCP on the
 * building's bridge. Each child talks to the building over a sequenced-packet socket pair, sending
 * line, plain and result messages and taking command messages, each marked by its first byte. A
 * reader thread polls every link, feeds the shared Trace, counts ready terminals and wakes threads
 * waiting in to_terminal. m_mutex guards the members' state, m_tally_mutex the server tallies and
 * m_only_mutex the display filter. start comes before execute, and shutdown signals, reaps and
 * closes everything.
 */
#include "Building.h"

#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "CommandLine.h"
#include "Posix.h"
#include "Sandbox.h"
#include "ServerProto.h"
#include "ServerText.h"
#include "Simulator.h"

namespace vsim {

namespace {

// The messages on a terminal's link: a trace line, a plain line, the result of a
// command (terminal to building) and a command (building to terminal).
const char LINE = 'L';
const char PLAIN = 'P';
const char RESULT = 'R';
const char COMMAND = 'C';

// Retries only when interrupted, and a short send counts as a failure; MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE.
bool send_message(int fd, const std::string& m)
{
    ssize_t n;
    do
        n = send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(m.size());
}

const char* const HELP =
    "The building's commands (a line that begins with a terminal's name is that terminal's command,\n"
    "e.g. \"flat-101 input 3 1\", \"door key 5\", \"door help\"):\n"
    "  terminals [all]                   the terminals: name, profile, address, MAC, identity (a large\n"
    "                                    building's in runs of one profile, unless all)\n"
    "  server text NAME \"TEXT\" [TYPE]    a text message to the terminal NAME\n"
    "  server card add NAME CARD ROOM ... cards to add at NAME, ROOM as building-unit-floor-family\n"
    "  server card remove NAME CARD ...  cards to remove at NAME\n"
    "  server card list NAME             asks NAME for its card list\n"
    "  server cards NAME                 the card list NAME uploaded last\n"
    "  server alarms                     the alarms each terminal raised and cancelled\n"
    "  server directory                  the identities and addresses the server answers queries from\n"
    "  heartbeats [MS]                   waits until the server has answered a heartbeat of every\n"
    "                                    terminal (60000 ms), and names those it has not\n"
    "  only NAME ... | only all          shows only these terminals' lines (NAME or PREFIX*: door-*)\n"
    "                                    and the server's about them; the log keeps every line\n"
    "  summary                           what the server took since the last summary, by profile (a\n"
    "                                    summary line comes by itself every minute)\n"
    "  expect TEXT [MS]                  waits for a trace line holding TEXT (5000 ms)\n"
    "  wait MS                           waits\n"
    "  quit                              ends every terminal and the building";

}  // namespace

Building::Building(const BuildingPlan& plan, Trace& trace, int quit_fd)
    : m_plan(plan), m_trace(trace), m_quit(quit_fd)
{
    // m_width is the longest source name, fixed or a terminal's, so that every name column lines
    // up; e.g. "flat-101" (8) beats "server" (6).
    for (const char* s : {"server", "script", "sim"})
        m_width = strlen(s) > m_width ? strlen(s) : m_width;
    for (const BuildingTerminal& t : plan.terminals)
        m_width = t.name.size() > m_width ? t.name.size() : m_width;
    m_trace.set_source_width(int(m_width));
    // The trace asks shown before printing a line; the filter affects the display only.
    m_trace.set_shown([this](const std::string& source, const std::string& text) { return shown(source, text); });
}

Building::~Building()
{
    shutdown();
    for (int fd : m_outside)
        close(fd);
    // The trace's callback captures this, so it is cleared before the building goes.
    m_trace.set_shown(nullptr);
}

void Building::serve_through(const std::string& where, const std::vector<int>& outside)
{
    m_outside_at = where;
    m_outside = outside;
}

void Building::only(const std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> lock(m_only_mutex);
    m_only = names;
}

bool Building::shown(const std::string& source, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_only_mutex);
    // An empty list means no filter.
    if (m_only.empty())
        return true;
    // The server's lines about a terminal name it first.
    std::string name = source == "server" ? text.substr(0, text.find(' ')) : source;
    if (!m_plan.find(name))
        return true;  // the building's own and the server's about itself
    for (const std::string& o : m_only) {
        bool prefix = !o.empty() && o.back() == '*';
        // An entry that ends in '*' matches names that begin with the rest: "door-*" takes door-1
        // but not flat-101, and "*" alone takes every name; other entries must match exactly.
        if (prefix ? name.compare(0, o.size() - 1, o, 0, o.size() - 1) == 0 : name == o)
            return true;
    }
    return false;
}

std::string Building::padded(const std::string& name) const
{
    std::string p = name;
    if (p.size() < m_width)
        p.resize(m_width, ' ');
    return p;
}

std::string Building::name_at(const std::string& address) const
{
    const BuildingTerminal* t = m_plan.at(address);
    return t ? t->name : address;
}

bool Building::start()
{
    m_started_us = monotonic_us();
    // The plan's server is "address/prefix"; the bridge takes it whole, the DHCP server and the
    // emulated server only the address.
    std::string server_address = m_plan.server.substr(0, m_plan.server.find('/'));
    if (!LanNamespace::add_here(Sandbox::BUILDING_BRIDGE, m_plan.server)) {
        m_trace.line("sim", "cannot give the building's bridge the server's address " + m_plan.server);
        return false;
    }
    std::vector<DhcpLease> leases;
    for (const BuildingTerminal& t : m_plan.terminals)
        if (t.dhcp)
            leases.push_back({t.mac, t.address.substr(0, t.address.find('/'))});
    if (!leases.empty()) {
        std::string error;
        if (!m_dhcp.start(Sandbox::BUILDING_BRIDGE, server_address, m_plan.server_mask(), leases, &error)) {
            m_trace.line("sim", "the building's DHCP server cannot start: " + error);
            return false;
        }
        m_trace.line("sim", "the building's DHCP server at " + server_address + " leases " +
                                std::to_string(leases.size()) + " terminals on DHCP their addresses");
    }
    m_members.resize(m_plan.terminals.size());
    for (size_t i = 0; i < m_members.size(); i++) {
        Member& m = m_members[i];
        m.plan = &m_plan.terminals[i];
        int pair[2], quit[2];
        // A SOCK_SEQPACKET pair keeps message boundaries, so each recv takes exactly one message;
        // the quit pipe lets the building end the child's loop.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
            m_trace.line("sim", "cannot make a link to " + m.plan->name);
            return false;
        }
        if (pipe2(quit, O_CLOEXEC) < 0) {
            close(pair[0]);
            close(pair[1]);
            m_trace.line("sim", "cannot make a link to " + m.plan->name);
            return false;
        }
        m.link = pair[0];
        m.quit = quit[1];
        // Each terminal's options come from its profile, with hostname and uplink set to its name.
        Options o = m.plan->profile.options();
        o.hostname = m.plan->name;
        o.uplink = m.plan->name;
        const BuildingTerminal& t = *m.plan;
        std::vector<int> others = m_outside;
        // j runs up to i, so the list holds this terminal's own link and quit ends and those of
        // each earlier terminal.
        for (size_t j = 0; j <= i; j++)
            others.insert(others.end(), {m_members[j].link, m_members[j].quit});
        int link = pair[1], quit_end = quit[0];
        m.pid = Sandbox::start(o, [&t, others, link, quit_end](Sandbox& sb) {
            // The building's ends of every link stay with the building, so that its
            // closing them reaches the terminals.
            for (int fd : others)
                close(fd);
            return run_terminal(sb, t, link, quit_end);
        });
        // The building's copies of the child's ends are closed at once, whether the start
        // succeeded or not.
        close(pair[1]);
        close(quit[0]);
        if (m.pid < 0) {
            m_trace.line("sim", "cannot start " + m.plan->name);
            return false;
        }
        m_trace.line("sim", m.plan->name + " (" + m.plan->identity + ", " + m.plan->address + ") started, pid " +
                                std::to_string(m.pid));
    }
    // Threads only now that every terminal is forked.
    m_wake.emplace();
    if (!m_wake->ok()) {
        m_trace.line("sim", "cannot make a pipe");
        return false;
    }
    // The first summary is due SUMMARY_MS after start; the reader then moves it on by SUMMARY_MS
    // each time.
    m_summary_us = monotonic_us() + int64_t(SUMMARY_MS) * 1000;
    m_reader = std::thread(&Building::reader, this);
    pthread_setname_np(m_reader.native_handle(), "vsim-building");
    if (!m_outside_at.empty()) {
        std::vector<std::string> addresses;
        for (const BuildingTerminal& t : m_plan.terminals)
            addresses.push_back(t.address.substr(0, t.address.find('/')));
        // The relay is handed the outside descriptors, and m_outside is cleared so the destructor
        // no longer closes them.
        m_relay.reset(new ServerRelay(server_address, server::PORT, addresses, m_outside));
        m_outside.clear();
        // A failure here returns false with the terminals already started; shutdown, which the
        // destructor also runs, ends them.
        if (!m_relay->ok()) {
            m_trace.line("sim", "the building's relay cannot take " + server_address + ":" +
                                    std::to_string(server::PORT));
            m_relay.reset();
            return false;
        }
        m_relay->set_trace([this](const ServerDatagram& d, const std::string& what) { on_datagram(d, what); });
        m_trace.line("server", "the building server at " + server_address + ":" + std::to_string(server::PORT) +
                                   " is the one at " + m_outside_at + " on this machine, through " +
                                   std::to_string(m_plan.terminals.size()) + " ports there, one a terminal");
        return true;
    }
    m_server.reset(new ServerEmu(server_address));
    if (!m_server->ok()) {
        m_trace.line("sim", "the building server cannot take " + server_address + ":" + std::to_string(server::PORT));
        m_server.reset();
        return false;
    }
    std::vector<ServerZone> directory;
    // The server's directory pairs each terminal's identity with its bare address.
    for (const BuildingTerminal& t : m_plan.terminals)
        directory.push_back({t.identity, t.address.substr(0, t.address.find('/'))});
    m_server->set_directory(directory);
    m_server->set_trace([this](const ServerDatagram& d, const std::string& what) { on_datagram(d, what); });
    m_server->rejects().set_callback([this](const std::string& what) { m_trace.line("server", "rejected: " + what); });
    m_trace.line("server", "the building server at " + server_address + ":" + std::to_string(server::PORT) +
                               " serves " + std::to_string(m_plan.terminals.size()) + " terminals");
    return true;
}

// In the terminal's PID 1: its Simulator, whose trace goes to the building, and the
// commands the building sends until it closes the link or asks the terminal to end.
int Building::run_terminal(Sandbox& sb, const BuildingTerminal& t, int link, int quit)
{
    // With SIGPIPE ignored, a send on a closed link fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    Trace trace(nullptr);
    // A trace line goes up as L, the stamp's eight raw bytes in host order, the source and a NUL,
    // then the text; a plain line as P and the text alone. Anything over MAX_MESSAGE, the size of
    // the reader's buffer, is cut.
    trace.set_forward([link](bool plain, int64_t wall_us, const std::string& source, const std::string& text) {
        std::string m(1, plain ? PLAIN : LINE);
        if (!plain) {
            char stamp[sizeof(wall_us)];
            memcpy(stamp, &wall_us, sizeof(stamp));
            m.append(stamp, sizeof(stamp));
            m += source;
            m += '\0';
        }
        m += text;
        if (m.size() > MAX_MESSAGE)
            m.resize(MAX_MESSAGE);
        send_message(link, m);
    });
    int result = 0;
    {
        // The inner block ends the Simulator, and sends its last line, before the link closes.
        Simulator sim(sb, t.profile, trace, quit);
        sim.set_poll_ms(POLL_MS);
        // A failed start sets result 3 and skips the command loop.
        if (!sim.start({}))
            result = 3;
        std::vector<char> buf(MAX_MESSAGE);
        while (result == 0 && !sim.quit_requested()) {
            pollfd p[2] = {{link, POLLIN, 0}, {quit, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Any event on the quit pipe, a byte or its closing, ends the loop.
            if (p[1].revents)
                break;
            ssize_t n = recv(link, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the building closed its end of the link.
            if (n <= 0)
                break;
            // The first byte is the kind; only commands are taken.
            if (buf[0] != COMMAND)
                continue;
            int rc = sim.execute(std::string(buf.data() + 1, size_t(n - 1)));
            // Each command gets exactly one result message, which to_terminal waits for.
            send_message(link, std::string(1, RESULT) + std::to_string(rc));
            if (rc == Simulator::QUIT)
                break;
        }
        sim.shutdown();
        trace.line("sim", "the simulated terminal has ended");
    }
    close(link);
    return result;
}

void Building::reader()
{
    std::vector<char> buf(MAX_MESSAGE);
    for (;;) {
        // The poll list is rebuilt each turn from the members not yet ended, under m_mutex,
        // because to_terminal reads ended on other threads.
        std::vector<pollfd> p;
        std::vector<Member*> who;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Member& m : m_members)
                if (!m.ended && m.link >= 0) {
                    p.push_back({m.link, POLLIN, 0});
                    who.push_back(&m);
                }
        }
        p.push_back({m_wake->fd(), POLLIN, 0});
        // The poll times out at the next summary, one millisecond late so it is never early: 1 500
        // us left gives 1 + 1 = 2 ms, and a summary already due gives 0.
        int64_t left_ms = (m_summary_us - monotonic_us()) / 1000;
        int ready = poll(p.data(), p.size(), left_ms < 0 ? 0 : int(left_ms) + 1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The next summary is planned from the due time, not from now, so the summaries do not
        // drift.
        if (monotonic_us() >= m_summary_us) {
            summarise();
            m_summary_us += int64_t(SUMMARY_MS) * 1000;
        }
        // The wake pipe is the last entry.
        if (p.back().revents)
            return;
        for (size_t i = 0; i < who.size(); i++) {
            if (!p[i].revents)
                continue;
            // MSG_DONTWAIT keeps a stale readiness from blocking the thread; EAGAIN just skips the
            // link.
            ssize_t n = recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n > 0) {
                take(*who[i], std::string(buf.data(), size_t(n)));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A zero-length read or an error marks the terminal ended, and waiters in
                // to_terminal are woken so they stop waiting for its result.
                who[i]->ended = true;
            }
            m_cond.notify_all();
            m_trace.line(who[i]->plan->name, "sim     the terminal's process has ended");
        }
    }
}

void Building::take(Member& m, const std::string& message)
{
    const std::string& name = m.plan->name;
    // A line message needs the kind byte, the eight-byte stamp and at least one byte more; shorter
    // ones, and ones with no NUL after the source, are dropped.
    if (message[0] == LINE && message.size() > 1 + sizeof(int64_t)) {
        int64_t wall_us;
        memcpy(&wall_us, message.data() + 1, sizeof(wall_us));
        size_t from = 1 + sizeof(wall_us);
        size_t nul = message.find('\0', from);
        if (nul == std::string::npos)
            return;
        std::string source = message.substr(from, nul - from);
        std::string text = message.substr(nul + 1);
        bool all_ready = false;
        // Only the first "ready:" line of each terminal's sim counts; when the count reaches the
        // number of terminals, the all-ready line follows that terminal's own line.
        if (source == "sim" && text.compare(0, 6, "ready:") == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m.ready) {
                m.ready = true;
                all_ready = ++m_ready == m_members.size();
            }
        }
        // Sources are padded to seven characters so the texts line up, e.g. "sim" becomes "sim"
        // and four spaces.
        if (source.size() < 7)
            source.resize(7, ' ');
        m_trace.line_at(wall_us, name, source + " " + text);
        if (all_ready) {
            char took[32];
            snprintf(took, sizeof(took), "%.1f", double(monotonic_us() - m_started_us) / 1e6);
            m_trace.line("sim", "all " + std::to_string(m_members.size()) + " terminals are ready, " + took +
                                    " s after the building began");
        }
    } else if (message[0] == PLAIN) {
        size_t start = 1;
        // Each line of a plain message gets the padded name; the <= lets a trailing newline give a
        // last empty line, e.g. "Pa\n" prints "a" and then "".
        while (start <= message.size()) {
            size_t nl = message.find('\n', start);
            if (nl == std::string::npos)
                nl = message.size();
            m_trace.plain(padded(name) + " " + message.substr(start, nl - start));
            start = nl + 1;
        }
    } else if (message[0] == RESULT) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // atoi reads the decimal result that follows the R.
            m.result = atoi(message.c_str() + 1);
            m.answered = true;
        }
        m_cond.notify_all();
    }
}

int Building::to_terminal(Member& m, const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m.ended) {
            m_trace.plain("error: " + m.plan->name + " has ended");
            return Simulator::FAILED;
        }
        // answered is reset before the send, so only this command's result ends the wait.
        m.answered = false;
    }
    if (!send_message(m.link, std::string(1, COMMAND) + line)) {
        m_trace.plain("error: " + m.plan->name + " cannot be reached");
        return Simulator::FAILED;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // In slices, so that a signal ends the wait.
    while (!m.answered && !m.ended) {
        m_cond.wait_for(lock, std::chrono::milliseconds(200));
        // In each 200 ms slice a quit request returns QUIT while the terminal's command may still
        // be running.
        if (!m.answered && !m.ended && quit_requested())
            return Simulator::QUIT;
    }
    // A terminal that ended before answering gives FAILED.
    if (!m.answered)
        return Simulator::FAILED;
    // A terminal that ends itself leaves the building standing.
    return m.result == Simulator::QUIT ? Simulator::OK : m.result;
}

int Building::bad(const std::string& usage)
{
    m_trace.plain("error: " + usage);
    return Simulator::BAD;
}

int Building::execute(const std::string& line)
{
    std::vector<std::string> w;
    std::string error;
    if (!CommandLine::split(line, &w, &error))
        return bad(error);
    // An empty line, or one whose first word begins with '#', does nothing.
    if (w.empty() || w[0][0] == '#')
        return Simulator::OK;
    // Terminal names are matched before the building's own verbs, so a terminal named like a verb
    // takes the line.
    for (Member& m : m_members)
        if (w[0] == m.plan->name) {
            if (w.size() < 2)
                return bad(m.plan->name + " COMMAND (\"" + m.plan->name + " help\" lists them)");
            // The rest of the line after the name goes to the terminal as written, keeping its
            // quoting: "flat-101 input 3 1" sends " input 3 1".
            size_t at = line.find(w[0]) + w[0].size();
            return to_terminal(m, line.substr(at));
        }
    if (w[0] == "help") {
        m_trace.plain(HELP);
        return Simulator::OK;
    }
    if (w[0] == "quit" || w[0] == "exit")
        return Simulator::QUIT;
    if (w[0] == "terminals" && (w.size() == 1 || (w.size() == 2 && w[1] == "all"))) {
        for (const std::string& l : m_plan.describe(w.size() == 2))
            m_trace.plain(l);
        return Simulator::OK;
    }
    if (w[0] == "server")
        return server_command(w);
    if (w[0] == "only")
        return only_command(w);
    if (w[0] == "heartbeats")
        return heartbeats_command(w);
    if (w[0] == "summary" && w.size() == 1) {
        summarise();
        return Simulator::OK;
    }
    long long ms;
    if (w[0] == "wait") {
        if (w.size() != 2 || !CommandLine::integer(w[1], 0, Simulator::WAIT_MAX_MS, &ms))
            return bad("wait MS, at most an hour");
        // pause_ms gives false when quit was asked during the wait.
        return pause_ms(int(ms)) ? Simulator::OK : Simulator::QUIT;
    }
    if (w[0] == "expect") {
        ms = Simulator::EXPECT_TIMEOUT_MS;
        if (w.size() < 2 || w.size() > 3 || w[1].empty() ||
            (w.size() == 3 && !CommandLine::integer(w[2], 0, Simulator::WAIT_MAX_MS, &ms)))
            return bad("expect TEXT [MS]");
        // expect_unless watches the trace for w[1] for up to ms milliseconds, giving up early once
        // quit is requested.
        Trace::Expected e = m_trace.expect_unless(w[1], int(ms), [this] { return quit_requested(); });
        if (e != Trace::MISSED)
            return e == Trace::SEEN ? Simulator::OK : Simulator::QUIT;
        m_trace.plain("error: expect: no trace line with \"" + w[1] + "\" within " + std::to_string(ms) + " ms");
        return Simulator::FAILED;
    }
    std::string names;
    for (const Member& m : m_members)
        names += " " + m.plan->name;
    // From SUMMARY_FROM terminals on, the names are not listed.
    if (m_members.size() >= BuildingPlan::SUMMARY_FROM)
        names = " listed by \"terminals\"";
    return bad("unknown command \"" + w[0] + "\"; the terminals are" + names + "; help lists the building's commands");
}

void Building::heartbeat_counts(int* heard, int* answered, int* late)
{
    // The totals are over m_tally, everything since the start, not just the last minute.
    std::lock_guard<std::mutex> lock(m_tally_mutex);
    *heard = *answered = *late = 0;
    for (const auto& t : m_tally) {
        *heard += t.second.heartbeats;
        *answered += t.second.answered;
        *late += t.second.late;
    }
}

int Building::only_command(const std::vector<std::string>& w)
{
    if (w.size() < 2)
        return bad("only NAME ... | only all");
    std::vector<std::string> names(w.begin() + 1, w.end());
    // "only all" clears the filter.
    if (w.size() == 2 && w[1] == "all")
        names.clear();
    for (const std::string& n : names)
        if (n.back() != '*' && !m_plan.find(n))
            return bad("only: no terminal named " + n);
    only(names);
    m_trace.plain(names.empty() ? "every terminal's lines are shown" : "only these terminals' lines are shown");
    return Simulator::OK;
}

int Building::heartbeats_command(const std::vector<std::string>& w)
{
    long long ms = HEARTBEATS_TIMEOUT_MS;
    // MS is optional, HEARTBEATS_TIMEOUT_MS by default and at most WAIT_MAX_MS.
    if (w.size() > 2 || (w.size() == 2 && !CommandLine::integer(w[1], 0, Simulator::WAIT_MAX_MS, &ms)))
        return bad("heartbeats [MS]");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::string> silent;
    std::unique_lock<std::mutex> lock(m_tally_mutex);
    for (;;) {
        silent.clear();
        for (const BuildingTerminal& t : m_plan.terminals)
            if (m_tally[t.name].answered == 0)
                silent.push_back(t.name);
        if (silent.empty() || std::chrono::steady_clock::now() >= until)
            break;
        // on_datagram notifies m_tally_cond; the 200 ms slices let a quit request end the wait.
        m_tally_cond.wait_for(lock, std::chrono::milliseconds(200));
        if (quit_requested())
            return Simulator::QUIT;
    }
    lock.unlock();
    if (silent.empty()) {
        m_trace.line("sim", "the server has answered a heartbeat of every one of the " +
                                std::to_string(m_plan.terminals.size()) + " terminals");
        return Simulator::OK;
    }
    std::string names;
    // At most ten names are listed, then "...".
    for (size_t i = 0; i < silent.size() && i < 10; i++)
        names += " " + silent[i];
    m_trace.plain("error: no heartbeat answered within " + std::to_string(ms) + " ms from " +
                  std::to_string(silent.size()) + " terminals:" + names + (silent.size() > 10 ? " ..." : ""));
    return Simulator::FAILED;
}

// One line of what the server took since the last summary, by profile.
void Building::summarise()
{
    std::map<std::string, std::pair<int, Tally>> groups;
    {
        std::lock_guard<std::mutex> lock(m_tally_mutex);
        for (const BuildingTerminal& t : m_plan.terminals) {
            // Terminals are grouped by the last part of their profile's directory, e.g.
            // "profiles/door" gives "door"; g.first counts the group's terminals.
            std::string group = t.profile.dir.substr(t.profile.dir.rfind('/') + 1);
            std::pair<int, Tally>& g = groups[group];
            const Tally& m = m_minute[t.name];
            g.first++;
            g.second.heartbeats += m.heartbeats;
            g.second.answered += m.answered;
            g.second.late += m.late;
            g.second.raised += m.raised;
            g.second.calls += m.calls;
            g.second.card_logs += m.card_logs;
            g.second.card_adds += m.card_adds;
        }
        // The minute tallies start again after each summary, while m_tally keeps the totals.
        m_minute.clear();
    }
    std::string text = "since the last summary:";
    for (const auto& g : groups) {
        const Tally& t = g.second.second;
        text += " " + g.first + " (" + std::to_string(g.second.first) + "): " + std::to_string(t.heartbeats) +
                " heartbeats, " + std::to_string(t.answered) + " answered (" + std::to_string(t.late) + " late), " +
                std::to_string(t.raised) + " alarms, " + std::to_string(t.calls) + " calls, " +
                std::to_string(t.card_logs) + " cards shown, " + std::to_string(t.card_adds) + " card additions;";
    }
    // Drops the last ';', or with no terminals the ':'.
    text.pop_back();
    m_trace.line("summary", text);
}

int Building::server_command(const std::vector<std::string>& w)
{
    const char* usage = "server text NAME \"TEXT\" [TYPE] | card add NAME CARD ROOM ... | card remove NAME CARD ... | "
                        "card list NAME | cards NAME | alarms | directory";
    // alarms also works with a relay, because on_datagram keeps the tallies for either one.
    if (w.size() == 2 && w[1] == "alarms") {
        std::lock_guard<std::mutex> lock(m_tally_mutex);
        for (const BuildingTerminal& t : m_plan.terminals)
            m_trace.plain(padded(t.name) + " " + std::to_string(m_tally[t.name].raised) + " alarms raised, " +
                          std::to_string(m_tally[t.name].cancelled) + " cancelled");
        return Simulator::OK;
    }
    if (!m_server && m_relay)
        return bad("the building's server is the one at " + m_outside_at + ": it sends its own commands");
    if (!m_server)
        return bad("the building server is not running");
    if (w.size() == 2 && w[1] == "directory") {
        for (const BuildingTerminal& t : m_plan.terminals)
            m_trace.plain(t.identity + " " + t.address.substr(0, t.address.find('/')) + " (" + t.name + ")");
        return Simulator::OK;
    }
    // For card commands the terminal's name is the fourth word, for the others the third: "server
    // card add NAME" against "server text NAME".
    size_t at = w.size() >= 2 && w[1] == "card" ? 3 : 2;
    const BuildingTerminal* t = w.size() > at ? m_plan.find(w[at]) : nullptr;
    if (!t)
        return bad(usage);
    std::string address = t->address.substr(0, t->address.find('/'));
    if (w[1] == "cards" && w.size() == 3) {
        std::vector<ServerCard> cards = m_server->card_list(address);
        m_trace.plain(t->name + " uploaded " + std::to_string(cards.size()) + " cards");
        for (const ServerCard& c : cards)
            m_trace.plain("  " + std::to_string(c.card) + " " + c.host);
        return Simulator::OK;
    }
    m_server->set_terminal(address);
    if (w[1] == "text") {
        long long type = 0;
        if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && !CommandLine::integer(w[4], 0, 65535, &type)))
            return bad("server text NAME \"TEXT\" [TYPE]");
        // TEXT_SIZE bounds the text.
        if (w[3].size() > server::TEXT_SIZE)
            return bad("a text message holds at most 200 bytes");
        // Each sent command takes the next sequence number from m_seq.
        return m_server->send_text(uint16_t(type), ++m_seq, w[3]) ? Simulator::OK : Simulator::FAILED;
    }
    if (w[1] == "card")
        return server_card(w);
    return bad(usage);
}

int Building::server_card(const std::vector<std::string>& w)
{
    bool sent;
    if (w[2] == "list" && w.size() == 4) {
        sent = m_server->request_card_list(++m_seq);
    } else if (w[2] == "add" && w.size() >= 6 && (w.size() - 4) % 2 == 0 && (w.size() - 4) / 2 <= server::PAGE_CARDS) {
        std::vector<ServerCard> cards;
        std::string why = CommandLine::card_entries(w, 4, &cards);
        if (!why.empty())
            return bad(why);
        sent = m_server->add_cards(++m_seq, 1, cards);
    } else if (w[2] == "remove" && w.size() >= 5 && w.size() - 4 <= server::PAGE_CARDS) {
        std::vector<uint32_t> cards;
        std::string why = CommandLine::card_numbers(w, 4, &cards);
        if (!why.empty())
            return bad(why);
        sent = m_server->remove_cards(++m_seq, 1, cards);
    } else {
        return bad("server card add NAME CARD ROOM ... (at most 50) | card remove NAME CARD ... | card list NAME");
    }
    if (!sent)
        m_trace.plain("error: the server cannot send");
    return sent ? Simulator::OK : Simulator::FAILED;
}

void Building::on_datagram(const ServerDatagram& d, const std::string& what)
{
    // "<-" is a datagram the server sent, "->" one it took in.
    std::string text = (d.outgoing ? "<- " : "-> ") + what;
    std::string more = ServerText::details(d);
    if (!more.empty())
        text += ": " + more;
    std::string name = name_at(d.peer);
    // Only datagrams at least a header long are counted, and the running and minute tallies get
    // the same counts.
    if (d.size() >= sizeof(server::Header)) {
        std::lock_guard<std::mutex> lock(m_tally_mutex);
        for (Tally* t : {&m_tally[name], &m_minute[name]}) {
            if (!d.outgoing && d.type() == server::REQUEST) {
                t->heartbeats += d.cmd() == server::HEARTBEAT;
                t->raised += d.cmd() == server::ALARM;
                t->cancelled += d.cmd() == server::ALARM_CANCEL;
                t->calls += d.cmd() == server::CALL_LOG;
                t->card_logs += d.cmd() == server::CARD_LOG;
            } else if (d.outgoing && d.type() == server::ANSWER && d.cmd() == server::HEARTBEAT) {
                t->answered++;
                // The answer leaves when the terminal's wait is over: it finds it later.
                auto heard = m_heard_us.find(name);
                // An answer is late when it leaves more than HEARTBEAT_WAIT_MS after that
                // terminal's last heartbeat arrived; e.g. with a wait of 500 ms, heard at 10.000 s
                // and answered at 10.600 s is late.
                t->late += heard != m_heard_us.end() && d.wall_us - heard->second > int64_t(HEARTBEAT_WAIT_MS) * 1000;
            } else if (d.outgoing && d.type() == server::REQUEST) {
                t->card_adds += d.cmd() == server::CARD_ADD;
            }
        }
        // The arrival is stored after the counting, so each answer is measured against the latest
        // heartbeat.
        if (!d.outgoing && d.type() == server::REQUEST && d.cmd() == server::HEARTBEAT)
            m_heard_us[name] = d.wall_us;
    }
    // Notified on every datagram, so heartbeats_command checks again.
    m_tally_cond.notify_all();
    m_trace.line_at(d.wall_us, "server", padded(name) + " " + text);
}

int Building::shutdown()
{
    int result = 0;
    // A byte, not the pipe's end: the terminals started later hold copies of it.
    for (Member& m : m_members)
        if (m.quit >= 0) {
            // Each quit end is set to -1 once written and closed, so a second shutdown writes
            // nothing.
            char c = 'q';
            (void)!write(m.quit, &c, 1);
            close(m.quit);
            m.quit = -1;
        }
    // One deadline, END_TIMEOUT_MS from now, serves all the terminals, not one each.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(END_TIMEOUT_MS);
    for (Member& m : m_members) {
        if (m.pid <= 0)
            continue;
        int status = 0;
        pid_t done;
        // Checks every 50 ms until the child is reaped; past the deadline it is killed and waited
        // for.
        while ((done = waitpid(m.pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                m_trace.line(m.plan->name, "sim     does not end; killed");
                kill(m.pid, SIGKILL);
                status = wait_child(m.pid);
                done = m.pid;
                break;
            }
            ::poll(nullptr, 0, 50);
        }
        // A waitpid error gives VSIM_SANDBOX_FAILED as the code; any nonzero code makes shutdown
        // return 1.
        int code = done == m.pid ? exit_code(status) : VSIM_SANDBOX_FAILED;
        if (code != 0) {
            m_trace.line(m.plan->name, "sim     the terminal ended with exit code " + std::to_string(code));
            result = 1;
        }
        m.pid = -1;
    }
    // The reader is stopped only after the children are reaped, so their last lines are still
    // taken.
    if (m_reader.joinable()) {
        m_wake->wake();
        m_reader.join();
    }
    m_relay.reset();
    // The server's callbacks capture this, so they are cleared before the server goes.
    if (m_server) {
        m_server->set_trace(nullptr);
        m_server->rejects().set_callback(nullptr);
        m_server.reset();
    }
    // The links close last, once the reader that polls them has been joined.
    for (Member& m : m_members)
        if (m.link >= 0) {
            close(m.link);
            m.link = -1;
        }
    m_wake.reset();
    return result;
}

}  // namespace vsim
