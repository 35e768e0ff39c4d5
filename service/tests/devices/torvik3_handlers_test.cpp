#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

// The receive handlers, fed straight from the test as the client would.
namespace {

using namespace korva::protocol;
using korva::devices::device_type;
using korva::devices::torvik3;
using korva::devices::torvik_handedness;
using settings = korva::core::settings;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float c = 0.70710677f;
constexpr const char* k_imu = "devices/*torvik/mount/imu_frame_compensation";

torvik3_device_info_payload info(std::uint16_t id, std::uint8_t model, std::uint8_t major = 7,
                                 std::uint8_t minor = 12) {
    std::array<std::uint8_t, 16> uuid{};
    for (std::uint8_t i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(0x10 * i + i);
    return create_torvik3_device_info_payload(id, model, major, minor, uuid);
}

class Torvik3DeviceHandlers : public ::testing::Test {
protected:
    void make(torvik3::subtype subtype = 0) {
        arm = std::make_shared<torvik3>(subtype, "/dev/ttyACM7", io.context());
        arm->add_listener(events);
    }
    void orientation(float w, float x, float y, float z) {
        arm->on_body_orientation_received(
            create_torvik3_device_info_body_orientation_payload({w, x, y, z}));
    }
    void handedness(std::uint8_t value) {
        arm->on_device_handedness_response_received(
            create_torvik3_device_config_device_handedness_response_payload(value));
    }
    void not_recognized(std::uint8_t count, std::uint8_t header, std::uint8_t subcode) {
        arm->on_command_not_recognized_code_received({count, header, subcode});
    }
    // Every ready-sequence answer but the one left out.
    void answer_all(const std::string& except = "") {
        if (except != "info") arm->on_device_info_received(info(0x1A2B, 5));
        if (except != "handedness") handedness(1);
        if (except != "body") orientation(0.5f, 0.5f, 0.5f, 0.5f);
        if (except != "ext_id") arm->on_extended_device_id_received({});
        if (except != "ext_fw") arm->on_extended_firmware_version_received({});
        if (except != "gravity")
            arm->on_gravity_compensation_response_received(
                create_torvik3_device_config_gravity_compensation_response_payload(1, 0.5f));
        if (except != "torque")
            arm->on_torque_scaling_response_received(
                create_torvik3_device_config_torque_scaling_response_payload(1));
        if (except != "home")
            arm->on_home_return_response_received(
                create_torvik3_device_config_home_return_response_payload(1));
        if (except != "pen") arm->on_set_pen_attached_config_sent({});
    }
    torvik3::state state() const { return arm->get_state(false); }

    korva::test::setting_reset restore{{k_imu}};
    korva::test::log_capture capture;
    korva::test::io_thread io;
    std::shared_ptr<korva::test::device_events> events =
        std::make_shared<korva::test::device_events>();
    std::shared_ptr<torvik3> arm;
};

TEST_F(Torvik3DeviceHandlers, DeviceInfoNamesTheArmAndItsTypeFromTheModel) {
    struct model_case {
        torvik3::subtype created;
        std::uint8_t model;
        device_type type;
    };
    for (const auto& m : {model_case{0, 5, device_type::torvik3x},
                          model_case{2, 4, device_type::pellan},
                          model_case{1, 4, device_type::torvik3x},
                          model_case{0, 6, device_type::pellan},
                          model_case{1, 7, device_type::torvik3},
                          model_case{2, 0, device_type::torvik3}}) {
        SCOPED_TRACE(fmt::format("created {} model {}", m.created, m.model));
        make(m.created);
        arm->on_device_info_received(info(0x1A2B, m.model, 7, 9));
        const auto s = state();
        EXPECT_EQ(s.device_id, "1A2B");
        EXPECT_EQ(arm->device_id(), "1A2B");
        EXPECT_EQ(s.type, m.type);
        EXPECT_EQ(arm->get_type(), m.type);
        EXPECT_EQ(s.model, m.model);
        EXPECT_EQ(s.uuid, "00112233445566778899AABBCCDDEEFF");
        EXPECT_EQ(arm->get_firmware_version(), (fw_version{7, 9}));
        EXPECT_TRUE(s.info_received);
    }
    // Another identity on the same link is not taken.
    arm->on_device_info_received(info(0x7777, 2, 8, 0));
    arm->on_device_info_received(info(0x1A2B, 5, 8, 0));
    EXPECT_EQ(state().device_id, "1A2B");
    EXPECT_EQ(state().model, 0);
    EXPECT_EQ(arm->get_firmware_version(), (fw_version{7, 9}));
    EXPECT_EQ(capture.count("[torvik3 #1A2B] device info for another arm"), 2u);
    EXPECT_THROW(arm->set_type(3), std::out_of_range);
    EXPECT_EQ(arm->get_type(), device_type::torvik3);
}

TEST_F(Torvik3DeviceHandlers, FsmStateCodesGiveModeAndDomain) {
    struct fsm_case {
        std::uint8_t code;
        std::uint32_t mode, domain;
    };
    make();
    for (const auto& f : {fsm_case{64, 1, 0}, fsm_case{71, 1, 0}, fsm_case{72, 1, 0},
                          fsm_case{65, 4, 0}, fsm_case{66, 4, 0}, fsm_case{67, 2, 2},
                          fsm_case{68, 3, 2}, fsm_case{69, 2, 1}, fsm_case{70, 3, 1},
                          fsm_case{112, 5, 0}, fsm_case{160, 6, 0}, fsm_case{99, 0, 0},
                          fsm_case{255, 0, 0}}) {
        SCOPED_TRACE(int(f.code));
        arm->on_state_notification_received({17, 2, {f.code, 0}});
        EXPECT_EQ(state().mode, f.mode);
        EXPECT_EQ(state().control_domain, f.domain);
        EXPECT_EQ(state().fsm_state, f.code);
    }
    arm->on_state_notification_received({17, 2, {69, 0}});
    arm->on_state_notification_received({18, 2, {70, 0}});
    EXPECT_EQ(state().fsm_state, 69);
    EXPECT_EQ(state().mode, 2u);
    EXPECT_EQ(events->count("state_notification 18"), 1u);
    EXPECT_EQ(events->count("state_notification 17"), 14u);
}

TEST_F(Torvik3DeviceHandlers, InvalidOrientationsNeverReplaceAValidOne) {
    make();
    orientation(1, 0, 0, 0);
    EXPECT_EQ(state().body_orientation, glm::quat(1, 0, 0, 0));
    EXPECT_FALSE(state().body_orientation_received);
    EXPECT_EQ(capture.count("returned no orientation data"), 0u);
    settings::apply_json(k_imu, "\"off\"");
    orientation(0.5f, 0.5f, -0.5f, 0.5f);
    EXPECT_TRUE(state().body_orientation_received);
    for (auto q : {std::array<float, 4>{1, 0, 0, 0}, {0, 0, 0, 0}, {kNaN, 0, 0, 0},
                   {0.5f, kInf, 0.5f, 0.5f}}) {
        orientation(q[0], q[1], q[2], q[3]);
        EXPECT_EQ(state().body_orientation, glm::quat(0.5f, 0.5f, -0.5f, 0.5f));
    }
    EXPECT_EQ(capture.count("[torvik3 #] 0x0C returned no orientation data (IMU warm-up or fault); "
                            "holding the previous orientation"),
              1u);
}

TEST_F(Torvik3DeviceHandlers, OrientationIsCompensatedByModeTypeAndHandedness) {
    struct frame_case {
        const char* mode;
        torvik3::subtype subtype;
        std::uint8_t handedness;  // as answered: 0 left, 1 right, 2 unknown
        glm::quat stored;         // from (0.5, 0.5, 0.5, 0.5)
    };
    const glm::quat same(0.5f, 0.5f, 0.5f, 0.5f);
    const frame_case cases[] = {
        {"auto", 0, 1, glm::quat(c, c, 0, 0)},  {"auto", 0, 0, glm::quat(c, -c, 0, 0)},
        {"auto", 1, 2, glm::quat(c, c, 0, 0)},  {"auto", 2, 1, same},
        {"off", 0, 1, same},                    {"on", 2, 0, glm::quat(c, -c, 0, 0)},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(fmt::format("{} subtype {} handedness {}", f.mode, f.subtype, f.handedness));
        ASSERT_TRUE(settings::apply_json(k_imu, fmt::format("\"{}\"", f.mode)));
        make(f.subtype);
        handedness(f.handedness);
        orientation(0.5f, 0.5f, 0.5f, 0.5f);
        const auto q = state().body_orientation;
        EXPECT_FLOAT_EQ(q.x, f.stored.x);
        EXPECT_FLOAT_EQ(q.y, f.stored.y);
        EXPECT_FLOAT_EQ(q.z, f.stored.z);
        EXPECT_FLOAT_EQ(q.w, f.stored.w);
    }
}

TEST(Torvik3DeviceFrames, HostToSensorUndoesSensorToHostForEitherHandedness) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (auto h : {torvik_handedness::left, torvik_handedness::right, torvik_handedness::unknown}) {
        for (int i = 0; i < 200; ++i) {
            const glm::quat s = glm::normalize(glm::quat(d(rng), d(rng), d(rng), d(rng)));
            const auto host = korva::devices::imu_sensor_to_host(s, h);
            const auto back = korva::devices::imu_host_to_sensor(host, h);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(back[k], s[k], 1e-6f);
            EXPECT_NEAR(glm::length(host), 1.f, 1e-5f);
        }
    }
}

TEST_F(Torvik3DeviceHandlers, NonFiniteVelocitiesBecomeZero) {
    make();
    struct velocity_case {
        glm::vec3 in, out;
    };
    for (const auto& v : {velocity_case{{kNaN, 1, 2}, {0, 1, 2}},
                          velocity_case{{kInf, -kInf, 3}, {0, 0, 3}}}) {
        make();
        arm->on_end_effector_state_received(
            create_torvik3_end_effector_state_payload({1, 2, 3}, {v.in.x, v.in.y, v.in.z}));
        EXPECT_EQ(state().cursor_velocity, v.out);
        EXPECT_EQ(state().cursor_position, glm::vec3(1, 2, 3));
        arm->on_joints_state_received(
            create_torvik3_joints_state_payload({4, 5, 6}, {v.in.x, v.in.y, v.in.z}));
        EXPECT_EQ(state().angular_velocity.a0, v.out.x);
        EXPECT_EQ(state().angular_velocity.a1, v.out.y);
        EXPECT_EQ(state().angular_velocity.a2, v.out.z);
        arm->on_motion_state_received(create_torvik3_motion_state_payload(
            {0, 0, 0}, {v.in.x, v.in.y, v.in.z}, {0, 0, 0}, {v.in.x, v.in.y, v.in.z}));
        const auto s = state();
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(std::isfinite(s.cursor_velocity[k]));
        }
        EXPECT_EQ(s.angular_velocity.a0, v.out.x);
    }
}

// Leading the arm from the origin before it has said where it is would
// command a jump.
TEST_F(Torvik3DeviceHandlers, TheReportedCursorPositionWaitsForEitherStateFrame) {
    make();
    EXPECT_FALSE(arm->get_reported_cursor_position());
    arm->on_end_effector_state_received(create_torvik3_end_effector_state_payload({1, 2, 3}, {}));
    EXPECT_EQ(arm->get_reported_cursor_position(), glm::vec3(1, 2, 3));
    make();
    arm->on_motion_state_received(create_torvik3_motion_state_payload({0, 0, 0}, {}, {4, 5, 6}, {}));
    EXPECT_EQ(arm->get_reported_cursor_position(), glm::vec3(4, 5, 6));
}

TEST_F(Torvik3DeviceHandlers, BecomesReadyOnceAllNineAnswersAreIn) {
    for (const char* missing : {"info", "handedness", "body", "ext_id", "ext_fw", "gravity",
                                "torque", "home", "pen"}) {
        SCOPED_TRACE(missing);
        make();
        answer_all(missing);
        EXPECT_FALSE(state().ready);
    }
    events = std::make_shared<korva::test::device_events>();
    make();
    answer_all();
    answer_all();
    EXPECT_TRUE(state().ready);
    EXPECT_EQ(events->seen(),
              (korva::test::event_log::events{"ready torvik3x 1A2B"}));
    EXPECT_EQ(capture.count("[torvik3x #1A2B] device on port(/dev/ttyACM7) is ready"), 1u);
}

TEST_F(Torvik3DeviceHandlers, RefusedCommandsClearTheirCapabilityAndStillLetTheArmBeReady) {
    make();
    answer_all("pen");
    not_recognized(2, 14, 233);
    EXPECT_TRUE(state().ready);
    EXPECT_FALSE(state().pen_attached_supported);
    EXPECT_FALSE(arm->runtime_supported(capability::pen_attached));
    EXPECT_EQ(capture.count("[torvik3x #1A2B] 'pen_attached' config not supported: skipping..."), 1u);

    make();
    answer_all("home");
    not_recognized(2, 14, 231);
    EXPECT_TRUE(state().ready);
    EXPECT_TRUE(state().home_return_received);
    EXPECT_FALSE(state().home_return_enabled);
    EXPECT_FALSE(arm->runtime_supported(capability::home_return));
    EXPECT_FALSE(arm->set_home_return(true));
    EXPECT_EQ(capture.count("[torvik3x #1A2B] home return (0xE7) not supported by the device "
                            "firmware: ignoring set request"),
              1u);

    for (std::uint8_t sub : {215, 216}) {
        make();
        answer_all();
        EXPECT_TRUE(arm->runtime_supported(capability::motor_driver));
        not_recognized(2, 14, sub);
        EXPECT_FALSE(arm->runtime_supported(capability::motor_driver));
        EXPECT_FALSE(state().motor_driver_state_known);
    }
    EXPECT_EQ(capture.count("'motor_driver' config not supported: skipping..."), 2u);

    capture.clear();
    for (std::uint8_t count : {1, 0, 3}) not_recognized(count, 42, 233);
    not_recognized(2, 14, 224);
    EXPECT_EQ(capture.count("[torvik3x #1A2B] command header(0x2A) not recognized."), 3u);
    EXPECT_EQ(capture.count("[torvik3x #1A2B] command header(0x0E) subcode(0xE0) not recognized."),
              1u);
    EXPECT_EQ(capture.count("not supported: skipping"), 0u);
    EXPECT_TRUE(arm->runtime_supported(capability::pen_attached));
}

TEST_F(Torvik3DeviceHandlers, ConfigurationAnswersKeepAGoodValueOverABadOne) {
    make();
    arm->on_gravity_compensation_response_received(
        create_torvik3_device_config_gravity_compensation_response_payload(1, 0.5f));
    for (auto bad : {create_torvik3_device_config_gravity_compensation_response_payload(2, kNaN),
                     create_torvik3_device_config_gravity_compensation_response_payload(9, kInf)}) {
        arm->on_gravity_compensation_response_received(bad);
        EXPECT_TRUE(state().gravity_compensation_enabled);
        EXPECT_FLOAT_EQ(state().gravity_compensation_scaling_factor, 0.5f);
    }
    arm->on_torque_scaling_response_received(
        create_torvik3_device_config_torque_scaling_response_payload(1));
    arm->on_torque_scaling_response_received(
        create_torvik3_device_config_torque_scaling_response_payload(5));
    EXPECT_TRUE(state().torque_scaling_enabled);
    arm->on_home_return_response_received(create_torvik3_device_config_home_return_response_payload(3));
    EXPECT_FALSE(state().home_return_enabled);
    EXPECT_TRUE(state().home_return_received);
}

TEST_F(Torvik3DeviceHandlers, HandednessAnswerTwoIsUnknownAndARuntimeChangeWarns) {
    make();
    answer_all();  // ready, right handed
    ASSERT_TRUE(state().ready);
    handedness(0);
    EXPECT_EQ(state().handedness, torvik_handedness::left);
    EXPECT_EQ(capture.count("[torvik3x #1A2B] handedness changed at runtime"), 1u);
    handedness(2);
    EXPECT_EQ(state().handedness, torvik_handedness::unknown);
    EXPECT_EQ(capture.count("handedness changed at runtime"), 2u);
    handedness(1);  // from unknown: nothing notable
    EXPECT_EQ(capture.count("handedness changed at runtime"), 2u);

    settings::apply_json(k_imu, "\"off\"");
    handedness(0);
    EXPECT_EQ(capture.count("handedness changed at runtime"), 2u);
}

TEST_F(Torvik3DeviceHandlers, PowerCalibrationAndNotificationsReachTheRecordAndListeners) {
    make();
    arm->on_power_supply_received({1});
    arm->on_calibration_status_received({1, 0});
    EXPECT_TRUE(state().power_supply);
    EXPECT_TRUE(state().calibrated);
    arm->on_power_supply_received({0});
    EXPECT_FALSE(state().power_supply);
    arm->on_safety_notification_received({24, {1, 2, 3}});
    // Held until the re-read torque scaling is in the record.
    arm->on_data_notification_received({'D', 0, 1, 226});
    arm->on_data_notification_received({'C', 0, 0, 0});
    EXPECT_EQ(events->seen(), (korva::test::event_log::events{"safety_notification 24",
                                                              "data_notification 67 0"}));
    arm->on_torque_scaling_response_received(
        create_torvik3_device_config_torque_scaling_response_payload(1));
    EXPECT_EQ(events->seen(), (korva::test::event_log::events{
                                  "safety_notification 24", "data_notification 67 0",
                                  "data_notification 68 226"}));
    EXPECT_EQ(arm->config_announcements(), 1u);
    arm->on_save_current_config_received({3});
    EXPECT_EQ(capture.count("[torvik3 #] config saved to device (3 parameter(s) changed)"), 1u);
}

// The modules read the summary without the state lock: every report that
// changes one of its members must show in it at once, spoofed or not.
TEST_F(Torvik3DeviceHandlers, TheMotionSummaryFollowsEveryReportOfItsMembers) {
    make();
    struct step {
        const char* what;
        std::function<void()> feed;
    };
    const step steps[] = {
        {"nothing yet", [] {}},
        {"info", [&] { arm->on_device_info_received(info(0x1A2B, 6)); }},
        {"left handed", [&] { handedness(0); }},
        {"unknown handedness", [&] { handedness(2); }},
        {"end effector",
         [&] {
             arm->on_end_effector_state_received(
                 create_torvik3_end_effector_state_payload({1, 2, 3}, {0.1f, 0, 0}));
         }},
        {"joints",
         [&] {
             arm->on_joints_state_received(
                 create_torvik3_joints_state_payload({4, 5, 6}, {0.4f, 0.5f, kNaN}));
         }},
        {"spoofing on", [&] { arm->set_spoofing(true); }},
        {"motion while spoofed",
         [&] {
             arm->on_motion_state_received(create_torvik3_motion_state_payload(
                 {0, 0, 0}, {0.7f, 0.8f, 0.9f}, {7, 8, 9}, {0, 0, 0}));
         }},
        {"position control", [&] { arm->on_state_notification_received({17, 2, {69, 0}}); }},
        {"spoofing off", [&] { arm->set_spoofing(false); }},
        {"stopped", [&] { arm->stop(); }},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.feed();
        const auto s = state();
        const auto m = arm->get_motion_summary();
        EXPECT_EQ(m.model, s.model);
        EXPECT_EQ(m.handedness, s.handedness);
        EXPECT_EQ(m.mode, s.mode);
        EXPECT_EQ(m.cursor_position, s.cursor_position);
        EXPECT_EQ(m.cursor_position_received, s.cursor_position_received);
        EXPECT_EQ(m.angular_velocity.a0, s.angular_velocity.a0);
        EXPECT_EQ(m.angular_velocity.a1, s.angular_velocity.a1);
        EXPECT_EQ(m.angular_velocity.a2, s.angular_velocity.a2);
        EXPECT_EQ(m.spoofing, arm->spoofing());
        EXPECT_EQ(arm->get_cursor_position_output(), s.cursor_position);
        EXPECT_EQ(arm->get_reported_cursor_position().has_value(), s.cursor_position_received);
        EXPECT_EQ(arm->get_cursor_velocity_output(), s.cursor_velocity);
    }
    EXPECT_EQ(arm->get_motion_summary().model, 0);  // the reset reached it too
}

TEST_F(Torvik3DeviceHandlers, SpoofingOffServesTheLiveRecordAgain) {
    make();
    arm->on_end_effector_state_received(create_torvik3_end_effector_state_payload({1, 1, 1}, {}));
    arm->set_spoofing(true);
    arm->on_end_effector_state_received(create_torvik3_end_effector_state_payload({2, 2, 2}, {}));
    EXPECT_EQ(arm->get_state(true).cursor_position, glm::vec3(1));
    EXPECT_EQ(arm->get_state(false).cursor_position, glm::vec3(2));
    arm->set_spoofing(false);
    EXPECT_EQ(arm->get_state(true).cursor_position, glm::vec3(2));
}

}  // namespace
