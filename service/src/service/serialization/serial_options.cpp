#include "service/serialization/serial_options.hpp"

#include <array>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_value.hpp"
#include "core/settings.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::serialization {

namespace {

using core::setting_value;
using core::math::euler_order;

// The defaults new sessions copy. Every knob is its own one-byte atomic: the
// registry writes single knobs while other threads copy the whole record.
struct serial_options_defaults {
    setting_value<bool> preview_enabled{false};
    setting_value<bool> experimental_enabled{false};
    setting_value<bool> sarn_grip_legacy_mode{true};
    setting_value<bool> sarn_grip_explicit_custom{false};
    setting_value<bool> sarn_grip_raw_data{true};
    setting_value<bool> sarn_grip_custom_fields{false};
    setting_value<bool> euler_output{false};
    setting_value<bool> euler_degrees{true};
    setting_value<euler_order> euler_order_code{euler_order::ZXY};
    setting_value<bool> transform_default_values{false};
    setting_value<bool> transform_all_components{false};
    setting_value<bool> transform_nested_shape{false};
    setting_value<mount_scope> mount_scope_code{mount_scope::session};
};

serial_options_defaults s_defaults;
// The texts behind the two enumeration knobs, kept as applied.
setting_value<std::string> s_euler_conv_order{std::string("ZXY")};
setting_value<std::string> s_mount_scope{std::string("session")};

constexpr std::string_view k_euler_message =
    "euler setting changed - existing sessions unaffected; new sessions will use the updated "
    "default";
constexpr std::string_view k_grip_message =
    "WSG serialization setting changed - existing sessions unaffected; new sessions will use the "
    "updated default";
constexpr std::string_view k_transform_message =
    "transform serialization setting changed - existing sessions unaffected; new sessions will "
    "use the updated default";

std::optional<euler_order> parse_euler_order(const std::string& text) {
    auto order = core::math::euler_order_from_string(text);
    if (!order) KORVA_WARNING("invalid euler_order '{}', falling back to ZXY", text);
    return order;
}

std::optional<mount_scope> parse_mount_scope(const std::string& text) {
    auto scope = mount_scope_from_string(text);
    if (!scope) KORVA_WARNING("invalid mount scope '{}', falling back to session", text);
    return scope;
}

using service::settings::setting_def_of;

struct bool_knob {
    const core::setting_def* row;
    setting_value<bool> serial_options_defaults::*knob;
    std::string_view message;
};

// In registration order; the two text settings sit between them.
constexpr std::array<bool_knob, 8> k_leading_knobs{{
    {&setting_def_of("session/serialization/preview/enabled"),
     &serial_options_defaults::preview_enabled,
     "preview setting changed - existing sessions keep their snapshot; global-only consumers "
     "(paired_with response, GET /settings visibility) flip immediately"},
    {&setting_def_of("session/serialization/experimental/enabled"),
     &serial_options_defaults::experimental_enabled,
     "experimental setting changed - existing sessions keep their snapshot; GET /settings "
     "visibility flips immediately; new sessions will use the updated default"},
    {&setting_def_of("session/serialization/sarn_grip/legacy_mode"),
     &serial_options_defaults::sarn_grip_legacy_mode, k_grip_message},
    {&setting_def_of("session/serialization/sarn_grip/explicit_custom"),
     &serial_options_defaults::sarn_grip_explicit_custom, k_grip_message},
    {&setting_def_of("session/serialization/sarn_grip/extended_data/raw_data"),
     &serial_options_defaults::sarn_grip_raw_data, k_grip_message},
    {&setting_def_of("session/serialization/sarn_grip/extended_data/custom_fields"),
     &serial_options_defaults::sarn_grip_custom_fields, k_grip_message},
    {&setting_def_of("session/serialization/euler/output"), &serial_options_defaults::euler_output,
     k_euler_message},
    {&setting_def_of("session/serialization/euler/degrees"),
     &serial_options_defaults::euler_degrees, k_euler_message},
}};

constexpr std::array<bool_knob, 3> k_trailing_knobs{{
    {&setting_def_of("session/serialization/transform/default_values"),
     &serial_options_defaults::transform_default_values, k_transform_message},
    {&setting_def_of("session/serialization/transform/all_components"),
     &serial_options_defaults::transform_all_components, k_transform_message},
    {&setting_def_of("session/serialization/transform/nested_shape"),
     &serial_options_defaults::transform_nested_shape,
     "transform nested_shape setting changed - existing sessions unaffected; new sessions will "
     "use the updated default"},
}};

constexpr std::string_view k_euler_order_key = "session/serialization/euler/order";
constexpr std::string_view k_mount_scope_key = "session/serialization/mount/scope";

void on_euler_order_changed() {
    const auto order = parse_euler_order(s_euler_conv_order.get());
    s_defaults.euler_order_code.store(order.value_or(euler_order::ZXY));
    KORVA_INFO("{}", k_euler_message);
}

void on_mount_scope_changed() {
    const auto scope = parse_mount_scope(s_mount_scope.get());
    s_defaults.mount_scope_code.store(scope.value_or(mount_scope::session));
    KORVA_INFO(
        "mount scope setting changed - existing sessions unaffected; new sessions will use "
        "the updated default");
}

const bool s_registered = [] {
    using core::bind_setting;
    using core::settings;
    for (const auto& k : k_leading_knobs) bind_setting(*k.row, s_defaults.*k.knob);
    // An order or scope that cannot be used is refused: the old text stays.
    bind_setting<std::string>(
        setting_def_of(k_euler_order_key), s_euler_conv_order,
        [](const std::string& t) { return parse_euler_order(t).has_value(); });
    for (const auto& k : k_trailing_knobs) bind_setting(*k.row, s_defaults.*k.knob);
    bind_setting<std::string>(
        setting_def_of(k_mount_scope_key), s_mount_scope,
        [](const std::string& t) { return parse_mount_scope(t).has_value(); });

    settings::register_setting_alias("serialization/preview/enabled",
                                     "session/serialization/preview/enabled", 0);
    settings::register_setting_alias("session/serialization/explicit_fields",
                                     "session/serialization/transform/default_values", 0);
    settings::register_setting_alias("session/serialization/force_complete_transforms",
                                     "session/serialization/transform/all_components", 0);
    settings::register_setting_alias("serialization/explicit_fields",
                                     "session/serialization/transform/default_values", 0);
    settings::register_setting_alias("serialization/force_complete_transforms",
                                     "session/serialization/transform/all_components", 0);

    const auto log_change = [](const bool_knob& k) {
        settings::register_setting_callback(k.row->key,
                                            [message = k.message] { KORVA_INFO("{}", message); });
    };
    for (const auto& k : k_leading_knobs) log_change(k);
    settings::register_setting_callback(k_euler_order_key, on_euler_order_changed);
    for (const auto& k : k_trailing_knobs) log_change(k);
    settings::register_setting_callback(k_mount_scope_key, on_mount_scope_changed);
    return true;
}();

}  // namespace

std::optional<mount_scope> mount_scope_from_string(std::string_view text) noexcept {
    if (text == "session") return mount_scope::session;
    if (text == "device") return mount_scope::device;
    return std::nullopt;
}

std::string_view api_stage_name(api_stage stage) noexcept {
    switch (stage) {
        case api_stage::stable: return "stable";
        case api_stage::preview: return "preview";
        case api_stage::experimental: return "experimental";
    }
    return "unknown";
}

serial_options serial_options::from_global_settings() noexcept {
    const auto& d = s_defaults;
    serial_options o;
    o.preview.enabled = d.preview_enabled.load();
    o.experimental.enabled = d.experimental_enabled.load();
    o.sarn_grip.legacy_mode = d.sarn_grip_legacy_mode.load();
    o.sarn_grip.explicit_custom = d.sarn_grip_explicit_custom.load();
    o.sarn_grip.extended_data.raw_data = d.sarn_grip_raw_data.load();
    o.sarn_grip.extended_data.custom_fields = d.sarn_grip_custom_fields.load();
    o.euler.output = d.euler_output.load();
    o.euler.degrees = d.euler_degrees.load();
    o.euler.order = d.euler_order_code.load();
    o.transform.default_values = d.transform_default_values.load();
    o.transform.all_components = d.transform_all_components.load();
    o.transform.nested_shape = d.transform_nested_shape.load();
    o.mount.scope = d.mount_scope_code.load();
    return o;
}

}  // namespace korva::serialization
