// Sessions over a started engine's devices: a simulated arm, wired grip and
// wireless transceiver on ptys, registered as the session manager does.
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "sim/replug_port.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/service_host.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using variant = sim::wireless_transceiver::variant;

constexpr const char* k_presets = "devices/presets";
constexpr const char* k_imu = "devices/*torvik/mount/imu_frame_compensation";

std::string quoted_list(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "\"" : ",\"") + p + "\"";
    return "[" + out + "]";
}

class SessionOnEngine : public ::testing::Test {
protected:
    SessionOnEngine() {
        main_loop::get_instance();
        sim::torvik3::info info;
        info.id = 0x1A2B;
        info.fw_major = 7;
        info.fw_minor = 12;
        arm.set_info(info);
        arm.set_config(227, {0});  // left-handed
            sim::sarn_grip::status s;
        s.id = 101;
        grip.set_status(s);
        transceiver.add_handle({0x1234, 0x01, 3, 3, 1});
        transceiver.answer_wakeup(true);
        settings::apply_json(k_imu, "\"off\"");
    }
    ~SessionOnEngine() override {
        transceiver.stop_status_stream();
        if (started) e.stop();
    }

    void start(const std::vector<std::string>& ports) {
        const auto settings = test::port_settings(
            test::free_port(), test::free_port(), test::free_port(), test::free_port(),
            ",\"devices/detection/additional_ports\":" + quoted_list(ports) +
                ",\"devices/detection/scan_period_ms\":100");
        ASSERT_TRUE(e.start(settings));
        started = true;
    }
    // The first ready device of a list of the devices manager, or null.
    template <class List>
    static auto first_ready(List list) -> typename decltype(list())::value_type {
        decltype(list()) ready;
        if (!eventually([&] { return !(ready = list()).empty(); }, 30s)) return nullptr;
        return ready.front();
    }
    std::shared_ptr<devices::torvik3> ready_arm() {
        return first_ready([this] { return e.devices().torvik3s(true); });
    }
    std::shared_ptr<devices::sarn_grip> ready_grip() {
        return first_ready([this] { return e.devices().sarn_grips(true); });
    }
    std::shared_ptr<devices::wireless_sarn_grip> ready_wireless() {
        return first_ready([this] { return e.devices().wireless_sarn_grips(true); });
    }

    using settings = core::settings;
    test::setting_reset reset{{k_presets, k_imu, "devices/detection/additional_ports"}};
    test::log_capture log;
    sim::torvik3 arm;
    sim::sarn_grip grip;
    sim::wireless_transceiver transceiver;
    test::io_thread io;
    engine e{io.context()};
    bool started = false;
};

std::vector<std::string> ids(const auto& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v->device_id());
    return out;
}

TEST_F(SessionOnEngine, RegistersTheReadyDevicesAndSelectsThem) {
    transceiver.start_status_stream({}, variant::base, 20ms);
    start({arm.path(), grip.path(), transceiver.path()});
    const auto a = ready_arm();
    const auto g = ready_grip();
    const auto w = ready_wireless();
    ASSERT_TRUE(a && g && w);
    ASSERT_TRUE(eventually([&] {
        return a->get_state(false).handedness == devices::torvik_handedness::left;
    }));
    test::event_capture bus{events::event_bus::instance()};

    session s(3, e.devices());
    const auto drive = std::make_shared<device_drive_state>();
    const auto arm_view = s.register_device(a, drive);
    const auto grip_view = s.register_device(g);
    const auto wireless_view = s.register_device(w);
    EXPECT_EQ(arm_view->bound_instance_serial(), a->instance_serial());
    EXPECT_EQ(grip_view->bound_instance_serial(), g->instance_serial());
    EXPECT_EQ(wireless_view->bound_instance_serial(), w->instance_serial());
    EXPECT_EQ(arm_view->get_drive_state(), drive);
    EXPECT_EQ(arm_view->get_force_gate_tag(), s.token());
    EXPECT_EQ(arm_view->get_handedness(), devices::torvik_handedness::left);
    EXPECT_EQ(arm_view->get_preset_name(), device_config_preset_name::device_defaults);

    const std::string arm_id = a->device_id();
    const std::string arm_type = devices::to_string(a->get_type());
    const std::string other_type = arm_type == "torvik3" ? "torvik3x" : "torvik3";
    EXPECT_TRUE(s.has_device(devices::device_family::torvik, arm_id));
    EXPECT_FALSE(s.has_device(devices::device_family::sarn_grip, arm_id));
    EXPECT_TRUE(s.has_device(devices::device_family::sarn_grip, "101"));
    EXPECT_TRUE(s.has_device(devices::device_family::sarn_grip, w->device_id()));
    EXPECT_FALSE(s.has_device(devices::device_family::torvik, arm_id + "0"));
    log.clear();
    EXPECT_FALSE(s.has_device(devices::device_family::none, arm_id));
    EXPECT_EQ(log.count("Condition \"true\" is true. Returning: false\nInvalid device family"), 1u);

    // The same objects again: nothing to rebind.
    EXPECT_FALSE(s.rebind_device(a));
    EXPECT_FALSE(s.rebind_device(g));
    EXPECT_FALSE(s.rebind_device(w));

    using devices::parse_selector;
    const struct {
        std::string selector;
        std::vector<std::string> arms, grips;
    } cases[] = {
        {"*", {arm_id}, {"101", w->device_id()}},
        {"all", {arm_id}, {"101", w->device_id()}},
        {arm_type, {arm_id}, {}},
        {other_type, {arm_id}, {}},  // any arm model names the session's arms
        // With an id, arm models are interchangeable; a grip's kind is not.
        {other_type + "#" + arm_id, {arm_id}, {}},
        {"wireless_sarn_grip#101", {}, {}},
        {"sarn_grip#101", {}, {"101"}},
        {"*torvik:left", {arm_id}, {}},
        {"*torvik:right", {}, {}},
        {"*torvik:wireless", {}, {}},
        {"*sarn_grip:left", {}, {}},
        {"*sarn_grip:wireless", {}, {w->device_id()}},
        {"*sarn_grip:custom", {}, {}},
        {"sarn_grip", {}, {"101"}},
        {"*sarn_grip:1", {}, {w->device_id()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(s.select_devices<torvik3>(parse_selector(c.selector))), c.arms) << c.selector;
        EXPECT_EQ(ids(s.select_devices<sarn_grip>(parse_selector(c.selector))), c.grips)
            << c.selector;
    }

    // Starting resets the session scope of every arm's force scale.
    ASSERT_TRUE(arm_view->set_force_scale(0.25f, config_scope::session));
    s.start();
    EXPECT_FLOAT_EQ(arm_view->get_force_scale(config_scope::session), 1.0f);
    s.stop();
    ASSERT_TRUE(eventually([&] { return bus.count("session-stopped") == 1; }));
    EXPECT_EQ(bus.count("session-started"), 1u);
    const auto seen = bus.seen();
    std::vector<std::string> messages;
    for (const auto& ev : seen)
        if (ev.name.starts_with("session-")) messages.push_back(ev.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"[session #3] started", "[session #3] stopped"}));
}

TEST_F(SessionOnEngine, AReplugRebindsTheViewOnce) {
    auto first = std::make_unique<sim::sarn_grip>();
    sim::sarn_grip::status st;
    st.id = 7;
    first->set_status(st);
    sim::replug_port link(first->path());
    start({link.path()});
    const auto old_grip = ready_grip();
    ASSERT_TRUE(old_grip);
    session s(2, e.devices());
    const auto view = s.register_device(old_grip);

    first->device().hang_up();
    auto second = std::make_unique<sim::sarn_grip>();
    second->set_status(st);
    link.point_at(second->path());
    first.reset();
    std::shared_ptr<devices::sarn_grip> new_grip;
    ASSERT_TRUE(eventually(
        [&] {
            const auto list = e.devices().sarn_grips(true);
            if (list.empty() || list.front() == old_grip) return false;
            new_grip = list.front();
            return true;
        },
        30s));
    EXPECT_GT(new_grip->instance_serial(), old_grip->instance_serial());
    EXPECT_TRUE(s.rebind_device(new_grip));
    EXPECT_EQ(view->bound_instance_serial(), new_grip->instance_serial());
    EXPECT_FALSE(s.rebind_device(new_grip));
    // An older object never takes the view back.
    EXPECT_FALSE(s.rebind_device(old_grip));
    EXPECT_EQ(s.devices.snapshot()->grips.size(), 1u);
}

// A centred preset follows the arm's mount rotation; once the arm reports a
// turn past the drift threshold, a device-scope mount change makes it custom.
TEST_F(SessionOnEngine, ACentredPresetTurnsCustomOnceTheArmTurnsPastTheThreshold) {
    const auto about_z = [](float deg) {
        const float h = glm::radians(deg) / 2;
        return std::array<float, 4>{std::cos(h), 0.f, 0.f, std::sin(h)};
    };
    start({arm.path()});
    const auto a = ready_arm();
    ASSERT_TRUE(a);
    arm.report_imu_mount(0, about_z(10.f), {0.f, 0.f, 9.8f});
    ASSERT_TRUE(eventually([&] { return a->get_device_mount_rotation().has_value(); }));
    session s(4, e.devices());
    s.register_device(a, std::make_shared<device_drive_state>());
    const auto selector = devices::parse_selector("*torvik#" + a->device_id());
    test::event_capture bus{events::event_bus::instance()};

    ASSERT_TRUE(s.apply_preset(selector, device_config_preset_name::arm_front_centered));
    EXPECT_EQ(s.get_preset(selector), device_config_preset_name::arm_front_centered);
    EXPECT_EQ(s.get_preset(devices::device_family::torvik, a->device_id()),
              device_config_preset_name::arm_front_centered);

    // Half a degree: below the threshold, the preset stays.
    const auto version = a->mount_reference_version();
    arm.report_imu_mount(0, about_z(10.5f), {0.f, 0.f, 9.8f});
    ASSERT_TRUE(eventually([&] { return a->mount_reference_version() > version; }));
    s.flag_config_updated({"config.mount", config_scope::device});
    EXPECT_EQ(s.get_preset(selector), device_config_preset_name::arm_front_centered);

    const auto moved = a->mount_reference_version();
    arm.report_imu_mount(0, about_z(15.f), {0.f, 0.f, 9.8f});
    ASSERT_TRUE(eventually([&] { return a->mount_reference_version() > moved; }));
    log.clear();
    s.flag_config_updated({"config.mount", config_scope::device});
    EXPECT_EQ(s.get_preset(selector), device_config_preset_name::custom);
    EXPECT_EQ(log.count("[session #4][" + devices::to_string(a->get_type()) + " #" + a->device_id() +
                        "] preset 'arm_front_centered' now 'custom': device rotation moved "),
              1u);
    ASSERT_TRUE(eventually([&] { return bus.count("session-updated") >= 4; }));
    std::vector<std::string> scopes;
    for (const auto& ev : bus.seen())
        if (ev.name == "session-updated") scopes.push_back(ev.message);
    EXPECT_EQ(scopes, (std::vector<std::string>{
                          "[session #4] 'config.preset' updated",  // the apply
                          "[session #4] 'config.mount' updated",   // half a degree
                          "[session #4] 'config.mount' updated",
                          "[session #4] 'config.preset' updated",  // turned custom
                      }));
}

// The whole-session form announces whatever the views did; the selector form
// only on success; the family/id form whenever the view exists.
TEST_F(SessionOnEngine, PresetFormsAndTheirAnnouncements) {
    start({arm.path(), grip.path()});
    const auto a = ready_arm();
    const auto g = ready_grip();
    ASSERT_TRUE(a && g);
    session s(5, e.devices());
    s.register_device(a, std::make_shared<device_drive_state>());
    s.register_device(g);
    const auto arm_sel = devices::parse_selector("*torvik");
    const auto grip_sel = devices::parse_selector("sarn_grip");
    using n = device_config_preset_name;
    const auto generation = [&] { return s.generation(); };

    struct step {
        const char* what;
        std::function<bool()> call;
        bool result;
        bool announced;
        n arm_preset, grip_preset;
    };
    const std::vector<step> steps = {
        {"session led_front", [&] { s.apply_preset(n::led_front); return true; }, true, true,
         n::led_front, n::device_defaults},
        {"session pellan_zup, nobody has it", [&] { s.apply_preset(n::pellan_zup); return true; },
         true, true, n::led_front, n::device_defaults},
        {"selector custom", [&] { return s.apply_preset(arm_sel, n::custom); }, false, false,
         n::led_front, n::device_defaults},
        {"selector pellan_zup on a torvik3", [&] { return s.apply_preset(arm_sel, n::pellan_zup); },
         false, false, n::led_front, n::device_defaults},
        {"selector defaults", [&] { return s.apply_preset(arm_sel, n::device_defaults); }, true,
         true, n::device_defaults, n::device_defaults},
        {"selector without family", [&] { return s.apply_preset(devices::parse_selector("*"), n::arm_front); },
         false, false, n::device_defaults, n::device_defaults},
        {"id form, no preset", [&] { return s.apply_preset(devices::device_family::sarn_grip, "101", n::led_front); },
         true, true, n::device_defaults, n::device_defaults},
        {"id form, unknown id", [&] { return s.apply_preset(devices::device_family::torvik, "nope", n::led_front); },
         false, false, n::device_defaults, n::device_defaults},
        {"id form, arm", [&] { return s.apply_preset(devices::device_family::torvik, a->device_id(), n::arm_front_centered); },
         true, true, n::arm_front_centered, n::device_defaults},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        s.get_and_reset_config_changed();
        const auto before = generation();
        EXPECT_EQ(st.call(), st.result);
        EXPECT_EQ(generation() != before, st.announced);
        EXPECT_EQ(s.get_and_reset_config_changed(), st.announced);
        EXPECT_EQ(s.get_preset(arm_sel), st.arm_preset);
        EXPECT_EQ(s.get_preset(grip_sel), st.grip_preset);
    }
    EXPECT_FALSE(s.get_preset(devices::parse_selector("*")));
    EXPECT_FALSE(s.get_preset(devices::device_family::none, "101"));
}

}  // namespace
}  // namespace korva::service::sessions
