// A session's basis and preset and an arm's trigger mode through the loaded
// library on a real socket.

#include <chrono>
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

class HttpViewConfigRoutes : public ::testing::Test {
protected:
    HttpViewConfigRoutes() {
        arm.set_imu_mount(1, {0.70710677f, 0.f, 0.f, 0.70710677f}, {0.f, 0.f, -9.8f});
    }
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
    }

    torvik3_with_firmware arm{7, 12};
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client client{host.ports.http};
};

TEST_F(HttpViewConfigRoutes, ASessionsViewAndTheArmsTriggerMode) {
    ws_client session(host.ports.ws, "/?profile=studio");
    const auto hello = receive_session_hello(session);
    ASSERT_FALSE(hello.id.empty()) << hello.text;
    const std::string q = "?session=" + hello.id;

    ASSERT_TRUE(
        eventually([&] { return client.get("/torvik3/0/config/basis" + q).status == 200; }));
    EXPECT_EQ(
        client.request("POST", "/torvik3/0/config/basis" + q, R"({"permutation":"XZ_Y"})").body,
        R"({"ok":true,"error":"","data":{"permutation":"XZ-Y"}})");
    EXPECT_EQ(client.get("/torvik3/0/config/basis" + q + "&format=plain").body,
              R"({"permutation":"XZ-Y"})");
    EXPECT_EQ(
        client.request("POST", "/torvik3/0/config/basis" + q, R"({"permutation":"XXZ"})").body,
        R"({"ok":false,"error":"invalid field: 'permutation'"})");

    EXPECT_EQ(
        client.request("POST", "/torvik3/0/config/preset" + q, R"({"preset":"workspace_center"})")
            .body,
        R"({"ok":true,"error":"","data":{"preset":"arm_front_centered"}})");
    EXPECT_EQ(client.get("/torvik3/0/config/preset" + q).body,
              R"({"ok":true,"error":"","data":{"preset":"arm_front_centered"}})");

    const std::string orientation = "/torvik3/0A3F/config/body_orientation?preview=true";
    EXPECT_EQ(client.get(orientation).body,
              R"({"ok":true,"error":"","data":{"trigger_mode":"inkwell"}})");
    const auto written = client.request("POST", orientation, R"({"trigger_mode":"continuous"})");
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.header("Content-Type"), "application/json");
    EXPECT_EQ(written.body, R"({"ok":true,"error":"","data":{"trigger_mode":"continuous"}})");
    // The 0xE4 set-request with mode 2 reaches the arm.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : arm.device().received())
            if (r.size() > 4 && r[0] == 14 && r[1] == 228 && r[3] == 1 && r[4] == 2) return true;
        return false;
    }));
    EXPECT_EQ(client.get(orientation).body,
              R"({"ok":true,"error":"","data":{"trigger_mode":"continuous"}})");
    EXPECT_EQ(client.get("/torvik3/0A3F/config/body_orientation").status, 404);
}

}  // namespace
}  // namespace korva::test
