// The safety settings, the live safety configuration and the motor-driver
// latch against the built service library, loaded by the hub's manager,
// with two simulated arms and a stylus on its transceiver.

#include <gtest/gtest.h>

#include "service/service_device_config.hpp"
#include "service/service_json.hpp"
#include "service/service_safety.hpp"
#include "support/built_service.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "support/sim_arm.hpp"
#include "support/ws_client.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "views/views_overlay.hpp"

namespace {

namespace mg = device_manager::service::service_management;
namespace dev = device_manager::service::service_device;
namespace sf = device_manager::service::service_safety;
namespace cr = device_manager::service::config_replies;
namespace ov = device_manager::views::views_overlay;
using Json = device_manager::ordered_json;

struct Arm : korva::test::torvik3_with_firmware {
    explicit Arm(std::uint16_t id) : torvik3_with_firmware(7, 12) {  // has the motor driver
        auto i = korva::test::torvik3_info(7, 12);
        i.id = id;
        set_info(i);
    }
};

class SafetyE2e : public ::testing::Test {
protected:
    SafetyE2e() : rig(false), commands(rig.app.runtime()) {
        hub_test::use_built_library(rig);
        radio.answer_wakeup(true);
        radio.add_handle({0x0202, 0x01, 3, 3, 1});  // a stylus
        korva::sim::wireless_transceiver::status status;
        status.handle_id = 0x0202;
        radio.start_status_stream(status, korva::sim::wireless_transceiver::variant::base, std::chrono::milliseconds(10));
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {first.path(), second.path(), radio.path()}));
        device_manager::framework::WindowConfig row;
        row.label = "overlay";
        row.url = "windows/overlay/index.html";
        row.visible = false;
        rig.app.table = {row};
        rig.app.state().manage(std::make_shared<ov::OverlayPayload>());
        rig.app.state().manage(std::make_shared<ov::SafetyNavigationPending>());
        dev::register_device_config_commands(commands, rig.app);
        sf::register_safety_commands(commands, rig.app);
        // The service's safety route is an experimental one.
        (*rig.app.stores().load("settings.json"))->set("experimentalApiEnabled", true);
    }
    virtual void before_start() {}
    void SetUp() override {
        before_start();
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        const bool listed = hub_test::eventually(
            [&] {
                auto ids = rig.run(sf::fetch_torvik_device_ids());
                return ids == std::vector<std::string>{"04A1", "04A2"} || ids == std::vector<std::string>{"04A2", "04A1"};
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(listed) << log.text();
        // The service takes a safety configuration only from a calibrated arm.
        ASSERT_TRUE(hub_test::eventually(
            [&] {
                auto reply = rig.run(mg::service_call("GET", "devices"));
                if (!reply) return false;
                auto list = device_manager::service_json::read_device_list(reply->body);
                return list && list->torvik3.size() == 2 && list->torvik3[0].calibrated() && list->torvik3[1].calibrated() &&
                       list->wireless_sarn_grip.size() == 1;
            },
            std::chrono::seconds(60)))
            << log.text();
    }
    void TearDown() override {
        radio.stop_status_stream();
        rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    device_manager::framework::Answer invoke(const std::string& name, Json args) {
        return hub_test::invoke(commands, name, std::move(args));
    }

    hub_test::LogFile log;
    Arm first{0x04A1}, second{0x04A2};
    korva::sim::wireless_transceiver radio;
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    device_manager::framework::Commands commands;
};

TEST_F(SafetyE2e, TheBaselineReachesBothArmsAndTheLiveConfigurationShowsIt) {
    sf::ensure_safety_settings_initialized(rig.app);
    EXPECT_TRUE(log.has("safety.json initialized with defaults (auto gravity off / middle presets)"));
    auto settings = cr::default_safety_settings();
    settings.global.held_slip_preset = "high";
    settings.global.workspace_boundary_safety_enabled = false;
    const auto saved = invoke("save_safety_settings", {{"settings", cr::to_json(settings)}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(log.has("Safety baseline applied: device 04A1")) << log.text();
    EXPECT_TRUE(log.has("Safety baseline applied: device 04A2")) << log.text();
    EXPECT_EQ(log.count("Safety baseline "), 2u) << "the stylus receives nothing";
    for (const auto* id : {"04A1", "04A2"}) {
        const auto live = invoke("get_safety_config", {{"deviceId", id}});
        ASSERT_TRUE(live) << live.error();
        EXPECT_EQ((*live)["held_slip_preset"], "high") << id;
        EXPECT_EQ((*live)["workspace_boundary_safety_enabled"], false) << id;
    }
    // An id that would reach a session's scope is one segment the service does not know.
    const auto crafted = invoke("set_safety_config", {{"deviceId", "04A1/config/safety?format=json&session=%231&x="},
                                                      {"patch", {{"held_slip_preset", "low"}}}});
    EXPECT_FALSE(crafted);
    EXPECT_EQ((*invoke("get_safety_config", {{"deviceId", "04A1"}}))["held_slip_preset"], "high");
    const auto bad = invoke("set_safety_config", {{"deviceId", "04A1"}, {"patch", {{"held_slip_preset", "extreme"}}}});
    EXPECT_FALSE(bad);
}

TEST_F(SafetyE2e, AProfilesOverrideReachesTheNewestSessionAndTheNextOneWhenItEnds) {
    sf::ensure_safety_settings_initialized(rig.app);
    // Two real sessions, the mixer opened last; the service writes their start as a date text.
    korva::test::ws_client studio(ports.ws, "/?preview=true&profile=e2e.studio");
    const auto older = korva::test::receive_session_hello(studio).id;
    korva::test::ws_client mixer(ports.ws, "/?preview=true&profile=e2e.mixer");
    const auto newer = korva::test::receive_session_hello(mixer).id;
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    auto live = [&](const char* id, std::optional<std::string> session) {
        Json args{{"deviceId", id}};
        if (session) args["session"] = *session;
        const auto r = invoke("get_safety_config", args);
        return r ? (*r)["held_slip_preset"].get<std::string>() : r.error();
    };

    auto settings = cr::default_safety_settings();
    settings.session_overrides = {{"e2e.studio", {{"held_slip_preset", "high"}}}, {"e2e.mixer", {{"held_slip_preset", "low"}}}};
    const auto saved = invoke("save_safety_settings", {{"settings", cr::to_json(settings)}});
    ASSERT_TRUE(saved) << saved.error();
    for (const auto* id : {"04A1", "04A2"}) {
        EXPECT_TRUE(log.has(std::string("Safety override applied: device ") + id + " session " + newer + " (e2e.mixer)"))
            << log.text();
        EXPECT_EQ(live(id, newer), "low") << id;
    }
    EXPECT_FALSE(log.has("session " + older + " (")) << "only the newest session receives its override";

    mixer.close();
    rig.run(sf::reassert_safety_after_session_end(rig.app, newer));
    for (const auto* id : {"04A1", "04A2"}) {
        EXPECT_TRUE(log.has(std::string("Safety override applied: device ") + id + " session " + older + " (e2e.studio)"))
            << log.text();
        EXPECT_EQ(live(id, older), "high") << id;
    }
    // The session that started is the one the events client names.
    rig.run(sf::apply_session_safety(rig.app, older, "e2e.mixer"));
    EXPECT_EQ(live("04A1", older), "low");
}

TEST_F(SafetyE2e, IdsAndSessionsOfAnyTextReachNoOtherRoute) {
    sf::ensure_safety_settings_initialized(rig.app);
    ASSERT_TRUE(invoke("save_safety_settings", {{"settings", cr::to_json(cr::default_safety_settings())}}));
    const std::string odd[] = {"04A1/config/handedness", "04A1?format=json&x=", "04A1#7", "04A1%2F", "04A1%", "04 A1",
                               "..", "04A1/..", std::string(10 * 1024, 'A')};
    for (const auto& v : odd) {
        const std::pair<const char*, std::string> requests[] = {
            {"GET", dev::safety_path(v, std::nullopt)},    {"GET", dev::safety_path("04A1", v)},
            {"GET", dev::body_orientation_path(v)},        {"GET", dev::device_mount_path(v)},
            {"GET", dev::motor_driver_status_path(v)},     {"POST", dev::motor_driver_release_path(v)},
            {"POST", dev::arm_config_path(v, "handedness")},
        };
        for (const auto& request : requests) {
            const std::string method = request.first;
            const auto& path = request.second;
            auto body = method == "POST" ? std::optional<Json>(Json("left")) : std::nullopt;
            const auto reply = rig.run(mg::service_call_raw(method, path, std::move(body)));
            ASSERT_TRUE(reply) << path.substr(0, 120) << ": " << reply.error();
            // 431: a 10 KiB target is refused before any route is looked at.
            EXPECT_TRUE(reply->status == 400 || reply->status == 404 || reply->status == 431)
                << method << " " << path.substr(0, 120) << ": " << reply->status << " " << reply->body.substr(0, 200);
        }
        const auto patched = invoke("set_safety_config", {{"deviceId", v}, {"patch", {{"held_slip_preset", "low"}}}});
        EXPECT_FALSE(patched) << v.substr(0, 40);
    }
    for (const auto* id : {"04A1", "04A2"})
        EXPECT_EQ((*invoke("get_safety_config", {{"deviceId", id}}))["held_slip_preset"], "middle") << id;
}

// The first arm comes up with its motor driver held.
class LatchedE2e : public SafetyE2e {
protected:
    void before_start() override { first.set_motor_driver({.status = 7, .hold_mask = 0b010, .errors = {0, 2, 0}}); }
};

TEST_F(LatchedE2e, AHeldMotorDriverRaisesTheCardAndTheReleaseAnswersThePorts) {
    rig.run(dev::surface_latched_motor_driver(rig.app, "04A1"));
    rig.run(dev::surface_latched_motor_driver(rig.app, "04A2"));
    const auto events = rig.app.events("device-safety");
    ASSERT_EQ(events.size(), 1u) << log.text();
    EXPECT_EQ(events[0].payload["data"]["device_id"], "04A1");
    EXPECT_EQ(events[0].payload["data"]["channel"], "motor_driver");
    ASSERT_EQ(ov::get_overlay_data(rig.app).items.size(), 1u);

    first.set_motor_driver({.status = 0, .hold_mask = 0, .errors = {0, 0, 0}});
    const auto released = invoke("release_motor_driver", {{"deviceId", "04A1"}});
    ASSERT_TRUE(released) << released.error();
    EXPECT_EQ((*released)["status"], 0);
    ASSERT_EQ((*released)["ports"].size(), 3u) << released->dump();
    EXPECT_EQ((*released)["ports"][1]["held"], false);
    const auto unknown = device_manager::framework::rejection_value(invoke("release_motor_driver", {{"deviceId", "0FFF"}}).error());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->dump().rfind("{\"kind\":\"http\",\"status\":404", 0), 0u) << unknown->dump();
}

}  // namespace
