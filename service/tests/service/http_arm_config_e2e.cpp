// Setting an arm's handedness through the loaded library: the route queues
// the arm's request and only the 3.1 sessions holding the arm hear of it,
// through the events channel.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/config_writes.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

class ArmHandedness : public ::testing::Test {
protected:
    void SetUp() override {
        sim::torvik3::info info;
        info.model = 1;  // a Torvik3
        arm.set_info(info);
        host = std::make_unique<service_host>(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                                              std::vector<std::string>{arm.path()});
        ASSERT_TRUE(host->wait_for("Korva Service started gracefully")) << host->log();
        ASSERT_TRUE(host->wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host->log();
        client = std::make_unique<http_client>(host->ports.http);
        events = std::make_unique<ws_client>(host->ports.events, "/");
        ASSERT_TRUE(events->upgraded());
    }

    // A session on the 3.1 port, or the 3.0 one; its id.
    std::string open_session(const std::string& profile, bool legacy) {
        auto c = std::make_unique<ws_client>(legacy ? host->ports.http : host->ports.ws,
                                             "/?profile=" + profile);
        const auto hello = receive_session_hello(*c);
        EXPECT_FALSE(hello.id.empty()) << hello.text;
        sessions.push_back(std::move(c));
        return hello.id;
    }

    // Publishes an event of its own: frames up to it are everything the
    // channel got before.
    void post_marker() {
        EXPECT_EQ(client->request("POST", "/torque_scaling", "{}").status, 200);
    }
    // The events frames up to the next marker, marker left out; none when it
    // does not come.
    std::optional<std::vector<std::string>> frames_to_marker() {
        std::vector<std::string> frames;
        for (;;) {
            auto frame = events->receive(std::chrono::seconds(30));
            if (!frame) return std::nullopt;
            if (frame->find(R"("name":"http-route-deprecated")") != std::string::npos)
                return frames;
            frames.push_back(std::move(*frame));
        }
    }

    sim::torvik3 arm;
    std::unique_ptr<service_host> host;
    std::unique_ptr<http_client> client;
    std::unique_ptr<ws_client> events;
    std::vector<std::unique_ptr<ws_client>> sessions;
};

TEST_F(ArmHandedness, APostQueuesTheRequestAndFlagsOnlyThe31Session) {
    const auto current = open_session("studio", false);
    const auto legacy = open_session("old", true);
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(legacy.empty());
    // The channel hears the bus from here on.
    post_marker();
    ASSERT_TRUE(frames_to_marker()) << host->log();

    const auto reply = client->request("POST", "/torvik3/0/config/handedness", "\"left\"");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true,"error":"","data":"left"})");
    post_marker();
    const auto frames = frames_to_marker();
    ASSERT_TRUE(frames) << host->log();

    const auto updates_of = [&](const std::string& id) {
        const std::string wanted = R"("data":{"session_id":")" + id + R"(",)";
        std::size_t n = 0;
        for (const auto& f : *frames)
            if (f.find(R"("name":"session-updated")") != std::string::npos &&
                f.find(wanted) != std::string::npos &&
                f.find(R"("scope":"handedness")") != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_EQ(updates_of(current), 1u) << host->log();
    EXPECT_EQ(updates_of(legacy), 0u);

    ASSERT_TRUE(eventually([&] { return !config_writes(arm, 227).empty(); })) << host->log();
    EXPECT_EQ(config_writes(arm, 227), (std::vector<sim::bytes>{sim::bytes{0}}));  // left
}

}  // namespace
}  // namespace korva::test
