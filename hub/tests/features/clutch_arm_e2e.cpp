// The workspace clutch through the hub's service manager with the built
// library loaded and started by it, a simulated arm and a real 3.1 session
// as the application: what the hub did is read back from the service's own
// navigation route, with the relay failing chosen disarms.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "features/clutch_arm.hpp"
#include "features/navigation_owners.hpp"
#include "features/undo.hpp"
#include "main/hooks.hpp"
#include "main/run_events.hpp"
#include "service/activity.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_events.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/log_file.hpp"
#include "support/paused_clock.hpp"
#include "support/relay.hpp"
#include "support/ws_client.hpp"
#include "triggers/manager.hpp"
#include "views/views_overlay.hpp"

namespace clutch_arm_e2e {

namespace ca = device_manager::features::clutch_arm;
namespace ds = device_manager::service::service_device_settings;
namespace mg = device_manager::service::service_management;
namespace undo = device_manager::features::undo;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class ClutchArmE2e : public ::testing::Test {
protected:
    ClutchArmE2e() : rig(false) {
        hub_test::use_built_library(rig);
        for (const auto& id : mg::opted_in_sessions_snapshot()) mg::forget_session_experimental(id);
        undo::reset_for_test();
        undo::set_clock_for_test(clock);
        ca::reset_for_test();
        device_manager::triggers::reset_trigger_manager_for_test();
        ca::set_app_handle(rig.app);
        rig.app.write_settings({{"experimentalUiVisible", true}});
    }
    ~ClutchArmE2e() override {
        undo::reset_for_test();
        undo::set_clock_for_test(nullptr);
        ca::reset_for_test();
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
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
    // The service's answer to GET of the session's navigation: status and body.
    std::pair<unsigned, Json> navigation(const std::string& session) {
        const auto reply = rig.run(mg::service_call_raw("GET", "*torvik/0/config/navigation?session=" + session));
        if (!reply) return {0, Json(reply.error())};
        return {reply->status, Json::parse(reply->body, nullptr, false)};
    }
    bool armed(const std::string& session) { return navigation(session).first == 200; }
    bool gone(const std::string& session) {
        const auto [status, body] = navigation(session);
        return status == 404 && body.dump().find("No active navigation found") != std::string::npos;
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Debug};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    korva::sim::torvik3 arm;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
};

TEST_F(ClutchArmE2e, TheServiceHoldsTheClutchWhileArmedAndNothingAfterTheRelease) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(gone(id)) << navigation(id).second;

    const auto armed_now = rig.run(ca::acquire_from(false, true));
    ASSERT_TRUE(armed_now) << armed_now.error() << log.text();
    const auto [status, body] = navigation(id);
    ASSERT_EQ(status, 200u) << body;
    EXPECT_NE(body.dump().find("\"components\":\"position\""), std::string::npos) << body;
    EXPECT_TRUE(log.has("[clutch-arm] session " + id + " armed - grip b holds (pure freeze)"));
    EXPECT_EQ(rig.app.events("navigation-armed").size(), 1u);

    rig.run(ca::release());
    EXPECT_TRUE(gone(id)) << navigation(id).second;
    EXPECT_TRUE(log.has("[clutch-arm] session " + id + " released"));
}

TEST_F(ClutchArmE2e, AFailedDisarmIsRetriedOnTheScheduleUntilTheNavigationIsGone) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    hub_test::Relay relay(rig.manager().config.http_port);
    rig.manager().config.http_port = relay.port();

    for (const bool cut : {false, true}) {
        ASSERT_TRUE(rig.run(ca::acquire_from(true, false))) << log.text();
        // The release and the first two retries fail; the third lands, at 4.25 s.
        for (int i = 0; i < 3; ++i) relay.fail("DELETE", "config/navigation?session=" + id, cut);
        rig.run(ca::release());
        EXPECT_FALSE(ca::ANNOUNCED.load());
        EXPECT_TRUE(armed(id)) << "the service still holds it";
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(clock->wait_for_pauses(undo::retry_pauses[i]));
            clock->advance(undo::retry_pauses[i]);
        }
        EXPECT_TRUE(hub_test::eventually([&] { return rig.run(ca::stranded_sessions()).empty(); })) << log.text();
        EXPECT_TRUE(gone(id)) << navigation(id).second;
    }
}

TEST_F(ClutchArmE2e, QuittingWithThePanelArmedLeavesNoNavigation) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_TRUE(rig.run(ca::record_start())) << log.text();
    ASSERT_TRUE(armed(id));
    // The exit table's step, as the program's exit runs it.
    const auto steps = device_manager::shell::exit_steps(device_manager::shell::built_hooks());
    const auto step = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.name == "release_position_freeze"; });
    ASSERT_NE(step, steps.end());
    step->run(rig.app);
    EXPECT_TRUE(gone(id)) << navigation(id).second;
    EXPECT_FALSE(ca::PANEL_HELD.load());
    EXPECT_FALSE(log.has("still armed at exit"));
}

// The events client runs beside the clutch: the service's navigation events
// fill the owners' table.
class NavigationOwnersE2e : public ClutchArmE2e {
protected:
    NavigationOwnersE2e() {
        namespace se = device_manager::service::service_events;
        rig.manager().options.event_stream_body = se::run_event_stream;
        rig.app.state().manage(std::make_shared<device_manager::service::activity_queue::ActivityQueue>());
        rig.app.state().manage(std::make_shared<device_manager::views::views_overlay::OverlayPayload>());
        rig.app.state().manage(std::make_shared<device_manager::views::views_overlay::SafetyNavigationPending>());
        rig.app.write_settings({{"experimentalUiVisible", true}, {"notifications", false}});
        se::reset_sweep_for_test();
        se::reset_translations_warning_for_test();
        device_manager::features::navigation_owners::reset_for_test();
    }
    ~NavigationOwnersE2e() override { device_manager::features::navigation_owners::reset_for_test(); }
};

TEST_F(NavigationOwnersE2e, AnArmingReachesTheTableAndTheSessionsCloseClearsIt) {
    namespace owners = device_manager::features::navigation_owners;
    start();
    // The connection is up once it says so.
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("Listening to the service's events at"); }, 120s)) << log.text();
    auto session = std::make_unique<korva::test::ws_client>(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(*session);
    ASSERT_FALSE(owners::known(id));
    ASSERT_TRUE(rig.run(ca::acquire_from(false, false))) << log.text();
    ASSERT_TRUE(hub_test::eventually([&] { return owners::owns(id, "0A3F"); }, 60s)) << log.text();
    EXPECT_TRUE(owners::owns(id, "0a3f"));
    EXPECT_FALSE(owners::owns(id, "0B00"));
    rig.run(ca::release());
    session.reset();
    EXPECT_TRUE(hub_test::eventually([&] { return !owners::known(id); }, 60s)) << log.text();
}

}  // namespace clutch_arm_e2e
