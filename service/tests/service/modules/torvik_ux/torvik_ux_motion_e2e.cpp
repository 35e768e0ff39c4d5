// The arm UX module's moving features through the built library under its
// host: the deprecated grip hook switch writes the hook's own settings, and a
// client's far cursor target reaches a simulated arm only paced by the limiter.

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

TEST(TorvikUxMotionEndToEnd, TheDeprecatedGripHookSwitchWritesTheHooksSettings) {
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    http_client http(host.ports.http);
    auto reply = http.request("POST", "/experimental/features/grip_dropped_simulation_stopper",
                              R"({"enable":true,"hall":21})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"ok":true,"deprecation_warning":"This route is deprecated. Please use the `settings` api section.","error":""})");
    reply = http.get("/settings/features/grip_hook/hall");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("21"), std::string::npos) << reply.body;
    reply = http.get("/settings/features/grip_hook/enabled");
    EXPECT_NE(reply.body.find("true"), std::string::npos) << reply.body;
    EXPECT_TRUE(host.wait_for("--- starting the sarn grip stopper extension")) << host.log();
}

// The largest distance of a cursor position sent to the arm from where it
// reports itself, (0.01, -0.02, 0.03).
float farthest_sent(sim::torvik3& arm) {
    float far = 0.f;
    for (const auto& m : arm.device().received()) {
        if (m.size() < 13 || m[0] != 44) continue;
        float p[3];
        std::memcpy(p, m.data() + 1, sizeof p);
        far = std::max(far, std::hypot(p[0] - 0.01f, p[1] + 0.02f, p[2] - 0.03f));
    }
    return far;
}

TEST(TorvikUxMotionEndToEnd, AFarTargetIsPacedByTheLimiter) {
    using namespace std::chrono_literals;
    sim::torvik3 arm;
    sim::torvik3::info info;
    info.fw_major = 7;
    info.fw_minor = 12;
    arm.set_info(info);
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, 60s)) << host.log();
    http_client http(host.ports.http);
    ASSERT_EQ(http.request("POST", "/settings/features/safe_trajectory/enabled", "true").status, 200);
    ws_client ws(host.ports.ws, "/?profile=studio");
    ASSERT_TRUE(ws.upgraded());
    (void)receive_session_hello(ws);
    const std::string far =
        R"({"torvik3":[{"device_id":"0A3F","commands":{"set_cursor_position":{"position":{"x":0.3,"y":0,"z":0}}}}]})";
    // The client holds its target; the limiter's point leads the arm by at
    // most 0.018 m at 0.2 m/s.
    ASSERT_TRUE(eventually(
        [&] {
            ws.send(far);
            (void)ws.receive(100ms);
            return arm.received(std::uint8_t{44}) >= 20;
        },
        std::chrono::seconds(60)));
    EXPECT_GT(farthest_sent(arm), 0.f);
    EXPECT_LE(farthest_sent(arm), 0.0181f);
}

}  // namespace
}  // namespace korva::test
