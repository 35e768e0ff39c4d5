// The wireless grip against the simulated transceiver on a pty, through its
// real client; the grip's own time rules run on a clock the test moves.
#include "devices/wireless_sarn_grip.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "sim/wireless_sarn_grip.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using namespace std::chrono_literals;
using devices::wireless_sarn_grip;
using sim::bytes;
using sim::wireless_transceiver;
using test::eventually;
using variant = wireless_transceiver::variant;

class WirelessGrip : public ::testing::Test {
protected:
    WirelessGrip() {
        transceiver.add_handle(handle);
        grip = std::make_shared<wireless_sarn_grip>(transceiver.path(), io.context(),
                                                    clock.clocks());
        grip->add_listener(events);
    }
    ~WirelessGrip() override {
        transceiver.stop_status_stream();
        grip->stop();
    }

    // Host frames of one type, unstuffed.
    std::vector<bytes> sent(std::uint8_t type) const {
        std::vector<bytes> out;
        for (auto& r : transceiver.requests())
            if (!r.empty() && r[0] == type) out.push_back(std::move(r));
        return out;
    }
    bool wait_sent(std::uint8_t type, std::size_t n) const {
        return eventually([&] { return sent(type).size() >= n; });
    }
    // Sends one status carrying `hall` as a marker and waits until it is stored.
    void status(wireless_transceiver::status s, variant v, std::uint8_t hall) {
        s.hall = hall;
        transceiver.stream({wireless_transceiver::status_frame(s, v)});
        ASSERT_TRUE(eventually([&] { return grip->get_device_state().hall == hall; }));
    }
    void start_ready() {
        ASSERT_TRUE(grip->start());
        status(wireless_transceiver::status{}, variant::base, 1);
        ASSERT_TRUE(events->wait_for("ready"));
        ASSERT_TRUE(eventually([&] { return grip->get_device_state().transceiver_info_state == 1; }));
    }

    wireless_transceiver::handle handle{0x1234, 0x01, 3, 3, 1};
    test::log_capture capture;
    test::manual_grip_clock clock;
    test::io_thread io;
    wireless_transceiver transceiver;
    std::shared_ptr<test::device_events> events = std::make_shared<test::device_events>();
    std::shared_ptr<wireless_sarn_grip> grip;
};

TEST_F(WirelessGrip, FirstStatusAsksForTransceiverAndHandleInfo) {
    ASSERT_TRUE(grip->start());
    ASSERT_TRUE(wait_sent(wireless_transceiver::k_transceiver_info, 1)) << "asked at start";
    EXPECT_FALSE(grip->get_state().ready);
    status(wireless_transceiver::status{}, variant::base, 1);
    ASSERT_TRUE(wait_sent(wireless_transceiver::k_handle_info, 1));
    EXPECT_EQ(sent(wireless_transceiver::k_handle_info)[0],
              (bytes{0xD0, 0, 2, 0x34, 0x12, static_cast<std::uint8_t>(0xD0 + 2 + 0x34 + 0x12)}));
    ASSERT_TRUE(wait_sent(wireless_transceiver::k_transceiver_info, 2));
    ASSERT_TRUE(events->wait_for("ready"));
    EXPECT_EQ(events->seen().front(), "ready wireless_sarn_grip 4660");
    const auto s = grip->get_state();
    EXPECT_EQ(s.firmware_version, (protocol::fw_version{3, 1}));
    EXPECT_EQ(s.hardware_version, 3);
    EXPECT_TRUE(eventually([&] { return events->count("update") > 0; }));
}

TEST_F(WirelessGrip, StreamChangesMidwayAreFollowed) {
    start_ready();
    wireless_transceiver::status s;
    s.battery = 180;
    s.quaternion = {0x4000, 0x2000, -0x1000, 0x1000};
    s.acceleration = {0x4000, 0, -0x4000};
    s.angular_rate = 250;
    for (std::uint8_t i = 0; i < 12; ++i) s.extension[i] = static_cast<std::uint8_t>(0xA0 + i);
    transceiver.start_status_stream(s, variant::extended, 5ms);
    ASSERT_TRUE(eventually([&] { return grip->get_device_state().extension_data[11] == 0xAB; }));
    auto state = grip->get_device_state();
    EXPECT_NEAR(state.orientation.x, -0.25f, 1e-6f);
    EXPECT_NEAR(state.orientation.y, 0.125f, 1e-6f);
    EXPECT_NEAR(state.orientation.z, 0.125f, 1e-6f);
    EXPECT_NEAR(state.orientation.w, 0.5f, 1e-6f);
    EXPECT_NEAR(state.battery_level, 0.5f, 1e-4f);

    s.battery = 0xFF;
    transceiver.set_stream_status(s, variant::v3);
    ASSERT_TRUE(eventually([&] { return grip->get_device_state().angular_rate_dps == 250.0f; }));
    ASSERT_TRUE(eventually([&] { return grip->get_device_state().extension_data[7] == 0; }));
    state = grip->get_device_state();
    EXPECT_TRUE(state.charging);
    EXPECT_NEAR(state.acceleration.x, -1.5f * 9.80665f, 1e-3f);
    EXPECT_NEAR(state.acceleration.z, -1.5f * 9.80665f, 1e-3f);
    EXPECT_EQ(state.extension_data[6], 0xA6);

    s.handle_id = 0x0042;
    transceiver.set_stream_status(s, variant::v2);
    transceiver.stop_status_stream();
    status(s, variant::v2, 9);
    EXPECT_EQ(grip->device_id(), "4660") << "a classified grip keeps its id";
}

TEST_F(WirelessGrip, HeadingWritesOnTheWireAndTheirAnswers) {
    start_ready();
    using failure = wireless_sarn_grip::heading_failure;
    const auto frame = [](std::uint16_t wire) {
        bytes f{0xD1, 0, 5, 0x34, 0x12, 0x02, static_cast<std::uint8_t>(wire & 0xFF),
                static_cast<std::uint8_t>(wire >> 8)};
        unsigned sum = 0;
        for (auto b : f) sum += b;
        f.push_back(static_cast<std::uint8_t>(sum));
        return f;
    };
    std::size_t n = 0;
    std::uint32_t expected_seq = 1;
    for (auto [degrees, wire] : {std::pair<float, std::uint16_t>{90.0f, 900},
                                 {90.04f, 900},
                                 {90.06f, 901},
                                 {-1.0f, 65526}}) {
        const auto seq = grip->send_handle_heading(degrees, wireless_sarn_grip::heading_send_policy::checked);
        ASSERT_EQ(seq, expected_seq++);
        ASSERT_TRUE(wait_sent(wireless_transceiver::k_parameter_set, ++n));
        EXPECT_EQ(sent(wireless_transceiver::k_parameter_set).back(), frame(wire)) << degrees;
        ASSERT_TRUE(eventually([&] { return grip->heading_ack_for(*seq).resolved; }));
        EXPECT_EQ(grip->heading_ack_for(*seq), (wireless_sarn_grip::heading_ack{true, true, failure::none, 0}));
    }
    EXPECT_EQ(grip->applied_heading_count(), 4u);

    transceiver.set_parameter_status(6);
    const auto refused = *grip->send_handle_heading(10.0f, wireless_sarn_grip::heading_send_policy::checked);
    ASSERT_TRUE(eventually([&] { return grip->heading_ack_for(refused).resolved; }));
    EXPECT_EQ(grip->heading_ack_for(refused),
              (wireless_sarn_grip::heading_ack{true, false, failure::firmware_error, 6}));

    transceiver.answer_parameter_sets(false);
    const auto lost = *grip->send_handle_heading(11.0f, wireless_sarn_grip::heading_send_policy::checked);
    ASSERT_TRUE(wait_sent(wireless_transceiver::k_parameter_set, n + 2));
    clock.advance(3001ms);
    EXPECT_FALSE(grip->heading_ack_for(lost).resolved) << "resolved only by a sweep";
    grip->sweep_pending_parameter_sets();
    EXPECT_EQ(grip->heading_ack_for(lost).failure, failure::response_lost);

    // A late answer to it goes to the next set.
    const auto next = *grip->send_handle_heading(12.0f, wireless_sarn_grip::heading_send_policy::checked);
    ASSERT_TRUE(wait_sent(wireless_transceiver::k_parameter_set, n + 3));
    transceiver.send_parameter_reply(0);
    ASSERT_TRUE(eventually([&] { return grip->heading_ack_for(next).resolved; }));
    EXPECT_TRUE(grip->heading_ack_for(next).applied);
}

TEST_F(WirelessGrip, ExtensionDataIsPacedNewestFirstAndRepeated) {
    start_ready();
    const auto block = [](std::uint8_t b) {
        wireless_sarn_grip::extension_block x{};
        x.fill(b);
        return x;
    };
    const auto blocks_sent = [&] {
        std::vector<std::uint8_t> out;
        for (const auto& f : sent(wireless_transceiver::k_status)) {
            EXPECT_EQ(f.size(), 28u);
            EXPECT_EQ(f[3], 0);  // handle id 0
            EXPECT_EQ(f[5], 0x78);  // wall-clock stamp, low 16 bits
            EXPECT_EQ(f[6], 0x56);
            out.push_back(f[7]);
        }
        return out;
    };
    // Marks the end of a phase: once it is on the wire, so is everything before.
    std::uint8_t marker = 0xE0;
    const auto settle = [&] {
        clock.advance(1s);
        grip->set_next_extension_data(block(++marker));
        grip->send_extension_data();
        ASSERT_TRUE(eventually([&] {
            const auto b = blocks_sent();
            return !b.empty() && b.back() == marker;
        }));
    };
    settle();
    const auto base = blocks_sent().size();

    grip->set_next_extension_data(block(1));
    grip->set_next_extension_data(block(2));
    clock.advance(10ms);
    grip->send_extension_data();
    // On the wire before the next is queued: the client too keeps only the newest.
    ASSERT_TRUE(eventually([&] { return blocks_sent().size() == base + 1; }));
    grip->set_next_extension_data(block(3));
    clock.advance(5ms);
    grip->send_extension_data();  // inside the period: skipped
    clock.advance(5ms);
    grip->send_extension_data();
    // Block 3 repeats every 10 ms for 200 ms after it was taken.
    ASSERT_TRUE(eventually([&] { return blocks_sent().size() == base + 2; }));
    for (std::size_t i = 1; i <= 25; ++i) {
        clock.advance(10ms);
        grip->send_extension_data();
        if (i <= 20) {
            ASSERT_TRUE(eventually([&] { return blocks_sent().size() == base + 2 + i; }));
        }
    }
    settle();
    auto b = blocks_sent();
    b = std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(base), b.end() - 1);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.front(), 2) << "only the newest block of a period goes out";
    EXPECT_EQ(std::count(b.begin(), b.end(), 1), 0);
    EXPECT_EQ(std::count(b.begin(), b.end(), 3), 21);

    test::setting_reset reset({"devices/*sarn_grip/extension/repeat_timeout_ms"});
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/extension/repeat_timeout_ms", "0"));
    const auto before = blocks_sent().size();
    grip->set_next_extension_data(block(4));
    for (int i = 0; i < 5; ++i) {
        clock.advance(10ms);
        grip->send_extension_data();
        if (i == 0) {
            ASSERT_TRUE(eventually([&] { return blocks_sent().size() == before + 1; }));
        }
    }
    settle();
    b = blocks_sent();
    EXPECT_EQ(std::count(b.begin() + static_cast<std::ptrdiff_t>(before), b.end(), 4), 1);
}

TEST_F(WirelessGrip, ASleepingHandleSurvivesALostTransceiverReply) {
    start_ready();
    transceiver.lose_transceiver_info_replies(1);
    const auto asked = sent(wireless_transceiver::k_transceiver_info).size();
    // Five pings with the handle silent, one of them unanswered.
    ASSERT_TRUE(wait_sent(wireless_transceiver::k_transceiver_info, asked + 5));
    EXPECT_EQ(events->count("stop"), 0u);
    EXPECT_TRUE(grip->get_state().started);

    transceiver.stay_silent();
    ASSERT_TRUE(events->wait_for("stop", 2)) << "a silent transceiver ends the grip";
    EXPECT_EQ(capture.count("protocol timeout on port(" + transceiver.path() + ")"), 1u);
}

// Reads the grip it listens to from inside its stop notification.
class reading_listener : public devices::device_update_listener {
public:
    void on_device_stop(devices::device_type, const std::string&, const std::string&) override {
        if (auto g = grip.lock()) {
            reads += g->get_state().started ? 10 : 1;
        }
    }
    std::weak_ptr<wireless_sarn_grip> grip;
    std::atomic<int> reads{0};
};

TEST_F(WirelessGrip, AStopListenerMayReadTheGrip) {
    start_ready();
    const auto reader = std::make_shared<reading_listener>();
    reader->grip = grip;
    grip->add_listener(reader);
    auto stopped = std::async(std::launch::async, [&] { grip->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop() deadlocked";
    EXPECT_EQ(reader->reads.load(), 1) << "one stop, read as not started";
    const auto s = grip->get_state();
    EXPECT_EQ(s.orientation, glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(s.device_id, "4660");
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(capture.count("[wireless_sarn_grip #4660] stopped on port(" + transceiver.path() + ")"),
              1u);
}

TEST_F(WirelessGrip, SecondStartIsRefused) {
    ASSERT_TRUE(grip->start());
    EXPECT_FALSE(grip->start());
    EXPECT_EQ(capture.count("Condition \"_state.started\" is true. Returning: false\n"
                            "[wireless_sarn_grip #" +
                            transceiver.path() + "] already started: skipping..."),
              1u);
}

}  // namespace
