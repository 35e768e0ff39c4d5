#pragma once

// Diagnostics for client authors: deprecated routes and output options that
// have no effect. The settings key reports are in settings_events.hpp.

#include <array>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"

namespace korva::service::events {

struct http_route_deprecated_event_data {
    static constexpr std::string_view wire_name = "http-route-deprecated";
    static constexpr event_category category = event_category::input;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string route;       // as its handler names it
    std::string substitute;  // the route, or route family, to use instead
};
BOOST_DESCRIBE_STRUCT(http_route_deprecated_event_data, (), (route, substitute))

// An output option set while the stage switch it needs is off.
struct serialization_option_inert_event_data {
    static constexpr std::string_view wire_name = "serialization-option-inert";
    static constexpr event_category category = event_category::session;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string session_id;  // decimal; empty for a plain HTTP request
    std::string knob;        // dotted option name
    std::string stage;       // "preview" or "experimental"
};
BOOST_DESCRIBE_STRUCT(serialization_option_inert_event_data, (), (session_id, knob, stage))

// A deprecated route: its handler publishes on every request, before it
// reads the body, the same text its reply carries as the deprecation warning.
struct deprecated_route {
    std::string_view handler;
    std::string_view route;
    std::string_view substitute;
    std::string_view message;
};

inline constexpr std::string_view k_use_settings_api =
    "This route is deprecated. Please use the `settings` api section.";
inline constexpr std::string_view k_use_config_api =
    "This route is deprecated. Please use the `config` api section.";

inline constexpr std::array<deprecated_route, 7> k_deprecated_routes{{
    {"serial_enable", "/serial_enable", "/settings/communication/serial/enabled",
     k_use_settings_api},
    {"sarn_grip_stopper_enable", "/experimental/features/grip_dropped_simulation_stopper",
     "/settings/features/grip_hook/enabled", k_use_settings_api},
    {"screensaver_enable", "/experimental/features/screensaver_enable",
     "/settings/features/screensaver/enabled", k_use_settings_api},
    {"force_scale_deprecated", "/force_scale", "/settings/devices/*torvik/filters/force_scale/gain",
     k_use_settings_api},
    {"torque_scaling_deprecated", "/torque_scaling",
     "/{device_type}/{id_or_index}/config/torque_scaling", k_use_config_api},
    {"device_handedness_deprecated", "/device_handedness",
     "/{device_type}/{id_or_index}/config/handedness", k_use_config_api},
    {"gravity_compensation_deprecated", "/gravity_compensation",
     "/{device_type}/{id_or_index}/config/gravity_compensation", k_use_config_api},
}};

// The row of a handler (its name in http_manager), or nullptr.
constexpr const deprecated_route* find_deprecated_route(std::string_view handler) noexcept {
    for (const auto& r : k_deprecated_routes)
        if (r.handler == handler) return &r;
    return nullptr;
}

inline event<http_route_deprecated_event_data> route_deprecated_event(const deprecated_route& r) {
    return {std::string(r.message), {std::string(r.route), std::string(r.substitute)}};
}

// "Serialization knob '{knob}' has no effect: enable '{stage}' first".
event<serialization_option_inert_event_data> option_inert_event(std::string session_id,
                                                                std::string knob,
                                                                std::string stage);

}  // namespace korva::service::events
