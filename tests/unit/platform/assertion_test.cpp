/*
 * Exercises the assertion macro, raise_assertion and the replaceable handler behind them. The
 * fixture installs a handler that throws, so a failing assertion leaves the call as an exception
 * and text_of_failing can return its text for comparison. Tests of how the process ends stand
 * outside the fixture and run in a child process.
 */
#include "platform/assertion.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct assertion_raised : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reset in SetUp, so each fixture test counts from 0.
int handler_calls = 0;

void throwing_handler(const std::string& text) {
    ++handler_calls;
    throw assertion_raised(text);
}

void returning_handler(const std::string&) {}

// Installs the throwing handler for one test and puts back what was there.
class assertion : public ::testing::Test {
protected:
    void SetUp() override {
        handler_calls = 0;
        _previous = set_assertion_handler(&throwing_handler);
    }
    void TearDown() override { set_assertion_handler(_previous); }

    static std::string text_of_failing(void (*body)()) {
        try {
            body();
        } catch (const assertion_raised& e) {
            return e.what();
        }
        // A body that raises nothing yields this text, which then shows up in the failed
        // comparison.
        return "(no assertion)";
    }

    assertion_handler _previous = nullptr;
};

// Global because the body is passed as a plain function pointer, so its lambda cannot capture a
// local.
int failing_line = 0;

TEST_F(assertion, macro_passes_the_expression_as_written_file_and_line) {
    const std::string text = text_of_failing([] {
        const int count = 3;
        // The macro must stay on the very next line, or the expected number no longer matches.
        failing_line = __LINE__ + 1;
        morvane_assert(count == 4);
    });
    EXPECT_EQ(text, std::string("count == 4 not true, detail: morvane_assert file: ") + __FILE__ +
                        " line: " + std::to_string(failing_line));
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(assertion, true_expression_is_evaluated_once_and_raises_nothing) {
    int evaluations = 0;
    // A second evaluation would leave the counter at 2, and none would leave it at 0.
    morvane_assert(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(handler_calls, 0);
}

TEST_F(assertion, raise_builds_the_text_from_its_four_parts) {
    const std::string text = text_of_failing(
        [] { raise_assertion("m_ref_count == 0", "CEmuleTask@libkp_plugin.so", "src/com_class/task.cpp", 120345); });
    EXPECT_EQ(
        text,
        "m_ref_count == 0 not true, detail: CEmuleTask@libkp_plugin.so file: src/com_class/task.cpp line: 120345");
}

TEST_F(assertion, set_returns_the_handler_it_replaces_and_null_restores_the_default) {
    EXPECT_EQ(set_assertion_handler(&returning_handler), &throwing_handler);
    EXPECT_EQ(set_assertion_handler(nullptr), &returning_handler);
    // The default can only be read by replacing it, which also puts the fixture's handler back.
    const assertion_handler default_handler = set_assertion_handler(&throwing_handler);
    EXPECT_NE(default_handler, nullptr);
    EXPECT_NE(default_handler, &throwing_handler);
    EXPECT_EQ(assertion_exception_code, 0xE0008001u);
}

TEST(assertion_death, default_handler_prints_the_text_and_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchors allow no other output before or after the line.
    EXPECT_DEATH(raise_assertion("a == b", "morvane_assert", "x.cpp", 7),
                 "^a == b not true, detail: morvane_assert file: x\\.cpp line: 7\n$");
}

TEST(assertion_death, a_handler_that_returns_still_ends_the_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any output, so only the abnormal end is checked.
    EXPECT_DEATH(
        {
            set_assertion_handler(&returning_handler);
            morvane_assert(1 + 1 == 3);
        },
        "");
}

}  // namespace
