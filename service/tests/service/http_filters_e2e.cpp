// Force scale written over HTTP changes the force a session's arm receives:
// the loaded library in the service host, a simulated arm, a session client.

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

class HttpFilterForces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
        session = std::make_unique<ws_client>(host.ports.ws, "/?profile=e2e");
        const auto hello = receive_session_hello(*session);
        ASSERT_FALSE(hello.id.empty()) << hello.text;
        session_id = hello.id;
    }

    // The length of the force in a cursor force message.
    static float force_length(const sim::bytes& m) {
        float f[3]{};
        if (m.size() < 13) return 0.f;
        for (int i = 0; i < 3; ++i) {
            std::uint32_t v;
            std::memcpy(&v, m.data() + 1 + 4 * i, 4);
            f[i] = std::bit_cast<float>(v);
        }
        return std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    }

    // Sends a unit force along application x until the arm has been sent a
    // force of length `expected` (any non-zero one when it is 0); that length,
    // or 0 when none came.
    float unit_force_arrives(float expected = 0.f) {
        const std::string command =
            R"({"torvik3": [{"device_id": "0A3F", "commands": {"set_cursor_force": {"vector": {"x": 1}}}}]})";
        const std::size_t seen = arm.device().received_count();
        float found = 0.f;
        int polls = 0;
        eventually(
            [&] {
                // Again now and then: a force the arm was not driven for is dropped.
                if (polls++ % 50 == 0) session->send(command);
                const auto all = arm.device().received();
                for (std::size_t i = seen; i < all.size(); ++i) {
                    if (all[i].empty() || all[i][0] != k_cursor_force) continue;
                    const float n = force_length(all[i]);
                    if (n > 1e-6f && (expected == 0.f || std::fabs(n - expected) < 1e-4f * expected)) {
                        found = n;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20));
        return found;
    }

    torvik3_with_firmware arm{7, 12};
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client client{host.ports.http};
    std::unique_ptr<ws_client> session;
    std::string session_id;
};

TEST_F(HttpFilterForces, TheSessionsAndTheArmsScaleMultiplyTheForceItSends) {
    const float unit = unit_force_arrives();
    ASSERT_GT(unit, 0.f) << host.log();

    const auto session_scale = client.request(
        "POST", "/torvik3/0A3F/config/filters/force_scale?preview=true&session=" + session_id,
        R"({"gain":0.5})");
    ASSERT_EQ(session_scale.body, R"({"ok":true,"error":"","data":{"gain":0.5}})");
    EXPECT_GT(unit_force_arrives(0.5f * unit), 0.f) << "session scale 0.5 not applied";

    // The arm's own multiplier is capped at 2.
    const auto arm_scale = client.request(
        "POST", "/torvik3/0A3F/config/filters/force_scale?preview=true", R"({"gain":5})");
    ASSERT_EQ(arm_scale.body, R"({"ok":true,"error":"","data":{"gain":2}})");
    EXPECT_GT(unit_force_arrives(unit), 0.f) << "arm scale 2 not applied";
}

}  // namespace
}  // namespace korva::test
