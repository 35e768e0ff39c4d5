#include "devices/safety_config.hpp"

namespace korva::devices {
namespace {

// low, middle, high
using thresholds = std::array<float, 3>;

float pick(const std::string& preset, const thresholds& t) {
    if (preset == "low") return t[0];
    if (preset == "high") return t[2];
    return t[1];
}

}  // namespace

safety_config_writable default_safety_config() { return safety_config_writable{}; }

bool is_valid_safety_preset(std::string_view name) noexcept {
    return name == "low" || name == "middle" || name == "high";
}

std::string validate_safety_config(const safety_config_writable& c) {
    if (c.schema_version != 1) return "unsupported schema_version";
    if (!is_valid_safety_preset(c.risk_total_preset)) return "invalid risk_total_preset";
    if (!is_valid_safety_preset(c.high_velocity_preset)) return "invalid high_velocity_preset";
    if (!is_valid_safety_preset(c.held_slip_preset)) return "invalid held_slip_preset";
    if (!is_valid_safety_preset(c.held_static_velocity_preset))
        return "invalid held_static_velocity_preset";
    return {};
}

protocol::torvik3_device_config_safety_set_payload build_safety_config_wire_payload(
    const safety_config_writable& c, device_type type) {
    protocol::torvik3_device_config_safety_set_payload p;
    // The gravity switch is bit 2 and auto-scaling bit 3, unlike their JSON order.
    p.feature_flags = static_cast<std::uint8_t>((c.stationary_preload_safety_enabled ? 0x01 : 0) |
                                                (c.workspace_boundary_safety_enabled ? 0x02 : 0) |
                                                (c.auto_gravity_compensation_enabled ? 0x04 : 0) |
                                                (c.workspace_auto_scaling_enabled ? 0x08 : 0));
    const bool x = type == device_type::torvik3x;
    const bool pellan = type == device_type::pellan;
    const thresholds risk = x ? thresholds{0.8f, 0.75f, 0.5f}
                            : pellan ? thresholds{0.6f, 0.5f, 0.4f}
                                     : thresholds{0.6f, 0.53f, 0.41f};
    const thresholds velocity = x ? thresholds{2.0f, 1.7f, 1.4f} : thresholds{1.9f, 1.7f, 1.4f};
    p.risk_total_threshold = pick(c.risk_total_preset, risk);
    p.high_velocity_threshold = pick(c.high_velocity_preset, velocity);
    p.held_slip_threshold = pick(c.held_slip_preset, {1.5f, 1.2f, 1.1f});
    p.held_static_velocity_threshold = pick(c.held_static_velocity_preset, {0.02f, 0.012f, 0.006f});
    return p;
}

}  // namespace korva::devices
