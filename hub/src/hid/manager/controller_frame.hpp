#pragma once

// One device snapshot read into the frame the HID engine works on: the arm's
// cursor turned into the desk frame, the grip's orientation and buttons, two
// points along the grip and the smoothed speed with its slow/fast switch.
// Also the two small records the pages exchange with the engine.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>
#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "service/json_record.hpp"
#include "service/json_text.hpp"

namespace device_manager::views::views_hid_debug {
struct HidDebugSnapshot;
}

namespace device_manager::hid::manager {

inline constexpr float grip_length = 0.11823f;      // m, cursor to grip end
inline constexpr float grip_low_offset = 0.00771f;  // m, grip end to its low point

struct VaveRodeButtons {
    bool a = false, b = false, c = false;
    bool operator==(const VaveRodeButtons&) const = default;
};

// What the arm reports, in its own frame.
struct TorvikState {
    glm::vec3 cursor_position{0.0f};  // m
    glm::vec3 cursor_velocity{0.0f};  // m/s
};

struct WirelessVaveRodeState {
    glm::mat3 orientation{1.0f};  // columns: the images of x, y, z
    VaveRodeButtons buttons;
};

struct SpeedFilter {
    float value = 0;  // m/s
    float alpha = 0.05f;
    bool primed = false;
};

struct ControllerFrame {
    glm::vec3 cursor_position{0.0f};     // m, desk frame
    glm::vec3 cursor_velocity{0.0f};     // m/s, desk frame
    glm::mat3 orientation{1.0f};         // the grip's, not turned
    glm::vec3 grip_end_position{0.0f};   // m
    glm::vec3 grip_end_low_point{0.0f};  // m
    SpeedFilter speed_filter;
    VaveRodeButtons buttons;
    // true: just became slow; false: just became fast; none: no change.
    std::optional<bool> slow_state_change;
};

struct ControllerFrameError {
    enum class Kind { MissingDevice, InvalidState };
    Kind kind = Kind::MissingDevice;
    std::string key;     // "torvik3" or "wireless_sarn_grip"
    std::string reason;  // the reader's message (InvalidState)

    std::string message() const;
};

// w first in its array form; not normalised.
glm::mat3 quaternion_to_matrix(float w, float x, float y, float z) noexcept;

// The rotation that turns the direction of `from` into that of `to`.
glm::mat3 rotation_from_v1_to_v2(glm::vec3 from, glm::vec3 to) noexcept;

// Rz(degrees) about the vertical axis.
glm::vec3 turn_about_z(glm::vec3 v, float degrees) noexcept;

struct FrameResult {
    std::optional<ControllerFrame> frame;
    std::optional<ControllerFrameError> error;
};

// Reads snapshots, keeping its token document and reader state between
// frames so that a frame allocates nothing.
class FrameReader {
public:
    // A text that is not one JSON value is an InvalidState of "torvik3".
    FrameResult parse_text(std::string_view snapshot, bool was_slow, const SpeedFilter& filter, float yaw_degrees,
                           float speed_threshold);
    // The snapshot already in the document (the last text parsed).
    FrameResult parse(const json::TokenDoc& doc, bool was_slow, const SpeedFilter& filter, float yaw_degrees,
                      float speed_threshold);
    const json::TokenDoc& document() const noexcept { return _doc; }

private:
    json::TokenDoc _doc;
    json::Ctx _ctx;
};

// The same reading over a value tree.
FrameResult parse_controller_frame(const device_manager::ordered_json& snapshot, bool was_slow, const SpeedFilter& filter,
                                   float yaw_degrees, float speed_threshold);

// ---- what the pages exchange ------------------------------------------------
struct DeviceConfig {
    std::string id;
    std::string kind;  // "torvik3", as the service names it
    bool operator==(const DeviceConfig&) const = default;
};

Expected<DeviceConfig> read_device_config(const device_manager::ordered_json& value);
// A command argument: the framework's argument reader finds it by its type.
Expected<DeviceConfig> json_arg(const device_manager::ordered_json& value, std::type_identity<DeviceConfig>);
std::string to_text(const DeviceConfig& config);

// {"mouse_x":..,"mouse_y":..,"sm_gesture":..,"dsl_gestures":[..]}: shortest
// 32-bit floats, null for one that is not finite.
void write_debug_snapshot(std::string& out, const views::views_hid_debug::HidDebugSnapshot& snapshot);
std::string to_text(const views::views_hid_debug::HidDebugSnapshot& snapshot);

}  // namespace device_manager::hid::manager
