// Forces and motion commands of the arm.
#include <cmath>

#include "core/log.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {
namespace {

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

protocol::float3 array_of(const glm::vec3& v) { return {v.x, v.y, v.z}; }
glm::vec3 vec_of(const angles3& a) { return {a.a0, a.a1, a.a2}; }

}  // namespace

void torvik3::wake_if_idle() {
    if (!_in_use) _client.send_wakeup();
}

void torvik3::add_end_effector_force(const vec3& force) {
    std::lock_guard command(_command_mutex);
    wake_if_idle();
    _control_mode = 2;
    _control_domain = 1;
    const vec3 scaled = force * _force_scale;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        s.cursor_force = scaled * _gate.applied_gain;
        // A non-finite force is sent as zero, so it weighs nothing in the damper.
        _gate.gate_force_magnitude = finite(scaled) ? glm::length(scaled) : 0.f;
        s.current_cursor_position = s.current_joints_torques = s.current_joints_angles = vec3(0.f);
        s.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
}

void torvik3::add_module_force(const vec3& force) {
    std::lock_guard command(_command_mutex);
    wake_if_idle();
    _control_mode = 2;
    _control_domain = 1;
    {
        std::lock_guard lock(_state_mutex);
        _state.module_force += force * _force_scale;
        _state.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
}

void torvik3::add_directional_damping(const vec3& damping) {
    std::lock_guard command(_command_mutex);
    {
        std::lock_guard lock(_state_mutex);
        _state.directional_damping = damping;
        _state.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
}

void torvik3::add_uniform_damping(float damping) {
    std::lock_guard command(_command_mutex);
    {
        std::lock_guard lock(_state_mutex);
        _state.uniform_damping = damping;
        _state.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
}

void torvik3::add_joints_torques(const angles3& torques) {
    std::lock_guard command(_command_mutex);
    wake_if_idle();
    _control_mode = 2;
    _control_domain = 2;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        s.joints_torques += vec_of(torques);
        s.current_cursor_force = s.current_cursor_position = s.current_joints_angles = vec3(0.f);
        s.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
}

void torvik3::send_end_effector_position(const vec3& position) {
    if (!finite(position)) return warn_non_finite("cursor position target");
    std::lock_guard command(_command_mutex);
    wake_if_idle();
    _control_mode = 3;
    _control_domain = 1;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        s.current_cursor_force = s.current_joints_torques = s.current_joints_angles = vec3(0.f);
        s.current_cursor_position = position;
        s.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
    _client.set_cursor_position(array_of(position));
}

void torvik3::send_joints_angles(const angles3& angles) {
    const vec3 target = vec_of(angles);
    if (!finite(target)) return warn_non_finite("joint angle target");
    std::lock_guard command(_command_mutex);
    wake_if_idle();
    _control_mode = 3;
    _control_domain = 2;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        s.current_cursor_force = s.current_cursor_position = s.current_joints_torques = vec3(0.f);
        s.current_joints_angles = target;
        s.in_use = true;
    }
    _in_use = true;
    stamp_last_request();
    _client.set_joints_angles(array_of(target));
}

void torvik3::send_wakeup_to_idle() {
    std::lock_guard command(_command_mutex);
    _client.send_wakeup();
}

void torvik3::send_forces() {
    std::lock_guard command(_command_mutex);
    if (_control_mode != 2) return;
    if (_control_domain == 1) {
        enum class form { plain, per_axis, uniform } how = form::plain;
        vec3 total, damping;
        float uniform = -1.f;
        const char* refused = nullptr;
        {
            std::lock_guard lock(_state_mutex);
            auto& s = _state;
            total = s.cursor_force + s.module_force;
            if (!finite(total)) {
                total = vec3(0.f);
                refused = "cursor force";
            }
            if (s.directional_damping != vec3(0.f)) {
                if (finite(s.directional_damping)) {
                    how = form::per_axis;
                    damping = s.directional_damping;
                } else {
                    refused = "cursor damping";
                }
                s.directional_damping = vec3(0.f);
            }
            if (how == form::plain && !(s.uniform_damping < 0.f)) {
                if (std::isfinite(s.uniform_damping)) {
                    how = form::uniform;
                    uniform = s.uniform_damping;
                } else {
                    refused = "cursor damping";
                }
                s.uniform_damping = -1.0f;
            }
            s.cursor_force = s.module_force = vec3(0.f);
            s.current_cursor_force = total;
        }
        switch (how) {
            case form::per_axis:
                _client.set_cursor_force_damping(array_of(total), array_of(damping));
                break;
            case form::uniform: _client.set_cursor_force_damping(array_of(total), uniform); break;
            case form::plain: _client.set_cursor_force(array_of(total)); break;
        }
        if (refused) warn_non_finite(refused);
    } else if (_control_domain == 2) {
        vec3 torques;
        bool refused = false;
        {
            std::lock_guard lock(_state_mutex);
            auto& s = _state;
            torques = s.joints_torques;
            if (!finite(torques)) {
                torques = vec3(0.f);
                refused = true;
            }
            s.current_joints_torques = torques;
            s.joints_torques = vec3(0.f);
        }
        _client.set_joints_torque(array_of(torques));
        if (refused) warn_non_finite("joint torques");
    }
}

torvik3::vec3 torvik3::get_cursor_position_output() const {
    return _motion.load().cursor_position;
}

std::optional<torvik3::vec3> torvik3::get_reported_cursor_position() const {
    const auto m = _motion.load();
    if (!m.cursor_position_received) return std::nullopt;
    return m.cursor_position;
}

torvik3::vec3 torvik3::get_current_cursor_force_output() const {
    std::lock_guard lock(_state_mutex);
    return _state.current_cursor_force;
}

torvik3::vec3 torvik3::get_cursor_velocity_output() const {
    return _cursor_velocity.load();
}

static_assert(sizeof(torvik3::motion_summary) <= 40, "five words for the lock-free read");

torvik3::motion_summary torvik3::get_motion_summary() const { return _motion.load(); }

void torvik3::publish_motion_locked() noexcept {
    _motion.store({.handedness = _state.handedness,
                   .mode = _state.mode,
                   .cursor_position = _state.cursor_position,
                   .angular_velocity = _state.angular_velocity,
                   .model = _state.model,
                   .cursor_position_received = _state.cursor_position_received,
                   .spoofing = _spoofing.load(std::memory_order_relaxed)});
}

}  // namespace korva::devices
