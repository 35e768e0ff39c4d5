// The wired grip against the simulated grip on a pty, through its real client.
#include "devices/sarn_grip.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "sim/sarn_grip.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using namespace std::chrono_literals;
using test::eventually;

class WiredGrip : public ::testing::Test {
protected:
    WiredGrip() {
        grip = std::make_shared<devices::sarn_grip>(sim.path(), io.context(), clock.clocks(),
                                                    test::k_patient_reply_timeout_ms);
        grip->add_listener(events);
    }
    ~WiredGrip() override { grip->stop(); }

    // Sets the status the grip answers with and waits until one carrying
    // `hall` as a marker has been stored.
    void answer(sim::sarn_grip::status s, std::uint8_t hall) {
        s.hall = hall;
        sim.set_status(s);
        ASSERT_TRUE(eventually([&] { return grip->get_state().hall == hall; }));
    }
    std::string tag() const { return "[sarn_grip #1234]"; }

    test::log_capture capture;
    test::manual_grip_clock clock;
    test::io_thread io;
    sim::sarn_grip sim;
    std::shared_ptr<test::device_events> events = std::make_shared<test::device_events>();
    std::shared_ptr<devices::sarn_grip> grip;
};

TEST_F(WiredGrip, NotReadyBeforeTheFirstStatusThenOneReadyPerStart) {
    sim.stay_silent();
    ASSERT_TRUE(grip->start());
    ASSERT_TRUE(sim.device().wait_for_received(1));
    auto s = grip->get_state();
    EXPECT_EQ(s.device_id, "invalid_id");
    EXPECT_FALSE(s.ready);
    EXPECT_TRUE(s.started);
    EXPECT_EQ(events->count("update"), 0u);
    grip->stop();

    sim::sarn_grip::status status;
    status.id = 0x04D2;
    sim.set_status(status);
    sim.answer_normally();
    for (int start = 1; start <= 2; ++start) {
        events->add("--");
        ASSERT_TRUE(grip->start());
        ASSERT_TRUE(events->wait_for("ready sarn_grip 1234", static_cast<std::size_t>(start)));
        const auto updates = events->count("update");
        ASSERT_TRUE(events->wait_for("update", updates + 2));
        EXPECT_EQ(events->count("ready"), static_cast<std::size_t>(start));
        EXPECT_EQ(grip->device_id(), "1234");
        grip->stop();
    }
    const auto seen = events->seen();
    // Each start raises ready before its first update.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i)
        if (seen[i] == "--") {
            EXPECT_EQ(seen[i + 1], "ready sarn_grip 1234");
        }
    EXPECT_EQ(grip->get_firmware_version(), protocol::fw_version{});
}

TEST_F(WiredGrip, ButtonTableAndOrientationOffsets) {
    ASSERT_TRUE(grip->start());
    struct row {
        std::uint8_t tag;
        std::uint8_t data0;
        bool button;
    };
    std::uint8_t marker = 0;
    for (const auto& r : {row{1, 1, false}, row{2, 1, true}, row{2, 0, false}, row{9, 0, false},
                          row{9, 7, true}, row{0, 1, false}}) {
        sim::sarn_grip::status s;
        s.aux_tag = r.tag;
        s.aux_data = {r.data0, 1, 1, 1};
        answer(s, ++marker);
        EXPECT_EQ(grip->get_state().button, r.button) << int{r.tag} << " " << int{r.data0};
    }
    sim::sarn_grip::status s;
    s.error = 0x5A;
    s.orientation = {0.125f, 0.25f, 0.5f, 0.75f};  // w, x, y, z at offsets 4, 8, 12, 16
    answer(s, ++marker);
    const auto state = grip->get_state();
    EXPECT_EQ(state.orientation.x, 0.25f);
    EXPECT_EQ(state.orientation.y, 0.5f);
    EXPECT_EQ(state.orientation.z, 0.75f);
    EXPECT_EQ(state.orientation.w, 0.125f);
    EXPECT_EQ(state.error, 0x5A);
}

TEST_F(WiredGrip, NonFiniteOrientationKeepsThePreviousOne) {
    ASSERT_TRUE(grip->start());
    sim::sarn_grip::status good;
    good.orientation = {1.0f, 0.0f, 0.0f, 0.0f};
    answer(good, 1);
    auto bad = good;
    bad.orientation = {std::numeric_limits<float>::quiet_NaN(), 0.0f,
                       std::numeric_limits<float>::infinity(), 0.0f};
    bad.error = 3;
    answer(bad, 2);
    const auto s = grip->get_state();
    EXPECT_EQ(s.orientation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(s.error, 3) << "the other fields are stored";
    const auto polls = sim.state_updates();
    ASSERT_TRUE(sim.device().wait_for_received(polls + 20)) << "polling goes on";
    EXPECT_EQ(capture.count("non-finite orientation"), 1u) << "one WARNING a second";
    clock.advance(1s);
    answer(bad, 3);
    EXPECT_EQ(capture.count("non-finite orientation"), 2u);
}

TEST_F(WiredGrip, SilenceAndUnplugReportStops) {
    ASSERT_TRUE(grip->start());
    ASSERT_TRUE(events->wait_for("ready"));
    grip->set_reply_timeout(devices::sarn_grip::k_reply_timeout_ms);
    sim.stay_silent();
    ASSERT_TRUE(events->wait_for("stop", 2));
    const std::string stop = "stop sarn_grip 4660 " + sim.path();
    EXPECT_EQ(events->count(stop), 2u);
    EXPECT_EQ(capture.count("[sarn_grip #4660] client reported stop on port(" + sim.path() +
                            "): propagating"),
              1u);
    EXPECT_EQ(capture.count("[sarn_grip #4660] protocol timeout on port(" + sim.path() +
                            "): propagating as device stop"),
              1u);
    grip->stop();
    EXPECT_EQ(events->count("stop"), 2u) << "a client that stopped itself raises nothing more";

    sim::sarn_grip unplugged;
    const auto other = std::make_shared<devices::sarn_grip>(unplugged.path(), io.context(),
                                                            clock.clocks(), test::k_patient_reply_timeout_ms);
    const auto other_events = std::make_shared<test::device_events>();
    other->add_listener(other_events);
    ASSERT_TRUE(other->start());
    ASSERT_TRUE(other_events->wait_for("ready"));
    unplugged.device().hang_up();
    ASSERT_TRUE(other_events->wait_for("stop"));
    other->stop();
    EXPECT_EQ(other_events->count("stop"), 1u);
}

TEST_F(WiredGrip, SecondStartIsRefusedAndStopClearsTheLiveFields) {
    capture.clear();
    grip->stop();
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].severity, core::log::severity::TRACE);

    ASSERT_TRUE(grip->start());
    sim::sarn_grip::status s;
    s.aux_tag = 2;
    s.aux_data = {1};
    answer(s, 7);
    EXPECT_FALSE(grip->start());
    EXPECT_EQ(capture.count("Condition \"_state.started\" is true. Returning: false\nsarn grip on "
                            "port(" +
                            sim.path() + ") is already started: skipping..."),
              1u);
    grip->stop();
    const auto after = grip->get_state();
    EXPECT_EQ(after.orientation, glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(after.device_id, "4660");
    EXPECT_FALSE(after.button);
    EXPECT_EQ(after.hall, 0);
    EXPECT_FALSE(after.ready);
}

TEST_F(WiredGrip, AStatusArrivingAfterStopWritesNothing) {
    ASSERT_TRUE(grip->start());
    ASSERT_TRUE(events->wait_for("ready"));
    grip->stop();
    protocol::sarn_grip_status_update_payload late{};
    late.id = 77;
    late.hall = 9;
    late.orientation[0] = 1.0f;
    grip->on_status_update_received(late);
    grip->on_message_received();
    const auto s = grip->get_state();
    EXPECT_EQ(s.device_id, "4660");
    EXPECT_EQ(s.hall, 0);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.orientation, glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
}

TEST_F(WiredGrip, AMissingPortFailsTheStart) {
    const auto missing = std::make_shared<devices::sarn_grip>("/dev/korva-no-such-port", io.context());
    EXPECT_FALSE(missing->start());
    EXPECT_EQ(capture.count("client.start() failed on port(/dev/korva-no-such-port): aborting"), 1u);
    EXPECT_FALSE(missing->get_state().started);
}

}  // namespace
