// Actions and the navigation features' force changes against the built
// library started by the hub's service manager, a simulated arm and real 3.1
// sessions: every effect read back from the service's own routes.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actions/dispatch.hpp"
#include "features/force_scale.hpp"
#include "features/mount_ramp.hpp"
#include "features/slow_motion.hpp"
#include "features/undo.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/log_file.hpp"
#include "support/relay.hpp"
#include "support/ws_client.hpp"

namespace actions_e2e {

namespace ac = device_manager::actions;
namespace ds = device_manager::service::service_device_settings;
namespace fs = device_manager::features::force_scale;
namespace mg = device_manager::service::service_management;
namespace mr = device_manager::features::mount_ramp;
namespace sm = device_manager::features::slow_motion;
namespace undo = device_manager::features::undo;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class ActionsE2e : public ::testing::Test {
protected:
    ActionsE2e() : rig(false) {
        hub_test::use_built_library(rig);
        undo::reset_for_test();
        mr::reset_for_test();
        sm::reset_for_test();
    }
    ~ActionsE2e() override {
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
        undo::reset_for_test();
        mr::reset_for_test();
        sm::reset_for_test();
    }
    void start() {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {arm.path()}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        ASSERT_TRUE(hub_test::eventually([&] { return rig.run(ds::resolve_device("0A3F")).has_value(); }, 120s))
            << log.text();
    }
    std::string open_session(korva::test::ws_client& session) {
        EXPECT_TRUE(session.upgraded());
        return korva::test::receive_session_hello(session).id;
    }
    Json data(const std::string& route) {
        const auto reply = rig.run(mg::service_call_raw("GET", route));
        if (!reply) return Json();
        const auto body = Json::parse(reply->body, nullptr, false);
        return body.is_object() && body.contains("data") ? body["data"] : body;
    }
    std::string route(const std::string& what, const std::string& session) {
        return "torvik3/0A3F/" + what + "?session=" + session;
    }
    double scale_x(const std::string& what, const std::string& session) {
        const auto v = data(route(what, session))["transform"]["scale"]["x"];
        return v.is_number() ? v.get<double>() : -1;
    }
    // The family's gain as the settings route answers it: a text.
    double gain() {
        const auto v = data(std::string(fs::gain_route));
        return v.is_string() ? std::stod(v.get<std::string>()) : v.is_number() ? v.get<double>() : -1;
    }
    void set_gain(double g) { ASSERT_TRUE(rig.run(fs::set_force_scale(g))) << log.text(); }
    void set_mount_scale(const std::string& session, double s) {
        const Json body = {{"transform", {{"scale", {{"x", s}, {"y", s}, {"z", s}}}}}};
        const auto reply = rig.run(mg::service_call_raw("POST", route("config/mount", session), body));
        ASSERT_TRUE(reply && reply->success()) << (reply ? reply->body : reply.error());
    }
    std::vector<bool> slow_motion_states() {
        std::vector<bool> out;
        for (const auto& e : rig.app.events("slow-motion-changed")) out.push_back(e.payload["engaged"].get<bool>());
        return out;
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Trace};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    korva::sim::torvik3 arm;
};

TEST_F(ActionsE2e, TheMountRampZeroesTheGainAndEasesItBackToExactlyTheOneItRead) {
    start();
    set_gain(0.8);
    EXPECT_EQ(gain(), 0.8);
    EXPECT_EQ(rig.run(fs::read_force_scale()), 0.8) << "the settings route answers the value as text";
    rig.run(mr::mount_ramp_begin());
    EXPECT_EQ(gain(), 0.0);
    EXPECT_TRUE(log.has("[mount-ramp] editing — force scale 0.800 → 0"));
    rig.run(mr::mount_ramp_end());
    EXPECT_EQ(gain(), 0.8);
    EXPECT_TRUE(log.has("[mount-ramp] released — easing force scale → 0.800 over 3000 ms"));
    EXPECT_GE(log.count("[force-scale] → "), 10u) << "eased in steps, not in one write";
}

TEST_F(ActionsE2e, SlowMotionWithoutExperimentsFallsBackToRescalingSessionsAndLoweringTheGain) {
    start();
    set_gain(1.0);
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_FALSE(id.empty());
    set_mount_scale(id, 1.5);

    ac::dispatch(rig.app, ac::SlowMotion{}, false, ac::ActionOrigin::GlobalShortcut);
    ASSERT_TRUE(hub_test::eventually([&] { return slow_motion_states().size() == 1; }, 60s)) << log.text();
    EXPECT_NEAR(scale_x("state/transform", id), 0.1, 1e-9);
    EXPECT_NEAR(gain(), 0.14, 1e-9);
    EXPECT_TRUE(log.has("falling back to the legacy method")) << log.text();
    EXPECT_TRUE(log.has("[slow-motion] session " + id + " effective 1.500 → 0.150 (ws 1.000 → 0.100); force 1.000 → 0.140"))
        << log.text();

    ac::dispatch(rig.app, ac::SlowMotion{}, true, ac::ActionOrigin::GlobalShortcut);
    ASSERT_TRUE(hub_test::eventually([&] { return slow_motion_states().size() == 2; }, 60s)) << log.text();
    EXPECT_EQ(slow_motion_states(), (std::vector<bool>{true, false}));
    EXPECT_NEAR(scale_x("state/transform", id), 1.0, 1e-9);
    EXPECT_EQ(gain(), 1.0);
}

TEST_F(ActionsE2e, RecenterMovesTheSessionsWorkspaceBackAndSaveToMountBakesIt) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_FALSE(id.empty());
    const auto x = [&] {
        const auto v = data(route("state/transform", id))["transform"]["position"]["x"];
        return v.is_number() ? v.get<double>() : -1;
    };
    const auto move = [&] {
        const Json body = {{"transform", {{"position", {{"x", 0.1}, {"y", 0}, {"z", 0}}}}}};
        const auto reply = rig.run(mg::service_call_raw("PATCH", route("state/transform", id), body));
        ASSERT_TRUE(reply && reply->success()) << (reply ? reply->body : reply.error());
        ASSERT_EQ(x(), 0.1);
    };
    move();
    ac::dispatch(rig.app, ac::Recenter{}, true, ac::ActionOrigin::Gesture);
    ac::dispatch(rig.app, ac::Recenter{}, false, ac::ActionOrigin::Gesture);
    ASSERT_TRUE(hub_test::eventually([&] { return x() == 0.0; }, 60s)) << log.text();
    EXPECT_EQ(log.count("recentered at scale"), 1u) << "the release started nothing";

    move();
    ac::dispatch(rig.app, ac::SaveWorkspaceToMount{}, false, ac::ActionOrigin::GlobalShortcut);
    // The bake logs its targets before it starts; its result line is its end.
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("[mount-bake] Baked {"); }, 60s)) << log.text();
    EXPECT_NEAR(data(route("config/mount", id))["transform"]["position"]["x"].get<double>(), 0.1, 1e-9) << log.text();
    EXPECT_EQ(x(), 0.0) << "the workspace went into the mount";
}

// The relay fails the release's workspace patch and its last gain step (a
// 500, then a cut connection): both are kept and land on a retry.
TEST_F(ActionsE2e, ARestoreTheRelayFailsIsRetriedUntilTheSessionAndTheGainAreBack) {
    start();
    set_gain(1.0);
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_FALSE(id.empty());
    set_mount_scale(id, 1.5);
    hub_test::Relay relay(rig.manager().config.http_port);
    rig.manager().config.http_port = relay.port();

    std::size_t states = 0;
    for (const bool cut : {false, true}) {
        ac::dispatch(rig.app, ac::SlowMotion{}, false, ac::ActionOrigin::GlobalShortcut);
        ASSERT_TRUE(hub_test::eventually([&] { return slow_motion_states().size() == states + 1; }, 60s)) << log.text();
        ASSERT_NEAR(scale_x("state/transform", id), 0.1, 1e-9);
        relay.fail("PATCH", "state/transform?session=" + id, cut);
        relay.fail("POST", std::string(fs::gain_route), cut, "1.0");
        ac::dispatch(rig.app, ac::SlowMotion{}, true, ac::ActionOrigin::GlobalShortcut);
        ASSERT_TRUE(hub_test::eventually([&] { return slow_motion_states().size() == states + 2; }, 60s)) << log.text();
        states += 2;
        EXPECT_TRUE(hub_test::eventually([&] {
            return sm::pending_restores_for_test().empty() && scale_x("state/transform", id) == 1.0 && gain() == 1.0;
        }, 60s)) << scale_x("state/transform", id) << " " << gain() << log.text();
    }
    EXPECT_EQ(log.count("[slow-motion] session " + id + " workspace scale rejected (HTTP 500"), 1u) << log.text();
    EXPECT_EQ(log.count("[slow-motion] session " + id + " workspace scale transport error"), 1u) << log.text();
    EXPECT_EQ(log.count("[force-scale] rejected (HTTP 500"), 1u) << log.text();
    EXPECT_EQ(log.count("[force-scale] transport error"), 1u) << log.text();
}

// The ease's final write, failed by the relay, lands on a retry.
TEST_F(ActionsE2e, TheMountRampsFinalWriteFailedByTheRelayLandsOnARetry) {
    start();
    set_gain(0.8);
    hub_test::Relay relay(rig.manager().config.http_port);
    rig.manager().config.http_port = relay.port();
    rig.run(mr::mount_ramp_begin());
    ASSERT_EQ(gain(), 0.0);
    relay.fail("POST", std::string(fs::gain_route), false, "0.8");
    rig.run(mr::mount_ramp_end());
    EXPECT_TRUE(hub_test::eventually([&] { return gain() == 0.8; }, 60s)) << gain() << log.text();
    EXPECT_EQ(log.count("[force-scale] rejected (HTTP 500"), 1u) << log.text();
}

}  // namespace actions_e2e
