// Writers of "device-settings.json" racing each other: settings saved for
// many devices while a legacy file migrates and a defaults snapshot lands.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "framework/commands.hpp"
#include "service/service_device_settings.hpp"
#include "support/fake_app.hpp"

namespace {

namespace ds = device_manager::service::service_device_settings;
using Json = device_manager::ordered_json;

TEST(DeviceSettingsConcurrency, NoWriterLosesAnotherOnesKey) {
    hub_test::FakeApp app(4);
    std::ofstream(app.data() / "device-settings.json")
        << R"({"schema_version":2,"session_devices":{"app::torvik3/04A1":{"preset":"p"},"app::torvik3/0B00":{}}})";
    device_manager::framework::Commands commands(app.runtime());
    ds::register_device_settings_commands(commands, app);

    constexpr int savers = 16;
    std::vector<std::future<device_manager::framework::Answer>> answers;
    std::vector<std::thread> callers;
    for (int i = 0; i < savers; ++i) {
        auto done = std::make_shared<std::promise<device_manager::framework::Answer>>();
        answers.push_back(done->get_future());
        callers.emplace_back([&commands, i, done] {
            commands.dispatch({"save_device_setting",
                               {{"devicePath", "torvik3#" + std::to_string(i)}, {"field", "home_return.enabled"}, {"value", i}},
                               "main", "main"},
                              device_manager::framework::Reply([done](auto a) { done->set_value(std::move(a)); }));
        });
    }
    app.runtime().spawn(ds::write_defaults_snapshot(app, "torvik3#04A1", "04A1", {{"handedness", "left"}}, true));
    for (auto& t : callers) t.join();
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(a.get());
    }
    ASSERT_TRUE(hub_test::eventually([&] { return !app.events("device-defaults-updated").empty(); }));

    std::ifstream in(app.data() / "device-settings.json");
    const auto stored = Json::parse(in);
    EXPECT_EQ(stored["schema_version"], 3);
    EXPECT_FALSE(stored.contains("session_devices"));
    const auto& devices = stored["devices"];
    for (int i = 0; i < savers; ++i)
        EXPECT_EQ(devices["torvik3#" + std::to_string(i)]["config"]["home_return"]["enabled"], i) << i;
    EXPECT_EQ(devices["torvik3#04A1"]["profiles"]["app"], (Json{{"preset", "p"}}));
    EXPECT_EQ(devices["torvik3#04A1"]["defaults"]["values"], (Json{{"handedness", "left"}}));
    EXPECT_TRUE(devices.contains("torvik3#0B00"));
}

}  // namespace
