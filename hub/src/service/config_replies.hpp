#pragma once

// The service's configuration replies as the hub judges them, the request
// builders, and the safety and motor-driver records. Pure: no I/O, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "views/overlay_queue.hpp"

namespace device_manager::service::config_replies {

using Json = device_manager::ordered_json;

// ---- the generic envelope {"ok", "data", "error"} ---------------------------------

// A value, or "Invalid JSON (HTTP s): ...", "HTTP s: ..." with the bare status.
Expected<Json> parse_config_envelope(std::uint16_t status, std::string_view body);

// ---- safety configuration -------------------------------------------------------

struct SafetyConfigData {
    std::int32_t schema_version = 1;
    bool stationary_preload_safety_enabled = false;
    bool workspace_boundary_safety_enabled = false;
    bool workspace_auto_scaling_enabled = true;
    bool auto_gravity_compensation_enabled = true;
    std::string risk_total_preset;
    std::string high_velocity_preset;
    std::string held_slip_preset;
    std::string held_static_velocity_preset;

    bool operator==(const SafetyConfigData&) const = default;
};

struct SafetySettings {
    std::int32_t schema_version = 1;
    SafetyConfigData global;
    Json session_overrides = Json::object();  // profile name -> any value
};

// The hub's baseline when the store has none: auto gravity off, middle presets.
SafetySettings default_safety_settings();

Expected<SafetyConfigData> read_safety_config(const Json& value);
Expected<SafetySettings> read_safety_settings(const Json& value);
// The "safety" of a store file's text, which still shows repeated keys;
// none when the text is not JSON or has no "safety".
std::optional<Expected<SafetySettings>> read_safety_file(std::string_view text);
// Command arguments: `args.get<SafetySettings>("settings")`.
inline Expected<SafetySettings> json_arg(const Json& v, std::type_identity<SafetySettings>) {
    return read_safety_settings(v);
}
Json to_json(const SafetyConfigData& config);  // all nine keys
Json to_json(const SafetySettings& settings);

// A record of schema version 1, or the error text shown to the user.
Expected<SafetyConfigData> parse_safety_config_response(std::uint16_t status, std::string_view body);

// ---- motor driver -------------------------------------------------------------------

struct MotorDriverPort {
    std::uint32_t port = 0;
    bool held = false;
    std::int64_t error_code = 0;
    std::string error;
};
struct MotorDriverStatus {
    std::vector<MotorDriverPort> ports;
};
// Whether the motor driver still holds the arm: one port held is enough.
bool any_port_held(const std::vector<MotorDriverPort>& ports);
struct MotorDriverReleaseData {
    std::optional<std::int32_t> status;
    std::vector<MotorDriverPort> ports;
};
struct MotorDriverReleaseError {
    enum class Kind { Unsupported, NoAnswer, Http };
    Kind kind = Kind::Http;
    std::optional<std::uint16_t> status;  // none: no reply came
    std::string message;
};

// None for 404 and 422: the arm has nothing to report.
Expected<std::optional<MotorDriverStatus>> parse_motor_driver_status_response(std::uint16_t status,
                                                                              std::string_view body);
std::variant<MotorDriverReleaseData, MotorDriverReleaseError> parse_motor_driver_release_response(
    std::uint16_t status, std::string_view body);
// The release card when a port is held.
std::optional<views::views_overlay::SafetyPayload> latched_motor_driver_payload(std::string_view device_id,
                                                                              const MotorDriverStatus& status);

std::string to_text(const MotorDriverReleaseData& data);
std::string to_text(const MotorDriverReleaseError& error);
std::string to_text(const views::views_overlay::SafetyPayload& card);

}  // namespace device_manager::service::config_replies
