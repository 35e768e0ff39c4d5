// The installed trigger manager under contention: presses and releases on
// live and replaced sinks while reloads run from the runtime and from the
// experiments switch, with queries beside them. Nothing deadlocks, a press
// held up by a reload is delivered after it, and every hold is let go at
// most once per engage.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "triggers/trigger_rig.hpp"

namespace trigger_manager_concurrency_test {

using namespace trigger_rig;
using namespace std::chrono_literals;
using src::Edge;

class TriggerManagerConcurrency : public ::testing::Test {
protected:
    TriggerManagerConcurrency() {
        rig.write_pie({});
        rig.write_shortcuts({shortcut("slow", kbd("Alt+V"), act::SlowMotion{}), shortcut("clutch", kbd("Alt+C"), act::ClutchNavigation{}),
                             shortcut("recenter", kbd("Alt+R"), act::Recenter{})});
        rig.set_setting("experimentalUiVisible", true);
        auto services = tr::default_trigger_services();
        services.sources = rig.recorder.sources();
        services.start_grip_stream = idle_stream;
        tr::set_trigger_services_for_test(services);
        tr::init_trigger_manager(rig.app);
    }
    std::size_t count(const std::string& what) {
        const auto f = rig.recorder.features();
        return static_cast<std::size_t>(std::count(f.begin(), f.end(), what));
    }

    Rig rig;
};

TEST_F(TriggerManagerConcurrency, PressesAndReloadsFromEveryThreadNeitherDeadlockNorReleaseTwice) {
    namespace sm = dm::features::slow_motion;
    namespace ph = dm::features::position_hold;
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> workers;
    const auto run = [&](auto body) { workers.push_back(std::async(std::launch::async, body)); };
    for (const char* key : {"kbd:Alt+V", "kbd:Alt+C", "kbd:Alt+R"})
        run([&, key] {
            while (!stop)
                if (const auto sink = rig.recorder.sink(key)) {
                    (*sink)(Edge::Press, std::nullopt);
                    (*sink)(Edge::Release, std::nullopt);
                }
        });
    run([&] {
        while (!stop) (void)tr::current_statuses(), (void)tr::freeform_session_live();
    });
    std::atomic<int> runtime_reloads{0};
    run([&] {
        for (int i = 0; i < 200; ++i)
            rig.app.runtime().post([&] {
                tr::reload_triggers();
                ++runtime_reloads;
            });
    });
    run([&] {
        for (int i = 0; i < 100; ++i) {
            rig.set_setting("experimentalUiVisible", i % 2 == 1);
            tr::triggers_experiments_changed(rig.app);
        }
    });
    ASSERT_TRUE(hub_test::eventually([&] { return runtime_reloads.load() == 200; }, 120s)) << "reloads on the runtime";
    stop = true;
    for (auto& w : workers) ASSERT_EQ(w.wait_for(120s), std::future_status::ready) << "a worker is stuck";

    // Every engage is matched by one release at most; what is still engaged is one.
    EXPECT_EQ(count("slowMotion on") - count("slowMotion off"), sm::ENGAGED.load() ? 1u : 0u);
    EXPECT_EQ(count("clutchNavigation on 2") - count("clutchNavigation off"),
              ph::KEY_OWNER.load() == ph::clutch_navigation_owner ? 1u : 0u);
    EXPECT_GT(count("recenter"), 0u);
    EXPECT_EQ(rig.app.events("triggers-status-changed").size(), 100u);
}

TEST_F(TriggerManagerConcurrency, APressDuringAReloadIsDeliveredAfterIt) {
    const auto sink = rig.recorder.sink("kbd:Alt+R");
    ASSERT_TRUE(sink);
    rig.recorder.clear();
    const auto cell = tr::trigger_manager();
    std::future<void> pressing;
    {
        // As a reload holds it: the press's dispatch asks whether Zuvarave is live.
        std::lock_guard l(cell->mutex);
        pressing = std::async(std::launch::async, [&] { (*sink)(Edge::Press, std::nullopt); });
        tr::reload_manager(cell->manager);
        EXPECT_EQ(rig.recorder.features(), Texts{});
    }
    ASSERT_EQ(pressing.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(rig.recorder.features(), Texts{"recenter"});
}

}  // namespace trigger_manager_concurrency_test
