#include <string>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/events_subscriber.hpp"
#include "support/service_host.hpp"

namespace korva::test {
namespace {

TEST(EventsChannelEndToEnd, ArmLifecycleReachesAStableSubscriber) {
    sim::torvik3 arm;
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    EXPECT_TRUE(host.wait_for("[engine] constructing websocket_events_channel..."));

    events_subscriber foreign(host.ports.events, "https://evil.example");
    EXPECT_FALSE(foreign.upgraded);
    EXPECT_TRUE(foreign.declined);

    events_subscriber client(host.ports.events);
    ASSERT_TRUE(client.upgraded);
    const auto connected = client.next_with(R"("name":"device-connected")");
    ASSERT_TRUE(connected) << host.log();
    EXPECT_NE(connected->find(R"("data":{"device_family":"torvik","device_id":")"), std::string::npos)
        << *connected;
    const auto id_at = connected->find("\"device_id\":\"") + 13;
    const auto id = connected->substr(id_at, connected->find('"', id_at) - id_at);
    EXPECT_FALSE(id.empty());

    arm.device().hang_up();
    const auto gone = client.next_with(R"("name":"device-disconnected")");
    ASSERT_TRUE(gone) << host.log();
    EXPECT_NE(gone->find(R"("device_family":"torvik","device_id":")" + id + "\""), std::string::npos)
        << *gone;

    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace korva::test
