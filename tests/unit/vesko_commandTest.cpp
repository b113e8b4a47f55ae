// Platform tools run with a bound: the tool's status or output when it ends in time,
// and the tool ended with everything it started when it does not.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vesko_command.h"

namespace {

std::string temp_path(const char* name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/vesko_commandTest." + std::to_string(getpid()) + "." + name;
}

// Whether the process is gone or only waits to be reaped by whoever adopted it.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

pid_t read_pid(const std::string& path)
{
    std::ifstream f(path);
    pid_t pid = -1;
    f >> pid;
    return pid;
}

}  // namespace

TEST(VeskoCommand, StatusOfAToolThatEndsInTime)
{
    int status = vesko_system("exit 3", 5000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    status = vesko_system("true", 5000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(vesko_system(nullptr, 5000), VESKO_COMMAND_FAILED);
}

TEST(VeskoCommand, OutputIsKeptUpToTheBufferAndTheRestIsRead)
{
    char out[8];
    EXPECT_EQ(vesko_popen_read("printf 'a\\nb'", 5000, out, sizeof(out)), 3);
    EXPECT_STREQ(out, "a\nb");
    // A tool that writes far more than is kept is not left blocked on its pipe.
    EXPECT_EQ(vesko_popen_read("head -c 200000 /dev/zero | tr '\\0' x", 5000, out, sizeof(out)), 7);
    EXPECT_STREQ(out, "xxxxxxx");
    EXPECT_EQ(vesko_popen_read("exit 1", 5000, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(vesko_popen_read("true", 5000, nullptr, 8), VESKO_COMMAND_FAILED);
}

TEST(VeskoCommand, AToolPastItsTimeIsEndedWithWhatItStarted)
{
    std::string pid_file = temp_path("pid");
    std::string cmd = "sleep 30 & echo $! > " + pid_file + "; sleep 30";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vesko_system(cmd.c_str(), 300), VESKO_COMMAND_ENDED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vesko_system " + cmd + " ended after 300 ms\n");
    pid_t background = read_pid(pid_file);
    ASSERT_GT(background, 0);
    for (int i = 0; i < 200 && !ended(background); i++)
        usleep(10000);
    EXPECT_TRUE(ended(background)) << "the tool's own child is ended too";
    unlink(pid_file.c_str());

    char out[64];
    testing::internal::CaptureStderr();
    EXPECT_EQ(vesko_popen_read("echo partial; sleep 30", 300, out, sizeof(out)), VESKO_COMMAND_ENDED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vesko_popen_read echo partial; sleep 30 ended after 300 ms\n");
    EXPECT_STREQ(out, "partial\n");

    // A tool that closes its output and goes on is waited for only as long.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vesko_popen_read("echo done; exec >&-; sleep 30", 300, out, sizeof(out)), VESKO_COMMAND_ENDED);
    testing::internal::GetCapturedStderr();
}
