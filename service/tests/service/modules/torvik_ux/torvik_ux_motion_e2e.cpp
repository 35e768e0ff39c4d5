// The arm UX module's moving features through the built library under its
// host: the deprecated grip hook switch writes the hook's own settings.

#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_host.hpp"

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

}  // namespace
}  // namespace korva::test
