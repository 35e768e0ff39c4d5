// The demos' session messages and the scans that read a snapshot's text.
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "demos/device_frame.hpp"

namespace {

namespace df = device_manager::demos::device_frame;

TEST(DemoMessages, ConfigureAndPresetAreWrittenInByteOrder) {
    EXPECT_EQ(df::session_configure_json("co.korva.hub::demo-gel"),
              R"({"session":{"configure":{"basis":{"permutation":"XZ_Y"},"profile":{"name":"co.korva.hub::demo-gel"}}}})");
    EXPECT_EQ(df::session_configure_json("a\"b"),
              R"({"session":{"configure":{"basis":{"permutation":"XZ_Y"},"profile":{"name":"a\"b"}}}})");

    struct Case {
        bool pellan;
        std::optional<std::string_view> override_;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {false, std::nullopt, R"({"torvik3":[{"configure":{"preset":{"preset":"led_front_centered"}},"device_id":"ID"}]})"},
        {true, std::nullopt, R"({"torvik3":[{"configure":{"preset":{"preset":"arm_front_centered"}},"device_id":"ID"}]})"},
        {true, "raw", std::nullopt},
        {false, "raw", std::nullopt},
        {true, "my_own", R"({"torvik3":[{"configure":{"preset":{"preset":"my_own"}},"device_id":"ID"}]})"},
        {false, "RAW", R"({"torvik3":[{"configure":{"preset":{"preset":"RAW"}},"device_id":"ID"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(df::cursor_preset_json("ID", c.pellan, c.override_), c.message)
            << c.pellan << " " << c.override_.value_or("(none)");
    EXPECT_EQ(df::cursor_preset_json("a\\\"b", false, std::nullopt),
              R"({"torvik3":[{"configure":{"preset":{"preset":"led_front_centered"}},"device_id":"a\\\"b"}]})");
}

TEST(DemoReaders, NumbersReadTheRunAfterTheQuotedKey) {
    struct Case {
        std::string_view text, key;
        std::optional<double> value;
    };
    const Case cases[] = {
        {R"({"x":null,"y":"2","z":3})", "x", std::nullopt},
        {R"({"x":null,"y":"2","z":3})", "y", std::nullopt},
        {R"({"x":null,"y":"2","z":3})", "z", 3},
        {R"({"max":1,"x":2})", "x", 2},
        {R"({"x" :  -0.5e-3})", "x", -0.0005},
        {R"({"x":12})", "x", 12},
        {R"({"x":1-2})", "x", std::nullopt},
        {R"({"x":5.})", "x", 5},
        {R"({"x":.5})", "x", 0.5},
        {R"({"x":+4})", "x", 4},
        {R"({"x":1e5})", "x", 1e5},
        {R"({"x":1e})", "x", std::nullopt},
        {R"({"x":1.2.3})", "x", std::nullopt},
        {R"({"x":-})", "x", std::nullopt},
        {R"({"x":12)", "x", 12},     // cut after the number
        {R"({"x":1)", "x", 1},       // cut inside it: what is there
        {R"({"x")", "x", std::nullopt},
        {R"({"x":)", "x", std::nullopt},
        {"", "x", std::nullopt},
        {"not json", "x", std::nullopt},
        {R"({"y":1})", "x", std::nullopt},
        {R"({"x":1e999})", "x", HUGE_VAL},
        {R"({"x":-1e999})", "x", -HUGE_VAL},
        {R"({"x":1e-999})", "x", 0},
        {R"({"xx":1,"x":2})", "x", 2},
        {R"("x"junk:7)", "x", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(df::fast_json_f64(c.text, c.key), c.value) << c.text << " / " << c.key;
}

TEST(DemoReaders, BooleansValuesAndBlocks) {
    EXPECT_TRUE(df::fast_json_bool(R"({"a":true})", "a"));
    EXPECT_TRUE(df::fast_json_bool(R"({"a": truex})", "a"));
    EXPECT_FALSE(df::fast_json_bool(R"({"a":false})", "a"));
    EXPECT_FALSE(df::fast_json_bool(R"({"a":"true"})", "a"));
    EXPECT_FALSE(df::fast_json_bool(R"({"b":true})", "a"));
    EXPECT_FALSE(df::fast_json_bool(R"({"a":tru)", "a"));

    EXPECT_EQ(df::after_key_value(R"({"a": [1,2]})", "a"), "[1,2]}");
    EXPECT_EQ(df::after_key_value(R"({"a"})", "a"), std::nullopt);

    struct Case {
        std::string_view text, anchor, key;
        std::optional<std::string_view> block;
    };
    const Case cases[] = {
        {R"({"k":{"x":1}})", "", "k", R"({"x":1})"},
        {R"({"k":{"x":{"y":1}}})", "", "k", R"({"x":{"y":1})"},  // the first '}' ends it
        {R"({"k":{"x":1}})", "nope", "k", std::nullopt},
        {R"({"k":1})", "", "k", std::nullopt},
        {R"({"k":{"x":1)", "", "k", std::nullopt},
        {R"({"k":{"a":1},"id":"Q","k":{"b":2}})", "\"Q\"", "k", R"({"b":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(df::fast_json_block(c.text, c.anchor, c.key), c.block) << c.text;
}

TEST(DemoReaders, TheCursorIsTheNamedArmsOwn) {
    struct Case {
        const char* name;
        std::string text;
        std::string id;
        std::optional<std::array<double, 3>> cursor;
    };
    const std::string mine = R"({"device_id":"04A1","cursor_position":{"x":0.1,"y":0.2,"z":0.3}})";
    const Case cases[] = {
        {"plain", R"({"torvik3":[)" + mine + "]}", "04A1", {{0.1, 0.2, 0.3}}},
        {"a longer id first",
         R"({"torvik3":[{"device_id":"104A1","cursor_position":{"x":9,"y":9,"z":9}},)" + mine + "]}", "04A1",
         {{0.1, 0.2, 0.3}}},
        {"the same digits in a number first",
         R"({"serial":04,"paired":"04A1","torvik3":[{"device_id":"X","cursor_position":{"x":9,"y":9,"z":9}},)" +
             mine + "]}",
         "04A1", {{0.1, 0.2, 0.3}}},
        {"the arm absent", R"({"torvik3":[{"device_id":"X","cursor_position":{"x":9,"y":9,"z":9}}]})", "04A1",
         std::nullopt},
        {"no cursor after the id", R"({"torvik3":[{"device_id":"04A1"}]})", "04A1", std::nullopt},
        {"a missing z", R"({"device_id":"04A1","cursor_position":{"x":1,"y":2}})", "04A1", std::nullopt},
        {"x null", R"({"device_id":"04A1","cursor_position":{"x":null,"y":2,"z":3}})", "04A1", std::nullopt},
        {"nested braces cut the block", R"({"device_id":"04A1","cursor_position":{"q":{"w":1},"x":1,"y":2,"z":3}})",
         "04A1", std::nullopt},
        {"a quoted id", R"({"device_id":"a\"b","cursor_position":{"x":1,"y":2,"z":3}})", "a\"b", {{1, 2, 3}}},
        {"a backslash id", R"({"device_id":"a\\b","cursor_position":{"x":1,"y":2,"z":3}})", "a\\b", {{1, 2, 3}}},
        {"an id with a newline", R"({"device_id":"a\nb","cursor_position":{"x":1,"y":2,"z":3}})", "a\nb",
         {{1, 2, 3}}},
        {"an empty frame", "", "04A1", std::nullopt},
        {"cut inside the cursor", R"({"device_id":"04A1","cursor_position":{"x":1,"y":2,"z":3)", "04A1",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = df::fast_parse_cursor(c.text, c.id);
        ASSERT_EQ(got.has_value(), c.cursor.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->x, (*c.cursor)[0]) << c.name;
        EXPECT_EQ(got->y, (*c.cursor)[1]) << c.name;
        EXPECT_EQ(got->z, (*c.cursor)[2]) << c.name;
    }
}

TEST(DemoReaders, TheGripIsTheFirstWirelessOne) {
    const auto none = df::fast_parse_grip(R"({"sarn_grip":[{"state":{"buttons":{"a":true}}}]})");
    EXPECT_EQ(none.w, 1);
    EXPECT_FALSE(none.a);

    const auto g = df::fast_parse_grip(
        R"({"wireless_sarn_grip":[{"device_id":"G","state":{"buttons":{"a":true,"b":false},"orientation":{"w":0.5,"x":0.5}}}]})");
    EXPECT_TRUE(g.a);
    EXPECT_FALSE(g.b);
    EXPECT_FALSE(g.c);
    EXPECT_EQ(g.x, 0.5);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.z, 0);
    EXPECT_EQ(g.w, 0.5);

    // Without its blocks: the defaults; unreadable numbers too.
    const auto bare = df::fast_parse_grip(R"({"wireless_sarn_grip":[{"device_id":"G"}]})");
    EXPECT_EQ(bare.w, 1);
    EXPECT_FALSE(bare.a);
    const auto odd = df::fast_parse_grip(R"({"wireless_sarn_grip":[{"state":{"orientation":{"x":"1","w":null}}}]})");
    EXPECT_EQ(odd.x, 0);
    EXPECT_EQ(odd.w, 1);
}

TEST(DemoReaders, ArmKindAndHandednessAnywhereInTheFrame) {
    EXPECT_TRUE(df::names_pellan(R"({"type":"pellan"})"));
    EXPECT_TRUE(df::names_pellan(R"({"note":"pEllan"})"));
    EXPECT_FALSE(df::names_pellan(R"({"type":"Pellan"})"));
    EXPECT_FALSE(df::names_pellan(R"({"type":"pellan2"})"));
    EXPECT_TRUE(df::names_left_handed(R"({"handedness":"left"})"));
    EXPECT_FALSE(df::names_left_handed(R"({"handedness": "left"})"));
    EXPECT_FALSE(df::names_left_handed(R"({"handedness":"right"})"));
}

}  // namespace
