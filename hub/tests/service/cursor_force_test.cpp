// The cursor-force message: its two forms by service version, the id's
// escapes and the fixed six decimals.
#include "service/cursor_force.hpp"

#include <limits>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

namespace {

using device_manager::service::commands::WireFormat;

TEST(CursorForce, ExactText) {
    std::string out;
    WireFormat::vector().write_cursor_force(out, "1a2b", 0.5, -1, 0);
    EXPECT_EQ(out, R"({"torvik3":[{"device_id":"1a2b","commands":{"set_cursor_force":{"vector":{"x":0.500000,"y":-1.000000,"z":0.000000}}}}]})");
}

TEST(CursorForce, KeyByServiceVersion) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"3.4.9", "values"}, {"2.9.0", "values"},   {"3.5.0", "vector"}, {"3.5.0-rc1", "vector"},
        {"3.4.9+b", "values"}, {"3.5.9", "vector"}, {"4.0.0", "vector"}, {"", "vector"},
        {"3.4", "vector"},   {"banana", "vector"},
    };
    for (const auto& [version, key] : cases) EXPECT_EQ(WireFormat::for_version(version).key(), key) << version;
    std::string out;
    WireFormat::for_version("3.4.9").write_cursor_force(out, "1a2b", 0.5, -1, 0);
    EXPECT_NE(out.find(R"("set_cursor_force":{"values":{"x":0.500000)"), std::string::npos) << out;
}

TEST(CursorForce, NumbersAndIds) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::string out = "prefix|";
    WireFormat::vector().write_cursor_force(out, "a\"b\\c\t\x1f/é", nan, -inf, 12.0000004);
    EXPECT_TRUE(out.starts_with("prefix|{")) << out;
    const auto body = out.substr(7);
    EXPECT_NE(body.find(R"("device_id":"a\"b\\c\u0009\u001f/é")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"x":0.000000,"y":0.000000,"z":12.000000})"), std::string::npos) << body;
    const auto read = device_manager::ordered_json::parse(body);
    EXPECT_EQ(read["torvik3"][0]["device_id"], "a\"b\\c\t\x1f/é");

    out.clear();
    WireFormat::vector().write_cursor_force(out, "", -1.25, 1e300, -0.0000004);
    EXPECT_EQ(device_manager::ordered_json::parse(out)["torvik3"][0]["commands"]["set_cursor_force"]["vector"]["x"], -1.25);
    EXPECT_NE(out.find(",\"z\":-0.000000}"), std::string::npos) << out;
    EXPECT_NEAR(device_manager::ordered_json::parse(out)["torvik3"][0]["commands"]["set_cursor_force"]["vector"]["y"].get<double>(),
                1e300, 1e285);
}

}  // namespace
