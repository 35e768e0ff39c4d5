// Power-up defaults, live session settings and saving to an arm's memory
// through the hub's service manager with the built library loaded and
// started by it, and simulated arms on pseudo-terminals.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/commands.hpp"
#include "service/service_device_commands.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_session_settings.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/http_client.hpp"
#include "support/invoke.hpp"
#include "support/json_content.hpp"
#include "support/log_file.hpp"
#include "support/session_snapshot.hpp"
#include "support/ws_client.hpp"

namespace service_device_defaults_e2e {

namespace ds = device_manager::service::service_device_settings;
namespace ss = device_manager::service::service_session_settings;
namespace dev = device_manager::service::service_device;
namespace mg = device_manager::service::service_management;
namespace sj = device_manager::service_json;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class HubDefaultsE2e : public ::testing::Test {
protected:
    HubDefaultsE2e() : rig(false), commands(rig.app.runtime()) {
        hub_test::use_built_library(rig);
        dev::register_device_configuration_commands(commands, rig.app);
    }
    ~HubDefaultsE2e() override {
        ds::cancel_calibration_replay("0A3F");
        hub_test::eventually([] { return !ds::calibration_waiter_running("0A3F"); });
        ds::set_waiter_clock_for_test({});
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    void start(const std::vector<std::string>& devices) {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, devices));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        ASSERT_TRUE(hub_test::eventually([&] { return rig.run(ds::resolve_device("0A3F")).has_value(); }, 120s))
            << log.text();
        device_path = rig.run(ds::resolve_device("0A3F"))->device_path;
    }
    Json stored_entry() {
        std::ifstream in(rig.app.data() / "device-settings.json");
        if (!in) return Json();
        return Json::parse(in)["devices"].value(device_path, Json());
    }
    device_manager::framework::Answer invoke(const std::string& name, Json args) {
        return hub_test::invoke(commands, name, std::move(args));
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Debug};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    device_manager::framework::Commands commands;
    std::string device_path;
};

TEST_F(HubDefaultsE2e, ArmSeenAtPowerUpGetsATrustedSnapshotCompletedAfterCalibration) {
    korva::sim::torvik3 arm;
    korva::sim::torvik3::info info;
    info.fw_major = 7;
    info.fw_minor = 10;  // answers the body-orientation read
    arm.set_info(info);
    arm.set_calibrated(false);
    start({arm.path()});
    rig.run(ds::capture_power_up_defaults(rig.app, "0A3F"));
    const auto captured = stored_entry();
    ASSERT_EQ(captured["defaults"]["trusted"], true) << captured << log.text();
    EXPECT_EQ(captured["defaults"]["values"]["handedness"], "left") << captured;

    // The arm calibrates and then reports its frozen mount.
    arm.set_calibrated(true);
    arm.report_imu_mount(0, {0.f, 0.f, 0.f, 1.f}, {0.f, 0.f, 9.8f});
    ASSERT_TRUE(hub_test::eventually(
        [&] {
            const auto seen = rig.run(ds::resolve_device("0A3F"));
            return seen && seen->calibrated == true && seen->live.trigger_mode;
        },
        60s))
        << log.text();

    // The waiter's clock stands still; its polls still wait on a timer.
    ds::set_waiter_clock_for_test({[] { return std::chrono::steady_clock::time_point(); },
                                   [](std::chrono::milliseconds) -> ds::Task<void> {
                                       boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
                                       co_await t.async_wait(boost::asio::use_awaitable);
                                   }});
    ds::spawn_calibration_replay(rig.app, "0A3F");
    ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("0A3F"); }, 60s)) << log.text();
    auto completed = stored_entry();
    Json values = completed["defaults"]["values"];
    EXPECT_EQ(values["body_orientation"], (Json{{"trigger_mode", "freeze"}})) << completed << log.text();
    EXPECT_TRUE(values["mount"]["transform"]["rotation"].is_object()) << completed;
    EXPECT_EQ(values["handedness"], "left");
    EXPECT_EQ(completed["defaults"]["trusted"], true);
    EXPECT_EQ(rig.app.events("device-defaults-updated").size(), 2U);
}

TEST_F(HubDefaultsE2e, FieldsAppliedIntoALiveSessionShowInItsSnapshot) {
    korva::sim::torvik3 arm;
    korva::sim::torvik3::info info;
    info.fw_major = 7;
    info.fw_minor = 5;  // the filters need it
    arm.set_info(info);
    start({arm.path()});
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=studio");
    ASSERT_TRUE(session.upgraded());
    const auto hello = korva::test::receive_session_hello(session);
    ASSERT_FALSE(hello.id.empty()) << hello.text;

    sj::SessionDeviceSettings preset;
    preset.preset = "arm_front";
    const auto preset_applied = rig.run(ss::apply_fields(device_path, hello.id, preset));
    ASSERT_TRUE(preset_applied) << preset_applied.error();

    sj::SessionDeviceSettings s;
    s.basis = sj::BasisSettings{"XZ_Y deprecated"};
    s.mount = sj::MountTransform{sj::Vec3{0.1, 0.2, 0.3}, sj::Quat{0, 0, 1, 0}, sj::Vec3{2, 50, -0.01}};
    s.damping = sj::DampingSettings{0.5};
    s.force_gate = sj::ForceGateSettings{0.25};
    s.force_scale = sj::ForceScaleSettings{0.75};
    const auto applied = rig.run(ss::apply_fields(device_path, hello.id, s));
    ASSERT_TRUE(applied) << applied.error();
    const auto config = hub_test::session_arm(session, [](const Json& c) { return c["basis"]["permutation"] != "XYZ"; });
    EXPECT_EQ(config["basis"], (Json{{"permutation", "X-ZY"}})) << config;
    EXPECT_EQ(config["mount"]["position"], (Json{{"x", 0.1}, {"y", 0.2}, {"z", 0.3}})) << config;
    EXPECT_EQ(config["mount"]["scale"], (Json{{"x", 2}, {"y", 10}, {"z", 0.1}})) << config;
    EXPECT_EQ(config["mount"]["rotation"]["z"], 1) << config;
    // The service writes the filters in an order of its own.
    EXPECT_EQ(hub_test::content(config["filters"]),
              hub_test::content(Json{{"damping", {{"scalar", 0.5}}}, {"force_gate", {{"gain", 0.25}}}, {"force_scale", {{"gain", 0.75}}}}))
        << config;

    sj::SessionDeviceSettings refused;
    refused.preset = "Custom";
    const auto bad = rig.run(ss::apply_fields(device_path, hello.id, refused));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("preset: HTTP 400 Bad Request ")) << bad.error();
    const auto unknown_session = rig.run(ss::apply_fields(device_path + "#x", hello.id, preset));
    ASSERT_FALSE(unknown_session);
    EXPECT_TRUE(unknown_session.error().starts_with("preset: HTTP 4")) << unknown_session.error();
}

TEST_F(HubDefaultsE2e, SavingToTheArmsMemoryWritesTrustedDefaultsOnlyForARealArm) {
    korva::sim::torvik3 arm;
    start({arm.path()});
    const auto unknown = invoke("save_device_configuration_to_eeprom", {{"deviceId", "9999"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "HTTP 200: device_id(9999) not found");
    EXPECT_FALSE(std::filesystem::exists(rig.app.data() / "device-settings.json"));

    const auto saved = invoke("save_device_configuration_to_eeprom", {{"deviceId", "0A3F"}});
    ASSERT_TRUE(saved) << saved.error();
    const auto entry = stored_entry();
    EXPECT_EQ(entry["defaults"]["trusted"], true) << entry;
    const auto events = rig.app.events("device-defaults-updated");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload, (Json{{"device_id", "0A3F"}}));
}

}  // namespace service_device_defaults_e2e
