#include "service/sessions/device_config_preset.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "core/json/glm.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_codec_json.hpp"
#include "service/settings/setting_defs.hpp"

using korva::service::sessions::device_config_preset;

void korva::core::json::meta<device_config_preset>::read(json::reader& r, device_config_preset& v) {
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
                std::string text;
                r.read_string(text);
                if (r.ok()) v.basis->permutation_from_string(text);
            });
        } else {
            r.skip_value();
        }
    });
}

void korva::core::json::meta<device_config_preset>::write(json::writer& w,
                                                          const device_config_preset& v) {
    auto o = w.object();
    o.member_verbatim("mount_transform", v.mount_transform);
    if (v.basis) {
        o.key_verbatim("basis");
        auto b = w.object();
        b.member_verbatim("permutation", v.basis->permutation_to_string());
    }
    o.member_verbatim("workspace_transform_default", v.workspace_transform_default);
}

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
