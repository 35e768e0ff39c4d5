#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"

namespace korva::service {
class devices_manager;
class pairing;
struct service_context;
}  // namespace korva::service

// s = 2(yz + wx), the z component of the grip's own y axis: upright at s >= threshold.
bool checking_stopper_activation(const glm::quat& q, float threshold);
bool checking_stopper_deactivation(const glm::quat& q, float threshold);
// The popup's whole scale step of a mount scale s: s - 0.5 rounded, within 1-5.
std::uint8_t scale_popup_level(double s);

// Freezes every ready arm while a grip is held upright (with its button and,
// as configured, its hall reading), with client commands off service-wide;
// releases after an out-of-cone debounce, or at once when a held arm is moved.
// While it holds, a wireless grip's button a or b asks for the scale popup.
// Main-loop thread only.
class grip_hook {
public:
    static constexpr float k_upright_threshold = 0.85f;
    static constexpr float k_angular_velocity_deg_s = 30.f;
    static constexpr std::uint64_t k_scale_popup_cooldown_ms = 300;

    struct hold_target {
        std::int32_t kind = 1;  // 1 cursor position, 2 joint angles
        std::string arm_id;
        std::weak_ptr<korva::devices::torvik3> arm;
        glm::vec3 setpoint{0.f};
    };

    grip_hook(korva::service::service_context& context, korva::service::devices_manager& devices,
              korva::service::pairing& pairings);

    void update();

    void start();
    void stop();
    void lock();
    void unlock();
    void capture_hold_targets();
    void hold_positions();

    bool check_activation();
    bool check_deactivation();
    bool check_movement_deactivation();
    bool check_legacy_any_grip_activation();
    bool check_legacy_all_grips_deactivated();
    bool check_grip_activation_by_id(const std::string& grip_id) const;
    bool check_grip_deactivation_by_id(const std::string& grip_id) const;
    bool check_sarn_grip_activation(const std::shared_ptr<korva::devices::sarn_grip>& grip) const;
    bool check_sarn_grip_deactivation(const std::shared_ptr<korva::devices::sarn_grip>& grip) const;
    bool check_wireless_sarn_grip_activation(
        const std::shared_ptr<korva::devices::wireless_sarn_grip>& grip) const;
    bool check_wireless_sarn_grip_deactivation(
        const std::shared_ptr<korva::devices::wireless_sarn_grip>& grip) const;
    void check_scale_popup_trigger();

    bool started() const noexcept { return _started; }
    bool locked() const noexcept { return _locked; }
    const std::vector<hold_target>& hold_targets() const noexcept { return _hold_targets; }

private:
    // Still the object the devices manager holds under its id: a replaced or
    // removed arm is no target any more.
    std::shared_ptr<korva::devices::torvik3> live_arm(const hold_target& target) const;
    static std::uint8_t scale_level_of(const std::string& arm_id);

    korva::service::service_context& _context;
    korva::service::devices_manager& _devices;
    korva::service::pairing& _pairings;
    bool _started = false;
    bool _locked = false;
    bool _debounce_active = false;
    std::uint64_t _debounce_start_ms = 0;  // the events' steady clock
    std::vector<hold_target> _hold_targets;
    std::unordered_map<std::string, bool> _previous_button_a;
    std::unordered_map<std::string, bool> _previous_button_b;
    std::uint64_t _next_scale_check_ms = 0;
    // Every listed arm, ready or not, listed again only once the device lookup
    // epoch moves: an unlocked tick copies no list.
    void follow_arms();
    std::vector<std::shared_ptr<korva::devices::torvik3>> _arms;
    std::uint64_t _arms_epoch = 0;
    // Scratch kept from tick to tick: an unlocked tick allocates nothing.
    std::vector<std::shared_ptr<korva::devices::sarn_grip>> _wired;
    std::vector<std::shared_ptr<korva::devices::wireless_sarn_grip>> _wireless;
};
