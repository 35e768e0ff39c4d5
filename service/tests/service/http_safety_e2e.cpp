// The motor driver release through the loaded library: the arm answers late,
// and the port serves other requests meanwhile.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"

namespace korva::test {
namespace {

class HttpMotorDriverRelease : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
    }

    torvik3_with_firmware arm{7, 12};  // has the motor driver
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
};

TEST_F(HttpMotorDriverRelease, AnAnswerThatComesLateReachesItsClientWhileThePortServesOthers) {
    constexpr sim::torvik3::code release{14, 0xD8};
    // Late: held until the port has served another request, yet released
    // inside the arm's serial deadline (300 ms), which would stop it.
    arm.hold(release);
    arm.set_motor_driver({.status = 7, .hold_mask = 0b100, .errors = {0, 0, 3}});
    raw_connection waiting(host.ports.http);
    ASSERT_TRUE(waiting.write(
        "POST /torvik3/0/commands/safety/motor_driver:release?experimental=true HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return arm.received(release) == 1; })) << host.log();

    // A port held by the release would answer this only after it.
    http_client other(host.ports.http);
    const auto version = other.get("/version");
    EXPECT_EQ(version.status, 200) << version.body;
    EXPECT_EQ(waiting.read_until("HTTP/1.1", std::chrono::milliseconds(1)), "");
    arm.release(release);

    const auto reply = waiting.read_all();
    EXPECT_EQ(status_of(reply), 200) << reply;
    const std::string body =
        R"({"ok":true,"error":"","data":{"status":7,"ports":[)"
        R"({"port":1,"held":false,"error_code":0,"error":"none"},)"
        R"({"port":2,"held":false,"error_code":0,"error":"none"},)"
        R"({"port":3,"held":false,"error_code":3,"error":"OVER_CURRENT"}]}})";
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body)) << reply;
}

}  // namespace
}  // namespace korva::test
