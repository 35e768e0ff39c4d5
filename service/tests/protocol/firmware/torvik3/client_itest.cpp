#include "protocol/firmware/torvik3/client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/client_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/wire_bytes.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva::protocol;
using namespace std::chrono_literals;
using korva::sim::after;
using korva::sim::bytes;
using korva::test::f32;
using korva::test::operator+;
using korva::test::eventually;
using events = std::vector<std::string>;
using sim_arm = korva::sim::torvik3;

// For tests that are not about the deadline.
using korva::test::k_patient_reply_timeout_ms;

// Both listeners of an arm device, recording the events the tests look at.
class torvik3_recorder : public korva::test::client_events, public torvik3_protocol_listener {
public:
    void on_message_sent() override { add("sent"); }  // through add(), for then_on_sent
    void on_device_info_received(const torvik3_device_info_payload& p) override {
        add(fmt::format("device_info {:04X} {} {}.{} {:02X}{:02X}", unsigned{p.id}, p.model,
                        p.fw_major, p.fw_minor, p.uuid[0], p.uuid[15]));
    }
    void on_joints_state_received(const torvik3_joints_state_payload& p) override {
        const float a = p.angles[0];
        add(fmt::format("joints_state {}", a));
    }
    void on_end_effector_state_received(const torvik3_end_effector_state_payload& p) override {
        const float x = p.position[0], y = p.position[1], z = p.position[2];
        add(fmt::format("end_effector_state {} {} {}", x, y, z));
    }
    void on_gravity_compensation_response_received(
        const torvik3_device_config_gravity_compensation_response_payload& p) override {
        const float f = p.scaling_factor;
        add(fmt::format("gravity_compensation {} {}", p.enabled, f));
    }
    void on_safety_config_response_received(
        const torvik3_device_config_safety_response_payload& p) override {
        add(fmt::format("safety_config {} {:02X}", p.status, p.config.feature_flags));
    }
    void on_workspace_boundary_response_received(
        const torvik3_device_config_workspace_boundary_response_payload& p) override {
        add(fmt::format("workspace_boundary {} {}", p.status, p.config.enable));
    }
    void on_motor_driver_fault_response_received(
        const torvik3_device_config_motor_driver_fault_response_payload& p) override {
        add(fmt::format("motor_driver_fault {}", p.status));
    }
    void on_device_handedness_response_received(
        const torvik3_device_config_device_handedness_response_payload& p) override {
        add(fmt::format("handedness {}", p.value));
    }
    void on_state_notification_received(const torvik3_state_notification_payload& p) override {
        add(fmt::format("state_notification {} {} {} {}", p.id, p.length, p.data[0], p.data[1]));
    }
    void on_safety_notification_received(const torvik3_safety_notification_payload& p) override {
        add(fmt::format("safety_notification {}", p.id));
    }
    void on_data_notification_received(const torvik3_data_notification_payload& p) override {
        add(fmt::format("data_notification {} {}", p.id, p.subcode));
    }
    void on_command_not_recognized_code_received(
        const torvik3_command_not_recognized_payload& p) override {
        add(fmt::format("not_recognized {} {} {}", p.count, p.header, p.subcode));
    }
    void on_wakeup_sent() override { add("wakeup_sent"); }
    void on_read_gravity_compensation_config_sent(
        const torvik3_device_config_gravity_compensation_request_payload& p) override {
        const float f = p.scaling_factor;
        add(fmt::format("read_gravity_sent {} {}", p.enabled, f));
    }
    void on_set_gravity_compensation_config_sent(
        const torvik3_device_config_gravity_compensation_request_payload& p) override {
        const float f = p.scaling_factor;
        add(fmt::format("set_gravity_sent {} {}", p.enabled, f));
    }
    void on_read_imu_orientation_config_sent(
        const torvik3_device_config_imu_orientation_request_payload&) override {
        add("read_imu_sent");
    }
    void on_set_imu_orientation_config_sent(
        const torvik3_device_config_imu_orientation_request_payload& p) override {
        add(fmt::format("set_imu_sent {}", p.trigger_mode));
    }
    void on_end_effector_force_sent(const torvik3_end_effector_force_payload& p) override {
        const float x = p.force[0];
        add(fmt::format("force_sent {}", x));
    }
    void on_motion_state_request_sent() override { add("motion_state_sent"); }

    // Only the protocol events, without the life-cycle ones.
    events protocol_events() const {
        auto all = seen();
        std::erase_if(all, [](const std::string& e) {
            return e == "start" || e == "stop" || e == "sent" || e == "received";
        });
        return all;
    }

    // Called on the I/O thread from inside on_message_sent.
    std::function<void()> then_on_sent;

private:
    void add(std::string e) {
        const bool sent = e == "sent";
        event_log::add(std::move(e));
        if (sent && then_on_sent) then_on_sent();
    }
};

class Torvik3Client : public ::testing::Test {
protected:
    void make_client(std::int64_t timeout_ms = k_patient_reply_timeout_ms) {
        client = std::make_unique<torvik3_client>(arm.path(), timeout_ms, io.context());
        client->bind_owner(owner);
        client->add_listener(std::static_pointer_cast<device_client_listener>(listener));
        client->add_listener(std::static_pointer_cast<torvik3_protocol_listener>(listener));
    }
    void start_client(std::int64_t timeout_ms = k_patient_reply_timeout_ms) {
        make_client(timeout_ms);
        ASSERT_TRUE(client->start());
    }
    std::string tag() const { return "[t3_protocol][port " + arm.path() + "]"; }
    // Holds the arm's reply to the next request until release().
    void hold_next_reply() { arm.device().script_next({}); }
    void release(const bytes& reply) { arm.device().send({after(0ms, reply)}); }
    std::vector<bytes> received() { return arm.device().received(); }

    korva::test::log_capture capture;
    korva::test::io_thread io;
    sim_arm arm;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::shared_ptr<torvik3_recorder> listener = std::make_shared<torvik3_recorder>();
    std::unique_ptr<torvik3_client> client;
};

// Every request operation and the exact bytes it puts on the wire.
struct wire_case {
    const char* label;
    std::function<void(torvik3_client&)> request;
    bytes wire;
};

const std::vector<wire_case>& wire_cases() {
    using c = torvik3_client;
    static const std::vector<wire_case> cases{
        {"wakeup", [](c& t) { t.send_wakeup(); }, {10}},
        {"body_orientation", [](c& t) { t.send_body_orientation_request(); }, {12}},
        {"extended_device_id", [](c& t) { t.send_extended_device_id_request(); }, {13, 209}},
        {"extended_firmware", [](c& t) { t.send_extended_firmware_version_request(); }, {13, 210}},
        {"save_current_config", [](c& t) { t.save_current_config(); }, {14, 224}},
        {"read_gravity", [](c& t) { t.send_gravity_compensation_request(); },
         bytes{14, 225, 0, 0} + f32({0})},
        {"read_torque_scaling", [](c& t) { t.send_torque_scaling_request(); }, {14, 226, 0, 0}},
        {"read_handedness", [](c& t) { t.send_device_handedness_request(); }, {14, 227, 0, 0}},
        {"read_imu", [](c& t) { t.send_imu_orientation_request(); },
         bytes{14, 228, 1, 0, 0} + f32({0, 0, 0, 0, 0, 0, 0})},
        {"read_haptic_cue", [](c& t) { t.send_haptic_cue_request(); }, {14, 229, 0, 0}},
        {"read_max_velocity", [](c& t) { t.send_max_velocity_dampening_request(); },
         {14, 230, 0, 0}},
        {"read_home_return", [](c& t) { t.send_home_return_request(); }, {14, 231, 0, 0}},
        {"read_pen", [](c& t) { t.send_pen_attached_request(); }, {14, 233, 0, 0}},
        {"set_gravity", [](c& t) { t.set_gravity_compensation(true, 0.5f); },
         bytes{14, 225, 1, 1} + f32({0.5f})},
        {"read_safety", [](c& t) { t.send_safety_config_request(); }, {14, 236, 0}},
        {"set_safety",
         [](c& t) {
             torvik3_device_config_safety_set_payload s;
             s.feature_flags = 0x0B;
             s.risk_total_threshold = 1.0f;
             s.high_velocity_threshold = 2.0f;
             s.held_slip_threshold = 3.0f;
             s.held_static_velocity_threshold = 4.0f;
             t.set_safety_config(s);
         },
         bytes{14, 237, 1, 0x0B} + f32({1, 2, 3, 4})},
        {"reset_safety", [](c& t) { t.reset_safety_config(); }, {14, 238, 1}},
        {"read_workspace", [](c& t) { t.send_workspace_boundary_request(); }, {14, 211, 0}},
        {"set_workspace",
         [](c& t) {
             torvik3_device_config_workspace_boundary_set_payload b;
             b.enable = 1;
             b.box[0] = 0.1f;
             b.half_extents[2] = 0.2f;
             b.band_width = 0.01f;
             b.damping_gain = 5.0f;
             t.set_workspace_boundary(b);
         },
         bytes{14, 212, 1, 1} + f32({0.1f, 0, 0, 0, 0, 0.2f, 0.01f, 5.0f})},
        {"reset_workspace", [](c& t) { t.reset_workspace_boundary(); }, {14, 213, 1}},
        {"motor_fault_query", [](c& t) { t.send_motor_driver_fault_request(); }, {14, 215, 0}},
        {"motor_fault_release", [](c& t) { t.release_motor_driver_fault(); }, {14, 216, 1}},
        {"set_torque_scaling", [](c& t) { t.set_torque_scaling(true); }, {14, 226, 1, 1}},
        {"left_handed", [](c& t) { t.set_device_left_handed(); }, {14, 227, 1, 0}},
        {"right_handed", [](c& t) { t.set_device_right_handed(); }, {14, 227, 1, 1}},
        {"set_imu_freeze",
         [](c& t) {
             t.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::freeze,
                                                {0.5f, -0.5f, 0.5f, 0.5f}, {0, 0, -9.8f});
         },
         bytes{14, 228, 1, 1, 0} + f32({0.5f, -0.5f, 0.5f, 0.5f, 0, 0, -9.8f})},
        {"set_imu_inkwell",
         [](c& t) {
             t.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::inkwell,
                                                {0.5f, 0.5f, 0.5f, 0.5f}, {1, 2, 3});
         },
         bytes{14, 228, 1, 1, 1} + f32({0, 0, 0, 0, 0, 0, 0})},
        {"set_haptic_cue", [](c& t) { t.set_haptic_cue(true); }, {14, 229, 1, 1}},
        {"set_max_velocity", [](c& t) { t.set_max_velocity_dampening(false); }, {14, 230, 1, 0}},
        {"set_home_return", [](c& t) { t.set_home_return(true); }, {14, 231, 1, 1}},
        {"set_pen", [](c& t) { t.set_pen_attached(true); }, {14, 233, 1, 1}},
        {"joints_torque", [](c& t) { t.set_joints_torque({1, 2, 3}); }, bytes{26} + f32({1, 2, 3})},
        {"joints_angles", [](c& t) { t.set_joints_angles({4, 5, 6}); }, bytes{28} + f32({4, 5, 6})},
        {"cursor_force", [](c& t) { t.set_cursor_force({0.5f, -1, 2}); },
         bytes{42} + f32({0.5f, -1, 2})},
        {"force_damping_per_axis", [](c& t) { t.set_cursor_force_damping({4, 5, 6}, {1, 2, 3}); },
         bytes{45, 26, 42} + f32({4, 5, 6}) + bytes{208} + f32({1, 2, 3})},
        {"force_damping_uniform", [](c& t) { t.set_cursor_force_damping({4, 5, 6}, 7.0f); },
         bytes{45, 18, 42} + f32({4, 5, 6}) + bytes{209} + f32({7})},
        {"cursor_position", [](c& t) { t.set_cursor_position({0.1f, 0.2f, 0.3f}); },
         bytes{44} + f32({0.1f, 0.2f, 0.3f})},
        {"temperature", [](c& t) { t.send_temperature_request(); }, {170}},
        {"motor_current", [](c& t) { t.send_motor_current_request(); }, {171}},
        {"power_supply", [](c& t) { t.send_power_supply_request(); }, {172}},
        {"general_status", [](c& t) { t.send_general_status_request(); }, {173, 1}},
        {"fsm_status", [](c& t) { t.send_fsm_status_request(); }, {173, 2}},
        {"calibration_status", [](c& t) { t.send_calibration_status_request(); }, {173, 3}},
        {"motion_state", [](c& t) { t.send_motion_state_request(); }, {174, 1}},
    };
    return cases;
}

TEST_F(Torvik3Client, EveryRequestPutsItsExactBytesOnTheWireAndGetsItsReply) {
    start_client();
    const auto& cases = wire_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        cases[i].request(*client);
        ASSERT_TRUE(listener->wait_for("received", i + 1));
        ASSERT_EQ(received().size(), i + 1);
        EXPECT_EQ(received().back(), cases[i].wire);
    }
    EXPECT_EQ(listener->count("stop"), 0u);
    EXPECT_EQ(capture.count("received invalid"), 0u);
}

TEST_F(Torvik3Client, RequestsMadeBeforeStartGoOutAfterItOldestFirstOnePerReply) {
    make_client();
    client->send_fsm_status_request();
    client->set_cursor_force({1, 0, 0});
    client->send_wakeup();
    client->set_cursor_force({2, 0, 0});  // keeps its place, carries the newest force
    EXPECT_TRUE(received().empty());
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(listener->wait_for("received", 3));

    EXPECT_EQ(received(), (std::vector<bytes>{{173, 2}, bytes{42} + f32({2, 0, 0}), {10}}));
    EXPECT_EQ(listener->seen(),
              (events{"start", "sent", "received", "sent", "force_sent 2",
                      "end_effector_state 0.01 -0.02 0.03", "received", "sent", "wakeup_sent",
                      "device_info 0A3F 5 1.4 10EF", "received"}));
}

TEST_F(Torvik3Client, ForcesDuringOneExchangeGiveOneMessageWithTheLastForce) {
    start_client();
    hold_next_reply();
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_for_received(1));
    client->set_cursor_force({1, 0, 0});
    client->set_cursor_force({2, 0, 0});
    client->set_cursor_force({3, 0, 0});
    release(sim_arm::device_info({}));
    ASSERT_TRUE(listener->wait_for("received", 2));
    EXPECT_EQ(received(), (std::vector<bytes>{{10}, bytes{42} + f32({3, 0, 0})}));
    EXPECT_EQ(listener->count("force_sent"), 1u);
}

// Forces are re-requested every tick while an exchange runs: a configuration
// request made in between still goes out before the next force.
TEST_F(Torvik3Client, ForcesRequestedEveryTickDoNotStarveOtherRequests) {
    start_client();
    hold_next_reply();
    client->set_cursor_force({1, 0, 0});
    ASSERT_TRUE(arm.device().wait_for_received(1));
    client->set_cursor_force({2, 0, 0});
    client->set_gravity_compensation(true, 0.5f);
    client->send_gravity_compensation_request();
    for (int tick = 3; tick < 20; ++tick) client->set_cursor_force({float(tick), 0, 0});
    release(sim_arm::end_effector_state({0, 0, 0}, {0, 0, 0}));
    ASSERT_TRUE(listener->wait_for("received", 4));
    const auto r = received();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1][0], 42);
    EXPECT_EQ(r[2], (bytes{14, 225, 1, 1} + f32({0.5f})));
    EXPECT_EQ(r[3], (bytes{14, 225, 0, 0} + f32({0})));
    EXPECT_EQ(r[1], (bytes{42} + f32({19, 0, 0})));
    // The write carries what was set, the read zeros, each its own payload.
    EXPECT_EQ(listener->protocol_events(),
              (events{"force_sent 1", "end_effector_state 0 0 0", "force_sent 19",
                      "end_effector_state 0.01 -0.02 0.03", "set_gravity_sent 1 0.5",
                      "gravity_compensation 1 0.5", "read_gravity_sent 0 0",
                      "gravity_compensation 1 0.5"}));
}

TEST_F(Torvik3Client, LastOfOneTypeWinsBeforeItGoesOut) {
    start_client();
    hold_next_reply();
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_for_received(1));
    client->set_device_left_handed();
    client->set_device_right_handed();
    client->set_cursor_force_damping({1, 1, 1}, {2, 2, 2});
    client->set_cursor_force_damping({4, 5, 6}, 7.0f);
    EXPECT_TRUE(client->send_motor_driver_fault_request());
    EXPECT_FALSE(client->send_motor_driver_fault_request());
    release(sim_arm::device_info({}));
    ASSERT_TRUE(listener->wait_for("received", 4));
    EXPECT_EQ(received(), (std::vector<bytes>{{10},
                                              {14, 227, 1, 1},
                                              bytes{45, 18, 42} + f32({4, 5, 6}) + bytes{209} +
                                                  f32({7}),
                                              {14, 215, 0}}));
    EXPECT_EQ(listener->count("handedness 1"), 1u);
    EXPECT_EQ(listener->count("motor_driver_fault 0"), 1u);
}

TEST_F(Torvik3Client, RequestDuringItsOwnWriteKeepsTheBytesInFlight) {
    start_client();
    // From inside the write's completion: the message in flight is done.
    listener->then_on_sent = [this] {
        listener->then_on_sent = nullptr;
        client->set_cursor_force({9, 0, 0});
    };
    client->set_cursor_force({1, 0, 0});
    ASSERT_TRUE(listener->wait_for("received", 2));
    EXPECT_EQ(received(), (std::vector<bytes>{bytes{42} + f32({1, 0, 0}), bytes{42} + f32({9, 0, 0})}));
    EXPECT_EQ(listener->count("force_sent 1"), 1u);
}

TEST_F(Torvik3Client, ResynchronisesOverGarbageWhileAReplyIsAwaited) {
    start_client();
    arm.device().script_next({after(0ms, bytes{0x00, 0x2D, 0xFF} + sim_arm::device_info({}))});
    client->send_wakeup();
    ASSERT_TRUE(listener->wait_for("received"));
    EXPECT_EQ(listener->count("device_info 0A3F"), 1u);
    for (const char* code : {"0x00", "0x2D", "0xFF"})
        EXPECT_EQ(capture.count(tag() + " received invalid header code(" + std::string(code) + ")"),
                  1u);
    EXPECT_EQ(listener->count("stop"), 0u);
}

TEST_F(Torvik3Client, NotificationsBetweenRequestAndReplyKeepTheExchangeOpen) {
    start_client();
    arm.device().script_next(
        {after(0ms, sim_arm::state_notification(17, 6, {69, 7, 1, 2, 3, 4})),
         after(5ms, sim_arm::safety_notification(18, 1, 2, 3)),
         after(5ms, sim_arm::data_notification(68, 0, 1, 226)),
         after(5ms, sim_arm::state_notification(81, 0, {5, 6})),
         after(5ms, sim_arm::device_info({}))});
    client->send_wakeup();
    client->send_motion_state_request();
    ASSERT_TRUE(listener->wait_for("received", 2));
    EXPECT_EQ(listener->seen(),
              (events{"start", "sent", "wakeup_sent", "state_notification 17 6 69 7",
                      "safety_notification 18", "data_notification 68 226",
                      "state_notification 81 0 5 6", "device_info 0A3F 5 1.4 10EF", "received",
                      "sent", "motion_state_sent", "received"}));
}

TEST_F(Torvik3Client, SharedRecordsAnswerForEveryTheirSubcode) {
    start_client();
    client->reset_safety_config();
    client->send_safety_config_request();
    client->reset_workspace_boundary();
    client->release_motor_driver_fault();
    ASSERT_TRUE(listener->wait_for("received", 4));
    EXPECT_EQ(listener->protocol_events(),
              (events{"safety_config 0 00", "safety_config 0 00", "workspace_boundary 0 0",
                      "motor_driver_fault 0"}));
}

TEST_F(Torvik3Client, SentMessagesWithoutAnOperationLogTheirWarning) {
    start_client();
    client->send_workspace_boundary_request();
    client->reset_workspace_boundary();
    client->send_safety_config_request();
    client->reset_safety_config();
    client->send_motor_driver_fault_request();
    client->set_cursor_force_damping({1, 2, 3}, 1.0f);
    ASSERT_TRUE(listener->wait_for("received", 6));
    for (const char* sub : {"D3", "D5", "EC", "EE"})
        EXPECT_EQ(capture.count(tag() + " unhandled codes sequence provided header(0x0E), subcode(0x" +
                                std::string(sub) + "): skipping"),
                  1u)
            << sub;
    // The motor driver request and message 45 pass silently.
    EXPECT_EQ(capture.count("unhandled codes sequence"), 4u);
    EXPECT_EQ(capture.count("callback is missing"), 0u);
}

TEST_F(Torvik3Client, RefusedRequestEndsItsExchange) {
    arm.refuse_all();
    start_client();
    client->set_cursor_position({0, 0, 0});
    client->send_fsm_status_request();
    ASSERT_TRUE(listener->wait_for("received", 2));
    EXPECT_EQ(listener->protocol_events(),
              (events{"not_recognized 1 44 0", "not_recognized 2 173 2"}));
}

struct abandoned_case {
    const char* label;
    bytes reply;
    std::string log;
};

class Torvik3AbandonedExchange : public Torvik3Client,
                                 public ::testing::WithParamInterface<abandoned_case> {};

// A reply the receive path does not read ends the exchange: the next request
// is written at once.
TEST_P(Torvik3AbandonedExchange, NextRequestIsWritten) {
    start_client();
    arm.device().script_next({after(0ms, GetParam().reply)});
    client->send_wakeup();
    client->send_power_supply_request();
    ASSERT_TRUE(arm.device().wait_for_received(2));
    ASSERT_TRUE(listener->wait_for("received"));
    EXPECT_EQ(capture.count(tag() + " " + GetParam().log), 1u);
    EXPECT_EQ(listener->count("stop"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Torvik3AbandonedExchange,
    ::testing::Values(
        abandoned_case{"request_code", {0x0A}, "received unhandled header code(0x0A)"},
        abandoned_case{"invalid_pair", {14, 214},
                       "received invalid header(0x0E) and subcode(0xD6)"},
        abandoned_case{"subcode_is_a_header", {14, 27},
                       "received invalid header(0x0E) and subcode(0x1B)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Torvik3Client, SilentArmStopsTheClientThenRaisesTimeout) {
    arm.stay_silent();
    start_client(300);
    capture.clear();
    korva::core::log::set_min_severity(0);
    client->send_wakeup();
    ASSERT_TRUE(listener->wait_for("timeout"));
    EXPECT_FALSE(client->is_started());
    // The arm is still there, only late: its device keeps the port's classification.
    EXPECT_TRUE(client->timed_out());
    EXPECT_EQ(listener->seen(), (events{"start", "sent", "wakeup_sent", "stop", "timeout"}));
    EXPECT_EQ(capture.count(tag() + " timeout(300) reached"), 1u);
    const auto messages = capture.messages();
    const auto reached = std::find(messages.begin(), messages.end(), tag() + " timeout(300) reached");
    ASSERT_NE(reached, messages.end());
    EXPECT_EQ(*(reached + 1), tag() + " stopping");
    // Pending requests survive and go out after the next start.
    client->send_temperature_request();
    arm.answer_normally();
    ASSERT_TRUE(client->start());
    EXPECT_FALSE(client->timed_out());
    ASSERT_TRUE(listener->wait_for("received"));
    EXPECT_EQ(received().back(), bytes{170});
}

// The service's own stall (a loaded machine, a process held up) is no late
// arm: a reply that came within the deadline while the I/O thread could not
// run is read once the thread runs again, and ends its exchange.
TEST_F(Torvik3Client, AReplyThatCameInTimeWhileTheIoThreadWasHeldUpEndsItsExchange) {
    start_client(300);
    std::mutex m;
    std::condition_variable changed;
    bool holding = false, let_go = false;
    boost::asio::post(io.context(), [&] {
        std::unique_lock lock(m);
        holding = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return let_go; });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return holding; })) << "the I/O thread never took the hold";
    }
    // Written from this thread while the I/O thread is held; the arm answers at once.
    const auto written = std::chrono::steady_clock::now();
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_for_received(1, 60s)) << "the request never reached the arm";
    ASSERT_TRUE(arm.device().wait_until_idle(60s)) << "the arm never sent its reply";
    // The hold itself: the thread stays held until the deadline is past due.
    std::this_thread::sleep_until(written + 400ms);
    {
        std::lock_guard lock(m);
        let_go = true;
    }
    changed.notify_all();
    ASSERT_TRUE(eventually([&] { return listener->count("received") + listener->count("timeout") > 0; }, 60s))
        << "the exchange never ended";
    EXPECT_EQ(listener->seen(), (events{"start", "sent", "wakeup_sent", "device_info 0A3F 5 1.4 10EF", "received"}));
    EXPECT_TRUE(client->is_started());
    EXPECT_FALSE(client->timed_out());
}

// The one more period a half-read answer earns is the last: an arm that
// stops inside its answer still times out.
TEST_F(Torvik3Client, AnAnswerThatStopsHalfWayStillTimesOut) {
    start_client();
    capture.clear();
    korva::core::log::set_min_severity(0);
    const auto info = sim_arm::device_info({});
    arm.device().script_next({after(0ms, bytes(info.begin(), info.begin() + 6))});
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_until_idle(60s)) << "the arm never sent its half answer";
    // The arm's own deadline from here, the half answer already on its way in.
    client->set_timeout(300);
    ASSERT_TRUE(listener->wait_for("timeout", 1, 60s));
    EXPECT_EQ(listener->seen(), (events{"start", "sent", "wakeup_sent", "stop", "timeout"}));
    EXPECT_EQ(capture.count(tag() + " deadline reached while an answer is read: one more period"), 1u);
    EXPECT_EQ(capture.count(tag() + " timeout(300) reached"), 1u);
    EXPECT_TRUE(client->timed_out());
}

TEST_F(Torvik3Client, HangUpInsideAPayloadStopsWithoutTimeoutOrDispatch) {
    // A patient deadline until the stop, so no stall times the client out
    // first; then a short one, waited past below: a deadline left armed by the
    // stop would restart with it and fire within that wait.
    constexpr std::int64_t deadline_ms = 100;
    start_client();
    const auto info = sim_arm::device_info({});
    arm.device().script_next(
        {after(0ms, bytes(info.begin(), info.begin() + 6)), korva::sim::hang_up_step(5ms)});
    client->send_wakeup();
    ASSERT_TRUE(listener->wait_for("stop"));
    client->set_timeout(deadline_ms);
    EXPECT_FALSE(listener->wait_for("timeout", 1, std::chrono::milliseconds(deadline_ms * 4)));
    EXPECT_EQ(listener->seen(), (events{"start", "sent", "wakeup_sent", "stop"}));
    EXPECT_EQ(capture.count(tag() + " read error code("), 1u);
    EXPECT_FALSE(client->is_started());
    EXPECT_FALSE(client->timed_out());
}

TEST_F(Torvik3Client, SerialIoLogKeepsOneRecordPerTransfer) {
    start_client();
    client->io_log().arm();
    arm.device().script_next(
        {after(0ms, sim_arm::state_notification(17, 6, {69, 0, 1, 2, 3, 4}) +
                        sim_arm::device_info({}))});
    client->send_wakeup();
    client->set_gravity_compensation(true, 2.0f);
    ASSERT_TRUE(listener->wait_for("received", 2));
    const auto log = client->io_log().copy_since(0).records;
    struct entry {
        int dir, code, len;
    };
    const std::vector<entry> expected{
        {0, 10, 1},   {1, 186, 1}, {1, 186, 2}, {1, 186, 2}, {1, 186, 4}, {1, 11, 1},
        {1, 11, 21},  {0, 14, 8},  {1, 14, 1},  {1, 14, 1},  {1, 14, 5}};
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].dir, expected[i].dir);
        EXPECT_EQ(log[i].code, expected[i].code);
        EXPECT_EQ(log[i].len, expected[i].len);
    }
    EXPECT_EQ(log[9].data[0], 225);  // the subcode, under the header's code
}

TEST_F(Torvik3Client, LifeCycleWarningsAndRepeats) {
    start_client();
    EXPECT_FALSE(client->start());
    EXPECT_EQ(capture.count(tag() + " start called when client is already started: skipping"), 1u);
    client->stop();
    client->stop();
    EXPECT_EQ(listener->seen(), (events{"start", "stop"}));
    EXPECT_EQ(capture.count(tag() + " stopping"), 1u);

    torvik3_client missing("/dev/korva-no-such-arm", 300, io.context());
    EXPECT_FALSE(missing.start());
    EXPECT_EQ(capture.count("[t3_protocol][port /dev/korva-no-such-arm] unable to open serial port: "),
              1u);
    missing.stop();
    EXPECT_EQ(capture.count("[t3_protocol][port /dev/korva-no-such-arm] stopping"), 0u);
}

TEST_F(Torvik3Client, SetTimeoutRestartsAWaitInProgress) {
    arm.stay_silent();
    start_client(k_patient_reply_timeout_ms);
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_for_received(1));
    client->set_timeout(50);
    ASSERT_TRUE(listener->wait_for("timeout"));
    EXPECT_EQ(capture.count(tag() + " timeout(50) reached"), 1u);
}

TEST_F(Torvik3Client, AwaitingReplyHoldsFromTheWriteUntilItsReply) {
    start_client();
    EXPECT_FALSE(client->awaiting_reply());
    hold_next_reply();
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_for_received(1));
    EXPECT_TRUE(client->awaiting_reply());
    release(sim_arm::device_info({}));
    ASSERT_TRUE(listener->wait_for("received"));
    EXPECT_TRUE(eventually([&] { return !client->awaiting_reply(); }));
}

TEST_F(Torvik3Client, OwnerGoneSilencesTheHandlers) {
    start_client();
    hold_next_reply();
    client->send_wakeup();
    ASSERT_TRUE(arm.device().wait_for_received(1));
    owner.reset();
    release(sim_arm::device_info({}));
    ASSERT_TRUE(arm.device().wait_until_idle());
    // The client stays alive, its gate open, while the reply is read: only
    // the owner check can keep it from being dispatched.
    EXPECT_FALSE(listener->wait_for("device_info", 1, 300ms));
    client.reset();  // the destructor still stops and reports
    EXPECT_EQ(listener->count("device_info"), 0u);
    EXPECT_EQ(listener->seen().back(), "stop");
}

}  // namespace
