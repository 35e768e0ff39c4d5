// Replies that tell what a write did, through the loaded library: the value a
// setting holds after the registry clamped it, and a freeze the arm refused.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim/replug_port.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

TEST(HttpWriteReplies, AClampedSettingAnswersTheValueItHolds) {
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    http_client client(host.ports.http);
    const std::string gain = "/settings/devices/*torvik/filters/force_scale/gain";
    const struct {
        const char* posted;
        const char* reply;
    } cases[] = {
        {"5", R"({"ok":true,"error":"","data":"2"})"},
        {"-1", R"({"ok":true,"error":"","data":"0"})"},
        {"1.25", R"({"ok":true,"error":"","data":"1.25"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posted);
        EXPECT_EQ(client.request("POST", gain, c.posted).body, c.reply);
        EXPECT_EQ(client.get(gain).body, c.reply);
    }
}

// The session holds the arm; the arm is plugged in again and, with no live
// orientation yet, cannot be frozen. The session's view finds the new arm by
// its id at once.
TEST(HttpWriteReplies, ASessionScopedFreezeTheArmRefusesIsNoSuccess) {
    constexpr std::array<float, 4> mount{0.70710677f, 0.f, 0.f, 0.70710677f};
    auto first = std::make_unique<torvik3_with_firmware>(7, 12);
    first->set_imu_mount(1, mount, {0.f, 0.f, -9.8f});
    sim::replug_port link(first->path());
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {link.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, 60s)) << host.log();
    http_client client(host.ports.http);
    ws_client session(host.ports.ws, "/?profile=studio");
    const auto hello = receive_session_hello(session);
    ASSERT_FALSE(hello.id.empty()) << hello.text;
    const std::string route =
        "/torvik3/0A3F/config/body_orientation?preview=true&session=" + hello.id;
    ASSERT_TRUE(eventually([&] { return client.get(route).status == 200; }, 30s)) << host.log();

    first->device().hang_up();
    ASSERT_TRUE(host.wait_for("[torvik3 #0A3F] disconnected from port(" + link.path() +
                              ") while ready"))
        << host.log();
    // The session lets go of the arm it holds after that line: until then a
    // freeze still finds the old arm and its orientation.
    ASSERT_TRUE(eventually([&] { return client.get(route).status != 200; }, 60s)) << host.log();
    auto second = std::make_unique<torvik3_with_firmware>(7, 12);
    second->set_body_orientation({0.f, 0.f, 0.f, 0.f});
    link.point_at(second->path());
    first.reset();
    // Until the new arm has told its id, the view has no arm to ask.
    http_reply reply;
    ASSERT_TRUE(eventually(
        [&] {
            reply = client.request("POST", route, R"({"trigger_mode":"freeze"})");
            return reply.status != 422;
        },
        60s))
        << reply.body << "\n" << host.log();
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body,
              R"({"ok":false,"error":"body orientation not available - device not fully initialized"})");
}

}  // namespace
}  // namespace korva::test
