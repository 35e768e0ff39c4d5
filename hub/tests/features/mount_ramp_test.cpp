#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "features/force_scale.hpp"
#include "features/mount_ramp.hpp"
#include "features/scale_replies.hpp"
#include "features/undo.hpp"
#include "support/log_file.hpp"
#include "support/paused_clock.hpp"
#include "support/stub_service.hpp"

namespace fs = device_manager::features::force_scale;
namespace mr = device_manager::features::mount_ramp;
namespace undo = device_manager::features::undo;
using hub_test::StubServer;
using hub_test::StubService;
using namespace std::chrono_literals;

namespace {

const std::string gain_path = "/" + std::string(fs::gain_route);

// The stand-in's gain setting: reads answer `read_body`, writes land unless
// `refuse` says otherwise.
class GainService {
public:
    GainService() {
        undo::reset_for_test();
        undo::set_clock_for_test(clock);
        mr::reset_for_test();
        stub.route(gain_path, [this](const StubService::Request& r) {
            if (r.method == "GET") return StubServer::json(200, read_body);
            const double v = std::stod(r.body);
            if (refuse && refuse(v)) return StubServer::json(500, "busy", "Internal Server Error");
            return StubServer::json(200, R"({"ok":true,"error":"","data":null})");
        });
    }
    ~GainService() {
        undo::reset_for_test();
        undo::set_clock_for_test(nullptr);
        mr::reset_for_test();
    }
    std::vector<double> writes() {
        std::vector<double> out;
        for (const auto& r : stub.requests())
            if (r.method == "POST" && r.target == gain_path) out.push_back(std::stod(r.body));
        return out;
    }
    std::size_t reads() {
        std::size_t n = 0;
        for (const auto& r : stub.requests()) n += r.method == "GET" && r.target == gain_path;
        return n;
    }
    // Steps a whole ease on: 60 pauses between its 61 writes.
    void run_ease() {
        for (int i = 0; i < 60; ++i) {
            if (!clock->wait_for_pauses(mr::ease_step)) return;
            clock->advance(mr::ease_step);
        }
    }
    undo::ExitBudget exit_budget() { return {clock, clock->now() + undo::exit_bound}; }
    template <class F>
    std::future<void> start(F f) {
        return std::async(std::launch::async, [this, f] { stub.rig.app.run(f()); });
    }

    std::string read_body = R"({"ok":true,"error":"","data":"0.8"})";
    std::function<bool(double)> refuse;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    hub_test::LogFile log;
    StubService stub;
};

TEST(ForceScale, ReadsTheGainFromEveryReplyShapeAndOneOtherwise) {
    const std::vector<std::pair<std::string, std::optional<double>>> bodies{
        {R"({"ok":true,"error":"","data":"0.5"})", 0.5},
        {R"({"data":0.5})", 0.5},
        {R"({"data":2})", 2.0},
        {"0.5", 0.5},
        {"-1", -1.0},
        {R"({"data":"abc"})", std::nullopt},
        {R"({"data":"1e400"})", std::nullopt},
        {"1e400", std::nullopt},
        {R"({"data":null})", std::nullopt},
        {R"({"gain":0.5})", std::nullopt},
        {R"("0.5")", std::nullopt},
        {"", std::nullopt},
        {"Not Found", std::nullopt},
        {"0.5 trailing", std::nullopt},
    };
    for (const auto& [body, gain] : bodies) EXPECT_EQ(device_manager::features::gain_of_reply(body), gain) << body;

    GainService s;
    s.read_body = "0.5";
    EXPECT_EQ(s.stub.rig.app.run(fs::read_force_scale()), 0.5);
    s.stub.rig.manager().config.http_port = hub_test::closed_port();
    EXPECT_EQ(s.stub.rig.app.run(fs::read_force_scale()), 1.0);
}

TEST(ForceScale, ReadsOneFromA404WithText) {
    StubService stub;
    stub.route(gain_path, 404, "setting not found", "Not Found");
    EXPECT_EQ(stub.rig.app.run(fs::read_force_scale()), 1.0);
}

TEST(ForceScale, WritesReportWhetherTheyLandedAndTheRampTakesFourStepsEndingExactly) {
    GainService s;
    s.refuse = [](double v) { return v == 0.25; };
    EXPECT_TRUE(s.stub.rig.app.run(fs::set_force_scale(0.5)));
    EXPECT_FALSE(s.stub.rig.app.run(fs::set_force_scale(0.25)));
    EXPECT_TRUE(s.log.has("[force-scale] rejected (HTTP 500 Internal Server Error): busy"));

    auto ramping = std::async(std::launch::async, [&] { return s.stub.rig.app.run(fs::ramp_force_scale(0.14, 1.0)); });
    for (int step = 0; step < 4; ++step) {
        ASSERT_TRUE(s.clock->wait_for_pauses(fs::ramp_step_pause));
        EXPECT_EQ(s.writes().size(), 3u + step);
        s.clock->advance(fs::ramp_step_pause);
    }
    EXPECT_TRUE(ramping.get());
    const auto w = s.writes();
    ASSERT_EQ(w.size(), 6u);
    const std::vector<double> expected{0.355, 0.57, 0.785, 1.0};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(w[2 + i], expected[i], 1e-12);
    EXPECT_EQ(w.back(), 1.0);
}

TEST(MountRamp, BeginSavesAndZeroesAndEndEasesBackLinearlyToExactlyTheSavedGain) {
    GainService s;
    s.stub.rig.app.run(mr::mount_ramp_begin());
    EXPECT_EQ(s.reads(), 1u);
    EXPECT_EQ(s.writes(), std::vector<double>{0.0});
    EXPECT_TRUE(s.log.has("[mount-ramp] editing — force scale 0.800 → 0"));

    auto ending = s.start([] { return mr::mount_ramp_end(); });
    s.run_ease();
    ending.get();
    EXPECT_TRUE(s.log.has("[mount-ramp] released — easing force scale → 0.800 over 3000 ms"));
    const auto w = s.writes();
    ASSERT_EQ(w.size(), 1u + 61u);  // 0 ms, every 50 ms, 3000 ms
    for (std::size_t i = 1; i < w.size(); ++i) EXPECT_NEAR(w[i], 0.8 * double(i - 1) / 60.0, 1e-9) << i;
    EXPECT_EQ(w.back(), 0.8);
    EXPECT_FALSE(mr::snapshot_for_test().saved_gain);
}

TEST(MountRamp, ASecondBeginKeepsTheFirstGainAndABeginDuringTheEaseStopsIt) {
    GainService s;
    s.stub.rig.app.run(mr::mount_ramp_begin());
    s.read_body = "0";
    s.stub.rig.app.run(mr::mount_ramp_begin());
    EXPECT_EQ(s.reads(), 1u);
    EXPECT_EQ(s.writes(), (std::vector<double>{0.0, 0.0}));

    auto ending = s.start([] { return mr::mount_ramp_end(); });
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(s.clock->wait_for_pauses(mr::ease_step));
        s.clock->advance(mr::ease_step);
    }
    ASSERT_TRUE(s.clock->wait_for_pauses(mr::ease_step));
    s.stub.rig.app.run(mr::mount_ramp_begin());
    const auto before = s.writes().size();
    s.clock->advance(mr::ease_step);
    ending.get();
    EXPECT_EQ(s.writes().size(), before);  // the ease stopped at its next step
    EXPECT_EQ(s.writes().back(), 0.0);
    EXPECT_EQ(mr::snapshot_for_test().saved_gain, 0.8);

    auto again = s.start([] { return mr::mount_ramp_end(); });
    s.run_ease();
    again.get();
    const auto w = s.writes();
    EXPECT_EQ(w[before], 0.0);
    EXPECT_EQ(w.back(), 0.8);
    EXPECT_EQ(s.reads(), 1u);
}

TEST(MountRamp, AnEndWithoutBeginWritesNothingAndTheCommandsAnswerNull) {
    GainService s;
    mr::register_mount_ramp_commands(s.stub.commands);
    const auto answer = s.stub.invoke("mount_ramp_end");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_TRUE(s.stub.requests().empty());
    s.stub.rig.manager().config.http_port = hub_test::closed_port();
    const auto begun = s.stub.invoke("mount_ramp_begin");
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(*begun, nullptr);
    EXPECT_EQ(mr::snapshot_for_test().saved_gain, 1.0);  // unreadable: eased back to 1.0
}

TEST(MountRamp, AFailedLastWriteIsRetriedOnTheScheduleUntilItLands) {
    GainService s;
    s.stub.rig.app.run(mr::mount_ramp_begin());
    auto refusals = std::make_shared<std::atomic<int>>(2);
    s.refuse = [refusals](double v) { return v == 0.8 && refusals->fetch_sub(1) > 0; };
    auto ending = s.start([] { return mr::mount_ramp_end(); });
    s.run_ease();
    ending.get();
    EXPECT_EQ(mr::snapshot_for_test().saved_gain, 0.8);  // kept while it has not landed
    for (const auto pause : {undo::retry_pauses[0], undo::retry_pauses[1]}) {
        ASSERT_TRUE(s.clock->wait_for_pauses(pause));
        s.clock->advance(pause);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return !mr::snapshot_for_test().saved_gain; }, 30s));
    const auto w = s.writes();
    EXPECT_EQ(std::count(w.begin(), w.end(), 0.8), 3);
}

TEST(MountRamp, QuittingWhileEditingWritesTheSavedGainAtOnceOrLogsIt) {
    GainService s;
    s.stub.rig.app.run(mr::mount_ramp_begin());
    s.stub.rig.app.run(mr::undo_at_exit(s.exit_budget()));
    EXPECT_EQ(s.writes(), (std::vector<double>{0.0, 0.8}));

    undo::reset_for_test();
    s.stub.rig.app.run(mr::mount_ramp_begin());
    s.refuse = [](double v) { return v == 0.8; };
    s.stub.rig.app.run(mr::undo_at_exit(s.exit_budget()));
    EXPECT_TRUE(s.log.has("[mount-ramp] force scale 0.800 not restored at exit: HTTP 500 Internal Server Error"));
}

}  // namespace
