#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/detail/async_gate.hpp"
#include "protocol/detail/timers.hpp"
#include "protocol/device_client_listener.hpp"
#include "protocol/firmware/torvik3/listener.hpp"
#include "protocol/firmware/torvik3/protocol.hpp"
#include "protocol/serial_io_log.hpp"
#include "protocol/triage_oldest_first.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::protocol {

namespace detail {
class serial_port;
}

// Every request type the arm client can queue, in queue order. The writer's
// table is checked against this list at compile time.
template <class... Messages>
struct torvik3_message_list {
    using queue = triage_oldest_first<Messages...>;
    using storage = std::tuple<Messages...>;
    static constexpr std::size_t size = sizeof...(Messages);
};

using torvik3_outgoing_messages = torvik3_message_list<
    torvik3_wakeup_message, torvik3_body_orientation_request_message,
    torvik3_extended_device_id_request_message, torvik3_extended_firmware_version_request_message,
    torvik3_save_current_config_message, torvik3_read_gravity_compensation_message,
    torvik3_set_gravity_compensation_message, torvik3_read_safety_config_message,
    torvik3_set_safety_config_message, torvik3_reset_safety_config_message,
    torvik3_read_workspace_boundary_message, torvik3_set_workspace_boundary_message,
    torvik3_reset_workspace_boundary_message, torvik3_query_motor_driver_fault_message,
    torvik3_release_motor_driver_fault_message, torvik3_read_torque_scaling_message,
    torvik3_set_torque_scaling_message, torvik3_read_device_handedness_message,
    torvik3_set_device_handedness_message, torvik3_read_imu_orientation_message,
    torvik3_set_imu_orientation_message, torvik3_read_haptic_cue_message,
    torvik3_set_haptic_cue_message, torvik3_read_max_velocity_dampening_message,
    torvik3_set_max_velocity_dampening_message, torvik3_read_home_return_message,
    torvik3_set_home_return_message, torvik3_read_pen_attached_message,
    torvik3_set_pen_attached_message, torvik3_joints_torque_message, torvik3_joints_angles_message,
    torvik3_end_effector_force_message, torvik3_end_effector_position_message,
    torvik3_temperature_request_message, torvik3_motor_current_request_message,
    torvik3_power_supply_request_message, torvik3_general_status_request_message,
    torvik3_fsm_status_request_message, torvik3_calibration_status_request_message,
    torvik3_motion_state_request_message, torvik3_force_and_damping_channel_message>;
static_assert(torvik3_outgoing_messages::size == 41);

// The service's end of one arm's serial link. Half duplex: one request is
// written, its reply read, then the next request, oldest pending type first.
// Requests never wait for the port; the newest payload of a type wins.
class torvik3_client : public device_client_observable, public torvik3_protocol_observable {
public:
    using device_client_observable::add_listener;
    using device_client_observable::remove_listener;
    using torvik3_protocol_observable::add_listener;
    using torvik3_protocol_observable::remove_listener;

    torvik3_client(std::string port_name, std::int64_t reply_timeout_ms,
                   boost::asio::io_context& io);
    ~torvik3_client() override;
    torvik3_client(const torvik3_client&) = delete;
    torvik3_client& operator=(const torvik3_client&) = delete;

    // Before start: handlers started afterwards do nothing once the owner is gone.
    void bind_owner(std::weak_ptr<const void> owner);
    bool start();
    void stop();
    // A wait in progress starts over with the new period.
    void set_timeout(std::int64_t reply_timeout_ms);
    // A request was written and its reply is still to come.
    bool awaiting_reply() const noexcept { return _awaiting_reply.load(); }

    void send_wakeup();
    void send_body_orientation_request();
    void send_extended_device_id_request();
    void send_extended_firmware_version_request();
    void save_current_config();
    void send_gravity_compensation_request();
    void send_torque_scaling_request();
    void send_device_handedness_request();
    void send_imu_orientation_request();
    void send_haptic_cue_request();
    void send_max_velocity_dampening_request();
    void send_home_return_request();
    void send_pen_attached_request();
    void set_gravity_compensation(bool enabled, float scaling_factor);
    void send_safety_config_request();
    // True when this call queued the request, false when one was pending.
    bool set_safety_config(const torvik3_device_config_safety_set_payload& config);
    bool reset_safety_config();
    void send_workspace_boundary_request();
    void set_workspace_boundary(const torvik3_device_config_workspace_boundary_set_payload& box);
    void reset_workspace_boundary();
    // True when this call queued the request, false when one was pending.
    bool send_motor_driver_fault_request();
    bool release_motor_driver_fault();
    void set_torque_scaling(bool enabled);
    void set_device_left_handed();
    void set_device_right_handed();
    // Orientation and acceleration go out only with the freeze mode.
    void set_imu_orientation_trigger_mode(imu_orientation_trigger_mode mode, const quat_wxyz& q,
                                          const float3& acceleration);
    void set_haptic_cue(bool enabled);
    void set_max_velocity_dampening(bool enabled);
    void set_home_return(bool enabled);
    void set_pen_attached(bool attached);
    void set_joints_torque(const float3& torques);
    void set_joints_angles(const float3& angles);
    void set_cursor_force(const float3& force);
    void set_cursor_force_damping(const float3& force, const float3& damping);
    void set_cursor_force_damping(const float3& force, float damping);
    void set_cursor_position(const float3& position);
    void send_temperature_request();
    void send_motor_current_request();
    void send_power_supply_request();
    void send_general_status_request();
    void send_fsm_status_request();
    void send_calibration_status_request();
    void send_motion_state_request();

    const std::string& port_name() const noexcept { return _port_name; }
    bool is_started() const noexcept { return _started.load(); }
    // Whether the last stop came from the reply deadline: the arm was still
    // on the line, only late. Cleared by the next start.
    bool timed_out() const noexcept { return _timed_out.load(); }
    serial_io_log& io_log() noexcept { return _io_log; }

private:
    enum class topic : std::uint8_t {
        wakeup,
        body_orientation,
        extended_device_id,
        extended_firmware_version,
        save_config,
        gravity_compensation,
        safety_config,
        workspace_boundary,
        motor_driver_fault,
        torque_scaling,
        handedness,
        imu_orientation,
        haptic_cue,
        max_velocity_dampening,
        home_return,
        pen_attached,
        joints_torque,
        joints_angles,
        cursor_force,
        cursor_position,
        temperature,
        motor_current,
        power_supply,
        general_status,
        fsm_status,
        calibration_status,
        motion_state,
        count
    };
    enum class stage : std::uint8_t {
        header,
        subcode,
        payload,
        notification_prefix,
        notification_body,
        notification_surplus
    };
    class read_operation;
    class write_operation;
    friend class read_operation;
    friend class write_operation;

    using queue_t = torvik3_outgoing_messages::queue;
    using requested_t = torvik3_outgoing_messages::storage;

    // Stores the payload and marks M pending; true when M was idle.
    template <class M, class Store>
    bool request(topic t, Store&& store);
    template <class M>
    bool request(topic t) {
        return request<M>(t, [](M&) {});
    }
    template <class M, class P>
    void request_payload(topic t, const P& payload) {
        request<M>(t, [&](M& m) { m.payload = payload; });
    }

    void try_write_message();
    // Expects write_mutex held.
    void write_message(const std::vector<std::uint8_t>& codes);
    template <std::size_t I>
    void write_slot();
    template <class M>
    void write_typed(const M& message);
    void on_written(const std::uint8_t* bytes);
    void dispatch_sent_message(const std::uint8_t* bytes);

    void read_message();
    void read_header();
    void read_subcode();
    template <class M>
    void read_payload(M& record);
    void read_state_notification_payload();
    void read_port(void* data, std::size_t size, stage what, int log_code,
                   std::uint8_t record_header = 0, std::uint8_t record_subcode = 0);
    void on_read(stage what, std::uint8_t record_header, std::uint8_t record_subcode);
    void on_header();
    void on_subcode();
    // Calls f(record, listener operation) for the record that receives the
    // codes; false when none does.
    template <class F>
    bool visit_record(std::uint8_t header, std::uint8_t subcode, F&& f);
    void dispatch_received_message(std::uint8_t header, std::uint8_t subcode);
    // Ends the exchange without a reply and writes what is pending.
    void abandon_exchange();

    void on_deadline();
    void stop_deadline();
    // True when this call stopped a running client.
    bool stop_client(bool timed_out = false);

    const std::string _port_name;
    std::atomic<bool> _started{false};
    std::atomic<bool> _awaiting_reply{false};
    std::atomic<bool> _timed_out{false};
    // Bumped on every stop: completions of an earlier link are ignored.
    std::atomic<std::uint64_t> _session{0};
    std::unique_ptr<detail::serial_port> _port;
    std::atomic<std::int64_t> _timeout_ms;
    timeout _deadline;
    // Set once the exchange in flight was given its one more period.
    bool _deadline_extended = false;
    // What the read in flight takes: past the header, an answer is coming in.
    std::atomic<stage> _reading{stage::header};
    // Shared with every operation in flight, which may outlive the client.
    std::shared_ptr<detail::async_gate> _gate = std::make_shared<detail::async_gate>();
    std::weak_ptr<const void> _owner;
    bool _owner_bound = false;

    std::uint8_t _header_byte = 0;
    std::uint8_t _subcode_byte = 0;

    // The newest request of each type, and which types are pending; both
    // under write_mutex.
    requested_t _requested;
    queue_t _queue;
    std::vector<std::uint8_t> _next_codes;
    // 3: per-axis damping form of message 45; otherwise the uniform form.
    std::uint8_t _damping_mode = 0;

    torvik3_device_info_message _device_info;
    torvik3_body_orientation_message _body_orientation;
    torvik3_extended_device_id_message _extended_device_id;
    torvik3_extended_firmware_version_message _extended_firmware_version;
    torvik3_save_current_config_response_message _save_current_config;
    torvik3_gravity_compensation_response_message _gravity_compensation;
    torvik3_safety_config_response_message _safety_config;
    torvik3_workspace_boundary_response_message _workspace_boundary;
    torvik3_motor_driver_fault_response_message _motor_driver_fault;
    torvik3_torque_scaling_response_message _torque_scaling;
    torvik3_device_handedness_response_message _device_handedness;
    torvik3_imu_orientation_response_message _imu_orientation;
    torvik3_haptic_cue_response_message _haptic_cue;
    torvik3_max_velocity_dampening_response_message _max_velocity_dampening;
    torvik3_home_return_response_message _home_return;
    torvik3_pen_attached_response_message _pen_attached;
    torvik3_joints_state_message _joints_state;
    torvik3_end_effector_state_message _end_effector_state;
    torvik3_temperature_message _temperature;
    torvik3_motor_current_message _motor_current;
    torvik3_power_supply_message _power_supply;
    torvik3_general_status_message _general_status;
    torvik3_fsm_status_message _fsm_status;
    torvik3_calibration_status_message _calibration_status;
    torvik3_motion_state_message _motion_state;
    torvik3_state_notification_message _state_notification;
    torvik3_safety_notification_message _safety_notification;
    torvik3_data_notification_message _data_notification;
    torvik3_command_not_recognized_message _command_not_recognized;
    // A state notification's bytes beyond the two kept; at most 253.
    std::array<std::uint8_t, 256> _surplus{};

    // The bytes in flight; a request stored meanwhile cannot change them.
    requested_t _sent;
    torvik3_force_and_damping_scalar_message _sent_scalar_force_damping;

    std::array<std::mutex, static_cast<std::size_t>(topic::count)> _topic_mutexes;
    std::mutex _write_mutex;
    std::mutex _port_mutex;
    // One per link, reused by every transfer of that link.
    std::shared_ptr<read_operation> _read_op;
    std::shared_ptr<write_operation> _write_op;
    serial_io_log _io_log;
};

}  // namespace korva::protocol
