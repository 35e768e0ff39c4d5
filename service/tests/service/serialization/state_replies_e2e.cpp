// Session replies of the loaded library over real sockets: a simulated arm
// and a radio grip found through the additional ports, the preview stage on
// in the start settings.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/service_host.hpp"
#include "support/text_has.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

TEST(StateRepliesEndToEnd, TracedRepliesOnBothPortsAndAGripThatHangsUpLeavesThem) {
    sim::torvik3 arm;
    sim::wireless_transceiver transceiver;
    transceiver.add_handle({0x0201, 0x01, 3, 3, 1});
    transceiver.answer_wakeup(true);
    sim::wireless_transceiver::status status;
    status.handle_id = 0x0201;
    transceiver.start_status_stream(status, sim::wireless_transceiver::variant::base, 10ms);
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path(), transceiver.path()},
                      {}, ",\"session/serialization/preview/enabled\":true");
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for(R"("data":{"device_family":"torvik")")) << host.log();
    ASSERT_TRUE(host.wait_for(R"("data":{"device_family":"sarn_grip")")) << host.log();
    char text[8];
    std::snprintf(text, sizeof text, "%04X", sim::torvik3::info{}.id);
    const std::string arm_id = text;
    const std::string grip_id = "513";  // the handle's id in decimal

    ws_client client(host.ports.ws);
    ASSERT_TRUE(client.upgraded());
    const auto first = client.receive();
    ASSERT_TRUE(first) << host.log();
    EXPECT_TRUE(has(*first, R"("config":{"profile":{"name":"default"})")) << *first;
    EXPECT_TRUE(has(*first, R"("serialize_seq":1})")) << *first;
    EXPECT_TRUE(has(*first, R"("torvik3":[{"device_id":")" + arm_id + "\"")) << *first;
    EXPECT_TRUE(has(*first, R"("wireless_sarn_grip":[{"device_id":")" + grip_id + "\"")) << *first;

    ASSERT_TRUE(client.send("{}"));
    const auto second = client.receive();
    ASSERT_TRUE(second);
    EXPECT_TRUE(has(*second, R"("serialize_seq":2})")) << *second;
    ASSERT_TRUE(client.send("{}"));
    const auto third = client.receive();
    ASSERT_TRUE(third);
    EXPECT_TRUE(has(*third, R"({"session_id":)")) << *third;
    EXPECT_TRUE(has(*third, R"("serialize_seq":3})")) << *third;
    EXPECT_FALSE(has(*third, "\"config\"")) << "a streaming reply: " << *third;
    EXPECT_TRUE(has(*third, "\"device_id\":\"" + grip_id + "\"")) << *third;

    ws_client legacy(host.ports.http);
    ASSERT_TRUE(legacy.upgraded());
    const auto legacy_first = legacy.receive();
    ASSERT_TRUE(legacy_first) << host.log();
    EXPECT_TRUE(has(*legacy_first, R"("torvik3":{")" + arm_id + R"(":{"config":)")) << *legacy_first;
    EXPECT_TRUE(has(*legacy_first, R"("wireless_sarn_grip":{")" + grip_id + R"(":{"device_id":")" +
                                       grip_id + "\""))
        << *legacy_first;
    EXPECT_FALSE(has(*legacy_first, "serialize_seq"));

    transceiver.stop_status_stream();
    transceiver.device().hang_up();
    ASSERT_TRUE(host.wait_for(R"("name":"device-disconnected")")) << host.log();
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        ASSERT_TRUE(client.send("{}"));
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        last = *reply;
    } while (has(last, "\"device_id\":\"" + grip_id + "\"") &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(has(last, "\"device_id\":\"" + grip_id + "\"")) << last;
    EXPECT_TRUE(has(last, "\"device_id\":\"" + arm_id + "\"")) << last;
    ASSERT_TRUE(legacy.send("{}"));
    const auto legacy_after = legacy.receive();
    ASSERT_TRUE(legacy_after);
    EXPECT_TRUE(has(*legacy_after, R"("wireless_sarn_grip":{}})")) << *legacy_after;
}

}  // namespace
}  // namespace korva::test
