// The overlay's queue rules, and its window driven through recorded windows.
#include "views/views_overlay.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "service/json_text.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"

using namespace device_manager;
using namespace device_manager::views::views_overlay;
using service_json::Category;
using service_json::Level;
using Json = device_manager::ordered_json;

namespace {

SafetyPayload payload(std::string id, std::string channel, Level level = Level::Warning) {
    SafetyPayload p;
    p.category = Category::Device;
    p.level = level;
    p.data.device_id = std::move(id);
    p.data.channel = std::move(channel);
    p.data.current_stage = "tripped";
    return p;
}

std::vector<std::string> keys(const OverlayQueue& q) {
    std::vector<std::string> out;
    for (const auto& c : q.items) out.push_back(c.key);
    return out;
}

const std::string A = card_key("A", "high_velocity"), B = card_key("B", "high_velocity"),
                  C = card_key("C", "high_velocity"), M1 = card_key("A", "motor_driver"),
                  M2 = card_key("B", "motor_driver");

TEST(OverlayQueueRules, UpsertInPlaceWithAHigherRev) {
    OverlayQueue q;
    EXPECT_TRUE(q.upsert(payload("A", "high_velocity")));
    EXPECT_TRUE(q.upsert(payload("B", "high_velocity")));
    EXPECT_TRUE(q.upsert(payload("A", "high_velocity", Level::Error)));
    EXPECT_EQ(keys(q), (std::vector<std::string>{A, B}));
    EXPECT_EQ(q.items[0].rev, 3u);
    EXPECT_EQ(q.items[0].level, Level::Error);
    EXPECT_EQ(q.focused, A);
}

TEST(OverlayQueueRules, AnActionableFocusIsKept) {
    OverlayQueue q;
    EXPECT_TRUE(q.upsert(payload("A", "motor_driver")));
    EXPECT_FALSE(q.upsert(payload("B", "motor_driver")));
    EXPECT_FALSE(q.upsert(payload("C", "high_velocity")));
    EXPECT_TRUE(q.upsert(payload("A", "motor_driver")));  // its own update
    EXPECT_EQ(keys(q), (std::vector<std::string>{M1, M2, C}));
    EXPECT_EQ(q.focused, M1);
    EXPECT_TRUE(q.items[1].actionable);
    EXPECT_FALSE(q.items[2].actionable);
    // A focused key naming no card counts as not actionable.
    q.focused = "gone";
    EXPECT_TRUE(q.upsert(payload("C", "high_velocity")));
}

TEST(OverlayQueueRules, RemovalMovesTheFocus) {
    struct Case {
        const char* what;
        std::string focused, removed;
        std::optional<std::string> then;
    } cases[] = {{"middle focused: its follower", B, B, C},
                 {"last focused: the new last", C, C, B},
                 {"another removed: unchanged", A, B, A}};
    for (const auto& c : cases) {
        OverlayQueue q;
        for (const char* id : {"A", "B", "C"}) q.upsert(payload(id, "high_velocity"));
        q.focused = c.focused;
        EXPECT_TRUE(q.remove_card(c.removed)) << c.what;
        EXPECT_EQ(q.focused, c.then) << c.what;
    }
    {
        // The key may be the card's own (a caller holding the card).
        OverlayQueue q;
        for (const char* id : {"A", "B", "C"}) q.upsert(payload(id, "high_velocity"));
        q.focused = B;
        EXPECT_TRUE(q.remove_card(q.items[1].key));
        EXPECT_EQ(q.focused, C);
    }
    OverlayQueue q;
    q.upsert(payload("A", "x"));
    EXPECT_FALSE(q.remove_card("nothing"));
    EXPECT_FALSE(q.remove_card(""));
    EXPECT_TRUE(q.remove_card(card_key("A", "x")));
    EXPECT_EQ(q.focused, std::nullopt);
}

TEST(OverlayQueueRules, RemovingByDeviceAndAwaitingRecovery) {
    OverlayQueue q;
    q.upsert(payload("A", "motor_driver"));
    q.upsert(payload("A", "high_velocity"));
    q.upsert(payload("B", "high_velocity"));
    q.upsert(payload("C", "ebrake"));
    EXPECT_TRUE(q.remove_cards_awaiting_recovery());
    EXPECT_EQ(keys(q), (std::vector<std::string>{M1}));
    EXPECT_FALSE(q.remove_cards_awaiting_recovery());
    EXPECT_TRUE(q.remove_device("A"));
    EXPECT_TRUE(q.items.empty());
    EXPECT_FALSE(q.remove_device("A"));
}

TEST(OverlayQueueRules, SizesForFocusAndCount) {
    framework::WindowConfig row;
    row.width = 380;
    row.height = 200;
    EXPECT_EQ(overlay_size(row, false, 1), framework::Size(380, 200));
    EXPECT_EQ(overlay_size(row, false, 2), framework::Size(380, 236));
    EXPECT_EQ(overlay_size(row, true, 1), framework::Size(380, 360));
    EXPECT_EQ(overlay_size(row, true, 5), framework::Size(380, 396));
}

class OverlayWindow : public ::testing::Test {
protected:
    OverlayWindow() {
        framework::WindowConfig row;
        row.label = "overlay";
        row.url = "windows/overlay/index.html";
        row.width = 380;
        row.height = 200;
        row.visible = false;
        row.decorations = false;
        row.always_on_top = true;
        row.skip_taskbar = true;
        app.table = {row};
        app.state().manage(state);
        app.state().manage(std::make_shared<SafetyNavigationPending>());
    }
    // Every posted job and the jobs they posted.
    void settle() {
        for (int i = 0; i < 3; ++i) app.drain_main();
    }
    std::optional<std::pair<double, double>> size() {
        const auto w = app.window("overlay");
        if (!w) return std::nullopt;
        return std::pair{w->width, w->height};
    }
    Json last_payload() {
        const auto e = app.events("overlay-payload");
        return e.empty() ? Json() : e.back().payload;
    }
    framework::Args args(Json a) { return framework::Args("cmd", std::move(a)); }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::shared_ptr<OverlayPayload> state = std::make_shared<OverlayPayload>();
};

TEST_F(OverlayWindow, FirstCardShowsTheWindowWithItsPayload) {
    auto p = payload("04A1", "high_velocity", Level::Error);
    display_overlay(app, p);
    settle();
    ASSERT_TRUE(app.window("overlay"));
    EXPECT_TRUE(app.window("overlay")->visible);
    EXPECT_EQ(size(), std::pair(380.0, 200.0));
    const auto expected = Json::parse(R"({"items":[{"key":"04A1\u001fhigh_velocity","actionable":false,"category":"device",
        "level":"error","data":)" + service_json::to_text(p.data) + R"(,"rev":1}],"focused":"04A1\u001fhigh_velocity"})");
    EXPECT_EQ(last_payload(), expected);
    std::string text;
    json::write_value(text, last_payload());
    EXPECT_NE(text.find(R"("04A1\u001fhigh_velocity")"), std::string::npos) << text;
}

// The window's outer bottom-right corner ends the margins (24 and 80
// logical pixels) short of its monitor's, however late the window manager
// places a window just shown (this one never moves it), and stays there as
// the cards make the window taller or shorter; a monitor too small for that
// gets the window at its top-left corner.
TEST_F(OverlayWindow, AnErrorCardFromHiddenGoesToTheCornerLessTheMarginsAndStaysThereAsItGrows) {
    struct row {
        const char* name;
        double scale;
        framework::MonitorInfo monitor;
        std::pair<int, int> shown, grown;  // physical px, 200 and 396 logical pixels high
    };
    const std::vector<row> rows = {
        {"one monitor", 1, {std::nullopt, 0, 0, 3400, 1100, 1, true}, {2996, 820}, {2996, 624}},
        {"scale 2", 2, {std::nullopt, 0, 0, 3400, 1100, 2, true}, {2592, 540}, {2592, 148}},
        {"a monitor right of another", 1, {std::nullopt, 1920, 0, 1280, 1024, 1, true}, {2796, 744}, {2796, 548}},
        {"a monitor smaller than the window", 1, {std::nullopt, 0, 0, 300, 150, 1, true}, {0, 0}, {0, 0}},
    };
    const auto last_position = [&] {
        std::string last;
        for (const auto& c : app.calls())
            if (c.rfind("position ", 0) == 0) last = c;
        return last;
    };
    // No window and no calls yet, as before the first card.
    const auto from_hidden = [&] {
        stop_overlay(app);
        state->stopping = false;
        app.destroy_window("overlay");
        settle();
        app.clear_calls();
    };
    const auto position = [](std::pair<int, int> p) {
        return "position " + std::to_string(p.first) + "," + std::to_string(p.second) + " overlay";
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        app.scale = r.scale;
        app.screens = {r.monitor};
        from_hidden();
        display_overlay(app, payload("A", "x", Level::Error));
        settle();
        EXPECT_EQ(last_position(), position(r.shown));
        // A latched motor driver joins the queue and takes the focus: the
        // window grows to 380 x 396.
        display_overlay(app, payload("A", "motor_driver", Level::Critical));
        settle();
        EXPECT_EQ(size(), std::pair(380.0, 396.0));
        EXPECT_EQ(last_position(), position(r.grown));
    }
    // A card above the error level (a latched motor driver's is critical),
    // the window's first, whatever its height; then by as little as 36 px
    // taller, and shorter again, the corner stays.
    app.scale = 1;
    app.screens = {{std::nullopt, 0, 0, 3400, 1100, 1, true}};
    from_hidden();
    display_overlay(app, payload("A", "motor_driver", Level::Critical));
    settle();
    EXPECT_EQ(size(), std::pair(380.0, 360.0));
    EXPECT_EQ(last_position(), position({2996, 660}));
    display_overlay(app, payload("B", "x", Level::Error));
    settle();
    EXPECT_EQ(size(), std::pair(380.0, 396.0));
    EXPECT_EQ(last_position(), position({2996, 624}));
    recover_overlay(app, "A", "motor_driver");
    settle();
    EXPECT_EQ(size(), std::pair(380.0, 200.0));
    EXPECT_EQ(last_position(), position({2996, 820}));
    // Another level leaves the window where it is, also as it grows.
    from_hidden();
    display_overlay(app, payload("A", "x", Level::Warning));
    display_overlay(app, payload("B", "x", Level::Warning));
    settle();
    for (const auto& c : app.calls()) {
        EXPECT_EQ(c.find("move"), std::string::npos) << c;
        EXPECT_EQ(c.find("position"), std::string::npos) << c;
    }
}

TEST_F(OverlayWindow, SecondActionableCardQueuesWithoutTheFocusAndGrowsTheWindow) {
    display_overlay(app, payload("A", "motor_driver"));
    settle();
    EXPECT_EQ(size(), std::pair(380.0, 360.0));
    display_overlay(app, payload("B", "motor_driver"));
    settle();
    EXPECT_TRUE(log.has("overlay card queued behind an actionable card; not pulling focus"));
    EXPECT_EQ(last_payload()["focused"], M1);
    EXPECT_EQ(last_payload()["items"].size(), 2u);
    EXPECT_EQ(size(), std::pair(380.0, 396.0));
}

TEST_F(OverlayWindow, DismissalsByRevAndTheirArguments) {
    display_overlay(app, payload("A", "x"));
    display_overlay(app, payload("A", "x"));
    settle();
    const auto key = card_key("A", "x");
    EXPECT_EQ(*dismiss_overlay_entry(app, args({{"key", key}, {"rev", 1}})), Json());
    EXPECT_TRUE(log.has("overlay card to dismiss had already been replaced or dropped"));
    struct Bad {
        Json args;
    } bad[] = {{{{"key", key}, {"rev", -2}}}, {{{"key", key}, {"rev", 1e30}}}, {{{"key", key}}}, {{{"rev", 2}}}};
    for (const auto& b : bad) EXPECT_FALSE(dismiss_overlay_entry(app, args(b.args))) << b.args.dump();
    for (const auto* k : {"", "unknown"}) EXPECT_EQ(*dismiss_overlay_entry(app, args({{"key", k}, {"rev", 2}})), Json());
    EXPECT_EQ(get_overlay_data(app).items.size(), 1u);
    EXPECT_EQ(*dismiss_overlay_entry(app, args({{"key", key}, {"rev", 2}})), Json());
    EXPECT_TRUE(get_overlay_data(app).items.empty());
}

TEST_F(OverlayWindow, TheLastCardGoneClosesTheWindowAndTheNextRebuildsIt) {
    display_overlay(app, payload("A", "x"));
    settle();
    recover_overlay(app, "A", "x");
    settle();
    EXPECT_FALSE(app.has_window("overlay"));
    display_overlay(app, payload("B", "x"));
    settle();
    ASSERT_TRUE(app.window("overlay"));
    EXPECT_TRUE(app.window("overlay")->visible);
}

TEST_F(OverlayWindow, StreamLossKeepsTheActionableCardAtItsHeight) {
    display_overlay(app, payload("A", "motor_driver"));
    display_overlay(app, payload("B", "x"));
    display_overlay(app, payload("C", "y"));
    settle();
    forget_cards_awaiting_recovery(app);
    settle();
    EXPECT_TRUE(log.has("event stream died; dropped the cards only a recovery could retire"));
    EXPECT_EQ(last_payload()["items"].size(), 1u);
    EXPECT_EQ(size(), std::pair(380.0, 360.0));
    forget_device_overlay(app, "A");
    settle();
    EXPECT_TRUE(log.has("dropped the overlay cards of a device that disconnected"));
    EXPECT_FALSE(app.has_window("overlay"));
}

TEST_F(OverlayWindow, EmptyStateWithCardsResendsThemAndWithoutClosesTheWindow) {
    display_overlay(app, payload("A", "x"));
    settle();
    const auto sent = app.events("overlay-payload").size();
    EXPECT_EQ(*dismiss_empty_overlay(app), Json());
    settle();
    EXPECT_TRUE(log.has("overlay drew its empty state over 1 queued card(s); re-sending them"));
    EXPECT_EQ(app.events("overlay-payload").size(), sent + 1);
    EXPECT_TRUE(app.has_window("overlay"));
    stop_overlay(app);
    EXPECT_EQ(*dismiss_empty_overlay(app), Json());
    settle();
    EXPECT_FALSE(app.has_window("overlay"));
}

TEST_F(OverlayWindow, FocusAndUnlessQueued) {
    display_overlay(app, payload("A", "x"));
    display_overlay(app, payload("B", "x"));
    settle();
    EXPECT_FALSE(display_overlay_unless_queued(app, payload("A", "x", Level::Critical)));
    EXPECT_EQ(get_overlay_data(app).items[0].level, Level::Warning);
    EXPECT_TRUE(display_overlay_unless_queued(app, payload("C", "x")));
    EXPECT_EQ(*focus_overlay_entry(app, args({{"key", "unknown"}})), Json());
    EXPECT_EQ(get_overlay_data(app).focused, card_key("C", "x"));
    EXPECT_EQ(*focus_overlay_entry(app, args({{"key", card_key("A", "x")}})), Json());
    settle();
    EXPECT_EQ(last_payload()["focused"], card_key("A", "x"));
}

TEST_F(OverlayWindow, AWindowManagerCloseBringsItBackUnlessStopping) {
    display_overlay(app, payload("A", "x"));
    settle();
    app.destroy_window("overlay");
    settle();
    ASSERT_TRUE(app.window("overlay"));
    EXPECT_TRUE(app.window("overlay")->visible);
    stop_overlay(app);
    app.destroy_window("overlay");
    settle();
    EXPECT_FALSE(app.has_window("overlay"));
}

// The overlay page's card box becomes its window's shape; a box from
// another page, or one no window has, changes nothing.
TEST_F(OverlayWindow, TheCardBoxItsPageTellsShapesTheWindow) {
    const auto shapes = [&] {
        std::vector<std::string> out;
        for (const auto& c : app.calls())
            if (c.starts_with("shape ")) out.push_back(c);
        return out;
    };
    display_overlay(app, payload("A", "motor_driver"));
    settle();
    const Json box = {{"x", 0}, {"y", 118.5}, {"width", 380}, {"height", 241.5}, {"radius", 12}};
    EXPECT_EQ(app.deliver(card_drawn_event, box, "overlay"), 1u);
    EXPECT_EQ(shapes(), std::vector<std::string>{"shape 0,118 380x241 r12 overlay"});
    app.clear_calls();
    EXPECT_EQ(app.deliver(card_drawn_event, box, "main"), 1u);
    const Json bad[] = {Json::array({0, 0, 380, 240, 12}),
                        {{"x", 0}, {"y", 0}, {"width", 380}, {"height", 240}},
                        {{"x", "0"}, {"y", 0}, {"width", 380}, {"height", 240}, {"radius", 12}},
                        {{"x", 0}, {"y", -1}, {"width", 380}, {"height", 240}, {"radius", 12}},
                        {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 240}, {"radius", 12}}};
    for (const auto& b : bad) app.deliver(card_drawn_event, b, "overlay");
    EXPECT_EQ(shapes(), std::vector<std::string>{});
    EXPECT_TRUE(log.has("overlay page told a card box the hub cannot read; its window keeps its shape"));
    // A window built again listens through the same one listener.
    recover_overlay(app, "A", "motor_driver");
    display_overlay(app, payload("B", "x"));
    settle();
    EXPECT_EQ(app.deliver(card_drawn_event, box, "overlay"), 1u);
}

TEST_F(OverlayWindow, NavigationFlagIsReadAndClearedAtOnce) {
    app.state().get<SafetyNavigationPending>()->pending = true;
    EXPECT_TRUE(check_and_clear_safety_nav_pending(app));
    EXPECT_FALSE(check_and_clear_safety_nav_pending(app));
}

TEST_F(OverlayWindow, HostileIdsKeepKeysUniqueAndSnapshotsValid) {
    const std::string big(64 * 1024, 'x');
    const std::vector<std::pair<std::string, std::string>> ids = {
        {big, "a"}, {big + "\x1f", "a"}, {big, "\x1f" "a"}, {"\x01\n\"", "c"}, {"\xff\xfe", "c"}, {"\xc3", "\x28"}, {"", ""}};
    for (const auto& [id, ch] : ids) display_overlay(app, payload(id, ch));
    settle();
    const auto snap = get_overlay_data(app);
    std::vector<std::string> seen;
    for (const auto& c : snap.items) seen.push_back(c.key);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    for (const auto& e : app.events("overlay-payload")) {
        std::string text;
        json::write_value(text, e.payload);
        EXPECT_TRUE(Json::accept(text));
    }
}

}  // namespace
