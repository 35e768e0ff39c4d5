#include "hid/io/mouse_controller.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "hid/io/recording_driver.hpp"

namespace {

namespace mio = device_manager::hid::io;
using Monitor = device_manager::framework::MonitorInfo;
using Lines = std::vector<std::string>;

Monitor screen(int x, int y, int w, int h, double scale = 1) { return {std::nullopt, x, y, w, h, scale, false}; }

// A controller over a driver that writes its calls down, on one 1000 x 800 monitor.
struct Controller {
    std::shared_ptr<hub_test::DriverLog> log = std::make_shared<hub_test::DriverLog>();
    mio::MouseController mc{std::make_shared<hub_test::RecordingDriver>(log)};
    explicit Controller(std::vector<Monitor> monitors = {screen(0, 0, 1000, 800)}) {
        EXPECT_EQ(mc.set_monitors(monitors), monitors.size());
    }
    Lines calls() {
        auto c = log->snapshot();
        log->calls.clear();
        return c;
    }
};

TEST(MouseController, TheKeptPositionRunsPastTheEdgeAndTheInjectedOneStaysInside) {
    Controller c;
    EXPECT_EQ(c.mc.position(), (std::pair<float, float>{500, 400}));
    auto s = c.mc.mouse_settings();
    s.velocity_factor = 0;
    s.scaling_factor = 1000;  // 1 px per mm
    c.mc.set_mouse_settings(s);
    c.mc.move_mouse(0.65f, 0, 0, 0, 1);  // 650 px right: 150 past the edge
    EXPECT_FLOAT_EQ(c.mc.position().first, 1150);
    EXPECT_EQ(c.calls(), (Lines{"move 999 400 Absolute"}));
    c.mc.move_mouse(0.1f, 0, 0, 0, 1);  // 250 past
    EXPECT_FLOAT_EQ(c.mc.position().first, 1200);
    EXPECT_EQ(c.mc.previous_position().first, 1150);
    c.mc.move_mouse(0, 0.3f, 0, 0, 1);  // up: screen y grows downwards
    EXPECT_FLOAT_EQ(c.mc.position().second, 100);
    EXPECT_EQ(c.calls(), (Lines{"move 999 400 Absolute", "move 999 100 Absolute"}));
}

TEST(MouseController, AccelerationOnlyStrictlyInsideAMonitor) {
    Controller c;
    auto s = c.mc.mouse_settings();
    s.velocity_factor = 100;
    s.scaling_factor = 1000;
    c.mc.set_mouse_settings(s);
    c.mc.move_mouse(0.01f, 0, 0, 0, 0.1f);  // inside: factor 1 + 100 x 0.01 = 2
    EXPECT_FLOAT_EQ(c.mc.position().first, 520);
    c.mc.move_mouse(0.48f, 0, 0, 0, 0);  // to the right edge, no speed
    EXPECT_FLOAT_EQ(c.mc.position().first, 1000);
    c.mc.move_mouse(0.01f, 0, 0, 0, 0.1f);  // on the edge: factor 1
    EXPECT_FLOAT_EQ(c.mc.position().first, 1010);
}

TEST(MouseController, BelowTheDeadZoneTheKeptPositionMovesButNothingIsInjected) {
    Controller c;
    auto s = c.mc.mouse_settings();
    s.dead_zone = 0.01f;
    s.velocity_factor = 0;
    s.scaling_factor = 1000;
    c.mc.set_mouse_settings(s);
    c.mc.move_mouse(0.01f, 0, 0, 0, 0.005f);
    EXPECT_FLOAT_EQ(c.mc.position().first, 510);
    EXPECT_EQ(c.calls(), Lines{});
    c.mc.move_mouse(0.01f, 0, 0, 0, 0.02f);
    EXPECT_EQ(c.calls(), (Lines{"move 520 400 Absolute"}));
}

TEST(MouseController, AbsoluteModeMapsTheCalibrationOntoTheFirstMonitor) {
    Controller c({screen(0, 0, 1000, 800), screen(1000, 0, 500, 500)});
    auto s = c.mc.mouse_settings();
    s.absolute_movement = true;
    c.mc.set_mouse_settings(s);
    c.mc.move_mouse(0.05f, 0.05f, 0, 0, 0);
    EXPECT_EQ(c.calls(), Lines{}) << "no calibration: ignored";
    c.mc.set_calibration(mio::Calibration{-0.1f, 0.1f, 0.0f, 0.2f});
    c.mc.move_mouse(-0.1f, 0.0f, 0, 0, 0);
    c.mc.move_mouse(0.1f, 0.2f, 0, 0, 0);
    c.mc.move_mouse(0.0f, 0.1f, 0, 0, 0);
    c.mc.move_mouse(0.0f, -0.1f, 0, 0, 0);  // outside the rectangle: kept outside, injected inside
    EXPECT_FLOAT_EQ(c.mc.position().second, -400);
    EXPECT_EQ(c.calls(), (Lines{"move 1 1 Absolute", "move 999 799 Absolute", "move 500 400 Absolute",
                                "move 500 1 Absolute"}));
}

TEST(MouseController, ScrollTicksFromTheDisplacementPastTheDeadZone) {
    struct Case {
        bool invert;
        float vertical;  // vertical axis · (origin - cursor)
        Lines calls;
    };
    const Case cases[] = {
        {false, 0.015f, {"scroll 1 Vertical", "scroll 1 Vertical", "scroll 1 Vertical"}},
        {false, -0.015f, {"scroll -1 Vertical", "scroll -1 Vertical", "scroll -1 Vertical"}},
        {false, 0.004f, {}},
        {true, 0.015f, {"scroll -1 Vertical", "scroll -1 Vertical", "scroll -1 Vertical"}},
    };
    for (const auto& k : cases) {
        Controller c;
        auto s = c.mc.mouse_settings();
        s.scroll_dead_zone = 0.005f;
        s.scroll_sensitivity = 100;
        s.invert_scroll_y = k.invert;
        c.mc.set_mouse_settings(s);
        c.mc.set_scroll_plane({0, 0, 0}, {1, 0, 0}, {0, 0, 1});
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.mc.scroll_mouse({0, 0, -k.vertical}), !k.calls.empty());
        EXPECT_EQ(c.calls(), k.calls) << k.vertical << (k.invert ? " inverted" : "");
    }
    Controller c;
    c.mc.set_scroll_plane({0, 0, 0}, {1, 0, 0}, {0, 0, 1});
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(c.mc.scroll_mouse({nan, nan, nan}));
    c.mc.scroll_mouse({inf, -inf, inf});
    c.mc.scroll_mouse({0.2f, 0, 0});
    for (const auto& line : c.calls()) EXPECT_EQ(line.find("scroll 0"), std::string::npos) << line;
    EXPECT_TRUE(std::isfinite(c.mc.scroll_residual().first));
}

TEST(MouseController, ClicksAndGripButtonsInOrder) {
    Controller c;
    c.mc.tap_to_click();
    c.mc.sarn_grip_mouse_click({true, false, false}, {});
    c.mc.sarn_grip_mouse_click({}, {true, false, false});
    c.mc.sarn_grip_mouse_click({true, true, true}, {});
    c.mc.sarn_grip_mouse_click({true, true, false}, {true, true, true});
    EXPECT_EQ(c.calls(), (Lines{"button Left Press", "button Left Release", "button Left Press", "button Left Release",
                                "button Left Press", "button Right Press"}));
}

TEST(MouseController, OnlyTheFirstMonitorListPlacesThePointerAndUnusableMonitorsAreLeftOut) {
    Controller c;
    EXPECT_EQ(c.mc.set_monitors({screen(0, 0, 3000, 3000)}), 1u);
    EXPECT_EQ(c.mc.position(), (std::pair<float, float>{500, 400}));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(c.mc.set_monitors({screen(0, 0, 1, 1), screen(0, 0, 100, 100, 0), screen(0, 0, 100, 100, -1),
                                 screen(0, 0, 100, 100, nan), screen(0, 0, 100, 100, inf), screen(0, 0, 3, 100, 2)}),
              0u);
    EXPECT_EQ(c.mc.monitors().size(), 1u) << "an unusable list leaves the last good one";
    EXPECT_EQ(c.mc.set_monitors({screen(0, 0, 0, 0), screen(10, 10, 4, 4, 2)}), 1u);
}

TEST(MouseController, LogicalPixelsReachTheServerByTheirMonitorsScale) {
    Controller c({screen(0, 0, 3840, 2160, 2)});
    EXPECT_EQ(c.mc.position(), (std::pair<float, float>{960, 540}));
    auto s = c.mc.mouse_settings();
    s.velocity_factor = 0;
    s.scaling_factor = 1000;
    c.mc.set_mouse_settings(s);
    c.mc.move_mouse(0.04f, 0.04f, 0, 0, 1);  // to logical (1000, 500)
    c.mc.step_pointer(5, -3);
    EXPECT_EQ(c.calls(), (Lines{"move 2000 1000 Absolute", "move 10 -6 Relative"}));
    EXPECT_EQ(c.mc.position(), (std::pair<float, float>{1005, 497}));
}

TEST(MouseController, PixelsSaturateAndNanIsZero) {
    EXPECT_EQ(mio::to_pixels(1.9), 1);
    EXPECT_EQ(mio::to_pixels(-1.9), -1);
    EXPECT_EQ(mio::to_pixels(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(mio::to_pixels(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(mio::to_pixels(std::nan("")), 0);
    // A move that is not finite leaves the pointer where it was.
    Controller c;
    c.mc.move_mouse(std::nanf(""), 0, 0, 0, 1);
    c.mc.move_mouse(0.01f, 0, 0, 0, std::numeric_limits<float>::infinity());
    c.mc.move_mouse(0.01f, 0, 0, 0, std::nanf(""));
    c.mc.step_pointer(std::numeric_limits<float>::infinity(), 0);
    EXPECT_EQ(c.mc.position(), (std::pair<float, float>{500, 400}));
    EXPECT_EQ(c.calls(), Lines{});
}

}  // namespace
