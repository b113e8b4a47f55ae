/*
 * Replaces gtest's default result printer with a listener that forwards every event to it. install
 * releases gtest's printer and wraps it. OnTestPartResult first shortens any failure message
 * longer than HEAD_LINES + TAIL_LINES lines and writes the whole text to a file. The test name is
 * taken at OnTestStart so that file paths can be built inside OnTestPartResult. Every failure, cut
 * or not, is also kept in m_failures until the next test starts.
 */
#include "FailurePrinter.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// The one installed printer; once appended, gtest's listener list owns it, so it is never deleted
// here.
FailurePrinter* g_printer = nullptr;

// getline drops a trailing newline without adding an empty last line, and an empty text gives no
// lines at all.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Outside a running test there is no test info, and the name is "program".
std::string current_test()
{
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("program");
}

}  // namespace

// Returns without appending when there is no default printer left to take, as after an earlier
// install.
void FailurePrinter::install()
{
    ::testing::TestEventListeners& all = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* inner = all.Release(all.default_result_printer());
    if (inner == nullptr || g_printer != nullptr)
        return;
    g_printer = new FailurePrinter(inner);
    all.Append(g_printer);
}

FailurePrinter* FailurePrinter::instance()
{
    return g_printer;
}

std::string FailurePrinter::log_path(const std::string& what)
{
    return path_of(current_test(), what);
}

std::string FailurePrinter::path_of(const std::string& test, const std::string& what)
{
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string dir = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vesko-test-logs";
    // Its result is ignored, so a directory that already exists is simply reused.
    mkdir(dir.c_str(), 0755);
    // Test Suite.Case in process 4242 with what "failure1.txt" gives
    // .../vesko-test-logs/Suite.Case.4242.failure1.txt, so parallel runs of one test do not share
    // files.
    return dir + "/" + test + "." + std::to_string(getpid()) + "." + what;
}

std::string FailurePrinter::last_lines(const std::string& text, size_t lines)
{
    std::vector<std::string> all = split_lines(text);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++)
        out += "    " + all[i] + "\n";
    return out;
}

void FailurePrinter::OnTestStart(const ::testing::TestInfo& t)
{
    // Failures of the previous test are dropped, so failures() covers only the running one.
    m_failures.clear();
    m_test = std::string(t.test_suite_name()) + "." + t.name();
    m_inner->OnTestStart(t);
}

void FailurePrinter::OnTestPartResult(const ::testing::TestPartResult& r)
{
    std::vector<std::string> lines = split_lines(r.message());
    // Passes, skips and messages of at most 33 lines (8 + 25) go through unchanged; only a failure
    // among them is recorded.
    if (r.passed() || r.skipped() || lines.size() <= HEAD_LINES + TAIL_LINES) {
        if (r.failed())
            m_failures.push_back(std::string(r.file_name() ? r.file_name() : "?") + ":" +
                                 std::to_string(r.line_number()) + ": " + r.message());
        m_inner->OnTestPartResult(r);
        return;
    }
    // gtest holds its own lock here: the test's name is the one kept at its start.
    std::string path = path_of(m_test, "failure" + std::to_string(++m_kept) + ".txt");
    std::ofstream(path) << r.message() << "\n";
    std::string text;
    for (size_t i = 0; i < HEAD_LINES; i++)
        text += lines[i] + "\n";
    text += "[... " + std::to_string(lines.size() - HEAD_LINES - TAIL_LINES) + " lines; the whole text is in " + path +
            " ...]\n";
    for (size_t i = lines.size() - TAIL_LINES; i < lines.size(); i++)
        text += lines[i] + "\n";
    ::testing::TestPartResult cut(r.type(), r.file_name(), r.line_number(), text.c_str());
    m_failures.push_back(std::string(r.file_name() ? r.file_name() : "?") + ":" + std::to_string(r.line_number()) +
                         ": " + text);
    m_inner->OnTestPartResult(cut);
}
