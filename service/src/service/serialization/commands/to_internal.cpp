#include "service/serialization/commands/to_internal.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>

#include <glm/gtc/quaternion.hpp>

#include "core/json/meta.hpp"
#include "core/log.hpp"
#include "service/serialization/commands/reports.hpp"

namespace korva::serialization::commands {

namespace {

namespace sc = service::commands;
using service::sessions::device_config_preset_name;
using v3_1::command_data;

// Deprecated command names publish on every use; a message repeating one in
// thousands of entries still publishes only this many.
constexpr unsigned max_name_events_per_message = 32;

constexpr std::string_view deprecated_basis_field = "{basis {permutation: <permutation>}}";

glm::vec3 to_vec3(const std::variant<glm::vec3, core::math::angles3>& v) {
    if (const auto* a = std::get_if<core::math::angles3>(&v)) return {a->a0, a->a1, a->a2};
    return std::get<glm::vec3>(v);
}

core::math::angles3 to_angles3(const std::variant<glm::vec3, core::math::angles3>& v) {
    if (const auto* a = std::get_if<core::math::angles3>(&v)) return *a;
    return core::math::angles3(std::get<glm::vec3>(v));
}

// The current member when present, else the deprecated "values" (reported),
// else the missing value is reported and `out` left as it is.
template <class Out, class Convert>
void resolve_value(std::string_view command, const std::optional<Out>& current,
                   std::string_view current_name,
                   const std::optional<std::variant<glm::vec3, core::math::angles3>>& deprecated,
                   std::string_view deprecated_name, std::optional<Out>& out, Convert convert) {
    if (current) {
        out = current;
    } else if (!deprecated) {
        report_missing_value(command);
    } else {
        out = convert(*deprecated);
        report_deprecated_usage(command, current_name, deprecated_name, true);
    }
}

class converter {
public:
    explicit converter(const serial_options& options) : _options(options) {}

    void session(const v3_1::session_incoming_commands& block, sc::system_commands& batch) {
        auto& out = batch.session_commands;
        block.configure.for_each([&](v3_1::session_config_type type, const command_data& p) {
            session_configure(type, p, begin(out, p));
        });
        if (block.serialization) {
            auto& c = out.emplace_back();
            c.type = sc::session_command_type::configure_serialization;
            c.serialization = block.serialization->options;
            if (block.serialization->execute == false) c.flags |= sc::no_execute;
        }
        for (const auto& [name, text] : block.extra_configure)
            batch.session_extra_commands.push_back({name, text});
        block.commands.for_each(
            [&](v3_1::session_command_type type, const v3_1::session_command_data& p) {
                session_command(type, p, out);
            });
    }

    template <class Entry, class Internal>
    void devices(const std::vector<Entry>& entries, sc::per_device<Internal>& commands,
                 sc::per_device<sc::extra_command>& extra_commands,
                 sc::per_device<sc::extra_command>& extra_configure) {
        // Built in the entry itself: a batch reused from message to message
        // keeps each device's lists and their capacity.
        for (const auto& entry : entries) {
            auto& list = commands[entry.device_id];
            list.clear();
            entry.configure.for_each([&](v3_1::config_type type, const command_data& p) {
                configure(type, p, list);
            });
            entry.commands.for_each([&](auto type, const auto& p) { device_command(type, p, list); });
            extras(entry.extra_commands, extra_commands[entry.device_id]);
            extras(entry.extra_configure, extra_configure[entry.device_id]);
        }
    }

private:
    template <class C>
    static C& begin(std::vector<C>& list, const command_data& p) {
        auto& c = list.emplace_back();
        if (p.execute == false) c.flags |= sc::no_execute;
        return c;
    }

    static void extras(const v3_1::raw_map& map, std::vector<sc::extra_command>& out) {
        out.clear();
        out.reserve(map.size());
        for (const auto& [name, text] : map) out.push_back({name, text});
    }

    void name_deprecated(std::string_view command, std::string_view message) {
        if (_name_events++ < max_name_events_per_message)
            publish_command_deprecated(command, message);
    }

    void transform(const transform_patch& t, sc::command& c, std::string_view context) const {
        c.position = t.position;
        if (t.rotation) {
            const glm::quat q = t.rotation->as_quat(_options.euler.degrees, _options.euler.order);
            const float length2 = glm::dot(q, q);
            // Every rotation the sessions apply is taken as unit length.
            if (length2 > 0.f && std::isfinite(length2))
                c.rotation = q;
            else
                report_invalid_value(context, "transform.rotation", "zero-length rotation");
        }
        c.scale = t.scale;
    }

    // "transform" into the command, else its missing value reported.
    void transform_or_missing(const command_data& p, sc::command& c, std::string_view command) const {
        if (p.transform)
            transform(*p.transform, c, command);
        else
            report_missing_value(command);
    }

    static void basis(const core::axes& a, bool deprecated_format, sc::command& c,
                      std::string_view command, const command_data& p) {
        c.basis.emplace(a, deprecated_format, false);
        if (p.permutation_invalid) report_invalid_permutation(command);
    }

    // "permutation", else the deprecated "basis" (reported), else missing.
    static void basis_or_deprecated(const command_data& p, bool deprecated_format, sc::command& c,
                                    std::string_view command) {
        if (p.permutation)
            basis(*p.permutation, deprecated_format, c, command, p);
        else if (p.basis) {
            basis(p.basis->get_permutation(), deprecated_format, c, command, p);
            report_deprecated_usage(command, "permutation", deprecated_basis_field, true);
        } else
            report_missing_value(command);
    }

    static std::optional<service::sessions::config_scope> scope(
        const std::optional<v3_1::config_scope>& s) {
        using service::sessions::config_scope;
        if (s == v3_1::config_scope::session) return config_scope::session;
        if (s == v3_1::config_scope::device) return config_scope::device;
        return std::nullopt;
    }

    static std::optional<sc::body_orientation_trigger_mode> trigger_mode(
        const std::optional<v3_1::body_orientation_trigger_mode>& m) {
        using v3_1::body_orientation_trigger_mode;
        if (m == body_orientation_trigger_mode::freeze) return sc::body_orientation_trigger_mode::freeze;
        if (m == body_orientation_trigger_mode::inkwell) return sc::body_orientation_trigger_mode::inkwell;
        if (m == body_orientation_trigger_mode::continuous)
            return sc::body_orientation_trigger_mode::continuous;
        return std::nullopt;
    }

    static void preset(const command_data& p, sc::command& c, std::string_view command) {
        if (p.preset)
            c.preset = map_preset_name(*p.preset);
        else
            report_missing_value(command);
    }

    void session_configure(v3_1::session_config_type type, const command_data& p,
                           sc::session_command& c) {
        using v3_1::session_config_type;
        switch (type) {
        case session_config_type::unknown:
            break;
        case session_config_type::profile:
            c.type = sc::session_command_type::configure_profile;
            c.name = p.name;
            c.required_version = p.required_version;
            if (!p.name) report_missing_value("configure.profile");
            break;
        case session_config_type::basis:
            c.type = sc::session_command_type::configure_basis;
            basis_or_deprecated(p, false, c, "configure.basis");
            break;
        }
    }

    void session_command(v3_1::session_command_type type, const v3_1::session_command_data& p,
                         std::vector<sc::session_command>& out) {
        using v3_1::session_command_type;
        switch (type) {
        case session_command_type::set_basis:
            name_deprecated("session.set_basis",
                            "Please use 'session.configure.basis' and check the new permutation "
                            "format");
            break;
        case session_command_type::set_coordinate_origin:
            name_deprecated("set_coordinate_origin",
                            "Please use 'configure.preset' on individual devices instead");
            break;
        case session_command_type::force_render_state:
            name_deprecated("force_render_state", "Please use 'force_render_full_state'");
            break;
        default:
            break;
        }
        auto& c = begin(out, p);
        switch (type) {
        case session_command_type::unknown:
            break;
        case session_command_type::force_render_full_state:
        case session_command_type::force_render_state:
            c.type = sc::session_command_type::force_render_full_state;
            if (_options.experimental.enabled && p.refresh && p.refresh->config)
                c.refresh = p.refresh->config->mount.value_or(false);
            break;
        case session_command_type::set_basis:
            c.type = sc::session_command_type::set_basis;
            basis_or_deprecated(p, true, c, "set_basis_deprecated");
            break;
        case session_command_type::set_transform:
            c.type = sc::session_command_type::set_transform;
            transform_or_missing(p, c, "set_transform");
            break;
        case session_command_type::set_coordinate_origin:
            c.type = sc::session_command_type::set_config_preset;
            if (p.preset) {
                c.preset = map_preset_name(*p.preset);
            } else if (p.coordinate_origin) {
                c.preset = map_preset_name(*p.coordinate_origin);
                report_deprecated_usage("set_config_preset", "preset", "coordinate_origin", true);
            } else {
                report_missing_value("set_config_preset");
            }
            break;
        }
    }

    // Arm configure entries.
    void configure(v3_1::config_type type, const command_data& p,
                   std::vector<sc::torvik_command>& list) {
        using T = sc::torvik_command_type;
        using v3_1::config_type;
        auto& c = begin(list, p);
        const bool preview = _options.preview.enabled;
        switch (type) {
        case config_type::unknown:
            break;
        case config_type::basis:
            c.type = T::configure_basis;
            if (p.permutation)
                basis(*p.permutation, false, c, "configure.basis", p);
            else
                report_missing_value("configure.basis");
            break;
        case config_type::preset:
            c.type = T::configure_preset;
            preset(p, c, "configure.preset");
            break;
        case config_type::mount:
            c.type = T::configure_mount;
            if (preview) c.scope = scope(p.scope);
            if (_options.experimental.enabled && p.pivot) {
                if (p.pivot->position)
                    c.pivot = p.pivot->position;
                else
                    c.clear_pivot = true;
            }
            if (p.transform) transform(*p.transform, c, "configure.mount");
            if (!p.transform && !c.pivot && !c.clear_pivot) report_missing_value("configure.mount");
            break;
        case config_type::body_orientation:
            c.type = T::configure_body_orientation;
            if (preview) c.trigger_mode = trigger_mode(p.trigger_mode);
            if (!c.trigger_mode) report_missing_value("configure.body_orientation");
            break;
        case config_type::force_gate:
            c.type = T::configure_force_gate;
            c.gain = p.gain;
            if (!p.gain) report_missing_value("configure.force_gate");
            break;
        case config_type::force_scale:
            if (!preview) break;
            c.type = T::configure_force_scale;
            c.scope = scope(p.scope);
            if (p.gain) {
                // The force scale setting's own range.
                const float gain = std::isnan(*p.gain) ? 0.f : std::clamp(*p.gain, 0.f, 2.f);
                if (gain != *p.gain)
                    report_invalid_value("configure.force_scale", "gain", "clamped to [0, 2]");
                c.gain = gain;
            } else {
                report_missing_value("configure.force_scale");
            }
            break;
        case config_type::damping:
            if (p.scalar) {
                c.type = T::uniform_damping;
                c.scalar = p.scalar;
                if (p.vector) {
                    const auto flags = c.flags;
                    auto& d = list.emplace_back();
                    d.flags = flags;
                    d.type = T::directional_damping;
                    d.vector = p.vector;
                }
            } else if (p.vector) {
                c.type = T::directional_damping;
                c.vector = p.vector;
            } else {
                report_missing_value("configure.damping");
            }
            break;
        }
    }

    // Configure entries of both grip kinds.
    template <class Internal>
    void configure(v3_1::config_type type, const command_data& p, std::vector<Internal>& list) {
        using T = decltype(Internal::type);
        using v3_1::config_type;
        auto& c = begin(list, p);
        switch (type) {
        case config_type::basis:
            c.type = T::configure_basis;
            if (p.permutation)
                basis(*p.permutation, false, c, "configure.basis", p);
            else
                report_missing_value("configure.basis");
            break;
        case config_type::preset:
            c.type = T::configure_preset;
            preset(p, c, "configure.preset");
            break;
        case config_type::mount:
            c.type = T::configure_mount;
            transform_or_missing(p, c, "configure.mount");
            break;
        default:
            break;
        }
    }

    void device_command(v3_1::torvik_command_type type, const v3_1::torvik_command_data& p,
                        std::vector<sc::torvik_command>& list) {
        using T = sc::torvik_command_type;
        using W = v3_1::torvik_command_type;
        if (type == W::set_angular_torque)
            name_deprecated("`set_angular_torque`", "Please use 'set_angular_torques'");
        else if (type == W::probe_cursor_position || type == W::probe_angular_position)
            name_deprecated("`probe_cursor_position` or `probe_angular_position`",
                            "Please use 'probe_position'");
        auto& c = begin(list, p);
        switch (type) {
        case W::unknown:
            break;
        case W::set_transform:
            c.type = T::set_transform;
            transform_or_missing(p, c, "set_transform");
            if (_options.experimental.enabled && p.pivot) c.pivot = p.pivot->position;
            break;
        case W::set_cursor_position:
            c.type = T::set_cursor_position;
            resolve_value("set_cursor_position", p.position, "position", p.values, "values",
                          c.position, to_vec3);
            break;
        case W::set_cursor_force:
            c.type = T::set_cursor_force;
            resolve_value("set_cursor_force", p.vector, "vector", p.values, "values", c.vector,
                          to_vec3);
            break;
        case W::set_angular_position:
            c.type = T::set_angular_position;
            resolve_value("set_angular_position", p.angles, "angles", p.values, "values",
                          c.angles, to_angles3);
            break;
        case W::set_angular_torques:
        case W::set_angular_torque:
            c.type = T::set_angular_torques;
            resolve_value("set_angular_torques", p.torques, "torques", p.values, "values",
                          c.torques, to_angles3);
            break;
        case W::probe_position:
        case W::probe_cursor_position:
        case W::probe_angular_position:
            c.type = T::probe_position;
            break;
        }
    }

    void device_command(v3_1::sarn_grip_command_type type, const v3_1::sarn_grip_command_data& p,
                        std::vector<sc::sarn_grip_command>& list) {
        using T = sc::sarn_grip_command_type;
        using W = v3_1::sarn_grip_command_type;
        auto& c = begin(list, p);
        switch (type) {
        case W::unknown:
            break;
        case W::set_transform:
            c.type = T::set_transform;
            transform_or_missing(p, c, "set_transform");
            break;
        case W::probe_orientation:
            c.type = T::probe_orientation;
            break;
        }
    }

    void device_command(v3_1::wireless_sarn_grip_command_type type,
                        const v3_1::wireless_sarn_grip_command_data& p,
                        std::vector<sc::wireless_sarn_grip_command>& list) {
        using T = sc::wireless_sarn_grip_command_type;
        using W = v3_1::wireless_sarn_grip_command_type;
        auto& c = begin(list, p);
        switch (type) {
        case W::unknown:
            break;
        case W::set_transform:
            c.type = T::set_transform;
            transform_or_missing(p, c, "set_transform");
            break;
        case W::set_extension_data:
            c.type = T::set_extension_data;
            c.extension_data = p.extension_data;
            if (!p.extension_data) report_unparsed_command(core::json::enum_name(type));
            break;
        case W::probe_orientation:
            c.type = T::probe_orientation;
            break;
        }
    }

    const serial_options& _options;
    unsigned _name_events = 0;
};

}  // namespace

void to_internal(const sessions::v3_1::preset_name& name, device_config_preset_name& out) {
    using sessions::v3_1::preset_name;
    switch (name) {
    case preset_name::arm_front_centered:
    case preset_name::workspace_center:
        out = device_config_preset_name::arm_front_centered;
        break;
    case preset_name::led_front:
        out = device_config_preset_name::led_front;
        break;
    case preset_name::led_front_centered:
        out = device_config_preset_name::led_front_centered;
        break;
    case preset_name::custom:
        out = device_config_preset_name::custom;
        break;
    default:
        out = device_config_preset_name::device_defaults;
        break;
    }
}

device_config_preset_name map_preset_name(const sessions::v3_1::preset_name& name) {
    auto out = device_config_preset_name::device_defaults;
    to_internal(name, out);
    return out;
}

void to_internal(const v3_1::incoming_commands& message, sc::system_commands& batch,
                 const serial_options& options) {
    converter c(options);
    batch.session_id = message.session_id;
    c.session(message.session, batch);
    c.devices(message.torvik3, batch.torvik_commands, batch.torvik_extra_commands,
              batch.torvik_configures);
    c.devices(message.sarn_grip, batch.sarn_grip_commands, batch.sarn_grip_extra_commands,
              batch.sarn_grip_configures);
    c.devices(message.wireless_sarn_grip, batch.wireless_sarn_grip_commands,
              batch.wireless_sarn_grip_extra_commands, batch.wireless_sarn_grip_configures);
}

void to_internal(const v3_0::devices_commands& message, sc::system_commands& batch) {
    using W = v3_0::torvik_command_type;
    using T = sc::torvik_command_type;
    for (const auto& [id, records] : message.torvik3) {
        auto& list = batch.torvik_commands[id];
        list.clear();
        list.reserve(records.size());
        for (const auto& r : records) {
            auto& c = list.emplace_back();
            switch (r.command) {
            case W::unknown:
                break;
            case W::set_cursor_position:
                c.type = T::set_cursor_position;
                c.position = to_vec3(r.values);
                break;
            case W::set_cursor_force:
                c.type = T::set_cursor_force;
                c.vector = to_vec3(r.values);
                break;
            case W::set_angular_position:
                c.type = T::set_angular_position;
                c.angles = to_angles3(r.values);
                break;
            case W::set_angular_torque:
                c.type = T::set_angular_torques;
                c.torques = to_angles3(r.values);
                break;
            case W::probe_position:
            case W::probe_angles:
                c.type = T::probe_position;
                break;
            }
        }
    }
    for (const auto& [id, records] : message.sarn_grip) {
        auto& list = batch.sarn_grip_commands[id];
        list.assign(records.size(), {});
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].command == v3_0::sarn_grip_command_type::probe_orientation)
                list[i].type = sc::sarn_grip_command_type::probe_orientation;
    }
    for (const auto& [id, records] : message.wireless_sarn_grip) {
        auto& list = batch.wireless_sarn_grip_commands[id];
        list.assign(records.size(), {});
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].command == v3_0::wireless_sarn_grip_command_type::probe_orientation)
                list[i].type = sc::wireless_sarn_grip_command_type::probe_orientation;
    }
}

}  // namespace korva::serialization::commands

namespace korva::serialization::commands::v3_1 {

transform_patch to_serializable(const core::transform& t, const serial_options& options) {
    auto patch = transform_patch::from(t, true);
    if (patch.rotation) patch.rotation->prepare_euler_output(options);
    return patch;
}

}  // namespace korva::serialization::commands::v3_1
