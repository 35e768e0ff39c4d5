// The pie window's placement rules, and its menu cycle through recorded windows.
#include "views/views_pie.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/recorded_pie_tasks.hpp"

using namespace device_manager;
using namespace device_manager::views::views_pie;
using device_manager::framework::MonitorInfo;
using device_manager::framework::Point;
using device_manager::framework::Size;
using Json = device_manager::ordered_json;

namespace {

MonitorInfo screen(int x, int y, int w, int h, bool primary = false) {
    return MonitorInfo{"M" + std::to_string(x), x, y, w, h, 1, primary};
}

TEST(PiePlacement, CentredOnCursorOrMonitorAndKeptOnIt) {
    const auto m = screen(0, 0, 1920, 1080);
    struct Case {
        const char* what;
        Size window;
        std::optional<Point> cursor;
        MonitorInfo monitor;
        bool at_cursor;
        Point expected;
    } cases[] = {
        {"at the cursor", {600, 600}, Point{900, 500}, m, true, {600, 200}},
        {"cursor 100 px from the right edge", {600, 600}, Point{1820, 540}, m, true, {1320, 240}},
        {"cursor near the top-left", {600, 600}, Point{10, 10}, m, true, {0, 0}},
        {"centre asked", {600, 600}, Point{10, 10}, m, false, {660, 240}},
        {"cursor unknown", {600, 600}, std::nullopt, m, true, {660, 240}},
        {"second monitor", {600, 600}, std::nullopt, screen(1920, 0, 1920, 1080), false, {2580, 240}},
        {"larger than the monitor", {3000, 2000}, std::nullopt, m, false, {0, 0}},
        {"halves away from zero", {601, 601}, Point{1000, 500}, m, true, {700, 200}},
        {"negative coordinates", {600, 600}, Point{-1000, -500}, screen(-1920, -1080, 1920, 1080), true, {-1300, -800}},
    };
    for (const auto& c : cases) EXPECT_EQ(pie_position(c.window, c.cursor, c.monitor, c.at_cursor), c.expected) << c.what;
}

class PieWindow : public ::testing::Test {
protected:
    PieWindow() {
        framework::WindowConfig row;
        row.label = "pie";
        row.url = "windows/pie/index.html";
        row.width = 600;
        row.height = 600;
        row.visible = false;
        app.table = {row};
        app.screens = {screen(0, 0, 1920, 1080, true), screen(1920, 0, 1920, 1080)};
        app.state().manage(std::make_shared<PieState>());
        app.state().manage<pie::PieTasks>(tasks);
        pie::force_duck::PIE_OPEN = false;
        pie::position_freeze::OPEN = false;
        install_safety_net::INSTALLED = false;
    }
    static pie::PieContext context(std::vector<std::string> roots, std::string placement = "center") {
        pie::PieContext c;
        c.menu_root_ids = std::move(roots);
        c.placement = placement == "cursor" ? pie::PiePlacement::Cursor : pie::PiePlacement::Center;
        c.source = "keyboard";
        c.haptics_enabled = true;
        c.schema_version = 1;
        return c;
    }
    // A whole context as the pages send it.
    static Json context_json(Json roots, std::string placement = "center") {
        return {{"menuRootIds", std::move(roots)}, {"source", "keyboard"},       {"placement", std::move(placement)},
                {"devices", Json::array()},      {"freeformGatedRootIds", Json::array()},
                {"isFreeformSession", false},    {"supportsWorkspacePivot", false}, {"capabilities", Json::array()},
                {"hapticsEnabled", true},        {"keystrokes", Json::array()},   {"schemaVersion", 1}};
    }
    framework::Done show(pie::PieContext c) { return app.run(show_pie(app, std::move(c))); }
    Point position() { return app.window("pie")->position; }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::shared_ptr<hub_test::RecordedPieTasks> tasks = std::make_shared<hub_test::RecordedPieTasks>();
};

TEST_F(PieWindow, QuickActionsShowFreezeAndToggleClosed) {
    ASSERT_TRUE(show(context({"quick-actions"})));
    ASSERT_TRUE(app.window("pie"));
    EXPECT_TRUE(app.window("pie")->visible);
    EXPECT_TRUE(pie::force_duck::PIE_OPEN);
    EXPECT_TRUE(pie::position_freeze::OPEN);
    EXPECT_EQ(tasks->calls(), (std::vector<std::string>{"duck", "freeze"}));
    const auto sent = app.events("pie-context");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload,
              Json::parse(R"({"menuRootIds":["quick-actions"],"source":"keyboard","placement":"center",)"
                          R"("holdButton":null,"devices":[],"primaryDeviceId":null,"activeSession":null,)"
                          R"("freeformGatedRootIds":[],"isFreeformSession":false,"supportsWorkspacePivot":false,)"
                          R"("capabilities":[],"hapticsEnabled":true,"keystrokes":[],"registryActions":[],)"
                          R"("schemaVersion":1})"));
    // The context goes out before the window is shown.
    const auto calls = app.calls();
    EXPECT_EQ(calls.back(), "show pie");

    tasks->clear();
    ASSERT_TRUE(show(context({"quick-actions"})));
    EXPECT_TRUE(log.has("[PIE] quick actions summoned while open; closing"));
    EXPECT_FALSE(app.window("pie")->visible);
    EXPECT_EQ(app.events("pie-hidden").size(), 1u);
    EXPECT_EQ(*get_pie_data(app), Json());
    EXPECT_FALSE(pie::force_duck::PIE_OPEN);
    EXPECT_EQ(tasks->calls(), (std::vector<std::string>{"restore", "release"}));
}

TEST_F(PieWindow, AnotherMenuReplacesTheContextAndReleases) {
    ASSERT_TRUE(show(context({"quick-actions"})));
    tasks->clear();
    ASSERT_TRUE(show(context({"tools"})));
    EXPECT_TRUE(log.has("[PIE] reusing warm pie window"));
    EXPECT_EQ((*get_pie_data(app))["menuRootIds"], Json({"tools"}));
    EXPECT_FALSE(pie::position_freeze::OPEN);
    EXPECT_EQ(tasks->calls(), (std::vector<std::string>{"duck", "release"}));
    // From another menu, quick actions show and freeze.
    tasks->clear();
    ASSERT_TRUE(show(context({"quick-actions"})));
    EXPECT_TRUE(app.window("pie")->visible);
    EXPECT_EQ(tasks->calls(), (std::vector<std::string>{"duck", "freeze"}));
}

TEST_F(PieWindow, PlacesOnTheMonitorUnderThePointer) {
    app.cursor = Point{3000, 100};
    ASSERT_TRUE(show(context({"tools"}, "center")));
    EXPECT_EQ(position(), Point(2580, 240));
    close_pie(app);
    app.cursor = Point{1820, 540};
    ASSERT_TRUE(show(context({"tools"}, "cursor")));
    EXPECT_EQ(position().first + 600, 1920);
}

TEST_F(PieWindow, WithoutMonitorInformationWithinTheDefaultScreen) {
    app.screens.clear();
    app.fail = {"outer_size"};
    ASSERT_TRUE(show(context({"tools"}, "center")));
    EXPECT_EQ(position(), Point(660, 240));
}

TEST_F(PieWindow, AFailedPositionFallsBackToThePositioner) {
    app.fail = {"set_position"};
    ASSERT_TRUE(show(context({"tools"})));
    EXPECT_TRUE(log.has("[PIE] set_position failed: position refused; falling back to positioner centre"));
    const auto calls = app.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "move center pie"), calls.end());
}

TEST_F(PieWindow, ADestroyedWindowReleasesAndTheNextSummonListensAgain) {
    ASSERT_TRUE(show(context({"quick-actions"})));
    tasks->clear();
    app.destroy_window("pie");
    app.drain_main();
    EXPECT_TRUE(log.has("[PIE] pie window destroyed; releasing cursor lock and app freeze"));
    EXPECT_FALSE(pie::position_freeze::OPEN);
    EXPECT_FALSE(pie::force_duck::PIE_OPEN) << "the duck is lifted too: no close step will come";
    EXPECT_FALSE(install_safety_net::INSTALLED);
    EXPECT_EQ(tasks->calls(), (std::vector<std::string>{"restore", "release"}));
    ASSERT_TRUE(show(context({"tools"})));
    const auto calls = app.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create pie"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "listen pie"), 2);
    EXPECT_TRUE(install_safety_net::INSTALLED);
}

TEST_F(PieWindow, FailuresKeepTheAttemptsContextAndHoldNothing) {
    app.fail = {"show"};
    EXPECT_EQ(show(context({"tools"})).error(), "show refused");
    EXPECT_TRUE(tasks->calls().empty());
    EXPECT_FALSE(pie::force_duck::PIE_OPEN);
    app.fail = {"create"};
    app.destroy_window("pie");
    app.drain_main();
    EXPECT_EQ(show(context({"other"})).error(), "pie window build failed: build refused");
    app.table.clear();
    EXPECT_EQ(show(context({"last"})).error(), "pie window config missing");
    EXPECT_EQ((*get_pie_data(app))["menuRootIds"], Json({"last"}));
}

TEST_F(PieWindow, CommandArguments) {
    const auto run = [&](Json args) { return app.run(show_pie_command(app, framework::Args("show_pie", std::move(args)))); };
    EXPECT_FALSE(run({{"context", {{"placement", "center"}}}}));
    EXPECT_FALSE(run({{"context", {{"menuRootIds", {"a"}}}}}));
    EXPECT_FALSE(run(Json::object()));
    std::vector<std::string> many(10000, "root");
    auto whole = context_json(many, "cursor");
    whole["schemaVersion"] = 3;
    EXPECT_EQ(*run({{"context", whole}}), Json());
    EXPECT_EQ((*get_pie_data(app))["menuRootIds"].size(), 10000u);
    EXPECT_EQ((*get_pie_data(app))["schemaVersion"], 3);
    // A broken context is refused with the reader's message and the window
    // keeps the context it had.
    auto lacking = context_json({"other"});
    lacking.erase("hapticsEnabled");
    EXPECT_EQ(run({{"context", lacking}}).error(),
              "invalid args `context` for command `show_pie`: missing field `hapticsEnabled`");
    auto centred = context_json({"other"});
    centred["placement"] = "Center";
    EXPECT_EQ(run({{"context", centred}}).error(),
              "invalid args `context` for command `show_pie`: unknown variant `Center`, expected `center` or `cursor` "
              "at `placement`");
    EXPECT_EQ((*get_pie_data(app))["menuRootIds"].size(), 10000u);
    for (bool lock : {true, false}) EXPECT_EQ(*pie_lock_cursor(framework::Args("pie_lock_cursor", {{"lock", lock}})), Json());
    EXPECT_EQ(*close_pie_command(app), Json());
    EXPECT_EQ(*get_pie_data(app), Json());
}

}  // namespace
