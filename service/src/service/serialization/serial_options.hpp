#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "core/math/euler.hpp"

namespace korva::serialization {

// Which mount layer a configuration reports: the session's own or the device-global one.
enum class mount_scope : std::uint8_t { session = 0, device = 1 };
BOOST_DESCRIBE_ENUM(mount_scope, session, device)

// Exactly "session" or "device", letter case included.
std::optional<mount_scope> mount_scope_from_string(std::string_view text) noexcept;

// The wire-format stages; a knob of the preview or experimental stage has no
// effect while that stage's master switch is off.
enum class api_stage : std::uint8_t { stable = 0, preview = 1, experimental = 2 };

// "stable", "preview", "experimental", or "unknown" outside the enumeration.
std::string_view api_stage_name(api_stage stage) noexcept;

struct preview_options {
    bool enabled = false;  // master switch of the preview stage
};

struct experimental_options {
    bool enabled = false;  // master switch of the experimental stage
};

struct sarn_grip_extended_data_options {
    bool raw_data = true;
    bool custom_fields = false;
};

struct sarn_grip_options {
    bool legacy_mode = true;
    bool explicit_custom = false;
    sarn_grip_extended_data_options extended_data;
};

struct euler_conversion_options {
    bool output = false;
    bool degrees = true;
    core::math::euler_order order = core::math::euler_order::ZXY;
};

struct transform_shape_options {
    bool default_values = false;
    bool all_components = false;
    bool nested_shape = false;
};

struct mount_options {
    mount_scope scope = mount_scope::session;
};

// A session's output switches: thirteen one-byte knobs, copied by value.
// A default-made record holds the service's built-in defaults.
struct serial_options {
    preview_options preview;
    experimental_options experimental;
    sarn_grip_options sarn_grip;
    euler_conversion_options euler;
    transform_shape_options transform;
    mount_options mount;

    // A copy of the process-wide defaults, which the session settings keep
    // current. Lock-free.
    static serial_options from_global_settings() noexcept;
};

BOOST_DESCRIBE_STRUCT(preview_options, (), (enabled))
BOOST_DESCRIBE_STRUCT(experimental_options, (), (enabled))
BOOST_DESCRIBE_STRUCT(sarn_grip_extended_data_options, (), (raw_data, custom_fields))
BOOST_DESCRIBE_STRUCT(sarn_grip_options, (), (legacy_mode, explicit_custom, extended_data))
BOOST_DESCRIBE_STRUCT(euler_conversion_options, (), (output, degrees, order))
BOOST_DESCRIBE_STRUCT(transform_shape_options, (), (default_values, all_components, nested_shape))
BOOST_DESCRIBE_STRUCT(mount_options, (), (scope))
BOOST_DESCRIBE_STRUCT(serial_options, (),
                      (preview, experimental, sarn_grip, euler, transform, mount))

}  // namespace korva::serialization
