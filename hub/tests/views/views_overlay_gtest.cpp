// The overlay on real GTK and WebKit, at the scale GDK_SCALE gives (1 unset).
#include "views/windows_gui.hpp"

#include <cstdlib>

#include "service/service_json.hpp"
#include "support/json_content.hpp"

using namespace device_manager;
using namespace device_manager::framework;
using namespace device_manager::views::views_overlay;
using device_manager::service_json::Category;
using device_manager::service_json::Level;

namespace {

constexpr const char* page = "windows/overlay/index.html";

SafetyPayload payload(std::string id, std::string channel, Level level) {
    SafetyPayload p;
    p.category = Category::Device;
    p.level = level;
    p.data.device_id = std::move(id);
    p.data.channel = std::move(channel);
    p.data.current_stage = "tripped";
    return p;
}

class OverlayGui : public hub_test::WindowsGui {};

TEST_F(OverlayGui, AnErrorCardShowsTheWindowInTheCornerWithItsPayload) {
    const auto p = payload("04A1", "high_velocity", Level::Error);
    display_overlay(*app, p);
    const int s = std::getenv("GDK_SCALE") ? std::atoi(std::getenv("GDK_SCALE")) : 1;
    const XGeometry want{1280 - 380 * s - 24 * s, 1024 - 200 * s - 80 * s, 380 * s, 200 * s, true};
    EXPECT_TRUE(wait_until([&] { return x_geometry(page) == want; }))
        << x_geometry(page)->x << "," << x_geometry(page)->y << " " << x_geometry(page)->width << "x"
        << x_geometry(page)->height;
    const auto got = heard("overlay", "overlay-payload");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(hub_test::content(got[0]), hub_test::content(Json::parse(R"({"items":[{"key":"04A1\u001fhigh_velocity","actionable":false,"category":"device",
        "level":"error","data":)" + device_manager::service_json::to_text(p.data) +
                                  R"(,"rev":1}],"focused":"04A1\u001fhigh_velocity"})")));
    std::optional<Expected<Snapshot>> shot;
    app->snapshot("overlay", [&](Expected<Snapshot> v) { shot = std::move(v); });
    ASSERT_TRUE(wait_until([&] { return shot.has_value(); }));
    ASSERT_TRUE(*shot) << shot->error();
    EXPECT_GT((*shot)->colours, 1u);

    // Sizes follow the queue.
    display_overlay(*app, payload("04A1", "motor_driver", Level::Warning));
    EXPECT_TRUE(wait_until([&] { return x_geometry(page)->height == 396 * s; }));
    forget_cards_awaiting_recovery(*app);
    EXPECT_TRUE(wait_until([&] { return x_geometry(page)->height == 360 * s; }));
    recover_overlay(*app, "04A1", "motor_driver");
    EXPECT_TRUE(wait_until([&] { return !app->has_window("overlay"); }));
}

TEST_F(OverlayGui, AWindowManagerCloseWithACardBringsItBackUnlessStopping) {
    display_overlay(*app, payload("B", "x", Level::Warning));
    ASSERT_TRUE(wait_until([&] { return x_geometry(page) && x_geometry(page)->mapped; }));
    wm_close(page);
    EXPECT_TRUE(wait_until([&] { return x_geometry(page) && x_geometry(page)->mapped; }));
    stop_overlay(*app);
    wm_close(page);
    EXPECT_TRUE(wait_until([&] { return !app->has_window("overlay"); }));
    // Nothing builds it again.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(app->has_window("overlay"));
}

}  // namespace
