#include "protocol/triage_oldest_first.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/firmware_message.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva::protocol;
using bytes = std::vector<std::uint8_t>;

struct two_bytes {
    std::uint8_t a = 0, b = 0;
};

using a_msg = outgoing_firmware_message_without_payload<10>;
using b_msg = outgoing_firmware_message_with_payload<two_bytes, 14, 226, 0>;
using c_msg = outgoing_firmware_message_with_payload<two_bytes, 14, 226, 1>;
using d_msg = outgoing_firmware_message_without_payload<14, 228, 1, 0>;
using stranger = outgoing_firmware_message_without_payload<99>;

class TriageOldestFirst : public ::testing::Test {
protected:
    // Takes everything pending, in the order handed out.
    std::vector<bytes> drain() {
        std::vector<bytes> out;
        bytes codes;
        while (queue.send_next(codes)) out.push_back(codes);
        EXPECT_TRUE(codes.empty());
        return out;
    }

    triage_oldest_first<a_msg, b_msg, c_msg, d_msg> queue;
};

TEST_F(TriageOldestFirst, FreshQueueHasNothingToSend) {
    bytes codes{1, 2};
    EXPECT_FALSE(queue.send_next(codes));
    EXPECT_TRUE(codes.empty());
}

TEST_F(TriageOldestFirst, OldestRequestGoesFirstWhateverTheRegistrationOrder) {
    queue.request_send<d_msg>();
    queue.request_send<c_msg>();
    queue.request_send<a_msg>();
    queue.request_send<b_msg>();
    EXPECT_EQ(drain(), (std::vector<bytes>{{14, 228, 1, 0}, {14, 226, 1}, {10}, {14, 226, 0}}));
}

TEST_F(TriageOldestFirst, ARepeatedRequestKeepsItsPlaceAndMakesOneMessage) {
    queue.request_send<a_msg>();
    queue.request_send<b_msg>();
    queue.request_send<a_msg>();
    queue.request_send<a_msg>();
    EXPECT_TRUE(queue.is_pending<a_msg>());
    EXPECT_EQ(drain(), (std::vector<bytes>{{10}, {14, 226, 0}}));
    EXPECT_FALSE(queue.is_pending<a_msg>());
}

TEST_F(TriageOldestFirst, ARequestAfterItsSendQueuesBehindEarlierOnes) {
    queue.request_send<a_msg>();
    queue.request_send<b_msg>();
    bytes codes;
    ASSERT_TRUE(queue.send_next(codes));
    EXPECT_EQ(codes, bytes{10});
    queue.request_send<c_msg>();
    queue.request_send<a_msg>();
    EXPECT_EQ(drain(), (std::vector<bytes>{{14, 226, 0}, {14, 226, 1}, {10}}));
}

TEST_F(TriageOldestFirst, RequestsInOneInstantKeepTheirOrder) {
    // Order does not hang on a clock's resolution: a burst keeps its order.
    for (int round = 0; round < 100; ++round) {
        queue.request_send<c_msg>();
        queue.request_send<b_msg>();
        queue.request_send<d_msg>();
        ASSERT_EQ(drain(), (std::vector<bytes>{{14, 226, 1}, {14, 226, 0}, {14, 228, 1, 0}}));
    }
}

TEST_F(TriageOldestFirst, AnUnregisteredTypeIsLoggedAndChangesNothing) {
    korva::test::log_capture capture;
    queue.request_send<stranger>();
    queue.request_send<stranger>();
    const std::string line =
        "request send for unregistered message_t(protocol::outgoing_firmware_message_without_"
        "payload<(unsigned char)99>): skipping...";
    EXPECT_EQ(capture.count(line), 2u) << ::testing::PrintToString(capture.messages());
    EXPECT_TRUE(drain().empty());
}

}  // namespace
