// The session settings commands racing each other and the defaults capture
// on one device's entry: every change survives.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "framework/commands.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_session_commands.hpp"
#include "service/service_session_store.hpp"
#include "support/fake_app.hpp"

namespace {

namespace st = device_manager::service::service_session_store;
namespace ds = device_manager::service::service_device_settings;
using Json = device_manager::ordered_json;
using device_manager::framework::Answer;

TEST(SessionSettingsConcurrency, NoCommandLosesAnotherOnesProfile) {
    hub_test::FakeApp app(4);
    std::ofstream(app.data() / "device-settings.json")
        << R"({"schema_version":3,"devices":{"torvik3#04A1":{"profiles":{"gone":{"preset":"p"},"trimmed":{"preset":"p","damping":{"scalar":1}}}}}})";
    device_manager::framework::Commands commands(app.runtime());
    st::register_session_commands(commands, app);

    constexpr int writers = 12;
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < writers; ++i) {
        const std::string profile = "p" + std::to_string(i);
        if (i % 2)
            calls.push_back({"patch_session_device_settings",
                             {{"profile", profile}, {"devicePath", "torvik3#04A1"}, {"patch", {{"preset", profile}}}}});
        else
            calls.push_back({"save_session_device_settings",
                             {{"profile", profile}, {"devicePath", "torvik3#04A1"}, {"settings", {{"preset", profile}}}}});
    }
    calls.push_back({"delete_session_device_settings", {{"profile", "gone"}, {"devicePath", "torvik3#04A1"}}});
    calls.push_back({"clear_session_device_settings",
                     {{"profile", "trimmed"}, {"devicePath", "torvik3#04A1"}, {"fields", {"damping"}}}});

    std::vector<std::future<Answer>> answers;
    std::vector<std::thread> callers;
    for (auto& [name, args] : calls) {
        auto done = std::make_shared<std::promise<Answer>>();
        answers.push_back(done->get_future());
        callers.emplace_back([&commands, name = name, args = args, done] {
            commands.dispatch({name, args, "main", "main"},
                              device_manager::framework::Reply([done](Answer a) { done->set_value(std::move(a)); }));
        });
    }
    app.runtime().spawn(ds::write_defaults_snapshot(app, "torvik3#04A1", "04A1", {{"handedness", "left"}}, true));
    for (auto& t : callers) t.join();
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto r = a.get();
        EXPECT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(hub_test::eventually([&] {
        return !st::entry_defaults(app.run(st::read_devices_map(app))["torvik3#04A1"]).empty();
    }));
    const Json entry = app.run(st::read_devices_map(app))["torvik3#04A1"];
    const Json profiles = entry["profiles"];
    ASSERT_EQ(profiles.size(), writers + 1u) << entry.dump();
    for (int i = 0; i < writers; ++i)
        EXPECT_EQ(profiles["p" + std::to_string(i)], (Json{{"preset", "p" + std::to_string(i)}})) << i;
    EXPECT_EQ(profiles["trimmed"], (Json{{"preset", "p"}}));
    EXPECT_FALSE(profiles.contains("gone"));
}

}  // namespace
