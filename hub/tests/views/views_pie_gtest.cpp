// The pie window on real GTK and WebKit: placement under the pointer, the
// context before the show, the hidden event after a close, a destroyed window.
#include "views/windows_gui.hpp"

using namespace device_manager;
using namespace device_manager::framework;
using namespace device_manager::views::views_pie;

namespace {

constexpr const char* page = "windows/pie/index.html";

pie::PieContext context(std::vector<std::string> roots, std::string placement) {
    pie::PieContext c;
    c.menu_root_ids = std::move(roots);
    c.placement = placement == "cursor" ? pie::PiePlacement::Cursor : pie::PiePlacement::Center;
    c.source = "keyboard";
    c.haptics_enabled = true;
    c.schema_version = 1;
    return c;
}

class PieGui : public hub_test::WindowsGui {};

TEST_F(PieGui, AtTheCursorNearTheRightEdgeThenCentredThenClosed) {
    warp_pointer(1180, 500);
    ASSERT_TRUE(run(show_pie(*app, context({"tools"}, "cursor"))));
    EXPECT_TRUE(wait_until([] {
        const auto g = x_geometry(page);
        return g && g->mapped && g->x + g->width == 1280 && g->y == 200;
    })) << x_geometry(page)->x << "," << x_geometry(page)->y;
    const auto sent = heard("pie", "pie-context");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["menuRootIds"], Json::array({"tools"}));
    EXPECT_EQ(sent[0]["placement"], "cursor");
    EXPECT_EQ(sent[0]["hapticsEnabled"], true);
    std::optional<Expected<Snapshot>> shot;
    app->snapshot("pie", [&](Expected<Snapshot> v) { shot = std::move(v); });
    ASSERT_TRUE(wait_until([&] { return shot.has_value(); }));
    ASSERT_TRUE(*shot) << shot->error();
    EXPECT_GT((*shot)->colours, 1u);

    ASSERT_TRUE(run(show_pie(*app, context({"quick-actions"}, "center"))));
    EXPECT_TRUE(wait_until([] { return x_geometry(page)->x == 340 && x_geometry(page)->y == 212; }));
    close_pie(*app);
    EXPECT_TRUE(wait_until([] { return !x_geometry(page)->mapped; }));
    EXPECT_EQ(heard("pie", "pie-hidden"), Json::array({nullptr}));
    EXPECT_EQ(*get_pie_data(*app), Json());
}

TEST_F(PieGui, ADestroyedWindowReleasesAndTheNextSummonBuildsAndListensAgain) {
    ASSERT_TRUE(run(show_pie(*app, context({"quick-actions"}, "center"))));
    EXPECT_TRUE(pie::position_freeze::OPEN);
    wm_close(page);
    EXPECT_TRUE(wait_until([] { return !app->has_window("pie"); }));
    EXPECT_TRUE(log->has("[PIE] pie window destroyed; releasing cursor lock and app freeze"));
    EXPECT_FALSE(pie::position_freeze::OPEN);
    EXPECT_FALSE(install_safety_net::INSTALLED);
    ASSERT_TRUE(run(show_pie(*app, context({"tools"}, "center"))));
    EXPECT_TRUE(install_safety_net::INSTALLED);
    EXPECT_TRUE(wait_until([] { return x_geometry(page) && x_geometry(page)->mapped; }));
    ASSERT_TRUE(app->close("pie"));
    EXPECT_EQ(log->count("[PIE] pie window destroyed; releasing cursor lock and app freeze"), 2u);
}

}  // namespace
