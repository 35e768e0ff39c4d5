// Slow motion's legacy method against a stand-in service: sessions, their
// mount and workspace scales, the family's gain; waits on a paused clock.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "actions/dispatch.hpp"
#include "features/force_scale.hpp"
#include "features/slow_motion.hpp"
#include "features/undo.hpp"
#include "support/log_file.hpp"
#include "support/paused_clock.hpp"
#include "support/stub_service.hpp"

namespace {

namespace ac = device_manager::actions;
namespace scaling = device_manager::features::force_scale;
namespace sm = device_manager::features::slow_motion;
namespace undo = device_manager::features::undo;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

struct Session {
    double mount, ws;
};

class SlowMotion : public ::testing::Test {
protected:
    SlowMotion() {
        undo::reset_for_test();
        undo::set_clock_for_test(clock);
            sm::reset_for_test();
        stub.rig.manager().version = "3.5.2";
        stub.route("/sessions", [this](const StubService::Request&) {
            std::lock_guard l(mutex);
            Json list = Json::array();
            for (const auto& [id, s] : sessions) list.push_back({{"session_id", std::stoi(id)}});
            return StubServer::json(200, Json{{"data", {{"sessions", list}}}}.dump());
        });
        stub.route("/" + std::string(scaling::gain_route), [this](const StubService::Request& r) {
            std::lock_guard l(mutex);
            if (r.method == "GET") return StubServer::json(200, Json{{"data", std::to_string(gain)}}.dump());
            if (refuse_gains > 0) {
                --refuse_gains;
                return StubServer::json(500, refusal, "Internal Server Error");
            }
            gains.push_back(std::stod(r.body));
            return StubServer::json(200, "{}");
        });
        for (const auto* what : {"config/mount", "state/transform"})
            stub.route(std::string("/*torvik/0/") + what, [this, what](const StubService::Request& r) { return scale(what, r); });
    }
    ~SlowMotion() override {
        undo::reset_for_test();
        undo::set_clock_for_test(nullptr);
        sm::reset_for_test();
    }
    StubServer::Answer scale(const std::string& what, const StubService::Request& r) {
        const auto at = r.target.find("session=") + 8;
        const auto id = r.target.substr(at, r.target.find('&', at) - at);
        std::lock_guard l(mutex);
        const auto it = sessions.find(id);
        if (it == sessions.end()) return StubServer::json(404, "no such session", "Not Found");
        if (r.method == "PATCH") {
            if (refuse_patches > 0) {
                --refuse_patches;
                return StubServer::json(500, refusal, "Internal Server Error");
            }
            it->second.ws = Json::parse(r.body)["transform"]["scale"]["x"].get<double>();
            return StubServer::json(200, "{}");
        }
        const double x = what == "config/mount" ? it->second.mount : it->second.ws;
        return StubServer::json(200, Json{{"data", {{"transform", {{"scale", {{"x", x}, {"y", x}, {"z", x}}}}}}}}.dump());
    }
    void press() { ac::dispatch(stub.rig.app, ac::SlowMotion{}, false, ac::ActionOrigin::GlobalShortcut); }
    void release() { ac::dispatch(stub.rig.app, ac::SlowMotion{}, true, ac::ActionOrigin::GlobalShortcut); }
    std::vector<bool> states() {
        std::vector<bool> out;
        for (const auto& e : stub.rig.app.events("slow-motion-changed")) out.push_back(e.payload["engaged"].get<bool>());
        return out;
    }
    bool states_reach(std::size_t n) {
        return hub_test::eventually([&] { return states().size() >= n; }, 30s);
    }
    // Steps the release's four gain writes through their pauses.
    void finish_ramp() {
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(clock->wait_for_pauses(scaling::ramp_step_pause));
            clock->advance(scaling::ramp_step_pause);
        }
    }
    double ws(const std::string& id) {
        std::lock_guard l(mutex);
        return sessions.at(id).ws;
    }
    std::vector<double> written() {
        std::lock_guard l(mutex);
        return gains;
    }
    undo::ExitBudget exit_budget() { return {clock, clock->now() + undo::exit_bound}; }
    double engaged_gain() { return std::bit_cast<double>(sm::ENGAGED_FORCE_SCALE_BITS.load()); }

    std::mutex mutex;
    std::map<std::string, Session> sessions;
    double gain = 1.0;
    int refuse_patches = 0;
    int refuse_gains = 0;
    std::string refusal = "busy";  // the body of a refused write
    std::vector<double> gains;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    hub_test::LogFile log;
    StubService stub;
};

TEST_F(SlowMotion, LegacyRescalesTheSessionToAnEffective015AndLowersTheGainThenGivesBothBack) {
    sessions = {{"7", {1.5, 1.0}}};
    press();
    ASSERT_TRUE(states_reach(1)) << log.text();
    EXPECT_NEAR(ws("7"), 0.1, 1e-12);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_NEAR(written()[0], 0.14, 1e-12);
    EXPECT_TRUE(log.has("[slow-motion] session 7 effective 1.500 → 0.150 (ws 1.000 → 0.100); force 1.000 → 0.140"));
    EXPECT_FALSE(log.has("[slow-motion] clutch arm failed")) << "an old service goes legacy without a warning";

    release();
    finish_ramp();
    ASSERT_TRUE(states_reach(2));
    EXPECT_EQ(states(), (std::vector<bool>{true, false}));
    EXPECT_EQ(ws("7"), 1.0);
    const auto g = written();
    ASSERT_EQ(g.size(), 5u);
    const std::vector<double> ramp{0.355, 0.57, 0.785, 1.0};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(g[1 + i], ramp[i], 1e-12);
    EXPECT_EQ(g.back(), 1.0);
}

TEST_F(SlowMotion, TheEngagedGainIsTheSmallestCandidateWithinItsClamps) {
    struct Case {
        double gain;
        std::map<std::string, Session> sessions;
        double engaged;
    };
    const std::vector<Case> cases{
        {1.0, {{"1", {1.5, 1.0}}, {"2", {1.5, 0.2}}}, 0.14},  // effective 1.5 and 0.3: not 0.7
        {0.2, {{"1", {1.5, 1.0}}}, 0.05},                      // 0.028 raised
        {1.0, {{"1", {1.0, 0.01}}}, 2.0},                      // 21 lowered
        {1.0, {}, 0.14},                                       // no session: the gain alone
    };
    for (const auto& c : cases) {
        {
            std::lock_guard l(mutex);
            sessions = c.sessions;
            gain = c.gain;
        }
        const auto before = states().size();
        press();
        ASSERT_TRUE(states_reach(before + 1));
        EXPECT_NEAR(engaged_gain(), c.engaged, 1e-12) << c.gain << " " << c.sessions.size();
        release();
        finish_ramp();
        ASSERT_TRUE(states_reach(before + 2));
    }
    EXPECT_EQ(log.count("[slow-motion] no active client session — workspace scale skipped"), 1u);
}

TEST_F(SlowMotion, ExperimentsOffOnACurrentServiceFallBackWithOneWarning) {
    stub.rig.manager().version = "3.5.3";
    sessions = {{"7", {1.5, 1.0}}};
    press();
    ASSERT_TRUE(states_reach(1));
    EXPECT_TRUE(log.has("[slow-motion] clutch arm failed (the workspace clutch is an experiment — enable Experiments in "
                        "Settings) - falling back to the legacy method"))
        << log.text();
    EXPECT_NEAR(ws("7"), 0.1, 1e-12);
    release();
    finish_ramp();
    ASSERT_TRUE(states_reach(2));
}

TEST_F(SlowMotion, APressAndReleaseAtOnceEngageAndUndoExactlyOnce) {
    sessions = {{"7", {1.5, 1.0}}};
    press();
    release();
    finish_ramp();
    ASSERT_TRUE(states_reach(2));
    EXPECT_EQ(states(), (std::vector<bool>{true, false}));
    EXPECT_EQ(ws("7"), 1.0);
    EXPECT_EQ(sm::MODE.load(), sm::Idle);
}

TEST_F(SlowMotion, AFailedRestoreIsRetriedUntilItLandsAndAnEndedSessionIsNot) {
    sessions = {{"7", {1.5, 1.0}}, {"8", {1.5, 1.0}}};
    press();
    ASSERT_TRUE(states_reach(1));
    {
        std::lock_guard l(mutex);
        sessions.erase("8");  // ended while engaged: 404, nothing to put back
        refuse_patches = 2;
    }
    release();
    finish_ramp();
    ASSERT_TRUE(states_reach(2));
    EXPECT_NEAR(ws("7"), 0.1, 1e-12);
    EXPECT_EQ(sm::pending_restores_for_test(), (std::map<std::string, double>{{"7", 1.0}}));
    for (const auto pause : {undo::retry_pauses[0], undo::retry_pauses[1]}) {
        ASSERT_TRUE(clock->wait_for_pauses(pause));
        clock->advance(pause);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return ws("7") == 1.0; }, 30s)) << log.text();
    EXPECT_TRUE(hub_test::eventually([&] { return sm::pending_restores_for_test().empty(); }, 30s));
}

// Two whole bodies of 1 MiB would restart the 2 MiB log and lose the first.
TEST_F(SlowMotion, RefusedWritesLogTheirBodiesCutAt1KiB) {
    sessions = {{"7", {1.5, 1.0}}};
    {
        std::lock_guard l(mutex);
        refusal = std::string(1 << 20, 'x');
        refuse_patches = 1;
        refuse_gains = 1;
    }
    press();
    ASSERT_TRUE(states_reach(1));
    const std::string cut = std::string(1024, 'x') + "\u2026\n";
    EXPECT_TRUE(log.has("[force-scale] rejected (HTTP 500 Internal Server Error): " + cut));
    EXPECT_TRUE(log.has("[slow-motion] session 7 workspace scale rejected (HTTP 500 Internal Server Error): " + cut));
    EXPECT_LT(log.text().size(), 16u * 1024) << "a body reached the log whole";
    release();
    finish_ramp();
    ASSERT_TRUE(states_reach(2));
}

TEST_F(SlowMotion, QuittingWhileHeldPutsScalesAndGainBackAtOnceOrSaysWhatWasLeft) {
    sessions = {{"7", {1.5, 1.0}}};
    press();
    ASSERT_TRUE(states_reach(1));
    stub.rig.app.run(sm::undo_at_exit(exit_budget()));
    EXPECT_EQ(ws("7"), 1.0);
    ASSERT_EQ(written().size(), 2u) << "no ramp at exit";
    EXPECT_EQ(written()[1], 1.0);

    undo::reset_for_test();
    sm::reset_for_test();
    press();
    ASSERT_TRUE(states_reach(2));
    {
        std::lock_guard l(mutex);
        refuse_patches = 1;
    }
    stub.rig.app.run(sm::undo_at_exit(exit_budget()));
    EXPECT_TRUE(log.has("[slow-motion] sessions [\"7\"] not restored at exit")) << log.text();
}

}  // namespace
