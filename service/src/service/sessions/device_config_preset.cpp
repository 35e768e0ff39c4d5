// Its helpers share names with the device base's.
// build: own translation unit

#include "service/sessions/device_config_preset.hpp"

#include <cmath>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <numbers>
#include <string>

#include "core/json/glm.hpp"
#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/math/euler.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_codec_json.hpp"
#include "service/settings/setting_defs.hpp"

using korva::service::sessions::device_config;
using korva::service::sessions::device_config_preset;

namespace {

// A basis permutation that is not one of the 48 signed permutations fails
// the read: storing the identity instead would report a value never given.
void read_basis_permutation(korva::core::json::reader& r, korva::core::basis_converter& basis) {
    using korva::core::axes;
    using korva::core::json::error_code;
    r.skip_ws();
    const char* at = r.remaining().data();
    std::string text;
    r.read_string(text);
    if (!r.ok()) return;
    const std::string_view piece = std::string_view(text).substr(0, text.find(' '));
    const auto parsed = axes::parse(piece);
    if (!parsed || !korva::core::basis_converter::is_valid_permutation(*parsed))
        return r.fail(error_code::syntax_error, at);
    basis.permutation_from_string(text);
}

template <class Config>
void read_config(korva::core::json::reader& r, Config& v) {
    r.read_object([&](std::string_view key) {
        if (key == "mount_transform") {
            r.read(v.mount_transform);
        } else if (key == "workspace_transform_default") {
            r.read(v.workspace_transform_default);
        } else if (key == "basis") {
            if (r.try_null()) {
                if (r.ok()) v.basis.reset();
                return;
            }
            if (!v.basis) v.basis.emplace();
            r.read_object([&](std::string_view basis_key) {
                if (basis_key != "permutation") return r.skip_value();
                read_basis_permutation(r, *v.basis);
            });
        } else {
            r.skip_value();
        }
    });
}

// `cleared`: a reference whose members absent from `v` are written as null.
template <class Config>
void write_config(korva::core::json::writer& w, const Config& v, const Config* cleared = nullptr) {
    auto o = w.object();
    if (!v.mount_transform && cleared && cleared->mount_transform) {
        o.key_verbatim("mount_transform");
        w.null();
    }
    o.member_verbatim("mount_transform", v.mount_transform);
    if (v.basis) {
        o.key_verbatim("basis");
        auto b = w.object();
        b.member_verbatim("permutation", v.basis->permutation_to_string());
    } else if (cleared && cleared->basis) {
        o.key_verbatim("basis");
        w.null();
    }
    if (!v.workspace_transform_default && cleared && cleared->workspace_transform_default) {
        o.key_verbatim("workspace_transform_default");
        w.null();
    }
    o.member_verbatim("workspace_transform_default", v.workspace_transform_default);
}

}  // namespace

void korva::core::json::meta<device_config_preset>::read(json::reader& r, device_config_preset& v) {
    read_config(r, v);
}

void korva::core::json::meta<device_config_preset>::write(json::writer& w,
                                                          const device_config_preset& v) {
    write_config(w, v);
}

void korva::core::json::meta<device_config>::read(json::reader& r, device_config& v) {
    read_config(r, v);
}

void korva::core::json::meta<device_config>::write(json::writer& w, const device_config& v) {
    write_config(w, v);
}

void korva::core::json::meta<korva::service::settings::config_presets>::read(
    json::reader& r, service::settings::config_presets& v) {
    detail::read_record(r, v);
}

void korva::core::json::meta<korva::service::settings::config_presets>::write(
    json::writer& w, const service::settings::config_presets& v) {
    using presets = service::settings::config_presets;
    static const core::lasting<presets> table;
    auto o = w.object();
    boost::mp11::mp_for_each<boost::describe::describe_members<presets, boost::describe::mod_public>>(
        [&](auto member) {
            o.key_verbatim(member.name);
            write_config(w, v.*member.pointer, &((*table).*member.pointer));
        });
}

namespace korva::service::sessions {

std::string_view to_string(device_config_preset_name name) noexcept {
    return core::json::enum_name(name);
}

namespace {

using devices::device_type;
using devices::torvik_handedness;
using preset_slot = const device_config_preset settings::config_presets::*;

preset_slot by_hand(torvik_handedness h, preset_slot left, preset_slot right) {
    return h == torvik_handedness::left ? left : right;
}

// The slot of the table for a name and a device kind, or null.
preset_slot slot_of(device_config_preset_name name, device_type type, torvik_handedness h) {
    using settings::config_presets;
    using n = device_config_preset_name;
    switch (type) {
    case device_type::torvik3:
    case device_type::torvik3x:
        switch (name) {
        case n::device_defaults:
        case n::arm_front: return &config_presets::torvik_default;
        case n::arm_front_centered:
            return by_hand(h, &config_presets::torvik_arm_front_centered_left,
                           &config_presets::torvik_arm_front_centered_right);
        case n::led_front:
            return by_hand(h, &config_presets::torvik_led_front_left,
                           &config_presets::torvik_led_front_right);
        case n::led_front_centered:
            return by_hand(h, &config_presets::torvik_led_front_centered_left,
                           &config_presets::torvik_led_front_centered_right);
        default: return nullptr;
        }
    case device_type::pellan:
        switch (name) {
        case n::device_defaults:
        case n::arm_front: return &config_presets::pellan_default;
        case n::arm_front_centered: return &config_presets::pellan_centered;
        case n::pellan_zup: return &config_presets::pellan_zup;
        default: return nullptr;
        }
    case device_type::sarn_grip:
        return name == n::device_defaults ? &config_presets::sarn_grip_default : nullptr;
    case device_type::wireless_sarn_grip:
        return name == n::device_defaults ? &config_presets::wireless_sarn_grip_default : nullptr;
    case device_type::custom_sarn_grip:
        return name == n::device_defaults ? &config_presets::custom_sarn_grip_default : nullptr;
    default: return nullptr;
    }
}

bool finite(const glm::quat& q) noexcept {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

float squared_length(const glm::quat& q) noexcept {
    return q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
}

}  // namespace

bool try_get_config_preset(device_config_preset_name name, devices::device_type type,
                           devices::torvik_handedness handedness, device_config_preset& out) {
    const preset_slot slot = slot_of(name, type, handedness);
    if (!slot) return false;
    out = (*settings::presets_defaults.load()).*slot;
    return true;
}

bool try_get_config_preset(device_config_preset_name name, devices::device_type type,
                           device_config_preset& out) {
    return try_get_config_preset(name, type, torvik_handedness::unknown, out);
}

device_config_preset get_config_preset(device_config_preset_name name, devices::device_type type,
                                       devices::torvik_handedness handedness) {
    device_config_preset out;
    if (try_get_config_preset(name, type, handedness, out)) return out;
    KORVA_WARNING("'{}' preset isn't a valid {} preset. Return default.", name, type);
    return {};
}

device_config_preset get_config_preset(device_config_preset_name name, devices::device_type type) {
    return get_config_preset(name, type, torvik_handedness::unknown);
}

bool is_anchored_preset_mount(const core::transform& mount) noexcept {
    // A NaN component compares unequal too.
    return !(mount.position.x == 0.f && mount.position.y == 0.f && mount.position.z == 0.f);
}

core::transform reanchor_preset_mount(const core::transform& mount,
                                      const glm::quat& device_rotation) noexcept {
    if (!finite(device_rotation) || squared_length(device_rotation) <= 1e-12f) return mount;
    const glm::quat q = glm::normalize(device_rotation);
    if (!finite(q) || (q.x == 0.f && q.y == 0.f && q.z == 0.f && q.w == 1.f)) return mount;
    const glm::vec3& s = mount.scale;
    if (s.x == 0.f || s.y == 0.f || s.z == 0.f) return mount;
    glm::quat r = mount.rotation;
    r = finite(r) && squared_length(r) > 1e-12f ? glm::normalize(r) : glm::quat(1.f, 0.f, 0.f, 0.f);
    core::transform out = mount;
    out.position = r * (s * (q * ((glm::conjugate(r) * mount.position) / s)));
    return out;
}

bool preset_rotation_moved(const glm::quat& applied, const glm::quat& current,
                           float threshold_deg) noexcept {
    if (applied == current || applied == -current) return false;
    if (threshold_deg <= 0.f) return true;
    return core::math::angle_between(applied, current) * 57.29578f >= threshold_deg;
}

}  // namespace korva::service::sessions

namespace korva::service::settings {

namespace {

// A turn about Z by the half-angle formula, normalised; a zero length gives the identity.
glm::quat turn_about_z(float angle) {
    const float a = 0.f, b = 0.f, c = angle;
    const float ca = std::cos(a / 2), sa = std::sin(a / 2);
    const float cb = std::cos(b / 2), sb = std::sin(b / 2);
    const float cc = std::cos(c / 2), sc = std::sin(c / 2);
    glm::quat q(ca * cb * cc + sa * sb * sc,   // w
                sa * cb * cc - ca * sb * sc,   // x
                ca * sb * cc + sa * cb * sc,   // y
                ca * cb * sc - sa * sb * cc);  // z
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (length == 0.f) return {1.f, 0.f, 0.f, 0.f};
    return {q.w / length, q.x / length, q.y / length, q.z / length};
}

sessions::device_config_preset mounted(glm::vec3 position, glm::quat rotation, float scale = 1.f) {
    core::transform t;
    t.position = position;
    t.rotation = rotation;
    t.scale = glm::vec3(scale);
    return {.mount_transform = t, .basis = {}, .workspace_transform_default = {}};
}

}  // namespace

config_presets::config_presets() {
    constexpr float half_pi = std::numbers::pi_v<float> / 2;
    const glm::quat identity = turn_about_z(0.f);
    const glm::quat left = turn_about_z(half_pi);
    const glm::quat right = turn_about_z(-half_pi);
    torvik_default = mounted({0, 0, 0}, identity);
    torvik_arm_front_left = mounted({0, 0, 0}, identity);
    torvik_arm_front_right = mounted({0, 0, 0}, identity);
    torvik_arm_front_centered_left = mounted({0.022f, 0.165f, -0.2f}, identity);
    torvik_arm_front_centered_right = mounted({-0.022f, 0.165f, -0.2f}, identity);
    torvik_led_front_left = mounted({0, 0, 0}, left);
    torvik_led_front_right = mounted({0, 0, 0}, right);
    torvik_led_front_centered_left = mounted({-0.165f, 0.022f, -0.2f}, left);
    torvik_led_front_centered_right = mounted({0.165f, 0.022f, -0.2f}, right);
    pellan_default = mounted({0, 0, 0}, identity);
    pellan_centered = mounted({-0.12f, 0.1f, -0.05f}, identity);
    pellan_zup = mounted({-0.2f, 0, -0.03f}, identity, 1.5f);
    pellan_zup.basis = core::basis_converter(core::axes{{0, 2, 4}}, false);
}

core::setting_value<config_presets> presets_defaults;

namespace {

const bool s_registered = [] {
    core::bind_setting(setting_def_of("devices/presets"), presets_defaults);
    return true;
}();

}  // namespace

}  // namespace korva::service::settings
