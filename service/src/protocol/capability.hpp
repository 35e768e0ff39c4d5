#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>
#include <fmt/format.h>

namespace korva::protocol {

// A device's firmware version; 0.0 until the device has reported it.
struct fw_version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;

    bool is_known() const noexcept { return major != 0 || minor != 0; }
    friend bool operator==(const fw_version&, const fw_version&) = default;
};

// Requests that exist only from some firmware on; each value is its row in k_registry.
enum class capability : std::uint8_t {
    imu_orientation = 0,
    imu_orientation_continuous = 1,
    safety_configuration = 2,
    safety_reset = 3,
    damping_channels = 4,
    home_return = 5,
    pen_attached = 6,
    in_state_imu_query = 7,
    motor_driver = 8,
    grip_imu_data_v2 = 9,
    grip_heading_set = 10,
};

enum class protocol_family : std::uint8_t { torvik3 = 0, sarn_grip = 1, wireless_sarn_grip = 2 };

// How much of the message code a capability names.
enum class protocol_scope : std::uint32_t { header_code = 0, sub_code = 1, sub_sub_code = 2 };
// Written in JSON by name.
BOOST_DESCRIBE_ENUM(protocol_scope, header_code, sub_code, sub_sub_code)

// JSON names, indexed by value.
inline constexpr std::array<std::string_view, 3> k_protocol_scope_names{"header_code", "sub_code",
                                                                        "sub_sub_code"};
// Empty for a value outside the enumeration.
std::string_view protocol_scope_name(protocol_scope scope) noexcept;

struct capability_requirement {
    ::korva::protocol::capability capability;
    protocol_family family;
    std::uint8_t header;
    std::uint8_t subcode;  // the parameter number for grip_heading_set; 0 for header_code
    protocol_scope scope;
    fw_version min_version;
    std::string_view name;
};

inline constexpr std::array<capability_requirement, 11> k_registry{{
    {capability::imu_orientation, protocol_family::torvik3, 0x0E, 0xE4, protocol_scope::sub_code,
     {7, 7}, "IMU-orientation (0xE4)"},
    {capability::imu_orientation_continuous, protocol_family::torvik3, 0x0E, 0xE4,
     protocol_scope::sub_code, {7, 10}, "IMU-orientation continuous mode (0xE4 mode 0x02)"},
    {capability::safety_configuration, protocol_family::torvik3, 0x0E, 0xED,
     protocol_scope::sub_code, {7, 7}, "safety configuration (0xED)"},
    {capability::safety_reset, protocol_family::torvik3, 0x0E, 0xEE, protocol_scope::sub_code,
     {7, 7}, "safety reset (0xEE)"},
    {capability::damping_channels, protocol_family::torvik3, 0x2D, 0x00,
     protocol_scope::header_code, {7, 5}, "damping (0x2D haptic channels)"},
    {capability::home_return, protocol_family::torvik3, 0x0E, 0xE7, protocol_scope::sub_code,
     {7, 4}, "home return (0xE7)"},
    {capability::pen_attached, protocol_family::torvik3, 0x0E, 0xE9, protocol_scope::sub_code,
     {7, 5}, "pen attached (0xE9)"},
    {capability::in_state_imu_query, protocol_family::torvik3, 0x0C, 0x00,
     protocol_scope::header_code, {7, 9}, "in-state IMU query (0x0C)"},
    {capability::motor_driver, protocol_family::torvik3, 0x0E, 0xD7, protocol_scope::sub_code,
     {7, 12}, "motor driver (0xD7/0xD8)"},
    {capability::grip_imu_data_v2, protocol_family::wireless_sarn_grip, 0xDA, 0x00,
     protocol_scope::header_code, {3, 0}, "grip IMU data (v2 0xDA)"},
    {capability::grip_heading_set, protocol_family::wireless_sarn_grip, 0xD1, 0x02,
     protocol_scope::sub_code, {3, 1}, "grip heading set (0xD1 param 0x02)"},
}};

// Null for a value without a row.
const capability_requirement* find_capability(capability c) noexcept;
// A capability without a row counts as supported.
bool is_supported(capability c, fw_version device) noexcept;
// `reason` is always overwritten: emptied when supported, else why not.
bool check_supported(capability c, fw_version device, std::string& reason);
bool check_supported(const capability_requirement& row, fw_version device, std::string& reason);
std::string runtime_unsupported_message(const capability_requirement& row);

}  // namespace korva::protocol

template <>
struct fmt::formatter<korva::protocol::fw_version> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const korva::protocol::fw_version& v, Context& ctx) const {
        return fmt::format_to(ctx.out(), "{}.{}", unsigned{v.major}, unsigned{v.minor});
    }
};
