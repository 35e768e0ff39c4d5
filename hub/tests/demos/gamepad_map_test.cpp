// The gamepad's mapping from cursor, grip and buttons to the pad, and its records.
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "demos/gamepad_map.hpp"

namespace {

namespace gm = device_manager::demos::gamepad_map;
using device_manager::demos::Quat;
using gm::AxisSource;
using gm::XboxButton;

gm::GamepadParams pad_params() {
    gm::GamepadParams p;
    p.deadzone = 0.1;
    p.cursor_range = 0.05;
    p.grip_range_deg = 45;
    p.left_stick_x = {AxisSource::CursorX, false};
    p.left_stick_y = {AxisSource::CursorZ, false};
    p.right_stick_x = {AxisSource::GripYaw, false};
    p.right_stick_y = {AxisSource::GripPitch, false};
    p.right_trigger = {AxisSource::GripRoll, false};
    p.button_a = XboxButton::A;
    p.button_b = XboxButton::B;
    p.button_c = XboxButton::Start;
    return p;
}

Quat pad_about_x(double degrees) {
    const double h = degrees * std::numbers::pi / 360;
    return {std::sin(h), 0, 0, std::cos(h)};
}

gm::GamepadInputs pad_cursor_x(double x) {
    gm::GamepadInputs in;
    in.cursor = {x, 0, 0};
    return in;
}

TEST(GamepadMap, SticksAndTriggersFollowTheirSourcesThroughTheDeadZone) {
    auto inverted = pad_params();
    inverted.left_stick_x.invert = true;
    auto wide = pad_params();
    wide.deadzone = 1.5;
    auto negative = pad_params();
    negative.deadzone = -1;
    auto no_range = pad_params();
    no_range.cursor_range = 0;
    no_range.grip_range_deg = 0;
    gm::GamepadInputs rolled;
    rolled.orientation = pad_about_x(22.5);
    gm::GamepadInputs rolled_back;
    rolled_back.orientation = pad_about_x(-22.5);
    gm::GamepadInputs rolled_far;
    rolled_far.orientation = pad_about_x(90);

    const struct {
        const char* name;
        gm::GamepadInputs in;
        gm::GamepadParams p;
        double lx, rt;
    } cases[] = {
        {"x 0.03", pad_cursor_x(0.03), pad_params(), 0.5 / 0.9, 0},
        {"x -0.004, inside the dead zone", pad_cursor_x(-0.004), pad_params(), 0, 0},
        {"x 0.2, beyond the range", pad_cursor_x(0.2), pad_params(), 1, 0},
        {"x 0.03 inverted", pad_cursor_x(0.03), inverted, -0.5 / 0.9, 0},
        {"roll 22.5", rolled, pad_params(), 0, 0.4 / 0.9},
        {"roll -22.5: a trigger takes only the positive half", rolled_back, pad_params(), 0, 0},
        {"roll 90", rolled_far, pad_params(), 0, 1},
        {"dead zone 1.5 acts as 0.99", pad_cursor_x(0.0495), wide, 0, 0},
        {"dead zone 1.5, full deflection", pad_cursor_x(0.06), wide, 1, 0},
        {"negative dead zone acts as none", pad_cursor_x(0.001), negative, 0.02, 0},
        {"no ranges read zero", pad_cursor_x(0.03), no_range, 0, 0},
    };
    for (const auto& c : cases) {
        const auto s = gm::map_inputs(c.in, c.p);
        EXPECT_NEAR(s.lx, c.lx, 1e-12) << c.name;
        EXPECT_NEAR(s.rt, c.rt, 1e-12) << c.name;
    }
    EXPECT_EQ(gm::map_inputs(pad_cursor_x(-0.004), pad_params()).lx, 0.0);
    gm::GamepadInputs far_roll = rolled_far;
    EXPECT_EQ(gm::map_inputs(far_roll, no_range).rt, 0.0);
}

TEST(GamepadMap, PitchAtNinetyDegreesGivesTheWholeXRotationToRoll) {
    // Rx(30) . Ry(90): intrinsic roll 30, pitch 90.
    const double r = 30 * std::numbers::pi / 360, p = 90 * std::numbers::pi / 360;
    const Quat q{std::sin(r) * std::cos(p), std::cos(r) * std::sin(p), std::sin(r) * std::sin(p),
                 std::cos(r) * std::cos(p)};
    auto prm = pad_params();
    prm.grip_range_deg = 90;
    prm.deadzone = 0;
    prm.right_stick_x = {AxisSource::GripYaw, false};
    prm.right_stick_y = {AxisSource::GripPitch, false};
    prm.left_stick_y = {AxisSource::GripRoll, false};
    gm::GamepadInputs in;
    in.orientation = q;
    const auto s = gm::map_inputs(in, prm);
    EXPECT_EQ(s.rx, 0.0);
    EXPECT_NEAR(s.ry, 1, 1e-9);
    EXPECT_NEAR(s.ly, 30.0 / 90, 1e-6);
}

TEST(GamepadMap, GripButtonsPressThePadButtonsTheyName) {
    auto p = pad_params();
    p.button_a = p.button_b = XboxButton::Start;
    p.button_c = XboxButton::None;
    for (int mask = 0; mask < 8; ++mask) {
        gm::GamepadInputs in;
        in.a = mask & 1;
        in.b = mask & 2;
        in.c = mask & 4;
        const auto s = gm::map_inputs(in, p);
        gm::XboxState expected;
        expected.start = in.a || in.b;
        EXPECT_EQ(s, expected) << mask;
    }
    p.button_c = XboxButton::DpadLeft;
    gm::GamepadInputs c;
    c.c = true;
    EXPECT_TRUE(gm::map_inputs(c, p).dpad_left);
}

TEST(GamepadMap, AxesStayInTheirRangesForFiniteInputs) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-2, 2);
    auto p = pad_params();
    p.left_trigger = {AxisSource::CursorY, true};
    for (int i = 0; i < 20000; ++i) {
        gm::GamepadInputs in;
        in.cursor = {u(rng), u(rng), u(rng)};
        in.orientation = {u(rng), u(rng), u(rng), u(rng)};  // not normalised, as a frame may carry
        p.deadzone = u(rng);
        const auto s = gm::map_inputs(in, p);
        for (const double v : {s.lx, s.ly, s.rx, s.ry}) {
            EXPECT_GE(v, -1);
            EXPECT_LE(v, 1);
        }
        for (const double v : {s.lt, s.rt}) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 1);
        }
    }
}

const char* PAD_FULL = R"({"deadzone":0.1,"cursorRange":0.05,"gripRangeDeg":45,
  "leftStickX":{"source":"cursorX"},"leftStickY":{"source":"cursorZ","invert":true},
  "rightStickX":{"source":"gripYaw"},"rightStickY":{"source":"gripPitch"},
  "leftTrigger":{"source":"none"},"rightTrigger":{"source":"gripRoll"},
  "buttonA":"a","buttonB":"dpadUp","buttonC":"start")";

TEST(GamepadParamsReader, ReadsTheRecordAndNamesWhatIsWrong) {
    const auto ok = gm::read_gamepad_params_text(std::string(PAD_FULL) + R"(,"unknown":[1]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->rumble_enabled);
    EXPECT_EQ(ok->rumble_gain, 2.0);
    EXPECT_TRUE(ok->left_stick_y.invert);
    EXPECT_FALSE(ok->left_stick_x.invert);
    EXPECT_EQ(ok->button_b, XboxButton::DpadUp);
    EXPECT_EQ(ok->grip_range_deg, 45);

    std::string without_c = PAD_FULL;
    without_c.erase(without_c.find(",\"buttonC\""));
    const struct {
        std::string text, error;
    } bad[] = {
        {without_c + "}", "missing field `buttonC`"},
        {std::string(PAD_FULL) + R"(,"deadzone":0})", "duplicate field `deadzone`"},
        {R"({"leftStickX":{"source":"CursorX"}})",
         "unknown variant `CursorX`, expected one of `none`, `cursorX`, `cursorY`, `cursorZ`, `gripRoll`, "
         "`gripPitch`, `gripYaw`"},
        {R"({"buttonA":"dpad_up"})", "unknown variant `dpad_up`"},
        {R"({"rumbleEnabled":"true"})", "invalid type: found a string, expected a boolean"},
        {R"({"leftStickX":{"invert":false}})", "missing field `source`"},
        {"[]", "expected struct GamepadParams"},
    };
    for (const auto& c : bad) {
        const auto r = gm::read_gamepad_params_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << "\n" << r.error();
    }
    // The value reader the commands use agrees with the text reader.
    const auto v = gm::read_gamepad_params(device_manager::ordered_json::parse(std::string(PAD_FULL) + "}"));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->button_c, XboxButton::Start);
}

TEST(XboxStateWriter, WritesTheTwentyMembersWithSnakeCaseDpad) {
    gm::XboxState s;
    s.lx = 0.5;
    s.dpad_up = true;
    std::string out;
    gm::write_xbox_state(out, s);
    const auto j = device_manager::ordered_json::parse(out);
    EXPECT_EQ(j.size(), 20u);
    EXPECT_EQ(j["lx"], 0.5);
    EXPECT_EQ(j["dpad_up"], true);
    EXPECT_EQ(j["dpad_right"], false);
    for (const char* k : {"lx", "ly", "rx", "ry", "lt", "rt"}) EXPECT_TRUE(j[k].is_number()) << k;
}

}  // namespace
