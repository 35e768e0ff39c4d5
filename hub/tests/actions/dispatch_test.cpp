// Action dispatch over counting stand-ins of the features' tasks, with
// telemetry consented in a private data directory and its rows read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "actions/action_commands.hpp"
#include "actions/dispatch.hpp"
#include "features/position_hold.hpp"
#include "features/slow_motion.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace {

namespace ac = device_manager::actions;
namespace sm = device_manager::features::slow_motion;
namespace ph = device_manager::features::position_hold;
namespace tm = device_manager::telemetry;
using device_manager::framework::Task;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class ActionDispatch : public ::testing::Test {
protected:
    ActionDispatch() {
        tm::reset_for_test();
        sm::reset_for_test();
        ph::KEY_OWNER = 0;
        std::ofstream(*app.app_data_dir() / "settings.json") << R"({"telemetry":true})";
        tm::Options o;
        o.clocks = clocks.clocks();
        o.device_list = []() -> Task<device_manager::Expected<device_manager::service_json::UnifiedDeviceList>> {
            co_return device_manager::service_json::UnifiedDeviceList{};
        };
        tm::init(app, o);
        ac::set_dispatch_targets_for_test({
            [this] { return note("engage"); },
            [this] { return note("disengage"); },
            [this](bool nav, std::uint8_t owner) {
                return note("hold " + std::string(nav ? "nav " : "clutch ") + std::to_string(owner));
            },
            [this](bool nav) { return note(std::string("hold release ") + (nav ? "nav" : "clutch")); },
            [this](device_manager::framework::AppHandle&) { return note("recenter"); },
            [this](device_manager::framework::AppHandle&) { return note("save"); },
            [this](device_manager::framework::AppHandle&, std::string accelerator, bool immediate) {
                return note("keystroke " + accelerator + (immediate ? " now" : " after the pie"));
            },
        });
    }
    ~ActionDispatch() override {
        ac::reset_dispatch_targets_for_test();
        tm::reset_for_test();
        sm::reset_for_test();
        ph::KEY_OWNER = 0;
    }

    Task<void> note(std::string what) {
        std::lock_guard l(_mutex);
        _started.push_back(std::move(what));
        co_return;
    }
    // The tasks that ran, sorted (they run on two threads), once `n` of them have.
    std::vector<std::string> started(std::size_t n) {
        EXPECT_TRUE(hub_test::eventually([&] {
            std::lock_guard l(_mutex);
            return _started.size() >= n;
        }));
        std::lock_guard l(_mutex);
        auto out = _started;
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<Json> rows() {
        if (auto c = tm::collector_instance()) c->writer().drain(std::chrono::steady_clock::now() + 30s);
        return hub_test::TelemetryRows(*app.app_data_dir() / "telemetry.sqlite3").named("action_invoked");
    }
    void edge(const ac::ActionSpec& a, bool released, ac::ActionOrigin o = ac::ActionOrigin::GlobalShortcut) {
        ac::dispatch(app, a, released, o);
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::ManualClocks clocks;

private:
    std::mutex _mutex;
    std::vector<std::string> _started;
};

TEST_F(ActionDispatch, PressesAreRecordedWithTheirOriginAndReleasesOfPressActionsDoNothing) {
    const std::vector<std::pair<ac::ActionOrigin, std::string>> origins{{ac::ActionOrigin::GlobalShortcut, "globalShortcut"},
                                                                        {ac::ActionOrigin::VaveRode, "vaveRode"},
                                                                        {ac::ActionOrigin::Gesture, "gesture"},
                                                                        {ac::ActionOrigin::PieWedge, "pieWedge"}};
    for (const auto& [origin, word] : origins) {
        edge(ac::Recenter{}, false, origin);
        edge(ac::Recenter{}, true, origin);
        edge(ac::SaveWorkspaceToMount{}, true, origin);
        edge(ac::SendKeystroke{"Control+c"}, true, origin);
    }
    edge(ac::SaveWorkspaceToMount{}, false);
    edge(ac::SendKeystroke{"Control+c"}, false, ac::ActionOrigin::Gesture);
    edge(ac::SendKeystroke{"Control+v"}, false, ac::ActionOrigin::PieWedge);
    EXPECT_EQ(started(7), (std::vector<std::string>{"keystroke Control+c now", "keystroke Control+v after the pie", "recenter",
                                                    "recenter", "recenter", "recenter", "save"}));
    const auto r = rows();
    ASSERT_EQ(r.size(), 7u);
    for (std::size_t i = 0; i < origins.size(); ++i) {
        EXPECT_EQ(r[i]["properties"]["action_id"], "recenter");
        EXPECT_EQ(r[i]["properties"]["origin"], origins[i].second);
        EXPECT_EQ(r[i]["properties"]["freeform_live"], false);
    }
    EXPECT_EQ(r[4]["properties"]["action_id"], "saveWorkspaceToMount");
    EXPECT_EQ(r[6]["properties"]["action_id"], "sendKeystroke");
}

TEST_F(ActionDispatch, SlowMotionEngagesOncePerHoldAndReleasesOnlyWhatWasEngaged) {
    edge(ac::SlowMotion{}, false);
    edge(ac::SlowMotion{}, false);
    edge(ac::SlowMotion{}, true);
    edge(ac::SlowMotion{}, true);
    EXPECT_EQ(started(2), (std::vector<std::string>{"disengage", "engage"}));
    EXPECT_EQ(rows().size(), 2u);  // both presses, no release
    EXPECT_FALSE(sm::ENGAGED.load());
}

TEST_F(ActionDispatch, TheTwoClutchActionsShareOneHoldThatOnlyItsOwnerReleases) {
    edge(ac::WorkspaceClutch{}, false);
    edge(ac::ClutchNavigation{}, false);
    edge(ac::ClutchNavigation{}, true);
    edge(ac::WorkspaceClutch{}, true);
    edge(ac::WorkspaceClutch{}, true);
    edge(ac::ClutchNavigation{}, false, ac::ActionOrigin::VaveRode);
    edge(ac::ClutchNavigation{}, true, ac::ActionOrigin::VaveRode);
    EXPECT_EQ(started(4), (std::vector<std::string>{"hold clutch 1", "hold nav 2", "hold release clutch", "hold release nav"}));
    EXPECT_EQ(ph::KEY_OWNER.load(), 0);
}

TEST_F(ActionDispatch, InvokeRefusesHoldActionsAndBadSpecsAndDispatchesTheRestFromAPieWedge) {
    device_manager::framework::Commands commands(app.runtime());
    ac::register_action_commands(commands, app);
    struct Case {
        Json args;
        std::string error;
    };
    const std::vector<Case> refused{
        {{{"spec", {{"type", "slowMotion"}}}}, "hold-style action cannot be invoked one-shot: SlowMotion"},
        {{{"spec", {{"type", "workspaceClutch"}}}}, "hold-style action cannot be invoked one-shot: WorkspaceClutch"},
        {{{"spec", {{"type", "clutchNavigation"}}}}, "hold-style action cannot be invoked one-shot: ClutchNavigation"},
        {{{"spec", {{"type", "Recenter"}}}}, "unknown variant"},
        {{{"spec", {{"type", "nope"}}}}, "unknown variant"},
        {{{"spec", {{"type", "sendKeystroke"}}}}, "missing field `accelerator`"},
        {{{"spec", "recenter"}}, "invalid"},
        {{{"spec", nullptr}}, "invalid"},
        {Json::object(), "spec"},
    };
    for (const auto& c : refused) {
        const auto answer = hub_test::invoke(commands, "action_invoke", c.args);
        ASSERT_FALSE(answer) << c.args;
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    const auto recentered = hub_test::invoke(commands, "action_invoke", {{"spec", {{"type", "recenter"}}}});
    ASSERT_TRUE(recentered) << recentered.error();
    EXPECT_EQ(*recentered, nullptr);
    ASSERT_TRUE(hub_test::invoke(commands, "action_invoke",
                                 {{"spec", {{"type", "sendKeystroke"}, {"accelerator", "Control+c"}}}}));
    EXPECT_EQ(started(2), (std::vector<std::string>{"keystroke Control+c after the pie", "recenter"}));
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["properties"]["origin"], "pieWedge");
}

}  // namespace
