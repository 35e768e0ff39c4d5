// The HID debug and logs windows against recorded windows.
#include "views/views_hid_debug.hpp"
#include "views/views_logs.hpp"

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

using namespace device_manager;
using namespace device_manager::views;
using device_manager::framework::MonitorInfo;
using Json = device_manager::ordered_json;

namespace {

framework::WindowConfig logs_row() {
    framework::WindowConfig c;
    c.label = "logs";
    c.url = "windows/logs/index.html";
    c.width = 1000;
    c.height = 750;
    return c;
}

class HidDebugWindows : public ::testing::Test {
protected:
    hub_test::FakeApp app;
};

TEST_F(HidDebugWindows, ConfigurationFieldByField) {
    const auto c = views_hid_debug::hid_debug_window_config();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->label, "hid-debug");
    EXPECT_EQ(c->url, "windows/hid-debug/index.html");
    EXPECT_EQ(c->title, "Korva Hub - pointing device");
    EXPECT_FALSE(c->visible);
    EXPECT_EQ(c->width, 800);
    EXPECT_EQ(c->height, 600);
    EXPECT_EQ(c->min_width, 400);
    EXPECT_EQ(c->min_height, 320);
    EXPECT_TRUE(c->center);
    EXPECT_TRUE(c->transparent);
    EXPECT_EQ(c->title_bar_style, "Transparent");
    EXPECT_EQ(c->scroll_bar_style, "fluentOverlay");
    EXPECT_EQ(c->effects, (std::vector<std::string>{"mica", "acrylic", "blur"}));
}

TEST_F(HidDebugWindows, OpeningTwiceLeavesOneWindowShownAndFocused) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*app.run(views_hid_debug::open_hid_debug_window(app)), Json());
    EXPECT_EQ(app.calls(), (std::vector<std::string>{"create hid-debug", "show hid-debug", "focus hid-debug",
                                                     "show hid-debug", "focus hid-debug"}));
    ASSERT_TRUE(app.window("hid-debug"));
    EXPECT_TRUE(app.window("hid-debug")->visible);
}

TEST_F(HidDebugWindows, FailuresAnswerTheFrameworkTextAndAFailedShowAsksNoFocus) {
    app.fail = {"show"};
    EXPECT_EQ(app.run(views_hid_debug::open_hid_debug_window(app)).error(), "show refused");
    EXPECT_EQ(app.calls().back(), "show hid-debug");
    // The built window stays and is reused.
    app.fail = {"focus"};
    EXPECT_EQ(app.run(views_hid_debug::open_hid_debug_window(app)).error(), "focus refused");
    EXPECT_EQ(app.calls().back(), "focus hid-debug");
    app.fail = {"create"};
    EXPECT_EQ(*app.run(views_logs::open_logs_window(app)), Json());  // no "logs" row
    app.table = {logs_row()};
    EXPECT_EQ(app.run(views_logs::open_logs_window(app)).error(), "build refused");
}

TEST_F(HidDebugWindows, CloseOfNoWindowAnswersNullAndEmitsNothing) {
    EXPECT_EQ(*app.run(views_hid_debug::close_hid_debug_window(app)), Json());
    EXPECT_TRUE(app.calls().empty());
    EXPECT_TRUE(app.events("hid-debug-window-closed").empty());
    (void)app.run(views_hid_debug::open_hid_debug_window(app));
    EXPECT_EQ(*app.run(views_hid_debug::close_hid_debug_window(app)), Json());
    EXPECT_FALSE(app.has_window("hid-debug"));
}

TEST_F(HidDebugWindows, ClosedEventGoesToEveryWindowWithNull) {
    views_hid_debug::emit_closed(app);
    const auto e = app.events("hid-debug-window-closed");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].label, "");
    EXPECT_EQ(e[0].payload, Json());
}

TEST_F(HidDebugWindows, LogsWindowFromItsRowOnceAndRaisedAfter) {
    EXPECT_EQ(*app.run(views_logs::open_logs_window(app)), Json());
    EXPECT_TRUE(app.calls().empty());
    app.table = {logs_row()};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*app.run(views_logs::open_logs_window(app)), Json());
    EXPECT_EQ(app.calls(),
              (std::vector<std::string>{"create logs", "show logs", "focus logs", "show logs", "focus logs"}));
    EXPECT_EQ(app.window("logs")->width, 1000);
}

TEST_F(HidDebugWindows, AnsweredStateIsTheSnapshotOrNull) {
    EXPECT_EQ(*views_hid_debug::get_hid_debug_state(std::nullopt), Json());
    const auto s = views_hid_debug::get_hid_debug_state(views_hid_debug::HidDebugSnapshot{1.5f, -2, "swipe", {"a", "b"}});
    EXPECT_EQ(*s, Json::parse(R"({"mouse_x":1.5,"mouse_y":-2.0,"sm_gesture":"swipe","dsl_gestures":["a","b"]})"));
}

MonitorInfo monitor(std::optional<std::string> name, int x, int y, int w, int h, double s, bool primary) {
    return MonitorInfo{std::move(name), x, y, w, h, s, primary};
}

TEST(MonitorBounds, LogicalUnitsAndPrimaryByName) {
    struct Case {
        const char* what;
        std::vector<MonitorInfo> in;
        Json expected;
    } cases[] = {
        {"scale 2 at the origin",
         {monitor("DUMMY0", 0, 0, 3840, 2160, 2, true)},
         Json::parse(R"([{"name":"DUMMY0","x":0.0,"y":0.0,"width":1920.0,"height":1080.0,"scale_factor":2.0,"is_primary":true}])")},
        {"two of one name, both primary",
         {monitor("A", 0, 0, 100, 100, 1, false), monitor("A", 100, 0, 100, 100, 1, true), monitor(std::nullopt, 200, 0, 100, 100, 1, false)},
         Json::parse(R"([{"name":"A","x":0.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":true},
                         {"name":"A","x":100.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":true},
                         {"name":null,"x":200.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":false}])")},
        {"no primary, all false",
         {monitor("A", 0, 0, 100, 100, 1, false), monitor("B", 100, 0, 100, 100, 1, false)},
         Json::parse(R"([{"name":"A","x":0.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":false},
                         {"name":"B","x":100.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":false}])")},
        {"an unnamed primary marks none",
         {monitor(std::nullopt, 0, 0, 100, 100, 1, true), monitor(std::nullopt, 100, 0, 100, 100, 1, false)},
         Json::parse(R"([{"name":null,"x":0.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":false},
                         {"name":null,"x":100.0,"y":0.0,"width":100.0,"height":100.0,"scale_factor":1.0,"is_primary":false}])")},
        {"division in single precision",
         {monitor("C", 1, 0, 1000, 1000, 3, true)},
         Json{{{"name", "C"}, {"x", double(1.0f / 3.0f)}, {"y", 0.0}, {"width", double(1000.0f / 3.0f)},
               {"height", double(1000.0f / 3.0f)}, {"scale_factor", 3.0}, {"is_primary", true}}}},
    };
    for (const auto& c : cases) {
        Json out = Json::array();
        for (const auto& m : views_hid_debug::monitor_bounds(c.in)) out.push_back(views_hid_debug::to_json(m));
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST_F(HidDebugWindows, MonitorBoundsCommandAnswersTheArray) {
    app.screens = {monitor("DUMMY0", 0, 0, 3840, 2160, 2, true)};
    EXPECT_EQ((*views_hid_debug::get_monitor_bounds_info_command(app))[0]["width"], 1920.0);
}

}  // namespace
