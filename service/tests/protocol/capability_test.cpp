#include "protocol/capability.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace korva::protocol;

struct support_case {
    capability cap;
    fw_version device;
    bool supported;
    const char* reason;
};

class CapabilitySupport : public ::testing::TestWithParam<support_case> {};

TEST_P(CapabilitySupport, AppliesTheVersionRuleAndWordsTheReason) {
    const auto& c = GetParam();
    std::string reason = "stale";
    EXPECT_EQ(check_supported(c.cap, c.device, reason), c.supported);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(is_supported(c.cap, c.device), c.supported);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, CapabilitySupport,
    ::testing::Values(
        support_case{capability::imu_orientation_continuous,
                     {7, 9},
                     false,
                     "IMU-orientation continuous mode (0xE4 mode 0x02) requires firmware >= "
                     "7.10, device reports 7.9"},
        support_case{capability::imu_orientation_continuous, {7, 10}, true, ""},
        support_case{capability::motor_driver, {8, 0}, true, ""},
        support_case{capability::home_return,
                     {6, 20},
                     false,
                     "home return (0xE7) requires firmware >= 7.4, device reports 6.20"},
        support_case{capability::home_return,
                     {0, 0},
                     false,
                     "home return (0xE7): device firmware version not yet known"},
        support_case{capability::grip_imu_data_v2,
                     {0, 0},
                     false,
                     "grip IMU data (v2 0xDA): device firmware version not yet known"},
        support_case{capability::grip_heading_set,
                     {3, 0},
                     false,
                     "grip heading set (0xD1 param 0x02) requires firmware >= 3.1, device "
                     "reports 3.0"},
        support_case{capability::grip_heading_set, {3, 1}, true, ""},
        support_case{capability::grip_heading_set, {4, 0}, true, ""},
        support_case{static_cast<capability>(11), {0, 0}, true, ""},
        support_case{static_cast<capability>(255), {1, 2}, true, ""}));

TEST(CapabilityRegistry, RowsAreIndexedByCapabilityAndUniquelyNamed) {
    for (std::size_t i = 0; i < k_registry.size(); ++i) {
        const auto* row = find_capability(static_cast<capability>(i));
        ASSERT_EQ(row, &k_registry[i]);
        EXPECT_EQ(static_cast<std::size_t>(row->capability), i);
        EXPECT_NE(row->family, protocol_family::sarn_grip);
        EXPECT_NE(row->scope, protocol_scope::sub_sub_code);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(k_registry[j].name, row->name);
    }
    EXPECT_EQ(find_capability(static_cast<capability>(11)), nullptr);
}

TEST(CapabilityRegistry, CodesAndScopesOfRowsTheDevicesSendBy) {
    const auto& heading = *find_capability(capability::grip_heading_set);
    EXPECT_EQ(heading.family, protocol_family::wireless_sarn_grip);
    EXPECT_EQ(heading.header, 0xD1);
    EXPECT_EQ(heading.subcode, 0x02);
    EXPECT_EQ(heading.scope, protocol_scope::sub_code);
    const auto& damping = *find_capability(capability::damping_channels);
    EXPECT_EQ(damping.header, 0x2D);
    EXPECT_EQ(damping.subcode, 0x00);
    EXPECT_EQ(damping.scope, protocol_scope::header_code);
}

TEST(CapabilityRegistry, RuntimeRefusalMessage) {
    EXPECT_EQ(runtime_unsupported_message(k_registry[6]),
              "pen attached (0xE9) not supported by the device firmware");
}

TEST(CapabilityRegistry, VersionTextAndScopeNames) {
    EXPECT_EQ(fmt::format("{}", fw_version{7, 10}), "7.10");
    EXPECT_EQ(fmt::format("{}", fw_version{255, 0}), "255.0");
    EXPECT_EQ(protocol_scope_name(protocol_scope::header_code), "header_code");
    EXPECT_EQ(protocol_scope_name(protocol_scope::sub_code), "sub_code");
    EXPECT_EQ(protocol_scope_name(protocol_scope::sub_sub_code), "sub_sub_code");
    EXPECT_EQ(protocol_scope_name(static_cast<protocol_scope>(3)), "");
}

}  // namespace
