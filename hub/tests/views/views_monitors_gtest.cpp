// Two monitors (Xorg on the dummy driver): the pie centres on the monitor
// under the pointer, and the monitor layout marks the primary one.
#include "views/windows_gui.hpp"

#include "views/views_hid_debug.hpp"

using namespace device_manager;
using namespace device_manager::framework;
using namespace device_manager::views;

namespace {

class TwoMonitors : public hub_test::WindowsGui {
protected:
    static void SetUpTestSuite() {
        two_monitors = true;
        WindowsGui::SetUpTestSuite();
    }
    static Json bounds() { return *views_hid_debug::get_monitor_bounds_info_command(*app); }
};



TEST_F(TwoMonitors, ThePieCentresOnTheMonitorUnderThePointerNotThePrimary) {
    warp_pointer(2500, 100);
    pie::PieContext c;
    c.menu_root_ids = {"tools"};
    c.placement = pie::PiePlacement::Center;
    ASSERT_TRUE(run(views_pie::show_pie(*app, c)));
    EXPECT_TRUE(wait_until([] {
        const auto g = x_geometry("windows/pie/index.html");
        return g && g->mapped && g->x == 2580 && g->y == 240;
    })) << x_geometry("windows/pie/index.html")->x << "," << x_geometry("windows/pie/index.html")->y;
    views_pie::close_pie(*app);
}

TEST_F(TwoMonitors, TheLayoutMarksThePrimaryAndFollowsASwitch) {
    ASSERT_EQ(bounds().size(), 2u);
    const auto primary_of = [](const Json& all) {
        std::vector<std::string> names;
        for (const auto& m : all)
            if (m["is_primary"] == true) names.push_back(m["name"]);
        return names;
    };
    EXPECT_EQ(primary_of(bounds()), std::vector<std::string>{"DUMMY0"});
    ASSERT_TRUE(xorg->set_primary(1));
    EXPECT_TRUE(wait_until([&] { return primary_of(bounds()) == std::vector<std::string>{"DUMMY1"}; })) << bounds().dump();
    for (const auto& m : bounds()) {
        EXPECT_EQ(m["width"], 1920.0);
        EXPECT_EQ(m["height"], 1080.0);
    }
    ASSERT_TRUE(xorg->set_primary(0));
}

}  // namespace
