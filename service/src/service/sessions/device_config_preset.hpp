#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/math/basis.hpp"
#include "core/math/transform.hpp"
#include "core/setting_value.hpp"
#include "devices/imu_frame.hpp"
#include "devices/types.hpp"

namespace korva::service::sessions {

// The preset a session applies to one of its devices.
enum class device_config_preset_name : std::uint32_t {
    device_defaults = 0,
    arm_front = 1,
    arm_front_centered = 2,
    led_front = 3,
    led_front_centered = 4,
    custom = 5,
    pellan_zup = 6,
};
BOOST_DESCRIBE_ENUM(device_config_preset_name, device_defaults, arm_front, arm_front_centered,
                    led_front, led_front_centered, custom, pellan_zup)

// What a preset applies to a device of a session; absent members are left alone.
struct device_config_preset {
    std::optional<core::transform> mount_transform;
    std::optional<core::basis_converter> basis;
    std::optional<core::transform> workspace_transform_default;
};

// The explicit configuration a view can be made with instead of a preset.
struct device_config {
    std::optional<core::transform> mount_transform;
    std::optional<core::basis_converter> basis;
    std::optional<core::transform> workspace_transform_default;
};

// The text name ("device_defaults", ...), empty outside the enumeration.
std::string_view to_string(device_config_preset_name name) noexcept;

// The entry of the current "devices/presets" value for a name and a device
// kind; false, `out` untouched, for a combination without one. Unknown
// handedness takes the right-hand entry.
bool try_get_config_preset(device_config_preset_name name, devices::device_type type,
                           devices::torvik_handedness handedness, device_config_preset& out);
bool try_get_config_preset(device_config_preset_name name, devices::device_type type,
                           device_config_preset& out);
// As above; an empty preset, with a WARNING, when there is none.
device_config_preset get_config_preset(device_config_preset_name name, devices::device_type type,
                                       devices::torvik_handedness handedness);
device_config_preset get_config_preset(device_config_preset_name name, devices::device_type type);

// A mount with a position offset follows the rotation the device reports.
bool is_anchored_preset_mount(const core::transform& mount) noexcept;
// The mount with its position turned by `device_rotation` inside the mount's
// own frame; rotation and scale kept.
core::transform reanchor_preset_mount(const core::transform& mount,
                                      const glm::quat& device_rotation) noexcept;
// Whether the device turned by at least `threshold_deg` (any turn at 0 or
// below); q and -q are the same rotation.
bool preset_rotation_moved(const glm::quat& applied, const glm::quat& current,
                           float threshold_deg) noexcept;

}  // namespace korva::service::sessions

// {"mount_transform", "basis": {"permutation": "XZ-Y"}, "workspace_transform_default"},
// each only when present.
template <>
struct korva::core::json::meta<korva::service::sessions::device_config_preset> {
    static void read(json::reader& r, service::sessions::device_config_preset& v);
    static void write(json::writer& w, const service::sessions::device_config_preset& v);
};

template <>
struct korva::core::json::meta<korva::service::sessions::device_config> {
    static void read(json::reader& r, service::sessions::device_config& v);
    static void write(json::writer& w, const service::sessions::device_config& v);
};

template <>
struct fmt::formatter<korva::service::sessions::device_config_preset_name>
    : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(korva::service::sessions::device_config_preset_name v, Context& ctx) const {
        const auto name = korva::service::sessions::to_string(v);
        if (name.empty())
            return fmt::format_to(ctx.out(), "{}", static_cast<std::uint32_t>(v));
        return fmt::formatter<std::string_view>::format(name, ctx);
    }
};

namespace korva::service::settings {

// One preset per device kind and mounting arrangement. A record made without
// further values holds the built-in table.
struct config_presets {
    using preset = sessions::device_config_preset;

    preset torvik_default;
    preset torvik_arm_front_left;
    preset torvik_arm_front_right;
    preset torvik_arm_front_centered_left;
    preset torvik_arm_front_centered_right;
    preset torvik_led_front_left;
    preset torvik_led_front_right;
    preset torvik_led_front_centered_left;
    preset torvik_led_front_centered_right;
    preset pellan_default;
    preset pellan_centered;
    preset pellan_zup;
    preset sarn_grip_default;
    preset wireless_sarn_grip_default;
    preset custom_sarn_grip_default;

    config_presets();
};

BOOST_DESCRIBE_STRUCT(config_presets, (),
                      (torvik_default, torvik_arm_front_left, torvik_arm_front_right,
                       torvik_arm_front_centered_left, torvik_arm_front_centered_right,
                       torvik_led_front_left, torvik_led_front_right,
                       torvik_led_front_centered_left, torvik_led_front_centered_right,
                       pellan_default, pellan_centered, pellan_zup, sarn_grip_default,
                       wireless_sarn_grip_default, custom_sarn_grip_default))

}  // namespace korva::service::settings

// Read as a described record. Written with every slot, each member present,
// or null where the table has one that the value cleared: the written form
// reads back to the same value.
template <>
struct korva::core::json::meta<korva::service::settings::config_presets> {
    static void read(json::reader& r, service::settings::config_presets& v);
    static void write(json::writer& w, const service::settings::config_presets& v);
};

namespace korva::service::settings {

// The value of "devices/presets"; sessions copy slots from it. A change
// replaces the whole record, built from the table and the JSON given.
extern core::setting_value<config_presets> presets_defaults;

}  // namespace korva::service::settings
