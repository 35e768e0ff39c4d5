// How the serial I/O route reads "since", and the grip stopper's body.
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "service/manager/http_expert.hpp"

namespace korva::service {
namespace {

TEST(SerialIoSince, ReadsAsTheUnsignedConversionDoes) {
    constexpr std::uint64_t max = UINT64_MAX;
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> since;
    } cases[] = {
        {"0", 0},
        {"12", 12},
        {"12abc", 12},
        {" \t+7", 7},
        {"-1", max},
        {"-0", 0},
        {"18446744073709551615", max},
        {"000000000000000000000000042", 42},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-18446744073709551616", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" ", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", 0},
        {"1 2", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_since(c.text), c.since) << '"' << c.text << '"';
}

TEST(GripStopperBody, ThresholdIsASigned32BitInteger) {
    const struct {
        std::string_view body;
        core::json::error_code code;
        bool enable;
        std::int32_t hall;
    } cases[] = {
        {R"({"enable":true,"hall":-5,"comment":[1,2]})", core::json::error_code::none, true, -5},
        {R"({"hall":2147483647})", core::json::error_code::none, false, 2147483647},
        {R"({"hall":2147483648})", core::json::error_code::parse_number_failure, false, 0},
        {R"({"hall":1.5})", core::json::error_code::parse_number_failure, false, 0},
        {R"({"hall":"3"})", core::json::error_code::parse_number_failure, false, 0},
        {R"({"enable":"yes"})", core::json::error_code::expected_true_or_false, false, 0},
    };
    for (const auto& c : cases) {
        post::sarn_grip_stopper_enable_request body;
        EXPECT_EQ(core::json::read(c.body, body, core::json::lenient).code, c.code) << c.body;
        EXPECT_EQ(body.enable, c.enable) << c.body;
        EXPECT_EQ(body.hall, c.hall) << c.body;
    }
}

}  // namespace
}  // namespace korva::service
