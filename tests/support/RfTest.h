#pragma once

// The door station with its card reader chip on the bus, for the card-reader tests
// and the benchmark.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusPeer.h"
#include "McuEmu.h"
#include "Posix.h"
#include "McuTest.h"
#include "MifarePlusSl3Card.h"
#include "Pn512Emu.h"
#include "Pn512Proto.h"
#include "Sandbox.h"
#include "vsim_test.h"

namespace rftest {

const int kUi = 9801;
const int PASSES_WAIT_MS = 10000;
// The reader's default site key, as the settings file gives it when it has none.
const char* const kDefaultKey = "A0B1C2D3E4F5061728394A5B6C7D8E9F";

struct Board {
    std::shared_ptr<vsim::Pn512Emu> chip = std::make_shared<vsim::Pn512Emu>();
    std::unique_ptr<vsim::McuEmu> mcu;
};

inline std::string settings(int secret, int mode, int order, int display, int sector, int block,
                            const std::string& key = kDefaultKey)
{
    return "<sys><secret>" + std::to_string(secret) + "</secret><mode>" + std::to_string(mode) + "</mode><order>" +
           std::to_string(order) + "</order><display>" + std::to_string(display) + "</display><sector>" +
           std::to_string(sector) + "</sector><block>" + std::to_string(block) + "</block><key>" + key +
           "</key></sys>";
}

// A door station whose reader chip sits on the family's bus at its address, powered by
// its supply line; the daemon is started and has found the chip. family 4 is an A33
// board (the sandbox's cpuinfo must name one), any other a Rockchip one on i2c-1.
inline void boot(vsim::Sandbox& sb, Board* board, const std::string& secret_xml = "", int family = 3288)
{
    mcutest::make_door_station(sb);
    if (!secret_xml.empty()) {
        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", secret_xml));
    }
    int bus = family == 3368 || family == 10 ? 4 : family == 3568 ? 3 : 1;
    sb.i2c(bus).attach(vsim::pn512::I2C_ADDR, board->chip);
    board->chip->follow_power(sb.gpio(), family);
    board->mcu.reset(new vsim::McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", true));
    ASSERT_GT(sb.start_daemon(), 0);
    ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::start version=0x82 i2c detect ok.\n", 15000)) << sb.daemon_stderr();
}

// Runs body in a sandbox made with options, on a door station booted as boot does it,
// whose card messages the bus peer ui collects.
inline void with_reader(const vsim::Options& options, const std::string& secret_xml, int family,
                        const std::function<void(vsim::Sandbox&, vsim::BusPeer&, Board&)>& body)
{
    vsim_run(options, [&](vsim::Sandbox& sb) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        Board board;
        boot(sb, &board, secret_xml, family);
        if (::testing::Test::HasFatalFailure())
            return;
        body(sb, ui, board);
    });
}

// The same on a Rockchip door station with these reader settings ("": none).
inline void with_reader(const std::string& secret_xml,
                        const std::function<void(vsim::Sandbox&, vsim::BusPeer&, Board&)>& body)
{
    with_reader(vsim::Options(), secret_xml, 3288, body);
}

// An SL3 card holding key as sector 2's key A, at its key address 0x4004.
inline std::shared_ptr<vsim::MifarePlusSl3Card> sl3_card(const std::vector<uint8_t>& uid,
                                                         const vsim::MifarePlusSl3Card::Bytes16& key)
{
    auto card = std::make_shared<vsim::MifarePlusSl3Card>(uid);
    card->set_key(0x4004, key);
    return card;
}

// Waits at most PASSES_WAIT_MS for this many more polling passes of the reader thread,
// counted by their REQA.
inline void wait_passes(vsim::Pn512Emu& chip, size_t passes)
{
    chip.take_exchanges();
    size_t seen = 0;
    bool ok = vsim::wait_until(
        [&] {
            for (const vsim::RfExchange& e : chip.take_exchanges())
                if (e.is_reqa())
                    seen++;
            return seen >= passes;
        },
        PASSES_WAIT_MS);
    ASSERT_TRUE(ok) << "the reader made " << seen << " of " << passes << " passes";
}

}  // namespace rftest
