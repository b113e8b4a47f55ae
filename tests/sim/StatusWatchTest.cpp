/*
 * Tests a directory watcher: each test makes a fresh directory with temp_dir, changes files in it
 * with put, rename and unlink, then drains the pending changes through changes(). shown turns
 * those changes into short lines relative to the directory so that a whole batch can be compared
 * at once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "StatusWatch.h"

using vsim::StatusWatch;

namespace {

// Uses TMPDIR, or /tmp when it is unset or empty, and returns an empty string when mkdtemp fails,
// which callers check before watching.
std::string temp_dir()
{
    const char* dir = getenv("TMPDIR");
    std::string templ = std::string(dir && dir[0] ? dir : "/tmp") + "/StatusWatchTest.XXXXXX";
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", templ.c_str());
    return mkdtemp(buf) ? buf : "";
}

// Replaces any earlier content. The ASSERTs return only from this helper, not from the calling
// test.
void put(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

}  // namespace

namespace {

// Takes the pending changes once, e.g. dir+"/mcu" holding "1.2.3" gives "/mcu = 1.2.3", and a
// removal gives "/mcu removed".
std::vector<std::string> shown(StatusWatch& watch, const std::string& dir)
{
    std::vector<std::string> seen;
    for (const auto& x : watch.changes())
        seen.push_back(x.path.substr(dir.size()) + (x.removed ? " removed" : " = " + x.text));
    return seen;
}

using Seen = std::vector<std::string>;

}  // namespace

TEST(StatusWatch, ReportsWritesRenamesAndRemovalsWithContent)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    StatusWatch watch(dir);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(shown(watch, dir), Seen{});

    put(dir + "/mcu", "1.2.3");
    EXPECT_EQ(shown(watch, dir), Seen{"/mcu = 1.2.3"});
    put(dir + "/mcu", "1.2.3");  // the same content again is news all the same
    EXPECT_EQ(shown(watch, dir), Seen{"/mcu = 1.2.3"});
    put(dir + "/.radio", "<x/>");
    ASSERT_EQ(rename((dir + "/.radio").c_str(), (dir + "/radio.xml").c_str()), 0);
    // A rename is expected as the old name's write and removal, then the new name with its
    // content.
    EXPECT_EQ(shown(watch, dir), (Seen{"/.radio = ", "/.radio removed", "/radio.xml = <x/>"}));
    ASSERT_EQ(unlink((dir + "/mcu").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);  // directories are no status files
    EXPECT_EQ(shown(watch, dir), Seen{"/mcu removed"});

    rmdir((dir + "/sub").c_str());
    unlink((dir + "/radio.xml").c_str());
    rmdir(dir.c_str());
}

TEST(StatusWatch, ContentIsCut)
{
    std::string dir = temp_dir();
    StatusWatch watch(dir);
    // One hundred bytes over MAX_TEXT give a single change whose text is cut to exactly MAX_TEXT.
    put(dir + "/big", std::string(StatusWatch::MAX_TEXT + 100, 'a'));
    std::vector<vsim::StatusChange> c = watch.changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].text.size(), size_t(StatusWatch::MAX_TEXT));
    unlink((dir + "/big").c_str());
    rmdir(dir.c_str());
}

TEST(StatusWatch, AMissingDirectoryIsNotOk)
{
    // A path that does not exist gives a watch that is not ok and that reports no changes.
    StatusWatch watch("/nonexistent/var/etc");
    EXPECT_FALSE(watch.ok());
    EXPECT_TRUE(watch.changes().empty());
}
