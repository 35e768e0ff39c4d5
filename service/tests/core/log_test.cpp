#include "core/log.hpp"

#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_log.hpp"

namespace {

using korva::core::log::severity;
namespace log = korva::core::log;

struct line_case {
    std::int32_t severity;
    const char* file;
    const char* function;
    std::uint64_t line;
    const char* expected;
    bool to_stderr;
};

class LogPrint : public ::testing::TestWithParam<line_case> {};

TEST_P(LogPrint, FormatsOneLineOnTheStreamOfItsSeverity) {
    const auto& c = GetParam();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log::logger::log_print(static_cast<severity>(c.severity), c.file, c.function, c.line, "text");
    const auto out = testing::internal::GetCapturedStdout();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.to_stderr ? err : out, c.expected);
    EXPECT_EQ(c.to_stderr ? out : err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Severities, LogPrint,
    ::testing::Values(
        line_case{0, "a/b/unit", "get_json", 12, "TRACE unit:12 :: text\n", false},
        line_case{1, "a/b/unit", "get_json", 12, "DEBUG unit:12 (get_json) :: text\n", false},
        line_case{2, "a/b/unit", "get_json", 12, "INFO unit:12 :: text\n", false},
        line_case{3, "a/b/unit", "get_json", 12, "WARNING unit:12 :: text\n", true},
        line_case{4, "a/b/unit", "get_json", 268, "ERROR unit:get_json at: 268 :: text\n", true},
        line_case{5, "a/b/unit", "f", 7, "FATAL unit:f at: 7 :: text\n", true},
        line_case{9, "unit", "f", 7, "FATAL unit:f at: 7 :: text\n", true},
        line_case{-1, "unit", "f", 7, "FATAL unit:f at: 7 :: text\n", true},
        line_case{2, "a/b/", "f", 12, "INFO :12 :: text\n", false}));

TEST(LogPrintWhole, LineIsOnItsStreamWholeBeforeTheCallReturns) {
    // Longer than any stream buffer, then another writer's line on the same
    // descriptor: a buffered record would come out cut, or after it.
    const std::string message(10000, 'x');
    testing::internal::CaptureStdout();
    log::logger::log_print(severity::INFO, "a/unit", "f", 3, message);
    constexpr std::string_view other = "other\n";
    const auto written = ::write(STDOUT_FILENO, other.data(), other.size());
    const auto out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(written, static_cast<ssize_t>(other.size()));
    EXPECT_EQ(out, "INFO unit:3 :: " + message + "\nother\n");
}

class LogLevel : public ::testing::Test {
protected:
    korva::test::log_capture capture;
};

// The test log, like the C interface's bridge, takes every record.
TEST_F(LogLevel, TestLogLevelDeliversTrace) {
    KORVA_TRACE("hello {}", 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "hello 1");
    EXPECT_EQ(capture.records()[0].function, "TestBody");
}

TEST_F(LogLevel, SuppressedPlaceFormatsNothing) {
    log::set_min_severity(3);
    int formatted = 0;
    // Formatting the argument would bump the counter; a suppressed place must not.
    auto touch = [&] { return ++formatted; };
    KORVA_INFO("{}", touch());
    KORVA_DEBUG("{}", touch());
    KORVA_TRACE("{}", touch());
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(capture.records().empty());

    KORVA_WARNING("{}", touch());
    EXPECT_EQ(formatted, 1);
    // log itself does not filter.
    log::log(severity::TRACE, "f", "g", 1, "direct");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"1", "direct"}));
}

TEST_F(LogLevel, LevelAboveFatalSilencesEverything) {
    log::set_min_severity(6);
    KORVA_FATAL("x");
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(LogLevel, OneByteUnsignedPrintsAsNumber) {
    KORVA_INFO("{} {}", std::uint8_t{65}, std::uint8_t{7});
    EXPECT_EQ(capture.messages().at(0), "65 7");
}

TEST(LogCallback, CallbackSilencesPrintingAndEmptyCallbackRestoresIt) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        korva::test::log_capture capture;
        log::log(severity::ERROR, "u", "f", 1, "quiet");
        EXPECT_EQ(capture.records().size(), 1u);
    }
    const auto quiet_out = testing::internal::GetCapturedStdout();
    const auto quiet_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet_out + quiet_err, "");

    // log_capture hands back to the test process's sink; an empty callback
    // is what restores printing.
    log::set_logger_callback({}, nullptr);
    testing::internal::CaptureStderr();
    log::log(severity::ERROR, "u", "f", 1, "loud");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR u:f at: 1 :: loud\n");
    korva::test::install_test_log();
}

TEST(LogCallback, UserPointerIsHandedBack) {
    int token = 0;
    void* seen = nullptr;
    log::set_logger_callback(
        [&](severity, std::string_view, std::string_view, std::uint64_t, std::string_view,
            void* user) { seen = user; },
        &token);
    log::log(severity::INFO, "u", "f", 1, "m");
    korva::test::install_test_log();
    EXPECT_EQ(seen, &token);
}

// Condition checks ------------------------------------------------------------

void check_void(bool fail, bool* reached) {
    KORVA_FAIL_IF(fail);
    *reached = true;
}
void check_void_msg(bool fail, const std::string& key, bool* reached) {
    KORVA_FAIL_IF_MSG(!fail == false, "{}", key);
    *reached = true;
}
int check_value(bool has_setting) {
    KORVA_FAIL_IF_V(!has_setting, -1);
    return 1;
}
bool check_value_msg(bool has_setting, const std::string& key) {
    KORVA_FAIL_IF_V_MSG(!has_setting, false, "{}", key);
    return true;
}

TEST_F(LogLevel, ConditionChecksLogAndLeave) {
    bool reached = false;
    check_void(true, &reached);
    EXPECT_FALSE(reached);
    check_void_msg(true, "k", &reached);
    EXPECT_FALSE(reached);
    EXPECT_EQ(check_value(false), -1);
    EXPECT_FALSE(check_value_msg(false, "a/b"));

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "Condition \"fail\" is true.");
    EXPECT_EQ(records[1].message, "Condition \"!fail == false\" is true.\nk");
    EXPECT_EQ(records[2].message, "Condition \"!has_setting\" is true. Returning: -1");
    EXPECT_EQ(records[3].message, "Condition \"!has_setting\" is true. Returning: false\na/b");
    EXPECT_EQ(records[3].function, "check_value_msg");
    for (const auto& r : records) EXPECT_EQ(r.severity, severity::ERROR);
}

TEST_F(LogLevel, ConditionChecksPassThroughWhenFalse) {
    bool reached = false;
    check_void(false, &reached);
    EXPECT_TRUE(reached);
    EXPECT_EQ(check_value(true), 1);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(LogLevel, SilencedConditionChecksStillReturn) {
    log::set_min_severity(6);
    EXPECT_FALSE(check_value_msg(false, "k"));
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
