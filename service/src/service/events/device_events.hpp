#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "protocol/capability.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

struct device_connected_event_data {
    static constexpr std::string_view wire_name = "device-connected";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
};
BOOST_DESCRIBE_STRUCT(device_connected_event_data, (), (device_family, device_id))

struct device_disconnected_event_data {
    static constexpr std::string_view wire_name = "device-disconnected";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
};
BOOST_DESCRIBE_STRUCT(device_disconnected_event_data, (), (device_family, device_id))

// A port that keeps dropping its device, or a wireless receiver that stays silent.
struct device_connection_loop_event_data {
    static constexpr std::string_view wire_name = "device-connection-loop";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string port;
    std::uint32_t attempts = 0;
    std::uint32_t window_ms = 0;
    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
};
BOOST_DESCRIBE_STRUCT(device_connection_loop_event_data, (),
                      (port, attempts, window_ms, device_family, device_id))

// A session tried to drive an arm that another session holds.
struct device_busy_event_data {
    static constexpr std::string_view wire_name = "device-busy";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string device_id;
    std::uint32_t locked_by = 0;     // session holding the drive lock
    std::uint32_t attempted_by = 0;  // session refused
};
BOOST_DESCRIBE_STRUCT(device_busy_event_data, (), (device_id, locked_by, attempted_by))

// A request refused because the firmware lacks the capability it needs.
struct device_protocol_unsupported_event_data {
    static constexpr std::string_view wire_name = "device-protocol-unsupported";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::error;
    static constexpr event_stage default_stage = event_stage::preview;

    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::uint8_t header_code = 0;
    std::optional<std::uint8_t> sub_code;
    std::optional<std::uint8_t> sub_sub_code;
    protocol::protocol_scope scope = protocol::protocol_scope::header_code;
};
BOOST_DESCRIBE_STRUCT(device_protocol_unsupported_event_data, (),
                      (device_family, device_id, header_code, sub_code, sub_sub_code, scope))

}  // namespace korva::service::events
