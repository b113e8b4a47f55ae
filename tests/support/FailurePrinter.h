#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Prints test results as gtest's own printer does, except that a failure's message of
// many lines (a whole trace or log streamed after an assertion) is cut to the
// assertion's first lines and the text's last ones, the whole kept in a file whose
// path is printed: what failed and why stays in the last lines of the output.
class FailurePrinter : public ::testing::EmptyTestEventListener {
public:
    enum { HEAD_LINES = 8, TAIL_LINES = 25 };

    // Takes the place of gtest's default printer, which it then forwards to.
    static void install();
    // The printer in place, or nullptr.
    static FailurePrinter* instance();

    // Where whole texts of this process's failures go: $TMPDIR (or /tmp), one file a
    // test and a name.
    static std::string log_path(const std::string& what);
    // The last lines of a text, each indented, or an empty string.
    static std::string last_lines(const std::string& text, size_t lines);

    // Failures printed so far, in their shortened form.
    const std::vector<std::string>& failures() const { return m_failures; }

    void OnTestProgramStart(const ::testing::UnitTest& u) override { m_inner->OnTestProgramStart(u); }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { m_inner->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { m_inner->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { m_inner->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const ::testing::TestSuite& s) override { m_inner->OnTestSuiteStart(s); }
    void OnTestStart(const ::testing::TestInfo& t) override;
    void OnTestPartResult(const ::testing::TestPartResult& r) override;
    void OnTestEnd(const ::testing::TestInfo& t) override { m_inner->OnTestEnd(t); }
    void OnTestSuiteEnd(const ::testing::TestSuite& s) override { m_inner->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { m_inner->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { m_inner->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override { m_inner->OnTestIterationEnd(u, i); }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override { m_inner->OnTestProgramEnd(u); }

private:
    explicit FailurePrinter(::testing::TestEventListener* inner) : m_inner(inner) {}
    static std::string path_of(const std::string& test, const std::string& what);

    std::unique_ptr<::testing::TestEventListener> m_inner;
    std::vector<std::string> m_failures;
    std::string m_test = "program";
    int m_kept = 0;
};
