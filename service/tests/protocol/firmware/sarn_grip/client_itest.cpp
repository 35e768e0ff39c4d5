#include "protocol/firmware/sarn_grip/client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "sim/sarn_grip.hpp"
#include "support/client_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/refuse_baud.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva::protocol;
using namespace std::chrono_literals;
using korva::sim::bytes;
using korva::test::eventually;
using events = std::vector<std::string>;

// For tests that are not about the deadline.
using korva::test::k_patient_reply_timeout_ms;

// Both listeners of a device, recording every event by name.
class recorder : public korva::test::client_events, public sarn_grip_protocol_listener {
public:
    void on_device_info_received(const sarn_grip_device_info_payload& p) override {
        add(fmt::format("device_info {:04X} {} {} {} {}", unsigned{p.id}, p.prefix, p.model, p.hw,
                        p.fw));
    }
    void on_error_update_received(const sarn_grip_error_update_payload& p) override {
        add(fmt::format("error_update {:04X} {}", unsigned{p.value}, p.extra));
    }
    void on_status_update_received(const sarn_grip_status_update_payload& p) override {
        // Copied out: the packed floats are misaligned for a reference.
        const float w = p.orientation[0], x = p.orientation[1], y = p.orientation[2],
                    z = p.orientation[3];
        add(fmt::format("status {:04X} {} {} {} {} {} {} {} {}", unsigned{p.id}, p.error, p.hall, w,
                        x, y, z, p.aux_tag, p.aux_data[0]));
        if (then_on_status) then_on_status();
    }
    void on_wakeup_sent() override { add("wakeup_sent"); }
    void on_error_query_sent() override { add("error_query_sent"); }
    void on_state_update_sent() override {
        add("state_update_sent");
        if (auto once = std::exchange(once_on_state_update_sent, nullptr)) once();
    }

    // Called on the I/O thread, from inside the events.
    std::function<void()> then_on_status;
    std::function<void()> once_on_state_update_sent;
};

class SarnGripClient : public ::testing::Test {
protected:
    void make_client(std::int64_t timeout_ms = k_patient_reply_timeout_ms) {
        client = std::make_unique<sarn_grip_firmware_client>(grip.path(), timeout_ms, io.context());
        client->bind_owner(owner);
        client->add_listener(std::static_pointer_cast<device_client_listener>(listener));
        client->add_listener(std::static_pointer_cast<sarn_grip_protocol_listener>(listener));
    }
    void start_client(std::int64_t timeout_ms = k_patient_reply_timeout_ms) {
        make_client(timeout_ms);
        ASSERT_TRUE(client->start());
    }
    // Log lines of the client after it reported "started".
    std::vector<std::string> lines_after_start() const {
        auto all = capture.messages();
        const auto started = std::find(all.begin(), all.end(), tag() + " started");
        if (started == all.end()) return all;
        return {started + 1, all.end()};
    }
    std::string tag() const { return "[sg_protocol][port " + grip.path() + "]"; }
    // Returns once a steady timer of `ms` armed now on the I/O thread has
    // fired: every deadline of the client that was due by then has fired too.
    void fence(std::int64_t ms) {
        std::atomic<bool> done{false};
        timeout t(
            ms, io.context(), [&](void*) { done = true; }, nullptr);
        t.start_or_reset();
        ASSERT_TRUE(eventually([&] { return done.load(); }));
    }
    static std::string status_text(const korva::sim::sarn_grip::status& s) {
        return fmt::format("status {:04X} {} {} {} {} {} {} {} {}", s.id, s.error, s.hall,
                           s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3],
                           s.aux_tag, s.aux_data[0]);
    }

    korva::test::log_capture capture;
    korva::test::io_thread io;
    korva::sim::sarn_grip grip;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::shared_ptr<recorder> listener = std::make_shared<recorder>();
    std::unique_ptr<sarn_grip_firmware_client> client;
};

TEST_F(SarnGripClient, PollsTheGripOneExchangeAfterAnother) {
    korva::sim::sarn_grip::status s;
    s.id = 0x0102;
    s.error = 4;
    s.hall = 77;
    s.orientation = {0.5f, -0.5f, 0.25f, 1.0f};
    s.aux_tag = 2;
    s.aux_data = {1, 9, 9, 9};
    grip.set_status(s);
    start_client();
    // As the device class does: the next state update from inside each status.
    listener->then_on_status = [this] { client->send_state_update(); };
    client->send_state_update();

    ASSERT_TRUE(listener->wait_for("status", 5));
    client->stop();
    const auto seen = listener->seen();
    const events first_exchange{"start", "sent", "state_update_sent", status_text(s), "received"};
    ASSERT_GE(seen.size(), first_exchange.size());
    EXPECT_EQ(events(seen.begin(), seen.begin() + 5), first_exchange);
    for (const auto& m : grip.device().received()) EXPECT_EQ(m, (bytes{0xDB, 0, 0, 0, 0}));
    EXPECT_EQ(listener->count("timeout"), 0u);
}

TEST_F(SarnGripClient, WakeupAndErrorQueryAreAnsweredByTheirOwnEvents) {
    grip.set_info({7, 0xABCD, 1, 2, 3});
    grip.set_error_update({0x0BAD, 5});
    start_client();
    client->send_error_query(create_sarn_grip_error_query_payload(0x1111));
    // Pending behind the query in flight; the newest payload is the one sent.
    client->send_wakeup();
    client->send_error_query(create_sarn_grip_error_query_payload(0x2233));
    ASSERT_TRUE(listener->wait_for("received", 3));

    EXPECT_EQ(grip.device().received(),
              (std::vector<bytes>{{0xEA, 0x11, 0x11}, {0x0A}, {0xEA, 0x33, 0x22}}));
    EXPECT_EQ(listener->seen(),
              (events{"start", "sent", "error_query_sent", "error_update 0BAD 5", "received",
                      "sent", "wakeup_sent", "device_info ABCD 7 1 2 3", "received", "sent",
                      "error_query_sent", "error_update 0BAD 5", "received"}));
}

TEST_F(SarnGripClient, RequestsDuringAnExchangeMakeOneFurtherMessage) {
    start_client();
    // Made on the I/O thread while the first answer cannot have been read yet.
    listener->once_on_state_update_sent = [this] {
        client->send_state_update();
        client->send_state_update();
    };
    client->send_state_update();
    ASSERT_TRUE(listener->wait_for("status", 2));
    // A round trip behind them shows that nothing else went out between.
    client->send_wakeup();
    ASSERT_TRUE(listener->wait_for("device_info"));
    const bytes state{0xDB, 0, 0, 0, 0};
    EXPECT_EQ(grip.device().received(), (std::vector<bytes>{state, state, {0x0A}}));
}

TEST_F(SarnGripClient, AnAnswerSplitOverSeveralReadsIsAssembled) {
    korva::sim::sarn_grip::status s;
    s.id = 0x4242;
    const auto whole = korva::sim::sarn_grip::encode(s);
    grip.device().script_next({korva::sim::after(0ms, bytes(whole.begin(), whole.begin() + 1)),
                               korva::sim::after(5ms, bytes(whole.begin() + 1, whole.begin() + 9)),
                               korva::sim::after(5ms, bytes(whole.begin() + 9, whole.end()))});
    start_client();
    client->send_state_update();
    ASSERT_TRUE(listener->wait_for("received"));
    EXPECT_EQ(listener->seen().at(3), status_text(s));
}

TEST_F(SarnGripClient, UnhandledHeaderEndsTheExchangeAndTheNextRequestGoesOut) {
    grip.device().script_next({korva::sim::after(0ms, {0x0A})});
    start_client();
    client->send_state_update();
    client->send_wakeup();
    ASSERT_TRUE(listener->wait_for("device_info"));
    EXPECT_EQ(capture.count(tag() + " received unhandled header code(0x0A)"), 1u);
    EXPECT_EQ(listener->count("status"), 0u);
    EXPECT_EQ(grip.device().received(), (std::vector<bytes>{{0xDB, 0, 0, 0, 0}, {0x0A}}));
}

// What a failed exchange leaves behind: the events after the write and the
// client's log lines after "started".
struct failure_case {
    const char* name;
    std::int64_t timeout_ms;
    korva::sim::response answer;
    events after_write;
    std::vector<std::string> lines;  // prefixes, after the tag
    // Sent once the client has stopped: late, however slow the machine.
    korva::sim::response late = {};
};

class SarnGripClientFailure : public SarnGripClient,
                              public ::testing::WithParamInterface<failure_case> {};

TEST_P(SarnGripClientFailure, StopsTheClient) {
    const auto& c = GetParam();
    grip.device().script_next(c.answer);
    start_client(c.timeout_ms);
    client->send_state_update();
    ASSERT_TRUE(listener->wait_for("stop"));
    if (!c.late.empty()) {
        grip.device().send(c.late);
        ASSERT_TRUE(grip.device().wait_until_idle());
    }
    // Any deadline still armed would have fired by now.
    fence(3 * c.timeout_ms);

    events expected{"start", "sent", "state_update_sent"};
    expected.insert(expected.end(), c.after_write.begin(), c.after_write.end());
    EXPECT_EQ(listener->seen(), expected);
    const auto lines = lines_after_start();
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(tag() + " " + c.lines[i])) << lines[i];
    EXPECT_FALSE(client->is_started());
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, SarnGripClientFailure,
    ::testing::Values(failure_case{"Silent", 100, {}, {"stop", "timeout"}, {"stopping", "stopped"}},
                      // The bytes behind the bad header stay unread; the deadline ends it.
                      failure_case{"InvalidHeader",
                                   100,
                                   {korva::sim::after(0ms, {0x00, 0xDA, 1, 2, 3})},
                                   {"stop", "timeout"},
                                   {"received invalid header code(0x00)", "stopping", "stopped"}},
                      failure_case{
                          "LateAnswer",
                          100,
                          {},
                          {"stop", "timeout"},
                          {"stopping", "stopped"},
                          {korva::sim::after(0ms, korva::sim::sarn_grip::encode(
                                                      korva::sim::sarn_grip::status{}))}},
                      // An unplugged grip fails the read: a stop without a
                      // timeout, whose deadline no stall lets pass first.
                      failure_case{"Unplugged",
                                   1000,
                                   {korva::sim::hang_up_step()},
                                   {"stop"},
                                   {"async read triggered an error code(", "stopping", "stopped"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SarnGripClient, PendingRequestsSurviveARestart) {
    start_client();
    client->stop();
    client->stop();  // nothing to stop
    client->send_state_update();
    client->send_wakeup();
    EXPECT_EQ(grip.device().received_count(), 0u);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(listener->wait_for("device_info"));
    EXPECT_EQ(grip.device().received(), (std::vector<bytes>{{0xDB, 0, 0, 0, 0}, {0x0A}}));
    EXPECT_EQ(listener->count("start"), 2u);
    EXPECT_EQ(listener->count("stop"), 1u);
}

TEST_F(SarnGripClient, AnAnswerArrivingAfterStopIsNeverRead) {
    korva::sim::sarn_grip::status stale;
    stale.id = 1;
    grip.set_status(stale);
    start_client();
    // Stopped on the I/O thread as soon as the request is out, before the
    // first link can read its answer.
    listener->once_on_state_update_sent = [this] { client->stop(); };
    client->send_state_update();
    ASSERT_TRUE(listener->wait_for("stop"));
    ASSERT_TRUE(grip.device().wait_until_idle());
    EXPECT_EQ(listener->seen(), (events{"start", "sent", "state_update_sent", "stop"}));

    // The stale answer may still reach the new link, as any bytes on the line
    // would; it is then read once, as the answer to the next request.
    korva::sim::sarn_grip::status fresh;
    fresh.id = 2;
    grip.set_status(fresh);
    ASSERT_TRUE(client->start());
    client->send_state_update();
    ASSERT_TRUE(listener->wait_for("received"));
    fence(50);
    EXPECT_EQ(listener->count("status"), 1u);
    EXPECT_EQ(listener->count("stop"), 1u);
}

TEST_F(SarnGripClient, ASecondStartIsRefused) {
    start_client();
    EXPECT_FALSE(client->start());
    EXPECT_EQ(capture.count(tag() + " start called when client is already started: skipping"), 1u);
    EXPECT_EQ(listener->count("start"), 1u);
    EXPECT_TRUE(client->is_started());
}

TEST_F(SarnGripClient, AMissingPortFailsTheStartQuietly) {
    client =
        std::make_unique<sarn_grip_firmware_client>("/dev/korva-no-such-port", 100, io.context());
    client->add_listener(std::static_pointer_cast<device_client_listener>(listener));
    EXPECT_FALSE(client->start());
    client->stop();
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"[sg_protocol][port /dev/korva-no-such-port] unable to "
                                        "open serial port: No such file or directory"}));
    EXPECT_TRUE(listener->seen().empty());
}

TEST_F(SarnGripClient, APortWhoseOptionsFailIsClosedSoALaterStartSucceeds) {
    make_client();
    korva::test::refuse_baud = true;
    const bool refused = !client->start();
    korva::test::refuse_baud = false;
    EXPECT_TRUE(refused);
    EXPECT_EQ(capture.count(tag() + " unable to open serial port: Invalid argument"), 1u);
    EXPECT_TRUE(listener->seen().empty());

    ASSERT_TRUE(client->start());
    client->send_state_update();
    ASSERT_TRUE(listener->wait_for("status"));
}

TEST_F(SarnGripClient, CompletionsForAReleasedOwnerDoNothing) {
    start_client();
    owner.reset();
    client->send_state_update();
    ASSERT_TRUE(grip.device().wait_for_received(1));
    ASSERT_TRUE(grip.device().wait_until_idle());
    fence(50);
    EXPECT_EQ(listener->seen(), (events{"start"}));
}

TEST_F(SarnGripClient, DestroyingAnUnownedClientWithAReadPendingIsSafe) {
    grip.stay_silent();
    client = std::make_unique<sarn_grip_firmware_client>(grip.path(), k_patient_reply_timeout_ms, io.context());
    ASSERT_TRUE(client->start());
    client->send_state_update();
    ASSERT_TRUE(grip.device().wait_for_received(1));
    client.reset();
    // The aborted read completes after the client is gone.
    fence(10);
}

}  // namespace
