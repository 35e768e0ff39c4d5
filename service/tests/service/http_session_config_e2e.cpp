// A session's profile changed over HTTP reaches its client: the loaded
// library, a simulated arm, a WebSocket session and a loopback HTTP client.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

// A full snapshot carries the configuration parts, a streaming one never does.
bool is_full(const std::string& reply) { return reply.find("\"config\"") != std::string::npos; }

class HttpSessionConfigRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
    }

    std::string round_trip(ws_client& c, const std::string& text) {
        EXPECT_TRUE(c.send(text));
        const auto reply = c.receive();
        EXPECT_TRUE(reply) << host.log();
        return reply.value_or("");
    }

    sim::torvik3 arm;
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client client{host.ports.http};
};

TEST_F(HttpSessionConfigRoutes, AProfilePostMakesTheSessionsNextReplyFullWithTheProfile) {
    ws_client session(host.ports.ws, "/?preview=true&profile=studio");
    ASSERT_TRUE(session.upgraded());
    const auto hello = receive_session_hello(session);
    ASSERT_FALSE(hello.id.empty()) << hello.text;
    const std::string id = hello.id;

    // Binding the arm may still make a reply full; then replies stream.
    std::string reply = round_trip(session, "{}");
    for (int i = 0; i < 50 && is_full(reply); ++i) reply = round_trip(session, "{}");
    ASSERT_FALSE(is_full(reply)) << reply;

    const auto posted =
        client.request("POST", "/sessions/" + id + "/profile", R"({"name":"mixer"})");
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, R"({"ok":true,"error":"","data":{"name":"mixer"}})");

    reply = round_trip(session, "{}");
    EXPECT_TRUE(is_full(reply)) << reply;
    EXPECT_NE(reply.find(R"("profile":{"name":"mixer")"), std::string::npos) << reply;
    EXPECT_FALSE(is_full(round_trip(session, "{}")));
}

}  // namespace
}  // namespace korva::test
