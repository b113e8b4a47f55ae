#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace vsim {

class Simulator;
class Stk3x3xEmu;

// The simulator's command language, the same typed and in a script. One table holds
// every verb with its usage, what it does, whether it needs the MCU link, and its
// handler; the help is written from it.
class Commands {
public:
    explicit Commands(Simulator& sim);

    // One line: Simulator::OK, FAILED (the action failed), BAD (not understood) or
    // QUIT. Lines may come from two threads (the person's and the front panel's): one
    // action runs at a time, while wait and expect, which only watch, run beside them.
    int execute(const std::string& line);
    static std::string help();
    // The MCU's alarm inputs as the last command set them.
    std::vector<uint8_t> inputs();

private:
    typedef std::vector<std::string> Words;
    struct Verb {
        const char* name;
        const char* help;  // null for another name of a verb above
        bool mcu;           // needs the MCU link
        int (Commands::*run)(const Words& w);
    };
    static const Verb kVerbs[];

    int show_help(const Words& w);
    int quit(const Words& w);
    int key(const Words& w);
    int call(const Words& w);
    int button(const Words& w);
    int input(const Words& w);
    int inputs(const Words& w);
    int adc(const Words& w);
    int eio(const Words& w);
    int ir(const Words& w);
    int wiegand(const Words& w);
    int proximity(const Words& w);
    int light(const Words& w);
    int sensor(const Words& w);
    int touch(const Words& w);
    int setting(const Words& w);
    int card(const Words& w);
    int phone(const Words& w);
    int ble(const Words& w);
    int mcu(const Words& w);
    int board(const Words& w);
    int zone(const Words& w);
    int din(const Words& w);
    int ain(const Words& w);
    int exio(const Words& w);
    int lockboard(const Words& w);
    int bridge(const Words& w);
    int server(const Words& w);
    int server_card(const Words& w);
    int post(const Words& w);
    int net(const Words& w);
    int lan(const Words& w);
    int usb(const Words& w);
    int modem(const Words& w);
    void attach_modem(uint16_t vendor, uint16_t product);
    int peer(const Words& w);
    int clock(const Words& w);
    int rtc(const Words& w);
    int ntp(const Words& w);
    int daemon(const Words& w);
    int status(const Words& w);
    int wait(const Words& w);
    int expect(const Words& w);
    int replay(const Words& w);

    int send_inputs(const std::vector<uint8_t>& next);
    int bad(const std::string& why);
    int report(bool sent, const std::string& what);
    Stk3x3xEmu* stk3x3x();

    Simulator& m_sim;
    std::mutex m_mutex;  // one action at a time; guards the members below
    std::vector<uint8_t> m_inputs = std::vector<uint8_t>(8, 0);  // the MCU's alarm inputs as last set
    uint32_t m_seq = 0;  // sequence numbers of the server's own requests
};

}  // namespace vsim
