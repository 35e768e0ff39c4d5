// The arm UX module through the built library under its host: automatic
// pairing, a client's pairing over HTTP and the arm's notifications on the
// events channel, with simulated devices on pseudo-terminals.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sim/sarn_grip.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

TEST(TorvikUxEndToEnd, PairsAutomaticallyThenAsToldAndRoutesNotifications) {
    sim::torvik3 arm;
    sim::torvik3::info info;
    info.fw_major = 7;
    info.fw_minor = 12;
    arm.set_info(info);
    sim::sarn_grip grip;
    sim::wireless_transceiver radio;
    radio.answer_wakeup(true);
    radio.add_handle({0x0202, 0x01, 3, 3, 1});
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                      {arm.path(), grip.path(), radio.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    // The radio grip is silent, so not ready: one arm and one grip.
    ASSERT_TRUE(host.wait_for("[auto_pair] auto-paired torvik '0A3F' with grip '4660'", 1, 120s))
        << host.log();
    http_client http(host.ports.http);
    const std::string route = "/torvik3/0A3F/config/paired_with";
    auto reply = http.get(route);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("data":{"torvik_id":"0A3F","sarn_grip_id":"4660","attached":)"),
              std::string::npos)
        << reply.body;

    sim::wireless_transceiver::status status;
    status.handle_id = 0x0202;
    radio.start_status_stream(status, sim::wireless_transceiver::variant::base, 10ms);
    ASSERT_TRUE(host.wait_for(
        "[auto_pair] dropped 1 auto-pair(s) - invariant broken (torviks=1, grips=2)", 1, 120s))
        << host.log();
    reply = http.request("POST", route, R"({"sarn_grip_id":"514","force_attached":true})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // "attached" is what attach tracking has committed: true from its next tick on.
    EXPECT_NE(reply.body.find(R"("data":{"torvik_id":"0A3F","sarn_grip_id":"514","attached":)"),
              std::string::npos)
        << reply.body;
    const std::string forced =
        R"({"ok":true,"error":"","data":{"torvik_id":"0A3F","sarn_grip_id":"514","attached":true,"force_attached":true}})";
    EXPECT_TRUE(eventually([&] { return http.get("/*sarn_grip/514/config/paired_with").body == forced; }, 60s));
    EXPECT_EQ(http.get(route).body, forced);
    EXPECT_TRUE(host.wait_for("paired torvik '0A3F' with grip '514' (force attached)"));

    events_subscriber preview(host.ports.events, {}, "/?preview=true");
    events_subscriber stable(host.ports.events);
    ASSERT_TRUE(preview.upgraded && stable.upgraded);
    arm.device().send({sim::after(0ms, sim::torvik3::state_notification(0x11, 2, {64, 72}))});
    arm.device().send({sim::after(0ms, sim::torvik3::safety_notification(0x16, 0, 0x70, 0x10))});
    const auto state = preview.next_with(R"("name":"device-state-changed")");
    ASSERT_TRUE(state) << host.log();
    EXPECT_EQ(*state,
              R"({"name":"device-state-changed","category":"device","level":"notice","data":{"device_family":"torvik","device_id":"0A3F","state_channel":"fsm_state","current_state":"idle","previous_state":"home","b0":64,"b1":72},"message":"Device idle"})");
    // The stable client is sent the safety event, never the preview state event.
    const auto next = stable.next_with(R"("name":"device-s)");
    ASSERT_TRUE(next) << host.log();
    EXPECT_NE(next->find(R"("name":"device-safety-triggered")"), std::string::npos) << *next;
    EXPECT_NE(next->find(R"("message":"Spring limit reached")"), std::string::npos) << *next;

    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace korva::test
