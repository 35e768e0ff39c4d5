#include "protocol/firmware/torvik3/client.hpp"

#include <cstring>

#include <boost/asio/error.hpp>

#include "core/log.hpp"
#include "core/os.hpp"
#include "protocol/detail/serial_port.hpp"

namespace korva::protocol {
namespace {

using error_code = boost::system::error_code;
namespace h = torvik3_header;

bool is_aborted(const error_code& ec) {
    return ec.value() == boost::asio::error::operation_aborted &&
           ec.category() == boost::system::system_category();
}

void warn_unhandled(const std::string& port, std::uint8_t header, std::uint8_t subcode) {
    KORVA_WARNING(
        "[t3_protocol][port {}] unhandled codes sequence provided header(0x{:02X}), "
        "subcode(0x{:02X}): skipping",
        port, header, subcode);
}

void warn_unhandled(const std::string& port, std::uint8_t header, std::uint8_t subcode,
                    std::uint8_t subsubcode) {
    KORVA_WARNING(
        "[t3_protocol][port {}] unhandled codes sequence provided header(0x{:02X}), "
        "subcode(0x{:02X}), subsubcode(0x{:02X}): skipping",
        port, header, subcode, subsubcode);
}

// The writer's table: which queued type a code sequence names. Kept apart from
// the queue's list so the two can be checked against each other.
struct writer_choice {
    enum kind_t : std::uint8_t { slot, unhandled_header, unhandled_subcode, unhandled_selector };
    kind_t kind = slot;
    std::array<std::uint8_t, 4> codes{};  // the message written for `slot`
    std::uint8_t length = 0;
    std::uint8_t header = 0, subcode = 0, selector = 0;
};

constexpr writer_choice choose_written(std::span<const std::uint8_t> codes) {
    writer_choice c;
    auto at = [&](std::size_t i) -> std::uint8_t { return i < codes.size() ? codes[i] : 0; };
    auto pick = [&](std::initializer_list<std::uint8_t> written) {
        c.length = 0;
        for (auto b : written) c.codes[c.length++] = b;
        return c;
    };
    c.header = at(0);
    c.subcode = at(1);
    switch (c.header) {
        case 10:
        case 12:
        case 26:
        case 28:
        case 42:
        case 44:
        case 45:
        case 170:
        case 171:
        case 172:
        case 174: return pick({c.header});
        case 13:
            if (c.subcode == 209 || c.subcode == 210) return pick({13, c.subcode});
            c.kind = writer_choice::unhandled_subcode;
            return c;
        case 173:
            if (c.subcode >= 1 && c.subcode <= 3) return pick({173, c.subcode});
            c.kind = writer_choice::unhandled_subcode;
            return c;
        case 14: break;
        default: c.kind = writer_choice::unhandled_header; return c;
    }
    std::uint8_t accepts = 0;  // 1: only 0, 2: only 1, 3: 0 or 1
    switch (c.subcode) {
        case 224: return pick({14, 224});
        case 211:
        case 215:
        case 236: accepts = 1; break;
        case 212:
        case 213:
        case 216:
        case 237:
        case 238: accepts = 2; break;
        case 225:
        case 226:
        case 227:
        case 228:
        case 229:
        case 230:
        case 231:
        case 233: accepts = 3; break;
        default: c.kind = writer_choice::unhandled_subcode; return c;
    }
    c.selector = c.subcode == 228 ? at(3) : at(2);
    const bool ok = (c.selector == 0 && (accepts & 1)) || (c.selector == 1 && (accepts & 2));
    if (!ok) {
        c.kind = writer_choice::unhandled_selector;
        return c;
    }
    if (c.subcode == 228) return pick({14, 228, 1, c.selector});
    return pick({14, c.subcode, c.selector});
}

template <class... Ms>
constexpr std::array<std::array<std::uint8_t, 4>, sizeof...(Ms)> codes_of(
    torvik3_message_list<Ms...>) {
    return {[] {
        std::array<std::uint8_t, 4> a{};
        for (std::size_t i = 0; i < Ms::k_codes.size(); ++i) a[i] = Ms::k_codes[i];
        return a;
    }()...};
}
template <class... Ms>
constexpr std::array<std::uint8_t, sizeof...(Ms)> lengths_of(torvik3_message_list<Ms...>) {
    return {static_cast<std::uint8_t>(Ms::k_codes.size())...};
}
constexpr auto k_slot_codes = codes_of(torvik3_outgoing_messages{});
constexpr auto k_slot_lengths = lengths_of(torvik3_outgoing_messages{});

// The queued type the writer writes for a code sequence, or size when none.
constexpr std::size_t slot_of(const writer_choice& c) {
    if (c.kind != writer_choice::slot) return k_slot_codes.size();
    for (std::size_t i = 0; i < k_slot_codes.size(); ++i)
        if (k_slot_lengths[i] == c.length && k_slot_codes[i] == c.codes) return i;
    return k_slot_codes.size();
}

// Every code sequence the queue hands out is written as its own type.
constexpr bool writer_knows_every_queued_type() {
    for (std::size_t i = 0; i < k_slot_codes.size(); ++i) {
        const std::span<const std::uint8_t> codes(k_slot_codes[i].data(), k_slot_lengths[i]);
        if (slot_of(choose_written(codes)) != i) return false;
    }
    return true;
}
static_assert(writer_knows_every_queued_type(),
              "the writer's table and the request queue's list disagree");

template <class M, class... Ms>
constexpr std::size_t index_in(torvik3_message_list<Ms...>) {
    constexpr bool same[] = {std::is_same_v<M, Ms>...};
    for (std::size_t i = 0; i < sizeof...(Ms); ++i)
        if (same[i]) return i;
    return sizeof...(Ms);
}

}  // namespace

// Both operations follow one discipline: nothing once the owner is gone or the
// gate closed; an abort from closing the port, or a completion of an earlier
// link, ends silently; any other error is logged and stops the client. They
// hold the gate, never the client, so they may outlive it.
class torvik3_client::read_operation final : public detail::serial_port::operation {
public:
    read_operation(torvik3_client& client, std::uint64_t session)
        : _client(client), _gate(client._gate), _owner(client._owner),
          _owner_bound(client._owner_bound), _session(session) {}

    std::uint64_t session() const noexcept { return _session; }
    void prepare(const void* data, stage what, int log_code, std::uint8_t header,
                 std::uint8_t subcode) {
        _data = static_cast<const std::uint8_t*>(data);
        _stage = what;
        _log_code = log_code;
        _record_header = header;
        _record_subcode = subcode;
    }

    void complete(const error_code& ec, std::size_t done) override {
        std::shared_ptr<const void> held;  // released after the gate is left
        if (_owner_bound && !(held = _owner.lock())) return;
        detail::async_gate::pass pass(*_gate);
        if (!pass) return;
        if (is_aborted(ec) || _session != _client._session.load()) return;
        if (ec) {
            KORVA_ERROR("[t3_protocol][port {}] read error code({}): {}", _client._port_name,
                        ec.value(), ec.message());
            _client.stop();
            return;
        }
        // The stage may start the next read on this very record.
        const auto what = _stage;
        const auto header = _record_header, subcode = _record_subcode;
        const std::uint8_t code = _log_code >= 0 ? static_cast<std::uint8_t>(_log_code) : _data[0];
        _client._io_log.record(1, code, _data, done);
        _client.on_read(what, header, subcode);
    }

private:
    torvik3_client& _client;
    std::shared_ptr<detail::async_gate> _gate;
    std::weak_ptr<const void> _owner;
    bool _owner_bound;
    std::uint64_t _session;
    const std::uint8_t* _data = nullptr;
    stage _stage = stage::header;
    int _log_code = -1;
    std::uint8_t _record_header = 0, _record_subcode = 0;
};

class torvik3_client::write_operation final : public detail::serial_port::operation {
public:
    write_operation(torvik3_client& client, std::uint64_t session)
        : _client(client), _gate(client._gate), _owner(client._owner),
          _owner_bound(client._owner_bound), _session(session) {}

    std::uint64_t session() const noexcept { return _session; }
    void prepare(const void* bytes, std::size_t size) {
        _bytes = static_cast<const std::uint8_t*>(bytes);
        _size = size;
    }

    void complete(const error_code& ec, std::size_t) override {
        std::shared_ptr<const void> held;
        if (_owner_bound && !(held = _owner.lock())) return;
        detail::async_gate::pass pass(*_gate);
        if (!pass) return;
        if (is_aborted(ec) || _session != _client._session.load()) return;
        if (ec) {
            KORVA_ERROR("[t3_protocol][port {}] write error code({}): {}", _client._port_name,
                        ec.value(), ec.message());
            _client.stop();
            return;
        }
        // The full message size, whatever the chunks were.
        _client._io_log.record(0, _bytes[0], _bytes, _size);
        _client.on_written(_bytes);
    }

private:
    torvik3_client& _client;
    std::shared_ptr<detail::async_gate> _gate;
    std::weak_ptr<const void> _owner;
    bool _owner_bound;
    std::uint64_t _session;
    const std::uint8_t* _bytes = nullptr;
    std::size_t _size = 0;
};

torvik3_client::torvik3_client(std::string port_name, std::int64_t reply_timeout_ms,
                               boost::asio::io_context& io)
    : _port_name(std::move(port_name)),
      _port(std::make_unique<detail::serial_port>(io)),
      _timeout_ms(reply_timeout_ms),
      _deadline(
          reply_timeout_ms, io, [this](void*) { on_deadline(); }, nullptr) {
    _next_codes.reserve(4);
}

torvik3_client::~torvik3_client() {
    _deadline.detach();
    _gate->close();
    stop();
}

void torvik3_client::bind_owner(std::weak_ptr<const void> owner) {
    {
        // Operations copy the owner when a link starts, under this lock.
        std::lock_guard lock(_write_mutex);
        _owner = owner;
        _owner_bound = true;
    }
    _deadline.bind_owner(std::move(owner));
}

bool torvik3_client::start() {
    {
        std::lock_guard write(_write_mutex);
        if (_started) {
            KORVA_WARNING(
                "[t3_protocol][port {}] start called when client is already started: skipping",
                _port_name);
            return false;
        }
        {
            std::lock_guard port(_port_mutex);
            if (const auto ec = _port->open(_port_name)) {
                KORVA_ERROR("[t3_protocol][port {}] unable to open serial port: {}", _port_name,
                            ec.message());
                return false;
            }
            if (!core::os::flush_serial_io(_port->native_handle()))
                KORVA_DEBUG("[t3_protocol][port {}] flush_serial_io failed: continuing anyway",
                            _port_name);
            const auto session = _session.load();
            _read_op = std::make_shared<read_operation>(*this, session);
            _write_op = std::make_shared<write_operation>(*this, session);
        }
        KORVA_INFO("[t3_protocol][port {}] starting", _port_name);
        _timed_out = false;
        _started = true;
    }
    device_client_observable::notify_all(&device_client_listener::on_start);
    // Requests made while stopped go out now.
    try_write_message();
    KORVA_INFO("[t3_protocol][port {}] started", _port_name);
    return true;
}

void torvik3_client::stop() { stop_client(); }

bool torvik3_client::stop_client(bool timed_out) {
    {
        std::lock_guard write(_write_mutex);
        if (!_started) return false;
        KORVA_INFO("[t3_protocol][port {}] stopping", _port_name);
        // Set before on_stop: its listeners may ask why.
        _timed_out = timed_out;
        _started = false;
        {
            std::lock_guard port(_port_mutex);
            ++_session;
            _port->close();
        }
        _awaiting_reply = false;
        _deadline.stop();
    }
    device_client_observable::notify_all(&device_client_listener::on_stop);
    KORVA_INFO("[t3_protocol][port {}] stopped", _port_name);
    return true;
}

void torvik3_client::set_timeout(std::int64_t reply_timeout_ms) {
    // A write arming the deadline between the test and the stop would be left
    // without one.
    std::lock_guard write(_write_mutex);
    _timeout_ms = reply_timeout_ms;
    const bool armed = _deadline.is_armed();
    _deadline.start_or_reset(reply_timeout_ms);
    if (!armed) _deadline.stop();
}

void torvik3_client::stop_deadline() {
    // Against set_timeout re-arming a deadline that is being stopped. The next
    // request, usually written at once, re-arms it on the same wait.
    std::lock_guard write(_write_mutex);
    _deadline.stop_keeping_wait();
}

void torvik3_client::on_deadline() {
    if (!_started) return;
    {
        // An I/O thread held up past the deadline (a loaded or stalled host)
        // finds the answer the arm sent in time half read or waiting on the
        // port: that exchange gets one more period to read it, never two.
        std::lock_guard write(_write_mutex);
        if (_awaiting_reply && !_deadline_extended &&
            (_reading.load() != stage::header || _port->unread_bytes() > 0)) {
            _deadline_extended = true;
            _deadline.start_or_reset();
            KORVA_DEBUG(
                "[t3_protocol][port {}] deadline reached while an answer is read: one more period",
                _port_name);
            return;
        }
    }
    KORVA_DEBUG("[t3_protocol][port {}] timeout({}) reached", _port_name, _timeout_ms.load());
    if (stop_client(true))
        device_client_observable::notify_all(&device_client_listener::on_timeout);
}

// ---- requests

template <class M, class Store>
bool torvik3_client::request(topic t, Store&& store) {
    std::unique_lock topic_lock(_topic_mutexes[static_cast<std::size_t>(t)]);
    bool marked = false;
    {
        // Never between the writer's choice of a type and its copy.
        std::lock_guard write(_write_mutex);
        store(std::get<M>(_requested));
        marked = !_queue.template is_pending<M>();
        _queue.template request_send<M>();
    }
    // Sent every tick: the next tick must not wait for this write attempt.
    if (t == topic::cursor_force) topic_lock.unlock();
    try_write_message();
    return marked;
}

void torvik3_client::send_wakeup() { request<torvik3_wakeup_message>(topic::wakeup); }
void torvik3_client::send_body_orientation_request() {
    request<torvik3_body_orientation_request_message>(topic::body_orientation);
}
void torvik3_client::send_extended_device_id_request() {
    request<torvik3_extended_device_id_request_message>(topic::extended_device_id);
}
void torvik3_client::send_extended_firmware_version_request() {
    request<torvik3_extended_firmware_version_request_message>(topic::extended_firmware_version);
}
void torvik3_client::save_current_config() {
    request<torvik3_save_current_config_message>(topic::save_config);
}
void torvik3_client::send_gravity_compensation_request() {
    request_payload<torvik3_read_gravity_compensation_message>(
        topic::gravity_compensation,
        create_torvik3_device_config_gravity_compensation_request_payload(0, 0.0f));
}
void torvik3_client::send_torque_scaling_request() {
    request_payload<torvik3_read_torque_scaling_message>(
        topic::torque_scaling, create_torvik3_device_config_torque_scaling_request_payload(0));
}
void torvik3_client::send_device_handedness_request() {
    request_payload<torvik3_read_device_handedness_message>(
        topic::handedness, create_torvik3_device_config_device_handedness_request_payload(0));
}
void torvik3_client::send_imu_orientation_request() {
    request_payload<torvik3_read_imu_orientation_message>(
        topic::imu_orientation, create_torvik3_device_config_imu_orientation_request_payload(
                                    imu_orientation_trigger_mode::freeze, {}, {}));
}
void torvik3_client::send_haptic_cue_request() {
    request_payload<torvik3_read_haptic_cue_message>(
        topic::haptic_cue, create_torvik3_device_config_haptic_cue_request_payload(0));
}
void torvik3_client::send_max_velocity_dampening_request() {
    request_payload<torvik3_read_max_velocity_dampening_message>(
        topic::max_velocity_dampening,
        create_torvik3_device_config_max_velocity_dampening_request_payload(0));
}
void torvik3_client::send_home_return_request() {
    request_payload<torvik3_read_home_return_message>(
        topic::home_return, create_torvik3_device_config_home_return_request_payload(0));
}
void torvik3_client::send_pen_attached_request() {
    request_payload<torvik3_read_pen_attached_message>(
        topic::pen_attached, create_torvik3_device_config_pen_attached_request_payload(0));
}
void torvik3_client::set_gravity_compensation(bool enabled, float scaling_factor) {
    request_payload<torvik3_set_gravity_compensation_message>(
        topic::gravity_compensation,
        create_torvik3_device_config_gravity_compensation_request_payload(enabled ? 1 : 0,
                                                                          scaling_factor));
}
void torvik3_client::send_safety_config_request() {
    request<torvik3_read_safety_config_message>(topic::safety_config);
}
bool torvik3_client::set_safety_config(const torvik3_device_config_safety_set_payload& config) {
    const auto payload = create_torvik3_device_config_safety_set_payload(config);
    return request<torvik3_set_safety_config_message>(
        topic::safety_config, [&](torvik3_set_safety_config_message& m) { m.payload = payload; });
}
bool torvik3_client::reset_safety_config() {
    return request<torvik3_reset_safety_config_message>(topic::safety_config);
}
void torvik3_client::send_workspace_boundary_request() {
    request<torvik3_read_workspace_boundary_message>(topic::workspace_boundary);
}
void torvik3_client::set_workspace_boundary(
    const torvik3_device_config_workspace_boundary_set_payload& box) {
    request_payload<torvik3_set_workspace_boundary_message>(topic::workspace_boundary, box);
}
void torvik3_client::reset_workspace_boundary() {
    request<torvik3_reset_workspace_boundary_message>(topic::workspace_boundary);
}
bool torvik3_client::send_motor_driver_fault_request() {
    return request<torvik3_query_motor_driver_fault_message>(topic::motor_driver_fault);
}
bool torvik3_client::release_motor_driver_fault() {
    return request<torvik3_release_motor_driver_fault_message>(topic::motor_driver_fault);
}
void torvik3_client::set_torque_scaling(bool enabled) {
    request_payload<torvik3_set_torque_scaling_message>(
        topic::torque_scaling,
        create_torvik3_device_config_torque_scaling_request_payload(enabled ? 1 : 0));
}
void torvik3_client::set_device_left_handed() {
    request_payload<torvik3_set_device_handedness_message>(
        topic::handedness,
        create_torvik3_device_config_device_handedness_request_payload(left_handed_device));
}
void torvik3_client::set_device_right_handed() {
    request_payload<torvik3_set_device_handedness_message>(
        topic::handedness,
        create_torvik3_device_config_device_handedness_request_payload(right_handed_device));
}
void torvik3_client::set_imu_orientation_trigger_mode(imu_orientation_trigger_mode mode,
                                                      const quat_wxyz& q,
                                                      const float3& acceleration) {
    const bool freeze = mode == imu_orientation_trigger_mode::freeze;
    request_payload<torvik3_set_imu_orientation_message>(
        topic::imu_orientation, create_torvik3_device_config_imu_orientation_request_payload(
                                    mode, freeze ? q : quat_wxyz{}, freeze ? acceleration : float3{}));
}
void torvik3_client::set_haptic_cue(bool enabled) {
    request_payload<torvik3_set_haptic_cue_message>(
        topic::haptic_cue, create_torvik3_device_config_haptic_cue_request_payload(enabled ? 1 : 0));
}
void torvik3_client::set_max_velocity_dampening(bool enabled) {
    request_payload<torvik3_set_max_velocity_dampening_message>(
        topic::max_velocity_dampening,
        create_torvik3_device_config_max_velocity_dampening_request_payload(enabled ? 1 : 0));
}
void torvik3_client::set_home_return(bool enabled) {
    request_payload<torvik3_set_home_return_message>(
        topic::home_return,
        create_torvik3_device_config_home_return_request_payload(enabled ? 1 : 0));
}
void torvik3_client::set_pen_attached(bool attached) {
    request_payload<torvik3_set_pen_attached_message>(
        topic::pen_attached,
        create_torvik3_device_config_pen_attached_request_payload(attached ? 1 : 0));
}
void torvik3_client::set_joints_torque(const float3& torques) {
    request_payload<torvik3_joints_torque_message>(topic::joints_torque,
                                                   create_torvik3_joints_torque_payload(torques));
}
void torvik3_client::set_joints_angles(const float3& angles) {
    request_payload<torvik3_joints_angles_message>(topic::joints_angles,
                                                   create_torvik3_joints_angles_payload(angles));
}
void torvik3_client::set_cursor_force(const float3& force) {
    request_payload<torvik3_end_effector_force_message>(
        topic::cursor_force, create_torvik3_end_effector_force_payload(force));
}
void torvik3_client::set_cursor_force_damping(const float3& force, const float3& damping) {
    request<torvik3_force_and_damping_channel_message>(
        topic::cursor_force, [&](torvik3_force_and_damping_channel_message& m) {
            m.payload = torvik3_force_and_damping_channel_payload{};
            std::memcpy(m.payload.force, force.data(), sizeof(force));
            std::memcpy(m.payload.damping, damping.data(), sizeof(damping));
            _damping_mode = 3;
        });
}
void torvik3_client::set_cursor_force_damping(const float3& force, float damping) {
    request<torvik3_force_and_damping_channel_message>(
        topic::cursor_force, [&](torvik3_force_and_damping_channel_message& m) {
            m.payload = torvik3_force_and_damping_channel_payload{};
            std::memcpy(m.payload.force, force.data(), sizeof(force));
            m.payload.damping[0] = damping;
            _damping_mode = 1;
        });
}
void torvik3_client::set_cursor_position(const float3& position) {
    request_payload<torvik3_end_effector_position_message>(
        topic::cursor_position, create_torvik3_end_effector_position_payload(position));
}
void torvik3_client::send_temperature_request() {
    request<torvik3_temperature_request_message>(topic::temperature);
}
void torvik3_client::send_motor_current_request() {
    request<torvik3_motor_current_request_message>(topic::motor_current);
}
void torvik3_client::send_power_supply_request() {
    request<torvik3_power_supply_request_message>(topic::power_supply);
}
void torvik3_client::send_general_status_request() {
    request<torvik3_general_status_request_message>(topic::general_status);
}
void torvik3_client::send_fsm_status_request() {
    request<torvik3_fsm_status_request_message>(topic::fsm_status);
}
void torvik3_client::send_calibration_status_request() {
    request<torvik3_calibration_status_request_message>(topic::calibration_status);
}
void torvik3_client::send_motion_state_request() {
    request<torvik3_motion_state_request_message>(topic::motion_state);
}

// ---- write pipeline

void torvik3_client::try_write_message() {
    std::lock_guard lock(_write_mutex);
    if (!_started || _awaiting_reply) return;
    if (_queue.send_next(_next_codes)) write_message(_next_codes);
}

void torvik3_client::write_message(const std::vector<std::uint8_t>& codes) {
    const auto choice = choose_written(codes);
    const std::size_t slot = slot_of(choice);
    if (slot >= torvik3_outgoing_messages::size) {
        // Nothing goes out, so no exchange is opened: an in-flight mark here
        // would hold every later request until the deadline stops the client.
        switch (choice.kind) {
            case writer_choice::unhandled_subcode:
                warn_unhandled(_port_name, choice.header, choice.subcode);
                break;
            case writer_choice::unhandled_selector:
                warn_unhandled(_port_name, choice.header, choice.subcode, choice.selector);
                break;
            default:
                KORVA_WARNING(
                    "[t3_protocol][port {}] write message with unhandled header(0x{:02X}): "
                    "skipping",
                    _port_name, choice.header);
        }
        return;
    }
    _awaiting_reply = true;
    _deadline_extended = false;
    _deadline.start_or_reset();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>(((slot == I ? (write_slot<I>(), true) : false) || ...));
    }(std::make_index_sequence<torvik3_outgoing_messages::size>{});
}

template <std::size_t I>
void torvik3_client::write_slot() {
    using M = std::tuple_element_t<I, requested_t>;
    auto& requested = std::get<I>(_requested);
    if constexpr (std::is_same_v<M, torvik3_force_and_damping_channel_message>) {
        if (_damping_mode != 3) {
            auto& scalar = _sent_scalar_force_damping.payload;
            const auto& channel = requested.payload;
            scalar = torvik3_force_and_damping_scalar_payload{};
            std::memcpy(scalar.force, channel.force, sizeof(scalar.force));
            scalar.damping = channel.damping[0];
            write_typed(_sent_scalar_force_damping);
            return;
        }
    }
    auto& sent = std::get<I>(_sent);
    sent = requested;
    // A torque request acts once; the arm is not to keep pushing it.
    if constexpr (std::is_same_v<M, torvik3_joints_torque_message>)
        requested.payload = create_torvik3_joints_torque_payload({0.0f, 0.0f, 0.0f});
    write_typed(sent);
}

template <class M>
void torvik3_client::write_typed(const M& message) {
    std::lock_guard port(_port_mutex);
    _write_op->prepare(&message, sizeof(M));
    _port->async_write_all(&message, sizeof(M), _write_op);
}

void torvik3_client::on_written(const std::uint8_t* bytes) {
    device_client_observable::notify_all(&device_client_listener::on_message_sent);
    dispatch_sent_message(bytes);
    read_message();
}

void torvik3_client::dispatch_sent_message(const std::uint8_t* bytes) {
    using L = torvik3_protocol_listener;
    auto& out = static_cast<torvik3_protocol_observable&>(*this);
    const auto header = bytes[0];
    auto raise = [&](void (L::*op)()) { out.notify_all(op); };
    auto raise_with = [&]<class M, class P>(void (L::*op)(const P&)) {
        out.notify_all(op, std::get<M>(_sent).payload);
    };
    auto w1 = [&](std::uint8_t subcode) { warn_unhandled(_port_name, header, subcode); };
    switch (header) {
        case h::wakeup: return raise(&L::on_wakeup_sent);
        case h::body_orientation: return raise(&L::on_body_orientation_request_sent);
        case h::joints_torque:
            return raise_with.operator()<torvik3_joints_torque_message>(&L::on_joints_torque_sent);
        case h::joints_angles:
            return raise_with.operator()<torvik3_joints_angles_message>(&L::on_joints_angles_sent);
        case h::end_effector_force:
            return raise_with.operator()<torvik3_end_effector_force_message>(
                &L::on_end_effector_force_sent);
        case h::end_effector_position:
            return raise_with.operator()<torvik3_end_effector_position_message>(
                &L::on_end_effector_position_sent);
        case h::temperature: return raise(&L::on_temperature_request_sent);
        case h::motor_current: return raise(&L::on_motor_current_request_sent);
        case h::power_supply: return raise(&L::on_power_supply_request_sent);
        case h::motion_state: return raise(&L::on_motion_state_request_sent);
        case h::haptic_channels_control: return;
        case h::extended_info:
            if (bytes[1] == 209) return raise(&L::on_extended_device_id_request_sent);
            if (bytes[1] == 210) return raise(&L::on_extended_firmware_version_request_sent);
            return w1(bytes[1]);
        case h::device_status:
            if (bytes[1] == 1) return raise(&L::on_general_status_request_sent);
            if (bytes[1] == 2) return raise(&L::on_fsm_status_request_sent);
            if (bytes[1] == 3) return raise(&L::on_calibration_status_request_sent);
            return w1(bytes[1]);
        case h::config: break;
        default:
            KORVA_WARNING(
                "[t3_protocol][port {}] sent message with code(0x{:02X}), but on_*_sent callback "
                "is missing: skipping",
                _port_name, header);
            return;
    }
    const std::uint8_t subcode = bytes[1];
    switch (subcode) {
        case 215:
        case 216: return;
        case 224: return raise(&L::on_save_current_config_sent);
        case 225:
        case 226:
        case 227:
        case 228:
        case 229:
        case 230:
        case 231:
        case 233: break;
        default: return w1(subcode);
    }
    const std::uint8_t selector = subcode == 228 ? bytes[3] : bytes[2];
    if (selector > 1) {
        return warn_unhandled(_port_name, header, subcode, selector);
    }
    const bool set = selector == 1;
    // clang-format off
    switch (subcode) {
        case 225: return set ? raise_with.operator()<torvik3_set_gravity_compensation_message>(&L::on_set_gravity_compensation_config_sent)
                             : raise_with.operator()<torvik3_read_gravity_compensation_message>(&L::on_read_gravity_compensation_config_sent);
        case 226: return set ? raise_with.operator()<torvik3_set_torque_scaling_message>(&L::on_set_torque_scaling_config_sent)
                             : raise_with.operator()<torvik3_read_torque_scaling_message>(&L::on_read_torque_scaling_config_sent);
        case 227: return set ? raise_with.operator()<torvik3_set_device_handedness_message>(&L::on_set_device_handedness_config_sent)
                             : raise_with.operator()<torvik3_read_device_handedness_message>(&L::on_read_device_handedness_config_sent);
        case 228: return set ? raise_with.operator()<torvik3_set_imu_orientation_message>(&L::on_set_imu_orientation_config_sent)
                             : raise_with.operator()<torvik3_read_imu_orientation_message>(&L::on_read_imu_orientation_config_sent);
        case 229: return set ? raise_with.operator()<torvik3_set_haptic_cue_message>(&L::on_set_haptic_cue_config_sent)
                             : raise_with.operator()<torvik3_read_haptic_cue_message>(&L::on_read_haptic_cue_config_sent);
        case 230: return set ? raise_with.operator()<torvik3_set_max_velocity_dampening_message>(&L::on_set_max_velocity_dampening_config_sent)
                             : raise_with.operator()<torvik3_read_max_velocity_dampening_message>(&L::on_read_max_velocity_dampening_config_sent);
        case 231: return set ? raise_with.operator()<torvik3_set_home_return_message>(&L::on_set_home_return_config_sent)
                             : raise_with.operator()<torvik3_read_home_return_message>(&L::on_read_home_return_config_sent);
        default: return set ? raise_with.operator()<torvik3_set_pen_attached_message>(&L::on_set_pen_attached_config_sent)
                            : raise_with.operator()<torvik3_read_pen_attached_message>(&L::on_read_pen_attached_config_sent);
    }
    // clang-format on
}

// ---- receive path

void torvik3_client::read_message() { read_header(); }

void torvik3_client::read_header() {
    _header_byte = 0;
    read_port(&_header_byte, 1, stage::header, -1);
}

void torvik3_client::read_subcode() {
    _subcode_byte = 0;
    read_port(&_subcode_byte, 1, stage::subcode, _header_byte);
}

template <class M>
void torvik3_client::read_payload(M& record) {
    constexpr auto codes = M::k_codes;
    read_port(&record.payload, sizeof(record.payload), stage::payload, codes[0], codes[0],
              codes.size() > 1 ? codes[codes.size() - 1] : 0);
}

void torvik3_client::read_state_notification_payload() {
    _state_notification.payload = torvik3_state_notification_payload{};
    read_port(&_state_notification.payload.id, 2, stage::notification_prefix,
              h::state_notification);
}

void torvik3_client::read_port(void* data, std::size_t size, stage what, int log_code,
                               std::uint8_t record_header, std::uint8_t record_subcode) {
    std::lock_guard port(_port_mutex);
    // A link restarted meanwhile has reads of its own.
    if (!_read_op || _read_op->session() != _session.load()) return;
    _reading = what;
    _read_op->prepare(data, what, log_code, record_header, record_subcode);
    _port->async_read_exactly(data, size, _read_op);
}

void torvik3_client::on_read(stage what, std::uint8_t record_header, std::uint8_t record_subcode) {
    switch (what) {
        case stage::header: return on_header();
        case stage::subcode: return on_subcode();
        case stage::payload: return dispatch_received_message(record_header, record_subcode);
        case stage::notification_prefix:
            return read_port(_state_notification.payload.data, 2, stage::notification_body,
                             h::state_notification);
        case stage::notification_body: {
            const std::size_t length = _state_notification.payload.length;
            const std::size_t surplus = length > 2 ? length - 2 : 0;
            if (surplus > 0)
                return read_port(_surplus.data(), surplus, stage::notification_surplus,
                                 h::state_notification);
            [[fallthrough]];
        }
        case stage::notification_surplus:
            torvik3_protocol_observable::notify_all(
                &torvik3_protocol_listener::on_state_notification_received,
                _state_notification.payload);
            return read_message();
    }
}

void torvik3_client::on_header() {
    const std::uint8_t header = _header_byte;
    if (!is_torvik3_header_valid(header)) {
        KORVA_ERROR("[t3_protocol][port {}] received invalid header code(0x{:02X})", _port_name,
                    header);
        // While a reply is awaited, each next byte may be its start.
        if (_awaiting_reply) return read_header();
        stop_deadline();
        return try_write_message();
    }
    switch (header) {
        case h::extended_info:
        case h::config:
        case h::device_status: return read_subcode();
        case h::state_notification: return read_state_notification_payload();
        default: break;
    }
    if (visit_record(header, 0, [this](auto& record, auto) { read_payload(record); })) return;
    // Request codes: valid, but never sent by the arm.
    KORVA_WARNING("[t3_protocol][port {}] received unhandled header code(0x{:02X})", _port_name,
                  header);
    abandon_exchange();
}

void torvik3_client::on_subcode() {
    const std::uint8_t header = _header_byte, subcode = _subcode_byte;
    const std::array<std::uint8_t, 2> pair{header, subcode};
    if (!is_torvik3_codes_valid(pair)) {
        KORVA_ERROR("[t3_protocol][port {}] received invalid header(0x{:02X}) and subcode(0x{:02X})",
                    _port_name, header, subcode);
        return abandon_exchange();
    }
    if (visit_record(header, subcode, [this](auto& record, auto) { read_payload(record); }))
        return;
    KORVA_WARNING("[t3_protocol][port {}] received unhandled header(0x{:02X}) and subcode(0x{:02X})",
                  _port_name, header, subcode);
    abandon_exchange();
}

void torvik3_client::abandon_exchange() {
    _awaiting_reply = false;
    try_write_message();
}

template <class F>
bool torvik3_client::visit_record(std::uint8_t header, std::uint8_t subcode, F&& f) {
    using L = torvik3_protocol_listener;
    switch (header) {
        case h::device_info: return f(_device_info, &L::on_device_info_received), true;
        case h::body_orientation: return f(_body_orientation, &L::on_body_orientation_received), true;
        case h::joints_state: return f(_joints_state, &L::on_joints_state_received), true;
        case h::end_effector_state:
            return f(_end_effector_state, &L::on_end_effector_state_received), true;
        case h::temperature: return f(_temperature, &L::on_temperature_received), true;
        case h::motor_current: return f(_motor_current, &L::on_motor_current_received), true;
        case h::power_supply: return f(_power_supply, &L::on_power_supply_received), true;
        case h::motion_state: return f(_motion_state, &L::on_motion_state_received), true;
        case h::safety_notification:
            return f(_safety_notification, &L::on_safety_notification_received), true;
        case h::data_notification:
            return f(_data_notification, &L::on_data_notification_received), true;
        case h::command_not_recognized:
            return f(_command_not_recognized, &L::on_command_not_recognized_code_received), true;
        case h::extended_info:
            if (subcode == 209) return f(_extended_device_id, &L::on_extended_device_id_received), true;
            if (subcode == 210)
                return f(_extended_firmware_version, &L::on_extended_firmware_version_received), true;
            return false;
        case h::device_status:
            if (subcode == 1) return f(_general_status, &L::on_general_status_received), true;
            if (subcode == 2) return f(_fsm_status, &L::on_fsm_status_received), true;
            if (subcode == 3) return f(_calibration_status, &L::on_calibration_status_received), true;
            return false;
        case h::config: break;
        default: return false;
    }
    // Several subcodes share one record.
    switch (subcode) {
        case 211:
        case 212:
        case 213:
            return f(_workspace_boundary, &L::on_workspace_boundary_response_received), true;
        case 215:
        case 216:
            return f(_motor_driver_fault, &L::on_motor_driver_fault_response_received), true;
        case 224: return f(_save_current_config, &L::on_save_current_config_received), true;
        case 225:
            return f(_gravity_compensation, &L::on_gravity_compensation_response_received), true;
        case 226: return f(_torque_scaling, &L::on_torque_scaling_response_received), true;
        case 227: return f(_device_handedness, &L::on_device_handedness_response_received), true;
        case 228: return f(_imu_orientation, &L::on_imu_orientation_response_received), true;
        case 229: return f(_haptic_cue, &L::on_haptic_cue_response_received), true;
        case 230:
            return f(_max_velocity_dampening, &L::on_max_velocity_dampening_response_received),
                   true;
        case 231: return f(_home_return, &L::on_home_return_response_received), true;
        case 233: return f(_pen_attached, &L::on_pen_attached_response_received), true;
        case 236:
        case 237:
        case 238: return f(_safety_config, &L::on_safety_config_response_received), true;
        default: return false;
    }
}

void torvik3_client::dispatch_received_message(std::uint8_t header, std::uint8_t subcode) {
    const bool known = visit_record(header, subcode, [this](auto& record, auto operation) {
        torvik3_protocol_observable::notify_all(operation, record.payload);
    });
    // Records carry only codes the stages above accept, so neither is met.
    if (!known && (header == h::extended_info || header == h::config ||
                   header == h::device_status)) {
        warn_unhandled(_port_name, header, subcode);
    } else if (!known) {
        KORVA_WARNING(
            "[t3_protocol][port {}] received message with header(0x{:02X}), but it isn't handled "
            "at the moment: skipping",
            _port_name, header);
    }
    if (header == h::safety_notification || header == h::data_notification) {
        // Unsolicited: the awaited reply, if any, is still to come.
        return read_message();
    }
    stop_deadline();
    device_client_observable::notify_all(&device_client_listener::on_message_received);
    _awaiting_reply = false;
    try_write_message();
}

}  // namespace korva::protocol
