#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "core/json/error.hpp"
#include "service/serialization/serial_options.hpp"

namespace korva::serialization {

// Partial updates of serial_options: every group and every knob optional. A
// present but empty group is content of its own (written back as {}).
struct preview_options_patch {
    std::optional<bool> enabled;
};

struct experimental_options_patch {
    std::optional<bool> enabled;
};

struct sarn_grip_extended_data_patch {
    std::optional<bool> raw_data;
    std::optional<bool> custom_fields;
};

struct sarn_grip_options_patch {
    std::optional<bool> legacy_mode;
    std::optional<bool> explicit_custom;
    std::optional<sarn_grip_extended_data_patch> extended_data;
};

struct euler_conversion_options_patch {
    std::optional<bool> output;
    std::optional<bool> degrees;
    std::optional<core::math::euler_order> order;
};

struct transform_shape_options_patch {
    std::optional<bool> default_values;
    std::optional<bool> all_components;
    std::optional<bool> nested_shape;
};

struct mount_options_patch {
    std::optional<mount_scope> scope;
};

struct serial_options_patch {
    std::optional<preview_options_patch> preview;
    std::optional<experimental_options_patch> experimental;
    std::optional<sarn_grip_options_patch> sarn_grip;
    std::optional<euler_conversion_options_patch> euler;
    std::optional<transform_shape_options_patch> transform;
    std::optional<mount_options_patch> mount;
};

BOOST_DESCRIBE_STRUCT(preview_options_patch, (), (enabled))
BOOST_DESCRIBE_STRUCT(experimental_options_patch, (), (enabled))
BOOST_DESCRIBE_STRUCT(sarn_grip_extended_data_patch, (), (raw_data, custom_fields))
BOOST_DESCRIBE_STRUCT(sarn_grip_options_patch, (), (legacy_mode, explicit_custom, extended_data))
BOOST_DESCRIBE_STRUCT(euler_conversion_options_patch, (), (output, degrees, order))
BOOST_DESCRIBE_STRUCT(transform_shape_options_patch, (),
                      (default_values, all_components, nested_shape))
BOOST_DESCRIBE_STRUCT(mount_options_patch, (), (scope))
BOOST_DESCRIBE_STRUCT(serial_options_patch, (),
                      (preview, experimental, sarn_grip, euler, transform, mount))

// Reads a patch over `patch` (callers pass an empty one). Unknown keys are
// skipped; a key given twice is read again over its member.
core::json::error read(serial_options_patch& patch, std::string_view text);
// Replaces `out` with the compact text; absent members are left out.
core::json::error write(const serial_options_patch& patch, std::string& out);

}  // namespace korva::serialization
