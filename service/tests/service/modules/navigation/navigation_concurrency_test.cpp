// The navigation module under its threads at once: the tick, configure
// entries and configure calls from port threads, snapshot contributions from
// two reply threads, and settings written meanwhile.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "support/arm_view_rig.hpp"
#include "support/setting_reset.hpp"

namespace korva::modules::navigation {
namespace {

class NavigationConcurrency : public test::arm_view_fixture {
protected:
    void SetUp() override {
        arm_view_fixture::SetUp();
        core::modules::create_all();
        module = core::modules::get_by_type<navigation_module>();
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(module->start());
    }
    navigation_module* module = nullptr;
};

TEST_F(NavigationConcurrency, ConfiguresSnapshotsAndSettingsDuringTheTick) {
    test::setting_reset reset({"features/navigation/bubble/max_velocity",
                               "features/navigation/bubble/center/position",
                               "features/navigation/bubble/enabled",
                               "features/navigation/clutch/max_motion_scale",
                               "features/navigation/clutch/enabled"});
    auto va = registered_view(1);
    auto a = sessions.back();
    auto vb = registered_view(2);
    auto b = sessions.back();
    auto options = b->get_serial_options();
    options.experimental.enabled = true;
    b->set_serial_options(options);

    constexpr int k_rounds = 300;
    std::atomic<int> running{4};
    std::thread tick([&] {
        core::time::delta_time = 0.001;
        while (running.load() > 0) module->tick();
    });
    const auto worker = [&](auto&& body) {
        return std::thread([&, body] {
            for (int i = 0; i < k_rounds; ++i) body(i);
            running.fetch_sub(1);
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(worker([&](int i) {
        const char* bodies[] = {R"({"mode":"bubble"})", R"({"mode":"clutch","clutch":{"engaged":true}})",
                                R"({"mode":"bubble","bubble":{"max_velocity":0.3}})", "{}"};
        module->handle_configure(b, devices::device_family::torvik, id, 66, bodies[i % 4]);
    }));
    threads.push_back(worker([&](int i) {
        navigation_configure_cmd cmd;
        cmd.mode = i % 3 == 2 ? navigation_mode::disabled : navigation_mode::bubble;
        module->apply_configure(a, va, cmd);
    }));
    const auto snapshots = [&](int) {
        for (const auto& s : {a, b}) {
            service::serialization_plugin::extra_map state, status, config;
            module->contribute_device_full_payload(*s, devices::device_family::torvik, id, state,
                                                   status, config);
            module->contribute_device_streaming_payload(*s, devices::device_family::torvik, id,
                                                        state, status);
        }
        module->get_active_config(1, va);
    };
    threads.push_back(worker(snapshots));
    threads.push_back(worker(snapshots));
    std::thread settings([&] {
        for (int i = 0; running.load() > 0; ++i) {
            core::settings::apply_json("features/navigation/bubble/max_velocity", i % 2 ? "0.4" : "0.6");
            core::settings::apply_json("features/navigation/bubble/center/position",
                                       i % 2 ? R"({"x":0.01})" : R"({"x":0})");
            core::settings::apply_json("features/navigation/clutch/max_motion_scale", i % 2 ? "2" : "1");
            core::settings::apply_json("features/navigation/clutch/enabled", i % 5 ? "true" : "false");
            core::settings::apply_json("features/navigation/bubble/enabled", i % 7 ? "true" : "false");
        }
    });
    for (auto& t : threads) t.join();
    settings.join();
    tick.join();
    module->erase_session(1);
    module->erase_session(2);
    EXPECT_EQ(module->session_count(), 0u);
}

}  // namespace
}  // namespace korva::modules::navigation
