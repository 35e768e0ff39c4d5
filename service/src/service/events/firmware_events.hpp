#pragma once

// The arm's firmware notifications (state 0xBA, safety 0xBB, data 0xBC),
// outdated notification paths and failed inkwell calibrations.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "protocol/capability.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

struct device_state_notification_event_data {
    static constexpr std::string_view wire_name = "device-state-changed";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::preview;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::string state_channel;  // "fsm_state", "calibration_lock", "fold_state", ...
    std::string current_state;
    std::string previous_state;
    std::uint8_t b0 = 0;
    std::uint8_t b1 = 0;
};
BOOST_DESCRIBE_STRUCT(device_state_notification_event_data, (),
                      (device_family, device_id, state_channel, current_state, previous_state,
                       b0, b1))

struct device_safety_notification_event_data {
    static constexpr std::string_view wire_name = "device-safety-triggered";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::string safety_channel;
    std::string current_tier;   // safety_tier_name(b0)
    std::string previous_tier;  // safety_tier_name(b1)
    std::uint8_t b0 = 0;
    std::uint8_t b1 = 0;
};
BOOST_DESCRIBE_STRUCT(device_safety_notification_event_data, (),
                      (device_family, device_id, safety_channel, current_tier, previous_tier,
                       b0, b1))

struct device_data_notification_event_data {
    static constexpr std::string_view wire_name = "device-data-notification";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::preview;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::string data_type;  // "inkwell_calibrated", "config_changed", ...
    std::uint8_t b0 = 0;
    std::uint8_t b1 = 0;
};
BOOST_DESCRIBE_STRUCT(device_data_notification_event_data, (),
                      (device_family, device_id, data_type, b0, b1))

// The tier of a safety notification's value byte, by band.
struct safety_tier_band {
    std::uint8_t first;
    std::uint8_t last;
    std::string_view name;
};

inline constexpr std::array<safety_tier_band, 7> k_safety_tier_bands{{
    {0x00, 0x0F, "none"},
    {0x10, 0x3F, "info"},
    {0x40, 0x6F, "notice"},
    {0x70, 0x9F, "warning"},
    {0xA0, 0xCF, "error"},
    {0xD0, 0xEF, "critical"},
    {0xF0, 0xFF, "fatal"},
}};

constexpr std::string_view safety_tier_name(std::uint8_t byte) noexcept {
    for (const auto& b : k_safety_tier_bands)
        if (byte >= b.first && byte <= b.last) return b.name;
    return "none";  // unreachable: the bands cover every byte
}

// A notification on an outdated path of older firmware.
struct device_protocol_deprecated_event_data {
    static constexpr std::string_view wire_name = "device-protocol-deprecated";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::preview;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::uint8_t header_code = 0;
    std::optional<std::uint8_t> sub_code;
    std::optional<std::uint8_t> sub_sub_code;
    std::optional<std::uint8_t> expected_code;  // the code that replaces it
    protocol::protocol_scope scope = protocol::protocol_scope::header_code;
};
BOOST_DESCRIBE_STRUCT(device_protocol_deprecated_event_data, (),
                      (device_family, device_id, header_code, sub_code, sub_sub_code,
                       expected_code, scope))

// An inkwell calibration that ended while the stylus was missing.
struct device_calibration_failed_event_data {
    static constexpr std::string_view wire_name = "device-calibration-failed";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::string reason;  // a k_calibration_failures reason
};
BOOST_DESCRIBE_STRUCT(device_calibration_failed_event_data, (), (device_family, device_id, reason))

struct calibration_failure {
    std::string_view reason;
    std::string_view message;
};

inline constexpr calibration_failure k_pen_not_connected{"pen_not_connected",
                                                         "Calibration failed: no stylus connected"};
inline constexpr calibration_failure k_pen_asleep{"pen_asleep", "Calibration failed: stylus is asleep"};
inline constexpr calibration_failure k_pen_not_attached{"pen_not_attached",
                                                        "Calibration failed: stylus not attached"};
inline constexpr std::array<calibration_failure, 3> k_calibration_failures{
    k_pen_not_connected, k_pen_asleep, k_pen_not_attached};

// The event of a failure, message and reason from its row.
event<device_calibration_failed_event_data> calibration_failed_event(
    std::string device_id, const calibration_failure& failure);

}  // namespace korva::service::events
