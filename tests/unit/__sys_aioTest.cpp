// The extended-IO parser in process: frames from the units' side of the wire (built
// by the simulation's protocol, not the daemon's), the security application's and the
// external application's endpoints emulated in a sandbox.
#include <stdint.h>

#include <string>
#include <vector>

#include "BusPeer.h"
#include "ExioProto.h"
#include "McuTest.h"
#include "__sys.h"
#include "__sys_aio.h"
#include "dmsg.h"
#include "vsim_test.h"

namespace exio = vsim::exio;
using mcutest::Bytes;
using mcutest::Fields;

namespace {

// Builds one alarm frame from the units' side for the unit at address, every zone 0 except the
// listed (zone, state) pairs; report(2, {{5, 1}}) is unit 2 with zone 5 at 1. Zone indices must
// lie below exio::ZONES, since they index the array unchecked.
Bytes report(int address, std::vector<std::pair<int, uint8_t>> set = {})
{
    uint8_t zones[exio::ZONES] = {};
    for (const auto& z : set)
        zones[z.first] = z.second;
    return exio::alarm(address, zones);
}

// The body of a report: mcu 1, the extension's mark, then io0 to io15.
Fields body(bool extension, std::vector<std::pair<int, int>> changed)
{
    Fields f = {{"mcu", "1"}};
    if (extension)
        f.push_back({"ex", "1"});
    // Every zone the pair list does not name expects 16, which the steps use for an unchanged
    // zone: an identical second report gives body(false, {}), sixteen 16s. With two pairs for one
    // zone, the later one wins.
    for (int i = 0; i < int(exio::ZONES); i++) {
        int v = 16;
        for (const auto& c : changed)
            if (c.first == i)
                v = c.second;
        f.push_back({"io" + std::to_string(i), std::to_string(v)});
    }
    return f;
}

// Takes the frame by value and seals the copy. The hand-built short alarm frame then draws no
// checksum error on stderr, so it is dropped only for its length.
Bytes sealed(Bytes f)
{
    exio::seal(&f);
    return f;
}

struct Step {
    const char* name;
    std::vector<Bytes> blocks;  // delivered one rx each
    // An int, although the steps write false and true for 0 and 1; two frames in one block give 2.
    int posts;                  // messages posted
    Fields fields;              // the last one's
    // Compared in full only when posts is 0; a posting step instead checks the start of the
    // process trace.
    const char* err;  // what standard error must hold, "" for nothing
};

// One __sys_aio serves every step, so half-received frames and each unit's primed zone states
// carry from one step into the next. The steps' order is part of what they expect.
void run_steps(vsim::BusPeer& peer, const std::string& path, const std::vector<Step>& steps)
{
    __sys_aio aio;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Counting beforehand keeps earlier steps' posts out of this step's check.
        size_t before = peer.messages().size();
        testing::internal::CaptureStderr();
        for (const Bytes& b : s.blocks)
            aio.rx(b.data(), int(b.size()));
        std::string err = testing::internal::GetCapturedStderr();
        std::vector<vsim::BusMessage> m = peer.messages();
        if (!s.posts) {
            EXPECT_EQ(m.size(), before);
            EXPECT_EQ(err, s.err);
            continue;
        }
        // ASSERT, so m.back() is never read when too few messages came. Only the last post's
        // fields are compared; for two frames in one block that is the extension's report.
        ASSERT_EQ(m.size(), before + size_t(s.posts));
        EXPECT_EQ(m.back().path, path);
        EXPECT_EQ(mcutest::fields(m.back().body), s.fields);
        // Position 0 means stderr begins with the process trace, and <io15> shows the trace runs
        // through the last zone.
        EXPECT_EQ(err.find("__sys_aio::process /security/io "), 0u) << err;
        EXPECT_NE(err.find("<io15>"), std::string::npos) << err;
    }
    EXPECT_TRUE(vsim_nothing_rejected(peer.rejects()));
}

}  // namespace

TEST(SysAio, QueryFrameAndChecksum)
{
    uint8_t q[EXIO_MIN];
    __sys_aio::query_frame(q);
    EXPECT_EQ(mcutest::hex(Bytes(q, q + EXIO_MIN)), "55 AA 0A 00 01 02 80 08 54 3E ");
    EXPECT_EQ(Bytes(q, q + EXIO_MIN), exio::query());
    struct Case {
        Bytes bytes;
        uint16_t sum;
    } cases[] = {
        {{}, 0x55AA},
        {{0x55, 0xAA}, 0x55AA ^ 0x00FF},
        // The sum wraps at 16 bits before the exclusive-or.
        {Bytes(300, 0xFF), uint16_t((300 * 0xFF) & 0xFFFF) ^ 0x55AA},
    };
    // The sum is xored with 0x55AA, so no bytes give 0x55AA itself. Three hundred 0xFF bytes sum
    // to 76500; kept to 16 bits that is 0x2AD4, and 0x2AD4 ^ 0x55AA = 0x7F7E.
    for (const Case& c : cases)
        EXPECT_EQ(__sys_aio::checksum(c.bytes.data(), int(c.bytes.size())), c.sum);
}

// Reports of both units in sequence: priming, unchanged reports, changes, frames in
// two blocks or two in one, and the frames that must be dropped without disturbing
// the next.
TEST(SysAio, AlarmReports)
{
    // Split after byte 12, then delivered as two rx calls in one step.
    Bytes split = report(2, {{7, 1}});
    Bytes head(split.begin(), split.begin() + 12);
    Bytes tail(split.begin() + 12, split.end());
    Bytes bad_sum = report(2, {{1, 1}});
    // Flipping one bit of the last byte brings the "checksum err" line and no post.
    bad_sum.back() ^= 0x01;
    Bytes trailing = report(2, {{7, 1}, {0, 2}});
    // A full report followed by split's first five bytes. rest_of_split starts at byte 5, so a
    // later step completes that frame.
    trailing.insert(trailing.end(), head.begin(), head.begin() + 5);
    Bytes rest_of_split(split.begin() + 5, split.end());
    Bytes back_to_back = report(2, {{7, 1}});
    Bytes extension = report(3, {{4, 1}});
    // The main unit's frame and the extension's frame in one block, giving two posts.
    back_to_back.insert(back_to_back.end(), extension.begin(), extension.end());
    Bytes short_alarm = sealed({0x55, 0xAA, 12, 0, 1, 2, 0x85, 0x02, 0, 1, 0, 0});
    // Each result follows from the ones before. Zone 5 went to 1 in step 3, so step 5's identical
    // report posts sixteen unchanged. The extension keeps its own states apart from the main
    // unit's.
    const std::vector<Step> steps = {
        {"the main unit's first report primes", {report(2)}, false, {}, ""},
        {"an identical report: sixteen unchanged", {report(2)}, true, body(false, {}), ""},
        {"zone 5 goes to 1", {report(2, {{5, 1}})}, true, body(false, {{5, 1}}), ""},
        {"the extension's first report primes its own states", {report(3, {{2, 1}})}, false, {}, ""},
        {"the main unit still holds zone 5", {report(2, {{5, 1}})}, true, body(false, {}), ""},
        {"the extension's zone 2 goes back to 0", {report(3)}, true, body(true, {{2, 0}}), ""},
        {"a report in two blocks", {head, tail}, true, body(false, {{5, 0}, {7, 1}}), ""},
        {"a wrong checksum", {bad_sum}, false, {}, "__sys_aio::process checksum err!\n"},
        {"lengths below the header", {{0x55, 0xAA, 0x00}, {0x55, 0xAA, 0x02, 0x55, 0xAA}, {0x55, 0xAA, 0x09}},
         false, {}, ""},
        {"a block that begins no frame", {{0x01, 0x02, 0x03}}, false, {}, ""},
        {"the query's echo is no report", {exio::query()}, false, {}, ""},
        {"an alarm frame too short for its zones", {short_alarm}, false, {}, ""},
        {"a frame cut short, then a new one", {Bytes(head.begin(), head.begin() + 5), report(2, {{7, 1}, {0, 2}})},
         true, body(false, {{0, 2}}), ""},
        {"a report with the start of the next in its block", {trailing}, true, body(false, {}), ""},
        {"the next block completes that one", {rest_of_split}, true, body(false, {{0, 0}}), ""},
        {"two units answering back to back in one block", {back_to_back}, 2, body(true, {{4, 1}}), ""},
    };
    vsim_run(vsim_board("Rockchip RK3288"), [&](vsim::Sandbox&) {
        vsim::BusPeer security(dmsg_port("/security"));
        ASSERT_TRUE(security.ok());
        // m_eIO 0 sends the reports to /security/io; the external-IO test sets 1 to reach
        // /exApp/io.
        sys.m_eIO = 0;
        run_steps(security, "/security/io", steps);
    });
}

// With the external-IO switch the reports go to the external application instead.
TEST(SysAio, ExternalIoSwitch)
{
    const std::vector<Step> steps = {
        {"primes", {report(3)}, false, {}, ""},
        {"reports", {report(3, {{15, 3}})}, true, body(true, {{15, 3}}), ""},
    };
    vsim_run(vsim_board("Rockchip RK3288"), [&](vsim::Sandbox&) {
        vsim::BusPeer security(dmsg_port("/security"));
        vsim::BusPeer exapp(dmsg_port("/exApp"));
        ASSERT_TRUE(exapp.ok());
        sys.m_eIO = 1;
        run_steps(exapp, "/exApp/io", steps);
        EXPECT_TRUE(security.messages().empty());
        sys.m_eIO = 0;
    });
}
