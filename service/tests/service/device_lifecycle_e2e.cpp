// What a client with real devices meets when devices come and go: the loaded
// library in the service host, simulated devices on ptys, an events client
// and an HTTP client on loopback.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/replug_port.hpp"
#include "sim/sarn_grip.hpp"
#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/pty_successor.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

// The simulated arm's id on the wire. Its firmware polls the motion state, so
// a test sees the arm answer.
constexpr const char* k_arm = R"("data":{"device_family":"torvik","device_id":"0A3F"})";

class DeviceLifecycle : public ::testing::Test {
protected:
    // The host with the arm on `port`, once the client has heard it connect.
    void start(const std::string& port) {
        host = std::make_unique<service_host>(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                                              std::vector<std::string>{port});
        ASSERT_TRUE(host->wait_for("Korva Service started gracefully")) << host->log();
        client = std::make_unique<events_subscriber>(host->ports.events);
        ASSERT_TRUE(client->upgraded);
        expect_next("device-connected", k_arm);
        http = std::make_unique<http_client>(host->ports.http);
    }
    void TearDown() override {
        if (!host) return;
        host->terminate();
        EXPECT_TRUE(host->wait_for("Korva Service has stopped")) << host->log();
        EXPECT_EQ(host->wait_exit(), 0);
    }
    // The next device event is `name` with this payload.
    void expect_next(const std::string& name, const std::string& data) {
        const auto frame = client->next_with(R"("name":"device-)", 60s);
        ASSERT_TRUE(frame) << host->log();
        EXPECT_NE(frame->find(R"("name":")" + name + "\""), std::string::npos) << *frame;
        EXPECT_NE(frame->find(data), std::string::npos) << *frame;
    }
    void post_setting(const std::string& key, const std::string& json) {
        EXPECT_EQ(http->request("POST", "/settings/" + key, json).status, 200) << key;
    }

    torvik3_with_firmware arm{7, 12};
    std::unique_ptr<service_host> host;
    std::unique_ptr<events_subscriber> client;
    std::unique_ptr<http_client> http;
};

TEST_F(DeviceLifecycle, SerialOffReportsTheArmUnderItsId) {
    start(arm.path());
    post_setting("communication/serial/enabled", "false");
    expect_next("device-disconnected", k_arm);
}

TEST_F(DeviceLifecycle, RelistingARunningArmsPortLeavesItAnswering) {
    const auto port = arm.path();
    start(port);
    const auto log_line = [&](const std::string& text) {
        return "[detection][port " + port + "] " + text;
    };
    post_setting("devices/detection/additional_ports", "[]");
    ASSERT_TRUE(host->wait_for(log_line("port disappeared: marking all classifications false")))
        << host->log();
    post_setting("devices/detection/additional_ports", "[\"" + port + "\"]");
    ASSERT_TRUE(host->wait_for(log_line("held by a running device: not probed until it is gone")))
        << host->log();
    const auto polls = arm.received(174);
    EXPECT_TRUE(eventually([&] { return arm.received(174) >= polls + 20; }, 60s));
    EXPECT_EQ(host->count("[detector][port " + port + "] first-contact attempt"), 1u);
    // Nothing was heard in between: the next device event is the unplug.
    arm.device().hang_up();
    expect_next("device-disconnected", k_arm);
}

TEST_F(DeviceLifecycle, ArmSwappedForAGripOnTheSamePathConnectsTheGrip) {
    sim::replug_port link(arm.path());
    start(link.path());
    sim::sarn_grip grip;
    link.point_at(grip.path());
    arm.device().hang_up();
    expect_next("device-disconnected", k_arm);
    expect_next("device-connected", R"("data":{"device_family":"sarn_grip","device_id":"4660"})");
}

// A stalled arm: one request goes unanswered past the reply time-out, and its
// late answer comes on the line just ahead of the answer to the host's next
// wake-up, as an arm answers in order. The arm is still there and comes back.
TEST_F(DeviceLifecycle, ArmDroppedForALateAnswerIsBroughtUpAgain) {
    start(arm.path());
    const std::uint8_t poll[] = {174, 0};
    const std::uint8_t wakeup[] = {10};
    // Nothing is written while a reply is awaited: the message after the
    // unanswered one opens the next contact, a wake-up.
    arm.device().script_next({});
    arm.device().script_next(
        {sim::after(0ms, arm.reply_to(poll)), sim::after(0ms, arm.reply_to(wakeup))});
    expect_next("device-disconnected", k_arm);
    expect_next("device-connected", k_arm);
}

// A host of its own for `port`, once the one before has stopped.
void host_for(std::unique_ptr<service_host>& host, const std::string& port) {
    if (host) {
        host->terminate();
        EXPECT_EQ(host->wait_exit(), 0);
    }
    host = std::make_unique<service_host>(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                                          std::vector<std::string>{port});
}

// The arm's simulator ends and another program's pty gets its number, under
// the name the service was started with: the service writes nothing into it.
TEST(DeviceLifecycleOfPtys, ASuccessorUnderAnEndedSimulatorsNameIsLeftUntouched) {
    std::unique_ptr<service_host> host;
    std::unique_ptr<sim::scripted_device> successor;
    std::string port;
    for (int attempt = 0; attempt < 10 && !successor; ++attempt) {
        auto arm = std::make_unique<torvik3_with_firmware>(7, 12);
        port = arm->path();
        host_for(host, port);
        ASSERT_TRUE(host->wait_for("ready edge detected -> device_connected_event enqueued", 1,
                                   60s))
            << host->log();
        arm.reset();
        ASSERT_TRUE(host->wait_for("disconnected from port(" + port + ")")) << host->log();
        successor = pty_successor(port);
    }
    ASSERT_TRUE(successor) << "other processes took every freed pty number in 10 attempts";
    EXPECT_TRUE(host->wait_for("[detection][port " + port +
                               "] extra_port is another pseudo-terminal than the one found "
                               "there: skipping"))
        << host->log();
    EXPECT_EQ(successor->received_count(), 0u);
    EXPECT_EQ(host->count("[detector][port " + port + "] first-contact attempt"), 1u)
        << host->log();
    host->terminate();
    EXPECT_TRUE(host->wait_for("Korva Service has stopped")) << host->log();
    EXPECT_EQ(host->wait_exit(), 0);
}

// A user ends a simulator and starts it again, and it gets the same pty
// number. The service leaves the pty alone until the additional ports name it
// again: posting the same list brings the grip back, as the README says.
TEST(DeviceLifecycleOfPtys, ARestartedSimulatorIsFoundAgainOnceTheSameListIsPosted) {
    std::unique_ptr<service_host> host;
    std::unique_ptr<sim::sarn_grip> again;
    std::string port;
    for (int attempt = 0; attempt < 10 && !again; ++attempt) {
        auto grip = std::make_unique<sim::sarn_grip>();
        port = grip->path();
        host_for(host, port);
        ASSERT_TRUE(host->wait_for("first status_update on port(" + port + ") -> ready"))
            << host->log();
        grip.reset();
        ASSERT_TRUE(host->wait_for("disconnected from port(" + port + ")")) << host->log();
        again = pty_successor(port, [] { return std::make_unique<sim::sarn_grip>(); });
    }
    ASSERT_TRUE(again) << "other processes took every freed pty number in 10 attempts";
    const std::string skipped = "[detection][port " + port +
                                "] extra_port is another pseudo-terminal than the one found there: "
                                "skipping";
    ASSERT_TRUE(host->wait_for(skipped)) << host->log();
    EXPECT_EQ(host->count(skipped + " until devices/detection/additional_ports names it again"), 1u)
        << "the log says how to bring it back";
    EXPECT_EQ(again->state_updates(), 0u);
    http_client http(host->ports.http);
    const auto named = http.request("POST", "/settings/devices/detection/additional_ports",
                                    "[\"" + port + "\"]");
    EXPECT_EQ(named.status, 200) << named.body;
    EXPECT_TRUE(host->wait_for("first status_update on port(" + port + ") -> ready", 2))
        << host->log();
    host->terminate();
    EXPECT_TRUE(host->wait_for("Korva Service has stopped")) << host->log();
    EXPECT_EQ(host->wait_exit(), 0);
}

}  // namespace
}  // namespace korva::test
