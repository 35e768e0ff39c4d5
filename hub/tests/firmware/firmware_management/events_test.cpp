// Progress, step events and update telemetry, through a recording app, the
// process log, the breadcrumb trail and a private telemetry queue.
#include <gtest/gtest.h>

#include <fstream>

#include "crash/breadcrumbs.hpp"
#include "firmware/firmware_management/events.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;
namespace tm = device_manager::telemetry;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class FirmwareEvents : public ::testing::Test {
protected:
    FirmwareEvents() { device_manager::crash::clear_breadcrumbs(); }
    ~FirmwareEvents() override {
        device_manager::crash::clear_breadcrumbs();
        tm::reset_for_test();
    }
    hub_test::LogFile log;
    hub_test::FakeApp app;
};

TEST_F(FirmwareEvents, StepsGoToThePagesTheLogAndTheTrail) {
    fm::emit_firmware_step(app, "verify", "failed", "hex_missing");
    fm::emit_firmware_step(app, "verify", "done");
    fm::emit_firmware_step(app, "download", "failed", "download");
    fm::emit_firmware_step(app, "verify", "active");
    const auto steps = app.events("firmware_step");
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].payload.dump(), R"({"code":"hex_missing","status":"failed","step":"verify"})");
    EXPECT_EQ(steps[1].payload.dump(), R"({"status":"done","step":"verify"})");
    EXPECT_EQ(steps[0].label, "");  // every window
    EXPECT_TRUE(log.has("step=verify status=failed code=hex_missing"));
    EXPECT_EQ(log.count("step=verify status=done\n"), 1u) << log.text();
    std::vector<std::string> trail;
    for (const auto& b : device_manager::crash::breadcrumbs())
        if (b.category == "firmware") trail.push_back(b.message);
    EXPECT_EQ(trail, (std::vector<std::string>{"verify:failed:hex_missing", "verify:done", "download:failed:download",
                                               "verify:active"}));
}

TEST_F(FirmwareEvents, ProgressIsANumber) {
    fm::emit_progress(app, {"module.firmware.extracting", 5});
    fm::emit_progress(app, {"module.firmware.done", 100});
    const auto progress = app.events("update_progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].payload.dump(), R"({"message":"module.firmware.extracting","progress":5})");
    EXPECT_TRUE(progress[1].payload["progress"].is_number());
    EXPECT_EQ(progress[1].payload["progress"], 100);
}

TEST_F(FirmwareEvents, UpdateTelemetryCarriesItsFiveProperties) {
    std::ofstream(*app.app_data_dir() / "settings.json") << R"({"telemetry":true})";
    hub_test::ManualClocks clock;
    tm::Options options;
    options.clocks = clock.clocks();
    options.device_list = []() -> device_manager::framework::Task<device_manager::Expected<device_manager::service_json::UnifiedDeviceList>> {
        co_return device_manager::service_json::UnifiedDeviceList{};
    };
    tm::init(app, options);
    ASSERT_TRUE(tm::collector_instance());

    fm::record_firmware_update("firmware_update_started", "torvik", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    fm::record_firmware_update("firmware_update_failed", "vaverode", "handle", "1.0.0", "1.1.0", "flash");
    fm::record_firmware_update("", "torvik", std::nullopt, std::nullopt, std::nullopt, std::nullopt);  // dropped

    tm::collector_instance()->writer().drain(std::chrono::steady_clock::now() + 30s);
    hub_test::TelemetryRows rows(*app.app_data_dir() / "telemetry.sqlite3");
    const auto started = rows.named("firmware_update_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["properties"]["device_family"], "torvik");
    for (const char* key : {"device_type", "from_version", "to_version", "error_class"}) {
        ASSERT_TRUE(started[0]["properties"].contains(key)) << key;
        EXPECT_TRUE(started[0]["properties"][key].is_null()) << key;
    }
    const auto failed = rows.named("firmware_update_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["properties"]["error_class"], "flash");
    EXPECT_EQ(failed[0]["properties"]["to_version"], "1.1.0");
}

}  // namespace
