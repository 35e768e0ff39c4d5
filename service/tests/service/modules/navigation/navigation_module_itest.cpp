// The navigation module over real sessions and arm views on a simulated arm:
// the behaviour table and its events, the bubble and clutch behaviours ticked
// by the test, the snapshot contributions and the configure entry.
// ctest: one process per test

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "service/events/device_events.hpp"
#include "service/modules/navigation/bubble_navigation.hpp"
#include "service/modules/navigation/clutch_navigation.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "support/arm_view_rig.hpp"
#include "support/setting_reset.hpp"

namespace korva::modules::navigation {
namespace {

using glm::vec3;
using service::sessions::space;

// Records what the module does with it.
struct fake_behaviour final : base_navigation_behaviour {
    struct calls {
        int ticks = 0, disengages = 0, updates = 0, destroyed = 0;
    };
    fake_behaviour(navigation_mode m, std::shared_ptr<calls> c) : _mode(m), _calls(std::move(c)) {}
    ~fake_behaviour() override { ++_calls->destroyed; }
    navigation_mode mode() const override { return _mode; }
    void tick() override { ++_calls->ticks; }
    void disengage() override { ++_calls->disengages; }
    bool is_engaged() const override { return true; }
    std::string serialize_state() const override { return {}; }
    std::string serialize_config() const override { return "{}"; }

    navigation_mode _mode;
    std::shared_ptr<calls> _calls;
};

class NavigationModule : public test::arm_view_fixture {
protected:
    void SetUp() override {
        arm_view_fixture::SetUp();
        core::modules::create_all();
        module = core::modules::get_by_type<navigation_module>();
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(module->start());
        core::time::delta_time = 0.001;
    }

    navigation_action_result install(const std::shared_ptr<session>& s,
                                     const std::shared_ptr<view>& v, navigation_mode mode,
                                     const std::shared_ptr<fake_behaviour::calls>& calls) {
        return module->install_behaviour(
            s, v, mode, [&] { return std::make_unique<fake_behaviour>(mode, calls); },
            [&](base_navigation_behaviour&) { ++calls->updates; });
    }
    std::vector<std::string> names() {
        service::events::event_bus::instance().dispatch_all();
        std::vector<std::string> out;
        for (const auto& e : seen.seen())
            if (e.name.starts_with("navigation-")) out.push_back(e.name + " " + e.envelope);
        return out;
    }
    void disconnect(devices::device_family family, const std::string& device_id) {
        service::events::event_bus::instance().enqueue(
            service::events::event<service::events::device_disconnected_event_data>(
                std::string(), {family, device_id}));
        service::events::event_bus::instance().dispatch_all();
    }
    std::string envelope(const char* name, std::uint32_t session_id, const char* mode) const {
        return std::string(name) + R"( {"name":")" + name +
               R"(","category":"feature","level":"notice","data":{"session_id":)" +
               std::to_string(session_id) + R"(,"device_id":")" + id + R"(","mode":")" + mode +
               R"("},"message":""})";
    }
    // The simulated arm's cursor at `p` (device space), as the view reads it.
    void place(vec3 p, const std::shared_ptr<view>& v) {
        sim::torvik3::motion m;
        m.position = {p.x, p.y, p.z};
        rig.arm.set_motion(m);
        ASSERT_TRUE(test::eventually([&] {
            v->probe_positional_information();
            engine.drive_tick();
            return glm::length(rig.device->get_state(false).cursor_position - p) < 1e-6f;
        })) << rig.device->get_state(false).cursor_position.x;
    }

    navigation_module* module = nullptr;
};

TEST_F(NavigationModule, InstallUpdatesSwapsAndStops) {
    auto v = arm_view(3);
    auto s = sessions.back();
    auto calls = std::make_shared<fake_behaviour::calls>();
    auto r = install(s, v, navigation_mode::bubble, calls);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.message, prefix(3) + "Started bubble navigation");
    EXPECT_EQ(r.config, "{}");
    const auto* first = module->with_behaviour(3, id, [](auto* b) { return b; });

    r = install(s, v, navigation_mode::bubble, calls);
    EXPECT_EQ(r.message, prefix(3) + "Updated bubble navigation");
    EXPECT_EQ(calls->updates, 1);
    EXPECT_EQ(module->with_behaviour(3, id, [](auto* b) { return b; }), first);

    auto clutch_calls = std::make_shared<fake_behaviour::calls>();
    install(s, v, navigation_mode::clutch, clutch_calls);
    EXPECT_EQ(calls->disengages, 1);
    EXPECT_EQ(calls->destroyed, 1);
    EXPECT_EQ(exactly(core::log::severity::INFO, prefix(3) + "Swapping navigation mode to clutch"),
              1u);

    module->tick();
    EXPECT_EQ(clutch_calls->ticks, 1);

    const std::string tag = "[session #3][device #" + id + "] ";
    EXPECT_EQ(module->stop_navigation(3, v).message, tag + "Stopped clutch navigation");
    EXPECT_EQ(module->stop_navigation(3, v).message, tag + "Navigation already stopped");
    EXPECT_EQ(clutch_calls->disengages, 1);
    EXPECT_EQ(module->session_count(), 1u);  // the entry stays

    EXPECT_EQ(names(), (std::vector<std::string>{
                           envelope("navigation-started", 3, "bubble"),
                           envelope("navigation-updated", 3, "bubble"),
                           envelope("navigation-stopped", 3, "bubble"),
                           envelope("navigation-started", 3, "clutch"),
                           envelope("navigation-stopped", 3, "clutch"),
                       }));
}

TEST_F(NavigationModule, SessionStopsAndDisconnects) {
    auto va = arm_view(1);
    auto a = sessions.back();
    auto vb = arm_view(2);
    auto b = sessions.back();
    auto calls = std::make_shared<fake_behaviour::calls>();
    install(a, va, navigation_mode::bubble, calls);
    install(b, vb, navigation_mode::clutch, calls);
    names();
    seen.seen();

    disconnect(devices::device_family::sarn_grip, id);
    EXPECT_EQ(calls->disengages, 0);

    disconnect(devices::device_family::torvik, id);
    EXPECT_EQ(calls->disengages, 2);
    EXPECT_EQ(calls->destroyed, 2);
    EXPECT_EQ(module->session_count(), 0u);
    const auto after = names();
    ASSERT_EQ(after.size(), 4u);  // the two starts, then a stop per session
    EXPECT_EQ(exactly(core::log::severity::INFO,
                      "[session #1][device #" + id + "] navigation stopped (device disconnected)"),
              1u);

    install(a, va, navigation_mode::bubble, calls);
    install(a, arm_view(1), navigation_mode::bubble, calls);
    module->erase_session(1);
    EXPECT_EQ(calls->disengages, 3);
    EXPECT_EQ(names().size(), 6u);  // the new start and update; the session stop publishes nothing
    module->erase_session(1);
    EXPECT_EQ(exactly(core::log::severity::INFO,
                      "[session #1] disabling navigation for all devices in session"),
              1u);

    // A second start keeps one subscription.
    ASSERT_TRUE(module->start());
    install(b, vb, navigation_mode::bubble, calls);
    disconnect(devices::device_family::torvik, id);
    EXPECT_EQ(exactly(core::log::severity::INFO,
                      "[session #2][device #" + id + "] navigation stopped (device disconnected)"),
              2u);  // one for each disconnect
}

TEST_F(NavigationModule, BubbleRefusalsAndItsFirstTick) {
    test::setting_reset reset({"features/navigation/bubble/enabled"});
    auto v = arm_view(4);
    auto s = sessions.back();
    const std::string tag = "[session #4][device #" + id + "] ";
    navigation_configure_cmd cmd;
    cmd.mode = navigation_mode::bubble;

    ASSERT_TRUE(core::settings::apply_json("features/navigation/bubble/enabled", "false"));
    auto r = module->apply_configure(s, v, cmd);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.message, tag + "bubble navigation is disabled (features/navigation/bubble/enabled)");
    core::settings::reset("features/navigation/bubble/enabled");

    cmd.bubble->engaged = true;
    r = module->apply_configure(s, v, cmd);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.message, tag + "bubble 'engaged'/'inputs' are gated (enable the corresponding "
                               "serialization stage)");
    cmd.bubble->engaged.reset();

    cmd.bubble->spring_surface = 20;
    r = module->apply_configure(s, v, cmd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message, "spring_inner: must be non-negative and ordered: center <= surface <= outer.");
    EXPECT_TRUE(dispatched("invalid-value", 1));
    cmd.bubble->spring_surface = 10;

    place({0.01f, -0.1f, 0.2f}, v);
    r = module->apply_configure(s, v, cmd);
    ASSERT_EQ(r.status, 200) << r.message;
    const auto before = sent(42).size();
    module->tick();  // places the centre: no force, no move
    engine.drive_tick();
    EXPECT_EQ(module->with_behaviour(4, id, [](auto* b) { return b->is_engaged(); }), true);
    EXPECT_EQ(v->get_workspace_transform(space::workspace).position, vec3(0.f));
    EXPECT_EQ(sent(42).size(), before);

    // Pushed 8 cm out along x, the cursor lies in the velocity zone.
    place({0.09f, -0.1f, 0.2f}, v);
    module->tick();
    const auto moved = v->get_workspace_transform(space::workspace).position;
    EXPECT_GT(glm::length(moved), 0.f);
    EXPECT_TRUE(arrives(42, 1, {}));
}

TEST_F(NavigationModule, BubbleOwnForceNeverCollidesUnderARotatedScaledMount) {
    auto v = arm_view(5);
    auto s = sessions.back();
    core::transform mount = core::transform::identity();
    mount.rotation = glm::angleAxis(glm::radians(90.f), vec3(0.f, 0.f, 1.f));
    ASSERT_TRUE(v->set_mount_transform(mount, space::mount, service::sessions::config_scope::session,
                                       false));
    ASSERT_TRUE(v->set_force_scale(0.5f, service::sessions::config_scope::session));
    place({0.01f, -0.1f, 0.2f}, v);
    navigation_configure_cmd cmd;
    cmd.mode = navigation_mode::bubble;
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    module->tick();
    place({0.09f, -0.1f, 0.2f}, v);  // beyond the wall: the largest force there is
    const auto colliding = [&] {
        return module->with_behaviour(5, id, [](auto* b) {
            return static_cast<bubble_navigation*>(b)->get_state().colliding;
        });
    };
    for (int i = 0; i < 5; ++i) {
        module->tick();
        engine.drive_tick();
        ASSERT_TRUE(test::eventually([&] {
            return glm::length(v->get_current_cursor_force(space::device)) > 5.f;
        }));
        EXPECT_FALSE(colliding()) << i;
    }
    module->tick();
    rig.device->add_module_force({0.f, 0.f, 1.2f});  // another part of the system pushes
    engine.drive_tick();
    ASSERT_TRUE(test::eventually([&] {
        return glm::length(v->get_current_cursor_force(space::device)) > 5.f;
    }));
    module->tick();
    EXPECT_TRUE(colliding());
}

TEST_F(NavigationModule, ClutchFreezesTheCursorAndTheWorkspaceAbsorbsTheTravel) {
    test::setting_reset reset({"features/navigation/clutch/enabled"});
    auto v = arm_view(6);
    auto s = sessions.back();
    auto options = s->get_serial_options();
    options.experimental.enabled = true;
    s->set_serial_options(options);
    place({0.01f, -0.1f, 0.2f}, v);
    const auto seen_at_start = v->get_cursor_position(space::application);

    navigation_configure_cmd cmd;
    cmd.mode = navigation_mode::clutch;
    cmd.clutch.emplace().engaged = true;
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    module->tick();
    EXPECT_EQ(exactly(core::log::severity::INFO,
                      "[session #6]" + tag() + "[clutch] engaged (motion_scale 0, components 0, force_scale 1)"),
              1u);
    place({0.05f, -0.1f, 0.2f}, v);
    EXPECT_LT(glm::length(v->get_cursor_position(space::application) - seen_at_start), 1e-6f);

    // Released by an update: the cursor continues from where it stood.
    cmd.clutch->engaged = false;
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    module->tick();
    EXPECT_EQ(exactly(core::log::severity::INFO, "[session #6]" + tag() + "[clutch] disengaged"), 1u);
    EXPECT_LT(glm::length(v->get_cursor_position(space::application) - seen_at_start), 1e-5f);
    EXPECT_NEAR(glm::length(v->get_workspace_transform(space::workspace).position), 0.04f, 1e-4f);

    // Rotation with no grip: never engaged, the warning once a second.
    static std::int64_t now_ns = 0;
    set_clutch_clock([]() noexcept { return now_ns; });
    cmd.clutch->engaged = true;
    cmd.clutch->components = clutch_components::rotation;
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    const std::string warning = "[session #6]" + tag() +
                                "[clutch] rotation lock requested but no paired grip wrapper is "
                                "available; engage aborted";
    for (int i = 0; i < 5; ++i) module->tick();
    now_ns += 1'000'000'000;
    module->tick();
    EXPECT_EQ(exactly(core::log::severity::WARNING, warning), 1u);
    EXPECT_EQ(exactly(core::log::severity::WARNING,
                      warning + " (4 more since the last report)"),
              1u);
    EXPECT_FALSE(module->with_behaviour(6, id, [](auto* b) { return b->is_engaged(); }));
    set_clutch_clock(nullptr);

    // Both: the position lock alone; the kill switch releases on the next tick.
    cmd.clutch->components = clutch_components::both;
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    module->tick();
    EXPECT_TRUE(v->has_motion_lock());
    ASSERT_TRUE(core::settings::apply_json("features/navigation/clutch/enabled", "false"));
    module->tick();
    EXPECT_FALSE(v->has_motion_lock());
    EXPECT_EQ(v->get_force_scale_overlay(), 1.f);
    navigation_configure_cmd again;
    again.mode = navigation_mode::clutch;
    const auto refused = module->apply_configure(s, v, again);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.message, "[session #6][device #" + id +
                                   "] clutch navigation is disabled "
                                   "(features/navigation/clutch/enabled)");
}

TEST_F(NavigationModule, ClutchLiveMovesTheWorkspaceEveryTick) {
    auto v = arm_view(7);
    auto s = sessions.back();
    auto options = s->get_serial_options();
    options.experimental.enabled = true;
    s->set_serial_options(options);
    place({0.01f, -0.1f, 0.2f}, v);
    navigation_configure_cmd cmd;
    cmd.mode = navigation_mode::clutch;
    auto& clutch = cmd.clutch.emplace();
    clutch.engaged = true;
    clutch.live = true;
    clutch.inputs = std::vector<navigation_input>{{grip_button::a, false, std::nullopt}};
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    EXPECT_EQ(exactly(core::log::severity::WARNING,
                      "[session #7][device #" + id +
                          "][clutch] button inputs may collide with grip_hook consumers (scale "
                          "popup / gesture / mode toggle) — see the navigation docs"),
              1u);
    module->tick();
    place({0.03f, -0.1f, 0.2f}, v);
    module->tick();
    const auto first = v->get_workspace_transform(space::workspace).position;
    EXPECT_NEAR(glm::length(first), 0.02f, 1e-4f);
    place({0.05f, -0.1f, 0.2f}, v);
    module->tick();
    EXPECT_NEAR(glm::length(v->get_workspace_transform(space::workspace).position), 0.04f, 1e-4f);
}

TEST_F(NavigationModule, SnapshotsCarryTheNavigationOfTheirOwnSessionOnly) {
    auto v = arm_view(8);
    auto s = sessions.back();
    auto other = arm_view(9);
    using extra = service::serialization_plugin::extra_map;
    navigation_configure_cmd cmd;
    cmd.mode = navigation_mode::bubble;
    ASSERT_EQ(module->apply_configure(s, v, cmd).status, 200);
    module->tick();
    extra state, status, config;
    module->contribute_device_full_payload(*s, devices::device_family::torvik, id, state, status,
                                           config);
    EXPECT_EQ(status["navigation"].str, R"({"mode":"bubble","engaged":true})");
    EXPECT_TRUE(state["navigation"].str.starts_with(R"({"bubble":{"center":)"));
    EXPECT_EQ(config["navigation"].str, *module->get_active_config(8, v).config);
    extra streaming_state, streaming_status;
    module->contribute_device_streaming_payload(*s, devices::device_family::torvik, id,
                                                streaming_state, streaming_status);
    EXPECT_EQ(streaming_status.size(), 1u);
    EXPECT_EQ(streaming_state.size(), 1u);

    extra none_state, none_status, none_config;
    module->contribute_device_full_payload(*sessions.back(), devices::device_family::torvik, id,
                                           none_state, none_status, none_config);
    module->contribute_device_full_payload(*s, devices::device_family::sarn_grip, id, none_state,
                                           none_status, none_config);
    EXPECT_TRUE(none_state.empty() && none_status.empty() && none_config.empty());

    module->stop_navigation(8, v);
    extra after_state, after_status, after_config;
    module->contribute_device_full_payload(*s, devices::device_family::torvik, id, after_state,
                                           after_status, after_config);
    EXPECT_TRUE(after_status.empty());
    const auto missing = module->get_active_config(8, v);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message, "[session #8][device #" + id + "] No active navigation found");
    (void)other;
}

TEST_F(NavigationModule, ConfigureEntriesFromASession) {
    auto v = registered_view(10);
    auto s = sessions.back();
    int code = 0;
    EXPECT_FALSE(module->can_handle_configure(devices::device_family::sarn_grip, "navigation", code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(module->can_handle_configure(devices::device_family::torvik, "navigation", code));
    EXPECT_EQ(code, 66);
    EXPECT_FALSE(module->can_handle_configure(devices::device_family::torvik, "Navigation", code));

    s->get_and_reset_config_changed();
    module->handle_configure(s, devices::device_family::torvik, "nope", 66, R"({"mode":"bubble"})");
    EXPECT_EQ(exactly(core::log::severity::ERROR,
                      "[session #10] could not find device nope in session"),
              1u);
    module->handle_configure(s, devices::device_family::torvik, id, 66,
                             R"({"mode":"bubble","execute":false})");
    module->handle_configure(s, devices::device_family::torvik, id, 66, R"({"mode":"Bubble"})");
    EXPECT_FALSE(s->get_and_reset_config_changed());
    EXPECT_EQ(module->session_count(), 0u);

    module->handle_configure(s, devices::device_family::torvik, id, 66, R"({"mode":"clutch"})");
    EXPECT_TRUE(s->get_and_reset_config_changed());
    ASSERT_TRUE(dispatched("invalid-value", 1));
    EXPECT_EQ(published("invalid-value").back().envelope,
              R"x({"name":"invalid-value","category":"input","level":"error","data":{"field":)x"
              R"x("configure.navigation","reason":"[session #10][device #)x" + id +
                  R"x(] navigation mode 'clutch' is gated (enable the corresponding serialization )x"
                  R"x(stage)","context":"navigation"},"message":""})x");

    module->handle_configure(s, devices::device_family::torvik, id, 66,
                             R"({"mode":"bubble","bubble":{"max_velocity":0.3},"extra":{"a":[1]}})");
    EXPECT_TRUE(s->get_and_reset_config_changed());
    const auto config = module->get_active_config(10, v).config.value_or("");
    EXPECT_NE(config.find(R"("max_velocity":0.3)"), std::string::npos) << config;
    module->handle_configure(s, devices::device_family::torvik, id, 66, "{}");
    EXPECT_EQ(module->get_active_config(10, v).status, 404);
}

}  // namespace
}  // namespace korva::modules::navigation
