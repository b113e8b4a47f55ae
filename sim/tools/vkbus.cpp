// vkbus: the terminal's message bus from the command line. Posts one request and
// prints the answer, or listens at an endpoint and prints what arrives. On a terminal
// it works as it is; --sim first joins a running simulator's network.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BusBody.h"
#include "BusClient.h"
#include "BusPeer.h"
#include "BusProto.h"
#include "CommandLine.h"
#include "SimJoin.h"

namespace {

// Prints both forms of the command; the pid file shown is the one main uses when --sim is given
// without --pid-file.
void usage(FILE* out)
{
    fprintf(out,
            "usage: vkbus [--sim] [--pid-file PATH] post PATH [key=value ...] [--body TEXT]\n"
            "       vkbus [--sim] [--pid-file PATH] listen ENDPOINT [--code N] [--count N] [--raw]\n"
            "\n"
            "post    sends one request (the body built from the key=value pairs, or TEXT as it\n"
            "        is) and prints the answer's code and body; exit status 0 for code 200, 1 for\n"
            "        another code, 2 when no answer came within 400 ms, 3 when the answer is not\n"
            "        one the bus allows (it is printed on standard error)\n"
            "        e.g. vkbus post /control/led led=1 onoff=1\n"
            "listen  takes the endpoint's port (/ui is 127.0.0.1:9801) and prints each request as\n"
            "        path and key=value pairs (--raw: the whole datagram), answering code N\n"
            "        (default 200); ends after --count requests, or on Ctrl-C\n"
            "--sim   join the network of the simulator that runs on this machine (vesko-sim),\n"
            "        found through its pid file (default %s)\n",
            vsim::SimJoin::default_pid_file().c_str());
}

// Checks the path, gathers either key=value pairs or one --body text, builds the body, sends it
// through BusClient and turns the answer into an exit status: 2 for a bad command line or no
// usable answer, 3 for a malformed answer, and otherwise 0 or 1 by the code.
int post(const std::vector<std::string>& args)
{
    if (args.empty() || !vsim::bus::valid_path(args[0])) {
        fprintf(stderr, "vkbus: post needs a path such as /control/led (no blanks, at most 127 characters)\n");
        return 2;
    }
    std::vector<std::string> pairs;
    std::string body;
    bool raw = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--body") {
            // Pairs and --body exclude each other in either order, and a second --body or one with
            // nothing after it is refused too: "post /x a=1 --body t" and "post /x --body t a=1"
            // both exit 2.
            if (i + 1 >= args.size() || !pairs.empty() || raw) {
                fprintf(stderr, "vkbus: --body takes one text and no key=value pairs beside it\n");
                return 2;
            }
            body = args[++i];
            raw = true;
        } else {
            if (raw) {
                fprintf(stderr, "vkbus: --body takes one text and no key=value pairs beside it\n");
                return 2;
            }
            pairs.push_back(args[i]);
        }
    }
    std::string error;
    // With --body the text is sent exactly as given and BusBody::build is skipped; otherwise the
    // pairs are built into the body, and a build error ends with status 2.
    if (!raw && !vsim::BusBody::build(pairs, &body, &error)) {
        fprintf(stderr, "vkbus: %s\n", error.c_str());
        return 2;
    }
    vsim::BusClient client;
    int code = client.request(args[0], body);
    // MALFORMED is tested before the general negative case, so the received datagram is shown
    // quoted on standard error with status 3 instead of being folded into status 2.
    if (code == vsim::BusClient::MALFORMED) {
        fprintf(stderr, "vkbus: %s to %s: %s\n", client.why(code).c_str(), args[0].c_str(),
                vsim::BusBody::quote(client.answer().raw).c_str());
        return 3;
    }
    if (code < 0) {
        fprintf(stderr, "vkbus: %s: %s\n", args[0].c_str(), client.why(code).c_str());
        return 2;
    }
    // The code goes on a line of its own first, then the body, which is always ended with a
    // newline.
    printf("%d\n", code);
    const std::string& answer = client.answer().body;
    if (!answer.empty()) {
        fputs(answer.c_str(), stdout);
        if (answer.back() != '\n')
            putchar('\n');
    }
    // Any code other than vsim::bus::HANDLED, including a well-formed error answer, gives status
    // 1.
    return code == vsim::bus::HANDLED ? 0 : 1;
}

// Written only by on_signal and read by the listen loop; volatile sig_atomic_t makes the store
// from the handler visible to the loop.
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// Binds the endpoint's loopback port itself, prints each datagram that arrives and answers POST
// requests with one fixed answer. It stops when the count runs out or a signal sets g_stop.
int listen(const std::vector<std::string>& args)
{
    if (args.empty() || !vsim::bus::valid_path(args[0])) {
        fprintf(stderr, "vkbus: listen needs an endpoint such as /ui\n");
        return 2;
    }
    // A count of -1 means no limit: the loop runs while count is not 0, and only a positive count
    // is decremented.
    long long code = 200, count = -1;
    bool raw = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--raw") {
            raw = true;
        } else if ((args[i] == "--code" || args[i] == "--count") && i + 1 < args.size()) {
            bool is_code = args[i] == "--code";
            // --code is accepted from 100 to 999999 and --count from 1 to 999999, so an explicit
            // count can neither start the loop at 0 nor make it endless; "--count 0" exits 2.
            if (!vsim::CommandLine::integer(args[i + 1], is_code ? 100 : 1, 999999, is_code ? &code : &count)) {
                fprintf(stderr, "vkbus: %s takes a number\n", args[i].c_str());
                return 2;
            }
            i++;
        } else {
            fprintf(stderr, "vkbus: unknown listen option %s\n", args[i].c_str());
            return 2;
        }
    }
    // The path's form is checked first and the lookup comes after; a well-formed path that names
    // no endpoint still exits 2.
    const vsim::bus::Endpoint* endpoint = vsim::bus::endpoint_named(args[0]);
    if (!endpoint) {
        fprintf(stderr, "vkbus: %s names no bus endpoint\n", args[0].c_str());
        return 2;
    }
    int port = endpoint->port;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When socket fails, bind is not tried and errno still holds the socket error, so one message
    // covers both cases; EADDRINUSE adds a hint because another process already holds the port.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        fprintf(stderr, "vkbus: cannot listen on 127.0.0.1:%d: %s%s\n", port, strerror(errno),
                errno == EADDRINUSE ? " (in a simulator, start it with --free or say \"peer off\" first)" : "");
        return 2;
    }
    // sa_flags stays 0, so SA_RESTART is not set and a blocked recvfrom returns EINTR on Ctrl-C,
    // which lets the loop test g_stop at once.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    fprintf(stderr, "vkbus: listening on 127.0.0.1:%d\n", port);
    // The answer has an empty body and is built only once, since every POST gets the same one.
    std::string answer = vsim::bus::answer(int(code), "");
    std::vector<char> buf(vsim::bus::BUFFER_SIZE);
    while (!g_stop && count != 0) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // An interrupted wait goes back to the loop test, which ends the loop when the signal has
        // set g_stop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        std::string datagram(buf.data(), size_t(n));
        vsim::BusMessage m;
        if (raw) {
            fwrite(datagram.data(), 1, datagram.size(), stdout);
            // n is at least 1 here, so back() is defined; a datagram that does not end in a
            // newline gets one, so each datagram starts its own line.
            if (datagram.back() != '\n')
                putchar('\n');
        } else if (vsim::bus_parse(datagram, &m)) {
            std::string body = vsim::BusBody::flatten(m.body);
            // A POST is printed as its path and body only, and any other method with its name
            // first: a GET of /ui with no body prints "GET /ui".
            printf("%s%s%s%s\n", m.method == "POST" ? "" : (m.method + " ").c_str(), m.path.c_str(),
                   body.empty() ? "" : " ", body.c_str());
        } else {
            printf("not a request: %s\n", vsim::BusBody::quote(datagram).c_str());
        }
        // Output is flushed after each datagram, so a reader on a pipe sees it at once instead of
        // when the buffer fills.
        fflush(stdout);
        // Like the terminal's endpoints, only a POST is answered.
        if (raw ? datagram.compare(0, 5, "POST ") == 0 : m.method == vsim::bus::METHOD)
            sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        // Every datagram counts, whether or not it was answered or parsed: with --count 2, one GET
        // and one POST end the listener.
        if (count > 0)
            count--;
    }
    close(s);
    return 0;
}

}  // namespace

// Reads the leading options and then the verb, joins the simulator's network if asked, and hands
// the remaining words to post or listen.
int main(int argc, char** argv)
{
    bool sim = false;
    std::string pid_path = vsim::SimJoin::default_pid_file();
    int i = 1;
    // Every word starting with '-' before the verb is taken as an option; an unknown one, or
    // --pid-file with no path after it, prints usage and exits 2.
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string a = argv[i];
        if (a == "--sim") {
            sim = true;
        } else if (a == "--pid-file" && i + 1 < argc) {
            pid_path = argv[++i];
            sim = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    std::string verb = argv[i];
    // Everything after the verb, options included, is left for post or listen to parse.
    std::vector<std::string> args(argv + i + 1, argv + argc);
    if (verb != "post" && verb != "listen") {
        usage(stderr);
        return 2;
    }
    std::string error;
    // The join comes only after the verb has been checked, so a misspelled verb never joins the
    // network.
    if (sim && !vsim::SimJoin::join(pid_path, &error)) {
        fprintf(stderr, "vkbus: %s\n", error.c_str());
        return 2;
    }
    return verb == "post" ? post(args) : listen(args);
}
