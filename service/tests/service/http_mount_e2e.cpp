// A session's mount set over HTTP, seen by the session's own client: the
// loaded library in the service host, a simulated arm, real sockets.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/text_has.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

TEST(HttpMountEndToEnd, ASessionMountReachesTheSessionsNextReply) {
    sim::torvik3 arm;
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
        << host.log();

    ws_client session(host.ports.ws, "/?profile=studio");
    ASSERT_TRUE(session.upgraded());
    const auto hello = receive_session_hello(session);
    ASSERT_FALSE(hello.id.empty()) << hello.text;
    const std::string id = hello.id;
    // Past the opening snapshots, the replies stream without the configuration.
    std::string reply;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(session.send("{}"));
        reply = session.receive().value_or("");
    }
    ASSERT_FALSE(has(reply, "\"config\"")) << reply;

    http_client client(host.ports.http);
    const auto set = client.request("POST", "/*torvik/0/config/mount?session=" + id,
                                    R"({"transform":{"position":{"x":0.125,"y":0,"z":0}}})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_TRUE(has(set.body, R"("position":{"x":0.125,"y":0,"z":0})")) << set.body;

    ASSERT_TRUE(session.send("{}"));
    reply = session.receive().value_or("");
    EXPECT_TRUE(has(reply, R"("mount":{"position":{"x":0.125,"y":0,"z":0})")) << reply;
}

}  // namespace
}  // namespace korva::test
