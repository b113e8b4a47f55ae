/*
 * Gives the command line three verbs in the "requests" topic: server drives the emulated building
 * server (text messages, card pages, heartbeat answers), post sends one request to the daemon over
 * its bus and traces it, and replay hands a captured session to the simulator's replayer. Each
 * handler gets the split words with the verb itself at w[0]. Each returns a Simulator status,
 * through bad() for wrong usage and report() for a failed send. The server verbs share m_seq, so
 * each request the emulated server sends takes the next sequence number in turn, the first being
 * 1.
 */
#include "RequestCommands.h"

#include "BusBody.h"
#include "BusClient.h"
#include "CommandLine.h"
#include "Simulator.h"

namespace vsim {

namespace {

// Upper bound of server late MS, one minute; the lower bound, checked in server(), is 1.
enum { LATE_MAX_MS = 60000 };

}  // namespace

// Each row holds the verb, its help text (a tab parts the usage from its meaning), a flag and the
// member that runs it; the constructor registers them all through take().
const CommandTopic::Row<RequestCommands> RequestCommands::kVerbs[] = {
    {"server",
     "server text \"hello\" [TYPE]\ta text message for the resident\n"
     "server card add CARD ROOM ...\tcards to add, ROOM as building-unit-floor-family\n"
     "server card remove CARD ...\tcards to remove\n"
     "server card list\task the terminal for its card list\n"
     "server silent on|off | server timeout SECONDS\theartbeat answers\n"
     "server late MS\tthe next answer to a heartbeat or report MS ms late\n"
     "\t(over 100: after the terminal has stopped waiting)\n"
     "server stray\ta text message during the terminal's next wait for an answer",
     false, &RequestCommands::server},
    {"post",
     "post /control/PATH key=value ... [MS]\ta request to the daemon, e.g.\n"
     "\tpost /control/w350/lock onoff=1 index=0; its answer is awaited 400 ms,\n"
     "\tas an application does, or MS ms",
     false, &RequestCommands::post},
    {"replay",
     "replay\tplay the server's and the applications' requests of the capture given with\n"
     "\t--replay into the terminal, at their pace, and say where its answers differ",
     false, &RequestCommands::replay},
};

RequestCommands::RequestCommands(Simulator& sim)
    : CommandTopic(sim, "requests", "the building server's messages, requests to the daemon and their replay")
{
    take(this, kVerbs);
}

// Dispatches on w[1]. Every subverb but text also checks its word count exactly, so a wrong count,
// or card with no further word, falls through to the full usage.
int RequestCommands::server(const Words& w)
{
    // Without an emulated server none of the subverbs can act, so this is checked before the
    // usage.
    if (!m_sim.m_server)
        return bad("no building server is emulated (its address is on no interface of the profile)");
    ServerEmu& server = *m_sim.m_server;
    const char* usage = "server text \"TEXT\" [TYPE] | card add CARD ROOM ... | card remove CARD ... | card list | "
                        "silent on|off | timeout SECONDS | late MS | stray";
    if (w.size() < 2)
        return bad(usage);
    if (w[1] == "text") {
        long long type = 0;
        // TYPE is optional: with three words type stays 0, and a fourth word must be 0 to 65535,
        // which keeps the uint16_t cast below exact.
        if (w.size() < 3 || w.size() > 4 || (w.size() == 4 && !CommandLine::integer(w[3], 0, 65535, &type)))
            return bad("server text \"TEXT\" [TYPE]");
        // A too long text is refused before ++m_seq, so no sequence number is spent on it.
        if (w[2].size() > server::TEXT_SIZE)
            return bad("a text message holds at most 200 bytes");
        // The sequence number stays used even when the send fails and only the message is
        // reported.
        return report(server.send_text(uint16_t(type), ++m_seq, w[2]), "the server cannot send");
    }
    if (w[1] == "card" && w.size() >= 3)
        return server_card(w);
    int on;
    if (w[1] == "silent" && w.size() == 3 && CommandLine::onoff(w[2], &on)) {
        server.set_heartbeat_silent(on != 0);
        return Simulator::OK;
    }
    long long seconds;
    if (w[1] == "timeout" && w.size() == 3 && CommandLine::integer(w[2], 0, 65535, &seconds)) {
        server.set_timeout(uint16_t(seconds));
        return Simulator::OK;
    }
    long long ms;
    // For example, late 150 is within 1 to LATE_MAX_MS and, being over 100, is the case the help
    // text describes as coming after the terminal has stopped waiting.
    if (w[1] == "late" && w.size() == 3 && CommandLine::integer(w[2], 1, LATE_MAX_MS, &ms)) {
        server.answer_late(int(ms));
        return Simulator::OK;
    }
    if (w[1] == "stray" && w.size() == 2) {
        // The stray datagram is built now, with type 0 and its own sequence number, and the server
        // holds it until the terminal next waits for an answer.
        server.stray_in_next_wait(ServerEmu::text_packet(0, ++m_seq, "stray datagram"));
        return Simulator::OK;
    }
    return bad(usage);
}

// Reached from server() only with w[1] == "card" and at least three words, so w[2] exists and
// m_server was checked there.
int RequestCommands::server_card(const Words& w)
{
    ServerEmu& server = *m_sim.m_server;
    if (w[2] == "list" && w.size() == 3)
        return report(server.request_card_list(++m_seq), "the server cannot send");
    if (w[2] == "add") {
        // The words after "add" come in CARD ROOM pairs: their count must be even, at least 2, and
        // at most PAGE_CARDS pairs; e.g. "server card add 5 1-1-1-1 7 1-1-2-1" has four such
        // words, two cards.
        if (w.size() < 5 || (w.size() - 3) % 2 || (w.size() - 3) / 2 > server::PAGE_CARDS)
            return bad("server card add CARD ROOM [CARD ROOM ...], ROOM as building-unit-floor-family, "
                       "at most 50 cards");
        std::vector<ServerCard> cards;
        std::string why = CommandLine::card_entries(w, 3, &cards);
        if (!why.empty())
            return bad(why);
        // The second argument is fixed at 1 for every add and remove.
        return report(server.add_cards(++m_seq, 1, cards), "the server cannot send");
    }
    if (w[2] == "remove") {
        // Remove takes one to PAGE_CARDS card numbers after w[2].
        if (w.size() < 4 || w.size() - 3 > server::PAGE_CARDS)
            return bad("server card remove CARD [CARD ...], at most 50 cards");
        std::vector<uint32_t> cards;
        std::string why = CommandLine::card_numbers(w, 3, &cards);
        if (!why.empty())
            return bad(why);
        return report(server.remove_cards(++m_seq, 1, cards), "the server cannot send");
    }
    return bad("server card add CARD ROOM ... | card remove CARD ... | card list");
}

int RequestCommands::post(const Words& w)
{
    if (w.size() < 2)
        return bad("post /control/PATH [key=value ...] [MS]");
    const std::string& path = w[1];
    // A pair holds '=': a last word of digits alone is the wait, which a script of a
    // building of many terminals on one machine may need longer than an application's.
    size_t pairs_end = w.size();
    long long wait_ms = bus::ANSWER_WAIT_MS;
    // The wait is taken only when a word follows the path; e.g. "post /control/w350/lock onoff=1
    // index=0 800" has five words, so pairs_end becomes 4 and the pairs are w[2] and w[3].
    if (w.size() > 2 && w.back().find_first_not_of("0123456789") == std::string::npos) {
        if (!CommandLine::integer(w.back(), 1, Simulator::WAIT_MAX_MS, &wait_ms))
            return bad("post /control/PATH [key=value ...] [MS]: MS is 1 to an hour");
        pairs_end--;
    }
    // Besides bus::valid_path, the path must begin with the nine characters "/control/".
    if (!bus::valid_path(path) || path.compare(0, 9, "/control/") != 0)
        return bad("post sends to the daemon: the path begins with /control/, without blanks, at most 127 "
                   "characters");
    std::string body, error;
    // The key=value words between the path and pairs_end become the request body, or error says
    // which word is wrong.
    if (!BusBody::build(std::vector<std::string>(w.begin() + 2, w.begin() + long(pairs_end)), &body, &error))
        return bad(error);
    // The request and the answer are traced from the loopback interface, like those of
    // every other application; without that watch, here.
    Trace& trace = m_sim.m_trace;
    bool sniffed = m_sim.m_sniffer != nullptr;
    std::string shown = BusBody::flatten(body);
    if (!sniffed)
        trace.line("bus", "<- " + path + (shown.empty() ? "" : " " + shown));
    // The client waits wait_ms for the answer; request() gives the answer's code, and MALFORMED is
    // told apart before any other negative code.
    BusClient client{int(wait_ms)};
    int code = client.request(path, body);
    if (code == BusClient::MALFORMED) {
        // This line is traced whether or not a sniffer runs, with the reason and the raw answer
        // quoted.
        trace.line("bus", "rejected: " + client.why(code) + " to " + path + ": " + BusBody::quote(client.answer().raw));
        return report(false, path + " got a malformed answer");
    }
    if (code < 0) {
        trace.line("bus", path + ": " + client.why(code));
        return Simulator::FAILED;
    }
    std::string answer = BusBody::flatten(client.answer().body);
    if (!sniffed)
        trace.line("bus", "-> " + std::to_string(code) + " answers " + path + (answer.empty() ? "" : " " + answer));
    // Any code other than HANDLED fails the command; NO_HANDLER gets a hint appended.
    if (code != bus::HANDLED)
        return report(false, path + " was answered " + std::to_string(code) +
                                 (code == bus::NO_HANDLER ? " (the daemon has no handler for that path)" : ""));
    return Simulator::OK;
}

int RequestCommands::replay(const Words& w)
{
    if (w.size() != 1)
        return bad("replay takes no arguments: the capture is given with --replay FILE");
    if (!m_sim.m_replay)
        return report(false, "no capture to replay: start the simulator with --replay FILE");
    // play() gets the emulated server, which may be null, the trace, and a pause that goes through
    // the simulator; any nonzero result fails the command.
    int differ = m_sim.m_replay->play(m_sim.m_server.get(), m_sim.m_trace, [this](int ms) { return m_sim.pause_ms(ms); });
    return differ == 0 ? Simulator::OK : Simulator::FAILED;
}

}  // namespace vsim
