#pragma once

// A session's view of one arm: the drive lock shared by the sessions of one
// manager, forces and motion carried from the session's spaces into the
// device's, the getters that read the arm back, the force gate, the force
// scale and the session-scoped safety configuration.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "core/math/euler.hpp"
#include "core/setting_value.hpp"
#include "devices/safety_config.hpp"
#include "devices/types.hpp"
#include "service/commands/system_commands.hpp"
#include "service/events/event_gates.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace korva::service::settings {

// How long (ms) a session holds an arm's drive lock without commands.
inline core::setting_value<std::uint32_t> DEVICE_DRIVE_TIMEOUT_MS{2000};
// Global multiplier on every force a session sends to an arm.
inline core::setting_value<float> s_force_scale{1.0f};
// The per-session force multiplier new sessions start with.
inline core::setting_value<float> s_session_force_scale_default{1.0f};
// Window (ms) to take the drive lock back after a voluntary force_scale=0 release.
inline core::setting_value<std::uint32_t> s_force_scale_handback_ms{200};

}  // namespace korva::service::settings

namespace korva::service::sessions {

// The drive lock of one arm, shared by the arm views of one manager's
// sessions. Times are milliseconds of the events' steady clock.
struct device_drive_state : std::enable_shared_from_this<device_drive_state> {
    std::mutex mutex;  // also serializes every force-gate write
    std::uint32_t owner_session = 0;  // 0: nobody
    std::uint64_t last_drive_ms = 0;
    events::event_gate busy{k_device_busy_period_ms};
    std::uint32_t handback_session = 0;  // released with force scale 0; 0: none
};

class torvik3 : public device_base {
public:
    using angles3 = core::math::angles3;

    using device_drive_state = sessions::device_drive_state;

    // Force scales are kept within the settings' range.
    static constexpr float k_max_force_scale = 2.0f;
    static constexpr std::uint64_t k_missing_warn_interval_ms = 10'000;
    static constexpr std::uint64_t k_non_finite_warn_interval_ms = 10'000;

    torvik3(const std::shared_ptr<devices::torvik3>& device, std::uint32_t session_id);
    torvik3(std::uint32_t session_id, std::string device_id, devices::device_type type,
            devices::torvik_handedness handedness,
            device_config_preset_name preset = device_config_preset_name::device_defaults);
    // The whole configuration as given, preset `custom`; no preset is applied.
    torvik3(std::uint32_t session_id, std::string device_id, devices::device_type type,
            devices::torvik_handedness handedness, const device_config& config);
    ~torvik3() override;

    // --- registration
    void bind_drive_state(std::shared_ptr<device_drive_state> state);
    std::shared_ptr<device_drive_state> get_drive_state() const;
    void set_force_gate_tag(std::uint64_t tag);
    std::uint64_t get_force_gate_tag() const noexcept { return _force_gate_tag.load(); }
    devices::torvik_handedness get_handedness() const noexcept { return _handedness; }

    // --- drive lock
    bool try_drive_device(std::shared_ptr<devices::torvik3>& out);
    bool is_driven();
    void release_if_owned();
    void send_device_busy_event();
    static bool drive_lock_expired_no_lock(const device_drive_state& state, std::uint64_t now_ms);

    // --- forces and motion: true when the request reached the device
    // The hold buffer's replay: its tick's reading of the events' clock and
    // the device it found for this view (null: none), used in place of both.
    struct held_drive {
        std::uint64_t now_ms = 0;
        devices::torvik3* device = nullptr;
    };
    bool add_cursor_force(const glm::vec3& force, space s);
    bool add_cursor_force(const glm::vec3& force, space s, const held_drive& held);
    bool add_joints_torques(const angles3& torques, const held_drive& held);
    bool send_cursor_position(const glm::vec3& position, space s, const held_drive& held);
    bool send_joints_angles(const angles3& angles, const held_drive& held);
    bool add_module_force(const glm::vec3& force, space s);
    // The same, with the device-space force it added (zero when refused).
    bool add_module_force(const glm::vec3& force, space s, glm::vec3& added);
    bool add_joints_torques(const angles3& torques);
    bool send_cursor_position(const glm::vec3& position, space s);
    bool send_joints_angles(const angles3& angles);
    bool add_directional_damping(const glm::vec3& damping, space s);
    bool add_uniform_damping(float damping);
    bool probe_positional_information();

    // --- getters: zeros without a device
    glm::vec3 get_cursor_position(space s) const;
    glm::vec3 get_cursor_velocity(space s) const;
    angles3 get_joints_angles() const;
    angles3 get_joints_velocities() const;
    glm::vec3 get_current_cursor_force(space s) const;
    glm::vec3 get_current_cursor_position(space s) const;
    angles3 get_current_joints_torques() const;
    glm::vec3 get_directional_damping(space s) const;
    float get_uniform_damping() const;
    glm::vec3 get_cursor_offset(space s) const;

    // --- arm-only operations
    std::optional<bool> is_calibrated() const;
    std::optional<commands::body_orientation_trigger_mode> get_active_trigger_mode() const;
    bool set_imu_orientation_trigger_mode(commands::body_orientation_trigger_mode mode);
    bool request_mount_reference_refresh();

    // --- force gate
    float get_force_gate_gain() const;
    bool set_force_gate_gain(float gain);
    bool reset_force_gate();
    // The caller holds the drive state's mutex.
    void apply_force_gate_no_lock(devices::torvik3& device);
    void retire_force_gate();

    // --- force scale and overlay
    float get_force_scale(config_scope scope) const;
    bool set_force_scale(float scale, config_scope scope);
    bool reset_force_scale(config_scope scope);
    void set_force_scale_overlay(float factor);
    float get_force_scale_overlay() const noexcept { return _force_scale_overlay.load(); }
    void recover_force_scale_if_borrower_left(std::uint32_t closing);

    // --- session-scoped safety configuration
    bool get_safety_config(devices::safety_config_writable& out) const;
    bool set_safety_config(const devices::safety_config_writable& config);
    bool restore_safety_baseline();

    // --- device-backed overrides
    device_config_preset get_default_preset() const override;
    bool get_preset(device_config_preset_name name, device_config_preset& out) const override;
    bool has_device_mount_storage() const override;
    bool store_mount_to_device(const core::transform& t, space s) override;
    std::optional<core::transform> load_mount_from_device(space s) const override;
    glm::quat load_device_mount_rotation() const override;
    std::uint64_t device_mount_rotation_version() const override;
    std::optional<glm::quat> try_load_device_mount_rotation() const override;
    std::shared_ptr<devices::device_base> resolve_device_base() const override;
    std::optional<glm::vec3> motion_lock_raw_point() const override;

private:
    // The drive-lock test; the caller holds the drive state's mutex.
    bool is_driven_no_lock(device_drive_state& state, std::uint64_t now_ms);
    void unlock_no_lock(device_drive_state& state);
    void send_device_busy_event_no_lock(device_drive_state& state, std::uint64_t now_ms);
    // The drive lock at `now_ms` and the device it drives, which `find` gives
    // once the lock is this session's (null: none, or the lock is not ours).
    template <class Find>
    devices::torvik3* drive_at(std::uint64_t now_ms, Find find);
    // The device to drive now: through `held` when given, else looked up.
    devices::torvik3* drive(const held_drive* held, std::shared_ptr<devices::torvik3>& keep);
    // Shared tail of the three force forms: scale check, drive, hand over.
    template <class Value, class Send>
    bool drive_with_force(const Value& value, const char* what, const char* missing_line,
                          Send send, const held_drive* held = nullptr);
    bool send_cursor_position(const glm::vec3& position, space s, const held_drive* held);
    bool send_joints_angles(const angles3& angles, const held_drive* held);
    bool add_joints_torques(const angles3& torques, const held_drive* held);
    // A getter's read of the arm, or `none` with the TRACE line without one.
    template <class T, class Read>
    T read_or(T none, Read read) const;
    // Shared body of the two damping forms: lookup, capability, scales.
    template <class Value, class Send>
    bool dampen(const char* what, const char* missing_line, Value value, Send send);
    // At most one WARNING per interval for this view.
    void warn_non_finite(const char* what);
    float resolved_force_gate_gain() const;

    devices::torvik_handedness _handedness = devices::torvik_handedness::unknown;
    std::atomic<std::uint64_t> _force_gate_tag{0};
    std::atomic<float> _force_scale{1.0f};
    std::atomic<float> _force_scale_overlay{1.0f};
    // Set at registration, before the view is shared.
    std::shared_ptr<device_drive_state> _drive_state;
    // Under the drive state's mutex.
    bool _was_blocked = false;
    bool _device_missing = false;
    events::event_gate _missing_gate{k_missing_warn_interval_ms};

    std::mutex _non_finite_mutex;
    events::event_gate _non_finite_gate{k_non_finite_warn_interval_ms};
};

}  // namespace korva::service::sessions
