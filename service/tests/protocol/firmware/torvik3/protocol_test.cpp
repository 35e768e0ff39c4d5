#include "protocol/firmware/torvik3/protocol.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace korva::protocol;
using bytes = std::vector<std::uint8_t>;

template <class T>
bytes value_bytes(const T& value) {
    bytes out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

void put_f32(bytes& out, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

bytes with_floats(bytes head, std::initializer_list<float> floats, bytes tail = {}) {
    for (float f : floats) put_f32(head, f);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Torvik3CodeName, FollowsTheTables) {
    struct row {
        std::uint8_t header, subcode;
        const char* name;
    };
    const row rows[] = {
        {10, 0, "wakeup"},
        {11, 7, "device_info"},
        {13, 209, "extended_info/device_id"},
        {13, 210, "extended_info/firmware_version"},
        {13, 0, "extended_info"},
        {14, 212, "config"},
        {14, 216, "motor_driver_fault"},
        {14, 228, "config/imu_orientation"},
        {14, 237, "config/safety"},
        {14, 5, "config"},
        {45, 0, "haptic_channels_control"},
        {173, 2, "device_status/fsm"},
        {173, 9, "device_status"},
        {186, 0, "state_notification"},
        {234, 0, "command_not_recognized"},
        {9, 0, "unknown"},
        {175, 0, "unknown"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(torvik3_code_name(r.header, r.subcode), r.name)
            << int{r.header} << "/" << int{r.subcode};
}

TEST(Torvik3Names, StatesErrorsAndLegacyIds) {
    EXPECT_EQ(torvik3_fsm_state_name(64), "idle");
    EXPECT_EQ(torvik3_fsm_state_name(72), "home");
    EXPECT_EQ(torvik3_fsm_state_name(112), "cursor_ebrake");
    EXPECT_EQ(torvik3_fsm_state_name(160), "error");
    EXPECT_EQ(torvik3_fsm_state_name(73), "unknown");
    EXPECT_EQ(torvik3_motor_driver_error_name(0), "none");
    EXPECT_EQ(torvik3_motor_driver_error_name(7), "WDT");
    EXPECT_EQ(torvik3_motor_driver_error_name(8), "unknown");
    const std::uint8_t v2[] = {64, 65, 66, 67, 68, 69, 70, 112, 71, 72, 160};
    for (std::uint8_t old = 0; old < 11; ++old)
        EXPECT_EQ(torvik3_legacy_fsm_state_id_to_v2(old), v2[old]) << int{old};
    EXPECT_EQ(torvik3_legacy_fsm_state_id_to_v2(11), 208);
    EXPECT_EQ(torvik3_legacy_fsm_state_id_to_v2(255), 208);
}

// One check call and the exact warnings it leaves, in order.
struct check_case {
    const char* label;
    bool (*check)(const bytes&);
    bytes input;
    bool valid;
    std::vector<std::string> warnings;
};

bool header_check(const bytes& b) { return is_torvik3_header_valid(b[0]); }
bool subcode_check(const bytes& b) { return is_torvik3_subcode_valid(b[0]); }
bool subsubcode_check(const bytes& b) { return is_torvik3_subsubcode_valid(b[0]); }
bool codes_check(const bytes& b) { return is_torvik3_codes_valid(b); }

class Torvik3Checks : public ::testing::TestWithParam<check_case> {};

TEST_P(Torvik3Checks, ResultAndWarnings) {
    const auto& c = GetParam();
    korva::test::log_capture logs;
    EXPECT_EQ(c.check(c.input), c.valid);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
        if (r.severity == korva::core::log::severity::WARNING) warnings.push_back(r.message);
    EXPECT_EQ(warnings, c.warnings);
}


INSTANTIATE_TEST_SUITE_P(
    Table, Torvik3Checks,
    ::testing::Values(
        check_case{"header_188", header_check, {188}, true, {}},
        check_case{"header_45",
                   header_check,
                   {45},
                   false,
                   {"the value(0x2D) is not a header, subcode or a subsubcode"}},
        check_case{"header_1", header_check, {1}, false, {"the value(0x01) is not a header but a subsubcode"}},
        check_case{"header_0", header_check, {0}, false, {"the value(0x00) is not a header but a subsubcode"}},
        check_case{"header_2", header_check, {2}, false, {"the value(0x02) is not a header but a subcode"}},
        check_case{"subcode_228", subcode_check, {228}, true, {}},
        check_case{"subcode_0", subcode_check, {0}, false, {"the value(0x00) is not a subcode but a subsubcode"}},
        check_case{"subcode_27", subcode_check, {27}, false, {"the value(0x1B) is not a subcode but a code"}},
        check_case{"subcode_214",
                   subcode_check,
                   {214},
                   false,
                   {"the value(0xD6) is not a header, subcode or a subsubcode"}},
        check_case{"subsubcode_1", subsubcode_check, {1}, true, {}},
        check_case{"subsubcode_14", subsubcode_check, {14}, false, {"the value(0x0E) is not a subsubcode but a header"}},
        check_case{"subsubcode_2", subsubcode_check, {2}, false, {"the value(0x02) is not a subsubcode but a subcode"}},
        check_case{"codes_14_212", codes_check, {14, 212}, true, {}},
        check_case{"codes_14_228", codes_check, {14, 228}, true, {}},
        check_case{"codes_173_3", codes_check, {173, 3}, true, {}},
        check_case{"codes_188", codes_check, {188}, true, {}},
        check_case{"codes_14_226_1", codes_check, {14, 226, 1}, true, {}},
        check_case{"codes_13_209_0", codes_check, {13, 209, 0}, true, {}},
        check_case{"codes_14_209",
                   codes_check,
                   {14, 209},
                   false,
                   {"invalid header code(0x0E) and subcode(0xD1) pair"}},
        check_case{"codes_12_1",
                   codes_check,
                   {12, 1},
                   false,
                   {"invalid header code(0x0C) they don't have any subcode"}},
        check_case{"codes_14", codes_check, {14}, false, {"invalid header code(0x0E) missing mandatory subcode"}},
        check_case{"codes_14_224_0",
                   codes_check,
                   {14, 224, 0},
                   false,
                   {"invalid header code(0x0E) and subcode(0xE0) don't have any subsubcode"}},
        check_case{"codes_173_1_0",
                   codes_check,
                   {173, 1, 0},
                   false,
                   {"invalid header code(0xAD) they don't have any subcode and subsubcode"}},
        check_case{"codes_14_228_1_0",
                   codes_check,
                   {14, 228, 1, 0},
                   false,
                   {"invalid codes size is (4), but maximum size is (3)"}},
        check_case{"codes_empty", codes_check, {}, false, {"empty codes is invalid"}},
        check_case{"codes_bad_header",
                   codes_check,
                   {45},
                   false,
                   {"the value(0x2D) is not a header, subcode or a subsubcode",
                    "invalid torvik3 header code(0x2D)"}},
        check_case{"codes_14_27",
                   codes_check,
                   {14, 27},
                   false,
                   {"the value(0x1B) is not a subcode but a code", "invalid torvik3 subcode(0x1B)"}},
        check_case{"codes_14_225_2",
                   codes_check,
                   {14, 225, 2},
                   false,
                   {"the value(0x02) is not a subsubcode but a subcode",
                    "invalid torvik3 subsubcode(0x02)"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Torvik3CheckLogging, NothingIsFormattedAboveWarning) {
    korva::test::log_capture logs;
    korva::core::log::set_min_severity(4);
    EXPECT_FALSE(is_torvik3_codes_valid(bytes{14, 214}));
    EXPECT_FALSE(is_torvik3_header_valid(0));
    EXPECT_TRUE(logs.records().empty());
}

TEST(Torvik3Builders, OutOfRangeValuesAreLoggedAndKept) {
    korva::test::log_capture logs;
    EXPECT_EQ(create_torvik3_device_config_device_handedness_request_payload(2).value, 2);
    EXPECT_EQ(logs.count("invalid left_or_right(0x02): valid values are either "
                         "left_handed_device(0x00) or right_handed_device(0x01)."),
              1u);
    EXPECT_EQ(create_torvik3_device_config_torque_scaling_response_payload(5).value, 5);
    EXPECT_EQ(logs.count("invalid enable_or_disable(0x05): valid values are either "
                         "config_disabled(0x00) or config_enabled(0x01)."),
              1u);
    EXPECT_EQ(create_torvik3_device_config_pen_attached_request_payload(3).value, 3);
    EXPECT_EQ(logs.count("invalid pen_attached(0x03): valid values are either "
                         "config_disabled(0x00) or config_enabled(0x01)."),
              1u);
    torvik3_device_config_safety_set_payload safety;
    safety.feature_flags = 0x10;
    safety.held_slip_threshold = 2.5f;
    const auto copied = create_torvik3_device_config_safety_set_payload(safety);
    EXPECT_EQ(value_bytes(copied), value_bytes(safety));
    EXPECT_EQ(logs.count("safety config feature_flags reserved bits set: 0x10"), 1u);

    logs.clear();
    create_torvik3_device_config_haptic_cue_request_payload(1);
    create_torvik3_device_config_gravity_compensation_request_payload(0, 0.5f);
    safety.feature_flags = 0x0F;
    create_torvik3_device_config_safety_set_payload(safety);
    EXPECT_TRUE(logs.records().empty());
}

// Builders of what the arm sends, against bytes laid out by hand.
TEST(Torvik3Builders, IncomingPayloadBytes) {
    EXPECT_EQ(value_bytes(create_torvik3_device_info_payload(0xBEEF, 5, 2, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                        10, 11, 12, 13, 14, 15,
                                                                        16})),
              (bytes{0xEF, 0xBE, 5, 2, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(value_bytes(create_torvik3_device_config_imu_orientation_response_payload(
                  imu_orientation_trigger_mode::continuous, {1, 0, 0, 0}, {0, 0, -9.8f})),
              with_floats({1, 2}, {1, 0, 0, 0, 0, 0, -9.8f}));
    EXPECT_EQ(value_bytes(create_torvik3_motion_state_payload({1, 2, 3}, {4, 5, 6}, {7, 8, 9},
                                                       {10, 11, 12})),
              with_floats({1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(value_bytes(create_torvik3_device_extended_info_firmware_version_payload({0xAA})),
              (bytes{16, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(value_bytes(create_torvik3_end_effector_state_payload({1, 2, 3}, {4, 5, 6})),
              with_floats({}, {1, 2, 3, 4, 5, 6}));
}

TEST(Torvik3Builders, SafetyFlagBits) {
    torvik3_device_config_safety_set_payload p;
    p.feature_flags = 0x04;  // automatic gravity compensation only
    p.risk_total_threshold = 1.0f;
    EXPECT_EQ(value_bytes(p), with_floats({0x04}, {1.0f, 0, 0, 0}));
}

TEST(Torvik3Predicates, BodyOrientation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(is_body_orientation_quaternion_valid({1, 0, 0, 0}));
    EXPECT_FALSE(is_body_orientation_quaternion_valid({0, 0, 0, 0}));
    EXPECT_TRUE(is_body_orientation_quaternion_valid({-1, 0, 0, 0}));
    EXPECT_TRUE(is_body_orientation_quaternion_valid({0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_TRUE(is_body_orientation_quaternion_valid({nan, 0, 0, 0}));
}

TEST(Torvik3Predicates, EndEffectorStateAndPower) {
    auto state = create_torvik3_end_effector_state_payload({0, 0, 0}, {65535, 65535, 65535});
    EXPECT_FALSE(is_end_effector_state_valid(state));
    state.velocity[1] = 65534.0f;
    EXPECT_TRUE(is_end_effector_state_valid(state));
    state = create_torvik3_end_effector_state_payload({0, 2e-6f, 0}, {65535, 65535, 65535});
    EXPECT_TRUE(is_end_effector_state_valid(state));
    EXPECT_FALSE(is_powered(create_torvik3_power_supply_payload(0)));
    EXPECT_TRUE(is_powered(create_torvik3_power_supply_payload(3)));
}

}  // namespace
