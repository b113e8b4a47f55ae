#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RejectLog.h"

// Without a callback each refusal is one line on standard error; with one, the
// callback alone gets it. Entries are kept in order either way.
TEST(RejectLog, EntriesGoToTheCallbackOrToStandardError)
{
    vsim::RejectLog log("mcu");
    testing::internal::CaptureStderr();
    log.add("3 bytes that are no frame");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vsim: mcu rejects: 3 bytes that are no frame\n");

    std::vector<std::string> seen;
    log.set_callback([&](const std::string& what) { seen.push_back(what); });
    testing::internal::CaptureStderr();
    log.add("payload of MCU_D_LOCK is 2 bytes, not 1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(seen, std::vector<std::string>{"payload of MCU_D_LOCK is 2 bytes, not 1"});
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{"3 bytes that are no frame", "payload of MCU_D_LOCK is 2 bytes, not 1"}));
    EXPECT_EQ(log.count(), 2u);
    log.clear();
    EXPECT_TRUE(log.entries().empty());
}
