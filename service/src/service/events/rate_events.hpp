#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

// The main loop's tick rate, each in whole hertz from the matching interval.
struct system_rate_info_data {
    static constexpr std::string_view wire_name = "system-rate-report";
    static constexpr event_category category = event_category::system;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::stable;

    std::uint32_t min_frequency{};     // Hz, from the longest interval
    std::uint32_t max_frequency{};     // Hz, from the shortest interval
    std::uint32_t mean_frequency{};    // Hz
    std::uint32_t median_frequency{};  // Hz
};
BOOST_DESCRIBE_STRUCT(system_rate_info_data, (),
                      (min_frequency, max_frequency, mean_frequency, median_frequency))

// Commands or tick wake-ups dropped since the last report of the same kind.
struct sim_cmd_dropped_event_data {
    static constexpr std::string_view wire_name = "session-command-dropped";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;  // decimal; empty when the main loop reports
    std::string command;     // "tick_backpressure", "probe", "cross-control", ...
    std::uint32_t drop_count{};
};
BOOST_DESCRIBE_STRUCT(sim_cmd_dropped_event_data, (), (session_id, command, drop_count))

// A client drives an arm at a rate approaching the safety limit.
struct sim_low_control_rate_data {
    static constexpr std::string_view wire_name = "device-low-control-rate";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;
    std::string profile;
    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::uint32_t frequency{};  // Hz
};
BOOST_DESCRIBE_STRUCT(sim_low_control_rate_data, (),
                      (session_id, profile, device_family, device_id, frequency))

// Below the safety limit: the client's commands are being stopped.
struct sim_critical_rate_data {
    static constexpr std::string_view wire_name = "device-critical-control-rate";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::error;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;
    std::string profile;
    devices::device_family device_family = devices::device_family::none;
    std::string device_id;
    std::uint32_t frequency{};  // Hz
};
BOOST_DESCRIBE_STRUCT(sim_critical_rate_data, (),
                      (session_id, profile, device_family, device_id, frequency))

}  // namespace korva::service::events
