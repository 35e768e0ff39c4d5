#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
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

}  // namespace korva::service::events
