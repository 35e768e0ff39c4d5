#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <array>

#include <glm/ext/quaternion_float.hpp>
#include <glm/vec3.hpp>

#include "core/math/euler.hpp"
#include "core/sequence_cell.hpp"
#include "core/setting_value.hpp"
#include "core/time_gate.hpp"
#include "devices/device_base.hpp"
#include "devices/device_update_listener.hpp"
#include "devices/filters/force_gate_filter.hpp"
#include "devices/imu_frame.hpp"
#include "devices/safety_config.hpp"
#include "devices/types.hpp"
#include "protocol/detail/timers.hpp"
#include "protocol/device_client_listener.hpp"
#include "protocol/firmware/torvik3/client.hpp"
#include "protocol/firmware/torvik3/listener.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::devices::settings {

// Query the body orientation while the arm is idle.
inline core::setting_value<bool> idle_body_orientation_query{false};
// Live orientation poll interval (ms); 0 disables.
inline core::setting_value<std::uint32_t> body_orientation_poll_interval_ms{50};
// Keep the cached acceleration when writing a mount to the arm.
inline core::setting_value<bool> mount_preserve_device_accel{true};
// "auto", "on" or "off"; the arm reads the derived imu_frame_compensation_mode.
extern core::setting_value<std::string> imu_frame_compensation;
// Device-rotation change (deg) that counts as a move.
inline core::setting_value<float> mount_drift_threshold_deg{1.0f};

// Derived from imu_frame_compensation: 0 auto, 1 on, 2 off.
inline core::setting_value<std::uint8_t> imu_frame_compensation_mode{0};

// The mode of a compensation text; nullopt for a text that is none of the three.
std::optional<std::uint8_t> imu_frame_compensation_mode_of(std::string_view text) noexcept;

}  // namespace korva::devices::settings

namespace korva::devices {

using angles3 = core::math::angles3;

// Replace the NaN and infinite components by 0: one bad sample would leave
// the low pass without a finite value for good.
void filter_out_invalid_velocity(glm::vec3& v) noexcept;
void filter_out_invalid_velocity(angles3& v) noexcept;

float mount_drift_threshold_deg();
std::uint32_t body_orientation_poll_interval_ms();

// Timing of an arm; tests replace the clock and shorten the periods.
struct torvik3_timing {
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
    std::int64_t keep_alive_ms = 500;
    std::int64_t motion_state_poll_ms = 50;
    std::int64_t reply_timeout_ms = 300;
    // Keep-alive passes the ready sequence may retry before the arm gives up.
    std::int32_t max_ready_retries = 10;
};

// Completion of an asynchronous motor-driver request, on the I/O thread:
// 0 answered (the state), 1 not available, 2 no answer in time.
using motor_driver_completion = std::function<void(int result, const motor_driver_state& state)>;
struct motor_driver_waiter;

// One connected arm (torvik3, torvik3x or pellan): brings it up, keeps its
// state record in step with what it reports, sends forces and motion
// commands and applies configuration. Always held by a shared pointer.
class torvik3 : public device_base,
                public device_update_observable,
                public protocol::device_client_listener,
                public protocol::torvik3_protocol_listener,
                public std::enable_shared_from_this<torvik3> {
public:
    using subtype = std::uint32_t;  // 0 torvik3, 1 torvik3x, 2 pellan
    using vec3 = glm::vec3;

    struct gravity_compensation_value {
        bool enabled = false;
        float scaling_factor = 0.f;
    };

    struct workspace_boundary_box {
        bool enable = false;
        std::array<float, 3> box{};           // passed through to the arm
        std::array<float, 3> half_extents{};  // m
        float band = 0.f;                     // m
        float kd = 0.f;
    };

    // The persistent settings as the arm held them at power-up or its last save.
    struct stored_config {
        bool torque_scaling = false;
        bool torque_scaling_known = false;
        bool gravity_compensation = false;
        float gravity_scaling_factor = 0.f;
        bool gravity_compensation_known = false;
        torvik_handedness handedness = torvik_handedness::unknown;  // left or right only
        bool handedness_known = false;
        // 0 read at attach, 1 confirmed after a power cycle, 2 saved on the arm
        std::uint8_t origin = 0;

        friend bool operator==(const stored_config&, const stored_config&) = default;
    };

    // What the arm reports and what was last sent to it.
    struct state {
        std::string device_id;  // "{:04X}"; empty until known
        std::string port;
        device_type type = device_type::torvik3;
        std::uint8_t model = 0;
        protocol::fw_version firmware_version{};
        std::string uuid;                       // 32 hex digits
        std::string extended_device_id;         // 32 hex digits
        std::string extended_firmware_version;  // 32 hex digits
        bool gravity_compensation_enabled = false;
        float gravity_compensation_scaling_factor = 0.f;
        torvik_handedness handedness = torvik_handedness::unknown;
        bool torque_scaling_enabled = false;
        bool home_return_enabled = false;
        safety_config_writable safety_config = default_safety_config();
        std::uint32_t control_domain = 0;  // reported: 0 none, 1 cursor, 2 joints
        std::uint32_t mode = 1;            // reported: 0 unknown .. 6 error
        std::uint8_t fsm_state = 64;
        glm::quat body_orientation{0.f, 0.f, 0.f, 0.f};  // host frame
        glm::quat mount_reference{0.f, 0.f, 0.f, 0.f};   // host frame
        std::uint64_t mount_reference_generation = 0;
        vec3 device_acceleration{0.f};  // m/s2
        std::uint8_t active_trigger_mode = 1;
        std::uint8_t imu_orientation_protocol = 1;
        vec3 cursor_position{0.f};  // m
        bool cursor_position_received = false;  // since the arm was last reset
        vec3 cursor_velocity{0.f};  // m/s, low-pass filtered
        angles3 angular_position{};  // rad
        angles3 angular_velocity{};  // rad/s
        vec3 cursor_force{0.f};      // pending, N
        vec3 module_force{0.f};      // pending, N
        vec3 joints_torques{0.f};    // pending, N m
        vec3 directional_damping{0.f};  // pending; zero when none
        float uniform_damping = -1.0f;  // pending; negative when none
        vec3 current_cursor_force{0.f};
        vec3 current_cursor_position{0.f};
        vec3 current_joints_torques{0.f};
        vec3 current_joints_angles{0.f};
        float force_gate_gain = 0.f;
        motor_driver_state motor_driver{};
        bool motor_driver_state_known = false;
        bool ready = false;
        bool started = false;
        bool power_supply = false;
        bool in_use = false;
        bool calibrated = false;
        bool wakeup_sent = false;
        bool info_received = false;
        bool body_orientation_received = false;
        bool mount_reference_present = false;
        bool extended_device_id_received = false;
        bool extended_firmware_version_received = false;
        bool gravity_compensation_received = false;
        bool torque_scaling_received = false;
        bool handedness_received = false;
        bool home_return_received = false;
        bool home_return_supported = true;
        bool sarn_grip_attached_sent = false;
        bool pen_attached_supported = true;
    };

    static constexpr std::int64_t k_wakeup_timeout_ms = 5000;
    static constexpr std::int64_t k_wakeup_delay_ms = 5000;
    static constexpr std::chrono::nanoseconds k_idle_after{199'999'999};

    // Throws std::out_of_range for an unmapped subtype.
    torvik3(subtype type, std::string port_name, boost::asio::io_context& io,
            torvik3_timing timing = {});
    ~torvik3() override;
    torvik3(const torvik3&) = delete;
    torvik3& operator=(const torvik3&) = delete;

    bool start();
    void stop();

    state get_state(bool allow_spoof) const;
    // The same into `out`, whose strings keep their storage: no allocation
    // once grown.
    void get_state(bool allow_spoof, state& out) const;
    bool spoofing() const;
    void set_spoofing(bool on);

    std::string device_id() const override;
    std::string port_name() const override { return _port; }
    device_type get_type() const override { return _type.load(); }
    // The ready flag without a copy of the state.
    bool is_ready() const noexcept { return _ready.load(); }
    // False from the moment the client stops, before the device reports it.
    bool client_running() const noexcept { return _client.is_started(); }
    // Whether the client last stopped on a reply time-out.
    bool client_timed_out() const noexcept { return _client.timed_out(); }
    device_family get_family() const override { return device_family::torvik; }
    protocol::fw_version get_firmware_version() const override;
    bool runtime_supported(protocol::capability capability) const override;

    // Force and motion output.
    void add_end_effector_force(const vec3& force);
    void add_module_force(const vec3& force);
    void add_directional_damping(const vec3& damping);
    void add_uniform_damping(float damping);
    void add_joints_torques(const angles3& torques);
    void send_end_effector_position(const vec3& position);
    void send_joints_angles(const angles3& angles);
    void send_wakeup_to_idle();
    void send_forces();
    vec3 get_cursor_position_output() const;
    // Empty until the arm has reported where it is.
    std::optional<vec3> get_reported_cursor_position() const;
    vec3 get_cursor_velocity_output() const;
    // The force of the last send, without copying the whole state.
    vec3 get_current_cursor_force_output() const;
    // What the motion modules read every tick, of the arm's own state (never
    // the spoofed one), without copying the whole state.
    // Its members ordered to pack into five words (it is read lock-free).
    struct motion_summary {
        torvik_handedness handedness = torvik_handedness::unknown;
        std::uint32_t mode = 1;      // as in the state
        vec3 cursor_position{0.f};   // m
        angles3 angular_velocity{};  // rad/s
        std::uint8_t model = 0;
        bool cursor_position_received = false;
        bool spoofing = false;
    };
    motion_summary get_motion_summary() const;

    // Configuration.
    void set_gravity_compensation(const gravity_compensation_value& value);
    void set_torque_scaling(bool enabled);
    void set_right_handed();
    void set_left_handed();
    void save_current_config();
    bool set_home_return(bool enabled);
    void set_workspace_boundary(const workspace_boundary_box& box);
    void reset_workspace_boundary();
    void notify_sarn_grip_attached(bool attached);
    void set_calibration_locked(bool locked);
    void probe_positional_information();
    // Throws std::out_of_range for an unmapped subtype, type unchanged.
    device_type set_type(subtype type);
    void set_force_scale(float scale);
    float get_force_scale() const;
    void set_force_gate_gain(float gain);
    void set_force_gate_gain(float gain, std::uint64_t tag);
    bool set_force_gate_gain_if_tagged(std::uint64_t expected, float gain, std::uint64_t tag);
    float get_force_gate_gain() const;
    // Who last wrote the gate: a session token, 0 after a reset, all ones never.
    std::uint64_t get_force_gate_tag() const noexcept { return _force_gate_owner.load(); }
    bool workspace_boundary_active() const noexcept { return _workspace_boundary_active.load(); }

    // Safety configuration: the current one and the device-global baseline.
    safety_config_writable get_safety_config() const;
    safety_config_writable get_safety_baseline() const;
    void set_safety_baseline(const safety_config_writable& config);
    bool set_safety_config(const safety_config_writable& config);
    bool restore_safety_baseline();
    bool reset_safety_config();
    // Safety writes and resets sent or queued that the arm has not answered yet.
    std::size_t unanswered_safety_writes() const;

    // Mount reference and live body orientation, host frame.
    bool set_body_orientation(const glm::quat& host);
    bool set_imu_orientation_trigger_mode(protocol::imu_orientation_trigger_mode mode);
    std::optional<glm::quat> get_live_orientation() const;
    std::optional<glm::quat> get_mount_reference() const;
    std::uint64_t get_mount_reference_generation() const;
    std::optional<glm::quat> get_device_mount_rotation() const;
    std::optional<protocol::imu_orientation_trigger_mode> get_active_trigger_mode() const;
    std::uint64_t mount_reference_version() const noexcept { return _mount_reference_version; }
    std::uint64_t mount_recapture_version() const noexcept { return _mount_recapture_version; }
    void publish_mount_reference_change();
    bool request_imu_orientation(bool stamp);
    bool request_body_orientation(bool stamp);
    bool imu_query_in_state_supported(std::atomic<bool>* warned, std::string_view feature) const;
    void query_body_orientation_when_idle();
    void poll_body_orientation();
    void on_motion_state_poll();
    bool request_mount_reference_refresh();
    void refresh_imu_orientation_after_calibration();

    // Motor-driver latch.
    std::uint64_t queue_motor_driver_message(bool release, bool synchronous);
    bool send_motor_driver_read(bool stamp);
    bool send_motor_driver_release();
    void arm_motor_driver_refresh();
    void refresh_motor_driver_latch();
    // 0 answered (`out` filled), 1 not available, 2 no answer within the time-out.
    // Blocks up to the time-out: never on the I/O thread, which answers at once with 2.
    int request_motor_driver(bool release, std::int64_t timeout_ms, motor_driver_state& out);
    // Returns at once; `done` runs once on the I/O thread with the result above.
    void request_motor_driver(bool release, std::int64_t timeout_ms, motor_driver_completion done);
    bool get_motor_driver_state(motor_driver_state& out) const;

    // Stored configuration, kept per device id for the life of the process.
    stored_config get_stored_config() const;
    static void clear_stored_config_registry_for_test();

    // Configuration announcements: 0 publish now, 1 held until the answer, 2 merged.
    int hold_config_announcement(const protocol::torvik3_data_notification_payload& notification);
    void refresh_config_after_device_change(std::uint8_t subcode);
    void release_config_announcement(std::uint8_t subcode);
    void retry_unanswered_config_rereads();
    std::uint64_t config_announcements() const noexcept { return _config_announcements; }

    // Receive handlers.
    void on_device_info_received(const protocol::torvik3_device_info_payload&) override;
    void on_body_orientation_received(
        const protocol::torvik3_device_info_body_orientation_payload&) override;
    void on_extended_device_id_received(
        const protocol::torvik3_device_extended_info_device_id_payload&) override;
    void on_extended_firmware_version_received(
        const protocol::torvik3_device_extended_info_firmware_version_payload&) override;
    void on_gravity_compensation_response_received(
        const protocol::torvik3_device_config_gravity_compensation_response_payload&) override;
    void on_safety_config_response_received(
        const protocol::torvik3_device_config_safety_response_payload&) override;
    void on_workspace_boundary_response_received(
        const protocol::torvik3_device_config_workspace_boundary_response_payload&) override;
    void on_motor_driver_fault_response_received(
        const protocol::torvik3_device_config_motor_driver_fault_response_payload&) override;
    void on_torque_scaling_response_received(
        const protocol::torvik3_device_config_torque_scaling_response_payload&) override;
    void on_device_handedness_response_received(
        const protocol::torvik3_device_config_device_handedness_response_payload&) override;
    void on_home_return_response_received(
        const protocol::torvik3_device_config_home_return_response_payload&) override;
    void on_imu_orientation_response_received(
        const protocol::torvik3_device_config_imu_orientation_response_payload&) override;
    void on_set_imu_orientation_config_sent(
        const protocol::torvik3_device_config_imu_orientation_request_payload&) override;
    void on_set_pen_attached_config_sent(
        const protocol::torvik3_device_config_pen_attached_request_payload&) override;
    void on_pen_attached_response_received(
        const protocol::torvik3_device_config_pen_attached_response_payload&) override;
    void on_end_effector_state_received(const protocol::torvik3_end_effector_state_payload&) override;
    void on_joints_state_received(const protocol::torvik3_joints_state_payload&) override;
    void on_power_supply_received(const protocol::torvik3_power_supply_payload&) override;
    void on_calibration_status_received(const protocol::torvik3_calibration_status_payload&) override;
    void on_save_current_config_received(
        const protocol::torvik3_device_save_current_config_response_payload&) override;
    void on_motion_state_received(const protocol::torvik3_motion_state_payload&) override;
    void on_state_notification_received(
        const protocol::torvik3_state_notification_payload&) override;
    void on_safety_notification_received(
        const protocol::torvik3_safety_notification_payload&) override;
    void on_data_notification_received(const protocol::torvik3_data_notification_payload&) override;
    void on_command_not_recognized_code_received(
        const protocol::torvik3_command_not_recognized_payload&) override;
    void on_stop() override;
    void on_timeout() override;
    void on_message_received() override;

    // The client, for tests and benchmarks that look at the link.
    protocol::torvik3_client& client() noexcept { return _client; }

private:
    using time_point = std::chrono::steady_clock::time_point;

    time_point now() const { return _timing.steady(); }
    void stamp_last_request();
    void reset();
    void check_ready_sequence();
    // Expects the state mutex held.
    void update_ready();
    void flush_ready_edge();
    void on_keep_alive();
    // Expects the command mutex held.
    void wake_if_idle();
    // Expects the state mutex held.
    bool compensation_applies_locked() const noexcept;
    // Rate-limited per arm, with the number held back since the last one.
    void warn_non_finite(const char* what);
    void apply_force_gate_gain(float gain);
    device_type set_type_locked(subtype type);

    // These expect the state mutex held.
    void resolve_stored_config_locked(bool power_cycled);
    bool stored_config_resolved_locked() const { return _stored_config_resolved; }
    void store_first_answer_locked(std::uint8_t subcode);
    void store_saved_config_locked();
    // Queues the read of an announced configuration; false when none goes out.
    bool reread_config(std::uint8_t subcode);
    // Clears the snapshot, the announcements and the motor-driver bookkeeping.
    void reset_config_bookkeeping();
    std::int64_t now_ms() const;
    // I/O thread: the arm refused the motor-driver commands.
    void on_motor_driver_refused();
    void on_motor_driver_deadline(const std::shared_ptr<motor_driver_waiter>& waiter);
    // Takes the waiters whose answer has come; expects the motor-driver mutex held.
    std::vector<std::shared_ptr<motor_driver_waiter>> take_answered_waiters_locked();
    void finish_all_waiters(int result);
    // The arm's answer to the oldest safety write or reset awaiting one;
    // expects the state mutex held.
    void settle_safety_write_locked(bool accepted);

    const std::string _port;
    const torvik3_timing _timing;
    std::atomic<device_type> _type{device_type::torvik3};
    // Mirrors of record fields read without the state mutex.
    std::atomic<bool> _ready{false};
    std::atomic<bool> _in_use{false};

    std::atomic<bool> _ready_edge_pending{false};
    device_type _ready_edge_type = device_type::torvik3;  // state mutex
    std::string _ready_edge_id;                           // state mutex

    state _state;
    state _spoofed_state;
    // Written under the state mutex; atomic so that a command path asks it
    // without taking that lock.
    std::atomic<bool> _spoofing{false};
    // The motion summary of `_state` and `_spoofing`, republished by every
    // write of its members (state mutex held) and read by the modules' ticks
    // without that lock.
    core::sequence_cell<motion_summary> _motion;
    void publish_motion_locked() noexcept;
    // `_state.cursor_velocity`, republished by each of its writes (state
    // mutex held) and read by every reply without that lock.
    core::sequence_cell<vec3> _cursor_velocity;

    std::atomic<std::int32_t> _ready_retries{0};
    std::atomic<std::int64_t> _last_request_ns{0};  // steady clock
    std::atomic<std::int64_t> _wakeup_ns{0};        // steady clock
    bool _orientation_warning_logged = false;       // state mutex

    float _force_scale = 1.0f;           // command mutex
    filters::force_gate_filter _gate;    // state mutex
    // Written under the force-gate mutex; read without it on every drive.
    std::atomic<std::uint64_t> _force_gate_owner{~std::uint64_t{0}};
    std::uint32_t _control_mode = 1;     // command mutex: 1 idle, 2 force, 3 position
    std::uint32_t _control_domain = 0;   // command mutex: 0 none, 1 cursor, 2 joints
    std::uint32_t _probe_count = 0;      // command mutex
    std::atomic<bool> _workspace_boundary_active{false};

    boost::asio::io_context& _io;

    // Mount bookkeeping; the versions are read without a lock.
    std::atomic<std::uint64_t> _mount_reference_version{0};
    std::atomic<std::uint64_t> _mount_recapture_version{0};
    std::atomic<bool> _recapture_armed{false};
    // State mutex: the mount a re-capture is judged against.
    glm::quat _recapture_baseline{0.f, 0.f, 0.f, 0.f};
    // State mutex: the host's last 0xE4 write until it is on the wire. The
    // arm answers one request at a time in order, so an 0xE4 answer that
    // comes before then answers an earlier request: it holds the mount and
    // mode from before the write, which it must not bring back.
    std::optional<protocol::torvik3_device_config_imu_orientation_request_payload> _mount_write_unsent;
    mutable std::atomic<bool> _idle_query_warned{false};
    mutable std::atomic<bool> _live_poll_warned{false};
    std::atomic<bool> _motion_poll_warned{false};
    std::atomic<std::int64_t> _live_poll_last_ms{0};      // steady ms, 0 none
    std::atomic<std::int64_t> _mount_refresh_last_ms{0};  // steady ms, 0 none

    // Motor-driver latch, under the motor-driver mutex.
    struct motor_driver_bookkeeping {
        std::uint64_t answered = 0;
        std::uint64_t issued = 0;
        bool latch_awaited = false;
        bool stale_error = false;
        std::uint8_t stale_rereads_left = 10;
        std::uint8_t attempts = 0;
        std::int64_t last_latch_read_ms = 0;  // steady ms
        motor_driver_state latch{};
    };
    // Waiters are counted across a reset; the epoch tells them the arm stopped.
    std::uint32_t _md_waiters = 0;
    std::uint64_t _md_epoch = 0;
    motor_driver_bookkeeping _md;
    bool _motor_driver_supported = true;  // motor-driver mutex
    std::vector<std::shared_ptr<motor_driver_waiter>> _md_async;  // motor-driver mutex
    std::condition_variable _motor_driver_changed;

    // Stored configuration, state mutex.
    stored_config _stored_config;
    bool _stored_config_resolved = false;

    // Held configuration announcements by slot (0xE1 .. 0xE4), state mutex.
    struct announcement_slot {
        protocol::torvik3_data_notification_payload notification{};
        bool held = false;
        std::int64_t last_read_ms = 0;  // steady ms
    };
    std::array<announcement_slot, 4> _announcements{};
    std::atomic<std::uint64_t> _config_announcements{0};

    core::time_gate _non_finite_gate{1000};  // warn mutex

    // Safety writes awaiting their answer, oldest first; set and reset share
    // one answer, so answers are matched in write order. State mutex.
    struct safety_write {
        bool reset = false;
        safety_config_writable config;
    };
    safety_config_writable _safety_baseline = default_safety_config();
    safety_config_writable _safety_acknowledged = default_safety_config();
    std::deque<safety_write> _safety_writes;

    std::mutex _lifecycle_mutex;
    mutable std::mutex _command_mutex;
    mutable std::mutex _state_mutex;
    mutable std::mutex _motor_driver_mutex;
    std::mutex _force_gate_mutex;
    std::mutex _warn_mutex;

    protocol::torvik3_client _client;
    protocol::repeat _keep_alive;
    protocol::repeat _motion_state_poll;
};

}  // namespace korva::devices
