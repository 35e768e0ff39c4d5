#include "protocol/firmware/wireless_sarn_grip/client.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "core/log.hpp"
#include "core/math/euler.hpp"
#include "core/os.hpp"
#include "protocol/detail/serial_port.hpp"

namespace korva::protocol {
namespace {

using error_code = boost::system::error_code;

// The record of a decoded frame from its index byte on; fields past the end
// of a short frame stay zero.
template <class Record>
Record view_of(const std::vector<std::uint8_t>& frame) {
    Record record{};
    const std::size_t n = std::min(frame.size() - 1, sizeof(Record));
    std::memcpy(&record, frame.data() + 1, n);
    return record;
}

std::string_view request_name(std::uint8_t code) {
    switch (code) {
        case wireless_sarn_grip_code::handle_info: return "handle_info_request";
        case wireless_sarn_grip_code::status_update: return "status_update";
        case wireless_sarn_grip_code::transceiver_info: return "transceiver_info_request";
        default: return "unknown";
    }
}

}  // namespace

// Wraps a completion: nothing runs once the owner is gone or the gate is
// closed; completions aborted by a close or left over from an earlier link end
// silently. A failed transfer is logged and stops the client. Holds the gate,
// never the client, so it may outlive it.
class wireless_sarn_grip_firmware_client::completion {
public:
    enum class step { read, write };

    template <class Body>
    static detail::serial_port::handler_t make(wireless_sarn_grip_firmware_client& client,
                                               std::uint64_t session, step what, Body body) {
        return [&client, gate = client._gate, owner = client._owner, has_owner = client._has_owner,
                session, what, body = std::move(body)](const error_code& ec, std::size_t n) {
            std::shared_ptr<const void> held;  // released after the gate is left
            if (has_owner && !(held = owner.lock())) return;
            detail::async_gate::pass pass(*gate);
            if (!pass) return;
            if (ec == boost::asio::error::operation_aborted) return;
            if (session != client._session.load()) return;
            if (ec) {
                if (what == step::read)
                    KORVA_ERROR("[wsg_protocol][port {}] read error code({}): {}",
                                client._port_name, ec.value(), ec.message());
                else
                    KORVA_ERROR("[wsg_protocol][port {}] write error code({}): {}",
                                client._port_name, ec.value(), ec.message());
                client.stop();
                return;
            }
            body(n);
        };
    }
};

wireless_sarn_grip_firmware_client::wireless_sarn_grip_firmware_client(
    std::string port_name, std::int64_t timeout_ms, boost::asio::io_context& io,
    wireless_sarn_grip_clocks clocks)
    : _port_name(std::move(port_name)),
      _clocks(std::move(clocks)),
      _port(std::make_unique<detail::serial_port>(io)),
      _timeout_ms(timeout_ms),
      _deadline(
          timeout_ms, io, [this](void*) { on_deadline(); }, nullptr) {
    _decoded.reserve(31);
    _next_codes.reserve(1);
    seal_wireless_sarn_grip_message(_handle_info);
    seal_wireless_sarn_grip_message(_transceiver_info);
    seal_wireless_sarn_grip_message(_extension_data);
    seal_wireless_sarn_grip_message(_parameter_set);
}

wireless_sarn_grip_firmware_client::~wireless_sarn_grip_firmware_client() {
    _deadline.detach();
    _gate->close();
    stop();
}

void wireless_sarn_grip_firmware_client::bind_owner(std::weak_ptr<const void> owner) {
    {
        // Handlers copy the owner when their operation starts.
        std::scoped_lock lock(_stop_mutex, _request_mutex);
        _owner = owner;
        _has_owner = true;
    }
    _deadline.bind_owner(std::move(owner));
}

bool wireless_sarn_grip_firmware_client::start() {
    std::uint64_t session = 0;
    {
        std::lock_guard stop_lock(_stop_mutex);
        if (_started) {
            KORVA_WARNING(
                "[wsg_protocol][port {}] start called when client is already started: "
                "skipping",
                _port_name);
            return false;
        }
        // Options are part of the open: a port that refuses them is closed again.
        if (const auto ec = _port->open(_port_name)) {
            KORVA_ERROR("[wsg_protocol][port {}] unable to open serial port: {}", _port_name,
                        ec.message());
            reset();
            stop_network();
            return false;
        }
        if (!core::os::flush_serial_io(_port->native_handle()))
            KORVA_DEBUG("[wsg_protocol][port {}] flush_serial_io failed: continuing anyway",
                        _port_name);
        KORVA_INFO("[wsg_protocol][port {}] starting", _port_name);
        std::lock_guard lock(_request_mutex);
        session = ++_session;
        _started = true;
    }
    reset_stats();
    device_client_observable::notify_all(&device_client_listener::on_start);
    KORVA_INFO("[wsg_protocol][port {}] started", _port_name);
    _deadline.start_or_reset(_timeout_ms.load());
    read_message(session);
    return true;
}

void wireless_sarn_grip_firmware_client::stop() {
    stop_client(false);
}

bool wireless_sarn_grip_firmware_client::stop_client(bool timed_out) {
    {
        std::lock_guard stop_lock(_stop_mutex);
        if (!_started) return false;
        if (timed_out) KORVA_INFO("[wsg_protocol][port {}] timeout", _port_name);
        KORVA_INFO("[wsg_protocol][port {}] stopping", _port_name);
        reset();
        stop_network();
        KORVA_INFO("[wsg_protocol][port {}] stopped", _port_name);
    }
    device_client_observable::notify_all(&device_client_listener::on_stop);
    return true;
}

void wireless_sarn_grip_firmware_client::reset() {
    reset_stats();
    std::lock_guard lock(_request_mutex);
    _started = false;
    _parameter_set_staged = false;
}

void wireless_sarn_grip_firmware_client::reset_stats() {
    _frames_ok = 0;
    _frames_bad = 0;
    _decode_failures = 0;
    _frames_total = 0;
}

wireless_sarn_grip_firmware_client::statistics wireless_sarn_grip_firmware_client::stats()
    const noexcept {
    return {_frames_ok.load(), _frames_bad.load(), _decode_failures.load(), _frames_total.load()};
}

void wireless_sarn_grip_firmware_client::stop_network() {
    // Completions already queued for this link are stale from here on.
    ++_session;
    // The serial port swallows close errors; transfers in flight end as aborted.
    _port->close();
    _write_in_flight = false;
    _deadline.stop();
}

void wireless_sarn_grip_firmware_client::set_timeout(std::int64_t timeout_ms) {
    _timeout_ms = timeout_ms;
    if (_deadline.is_armed()) _deadline.start_or_reset(timeout_ms);
}

void wireless_sarn_grip_firmware_client::read_message(std::uint64_t session) {
    // Under the stop mutex, so no read of this link reaches a port stopped or
    // restarted meanwhile.
    std::lock_guard lock(_stop_mutex);
    if (!_started || session != _session.load()) return;
    _read_buffer.fill(0);
    _port->async_read_some(
        _read_buffer.data(), _read_buffer.size(),
        completion::make(*this, session, completion::step::read,
                         [this, session](std::size_t n) { on_read(n, session); }));
}

void wireless_sarn_grip_firmware_client::on_read(std::size_t n, std::uint64_t session) {
    _deadline.start_or_reset(_timeout_ms.load());
    const auto still_running = [&] { return _started && session == _session.load(); };
    const std::span<const std::uint8_t> bytes(_read_buffer.data(), n);
    std::size_t from = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != k_slip_end) continue;
        append_piece(bytes.subspan(from, i - from));
        from = i + 1;
        process_chunked_data();
        // A handle info error stops the client: the rest of the read is stale.
        if (!still_running()) return;
    }
    append_piece(bytes.subspan(from));
    read_message(session);
}

void wireless_sarn_grip_firmware_client::append_piece(std::span<const std::uint8_t> bytes) {
    if (_piece_fill + bytes.size() > k_piece_capacity) {
        KORVA_WARNING(
            "[wsg_protocol][port {}] could not read a message with SLIP end marker within "
            "chunked buffer length({})",
            _port_name, k_piece_capacity);
        _piece_fill = 0;
    }
    std::copy(bytes.begin(), bytes.end(), _piece.begin() + static_cast<std::ptrdiff_t>(_piece_fill));
    _piece_fill += bytes.size();
}

void wireless_sarn_grip_firmware_client::process_chunked_data() {
    _decoded.clear();
    const std::span<const std::uint8_t> piece(_piece.data(), _piece_fill);
    check_statistics();
    ++_frames_total;
    const bool decoded = decode_slip(piece, _decoded);
    _piece_fill = 0;
    if (!decoded || _decoded.empty()) {
        ++_decode_failures;
        return;
    }
    // A frame too short for its type would be read past its end.
    if (_decoded.back() != compute_buffer_checksum(_decoded) ||
        !wireless_sarn_grip_frame_fits_layout(_decoded)) {
        ++_frames_bad;
        return;
    }
    ++_frames_ok;
    process_message();
}

void wireless_sarn_grip_firmware_client::check_statistics() {
    const auto now = _clocks.steady();
    if (_statistics_checked && now - _last_statistics <= k_statistics_period) return;
    _statistics_checked = true;
    _last_statistics = now;
    const auto s = stats();
    const double percentage =
        s.total == 0 ? 0.0 : static_cast<double>(s.bad + s.decode_failures) * 100.0 /
                                 static_cast<double>(s.total);
    if (!core::math::is_almost_equal(percentage, 0.0, 0.05))
        KORVA_INFO(
            "[wsg_protocol][port {}] checksum statistics: error percentage({:0.1f}%) and total "
            "checksum checked({}), OK({}), KO({}), DecodeFailure({})",
            _port_name, percentage, s.total, s.ok, s.bad, s.decode_failures);
    reset_stats();
}

void wireless_sarn_grip_firmware_client::process_message() {
    auto& grip = static_cast<wireless_sarn_grip_protocol_observable&>(*this);
    const std::size_t n = _decoded.size();
    const std::uint8_t type = _decoded[0];
    if (n == 5) {
        if (type == wireless_sarn_grip_code::handle_parameter_set) {
            grip.notify_all(&wireless_sarn_grip_protocol_listener::on_handle_parameter_set_response,
                            view_of<wireless_sarn_grip_error_payload>(_decoded));
            return;
        }
        if (_decoded[3] == 1) {
            KORVA_WARNING(
                "[wsg_protocol][port {}] dongle returned error for {} (header=0x{:02X}, "
                "query_index={})",
                _port_name, request_name(type), type, _decoded[1]);
            return;
        }
    }
    switch (type) {
        case wireless_sarn_grip_code::handle_info: {
            const auto info = view_of<wireless_sarn_grip_device_handle_info_payload>(_decoded);
            if (info.result != 0) {
                KORVA_ERROR("[wsg_protocol][port {}] handle_info response error={}", _port_name,
                            unsigned{info.result});
                stop();
            } else if (info.handle_slot != 0) {
                KORVA_ERROR(
                    "[wsg_protocol][port {}] multiple handles({}) on single dongle - not "
                    "supported",
                    _port_name, unsigned{info.handle_slot});
            } else {
                KORVA_INFO(
                    "[wsg_protocol][port {}] handle_info received: id(0x{:04X}) "
                    "device_type(0x{:02X}) fw({}.{}) hw({})",
                    _port_name, unsigned{info.handle_id}, unsigned{info.device_type},
                    unsigned{info.firmware_major}, unsigned{info.firmware_minor},
                    unsigned{info.hardware_version});
                grip.notify_all(&wireless_sarn_grip_protocol_listener::on_handle_device_info_received,
                                info);
            }
            break;
        }
        case wireless_sarn_grip_code::status_update: {
            using listener = wireless_sarn_grip_protocol_listener;
            switch (n) {
                case 34: {
                    const auto v = view_of<wireless_sarn_grip_v3_status_update_payload>(_decoded);
                    grip.notify_all<const wireless_sarn_grip_v3_status_update_payload&>(
                        &listener::on_status_update_received, v);
                    break;
                }
                case 31: {
                    const auto v =
                        view_of<wireless_sarn_grip_extended_status_update_payload>(_decoded);
                    grip.notify_all<const wireless_sarn_grip_extended_status_update_payload&>(
                        &listener::on_status_update_received, v);
                    break;
                }
                case 27: {
                    const auto v = view_of<wireless_sarn_grip_v2_status_update_payload>(_decoded);
                    grip.notify_all<const wireless_sarn_grip_v2_status_update_payload&>(
                        &listener::on_status_update_received, v);
                    break;
                }
                default: {
                    const auto v = view_of<wireless_sarn_grip_status_update_payload>(_decoded);
                    grip.notify_all<const wireless_sarn_grip_status_update_payload&>(
                        &listener::on_status_update_received, v);
                    break;
                }
            }
            break;
        }
        case wireless_sarn_grip_code::transceiver_info:
            grip.notify_all(
                &wireless_sarn_grip_protocol_listener::on_transceiver_device_info_received,
                view_of<wireless_sarn_grip_device_transceiver_info_payload>(_decoded));
            break;
        default: return;
    }
    device_client_observable::notify_all(&device_client_listener::on_message_received);
}

template <class M, class Fill>
void wireless_sarn_grip_firmware_client::stage(M& stored, Fill fill) {
    std::lock_guard lock(_request_mutex);
    fill(stored.payload);
    seal_wireless_sarn_grip_message(stored);
    _queue.request_send<M>();
}

void wireless_sarn_grip_firmware_client::send_handle_info_request(std::uint16_t handle_id) {
    stage(_handle_info, [&](auto& p) { p.handle_id = handle_id; });
    KORVA_DEBUG("[wsg_protocol][port {}] send handle_info_request for id(0x{:04X})", _port_name,
                handle_id);
    std::lock_guard lock(_request_mutex);
    try_write_locked();
}

void wireless_sarn_grip_firmware_client::send_transceiver_info_request() {
    stage(_transceiver_info, [](auto&) {});
    std::lock_guard lock(_request_mutex);
    try_write_locked();
}

bool wireless_sarn_grip_firmware_client::send_handle_parameter_set(std::uint16_t handle_id,
                                                                   std::uint8_t parameter,
                                                                   std::uint16_t value) {
    bool was_staged = false;
    stage(_parameter_set, [&](auto& p) {
        p.handle_id = handle_id;
        p.parameter = parameter;
        p.value = value;
        was_staged = std::exchange(_parameter_set_staged, true);
    });
    std::lock_guard lock(_request_mutex);
    try_write_locked();
    return was_staged;
}

void wireless_sarn_grip_firmware_client::send_user_data_update(
    const std::array<std::uint8_t, 20>& data) {
    const auto stamp = static_cast<std::uint16_t>(_clocks.wall_ms() & 0xFFFF);
    stage(_extension_data, [&](auto& p) {
        p.handle_id = 0;
        p.time_stamp = stamp;
        p.user_data = data;
    });
    std::lock_guard lock(_request_mutex);
    try_write_locked();
}

void wireless_sarn_grip_firmware_client::try_write_locked() {
    if (!_started || _write_in_flight) return;
    if (!_queue.send_next(_next_codes)) return;
    const std::uint8_t code = _next_codes.front();
    _write_in_flight = true;
    if (code == wireless_sarn_grip_code::handle_parameter_set) _parameter_set_staged = false;
    write_message(code);
}

template <class M>
M& wireless_sarn_grip_firmware_client::stored() {
    if constexpr (std::is_same_v<M, wireless_sarn_grip_handle_info_message>)
        return _handle_info;
    else if constexpr (std::is_same_v<M, wireless_sarn_grip_transceiver_info_message>)
        return _transceiver_info;
    else if constexpr (std::is_same_v<M, wireless_sarn_grip_extension_data_message>)
        return _extension_data;
    else if constexpr (std::is_same_v<M, wireless_sarn_grip_parameter_set_message>)
        return _parameter_set;
    else
        static_assert(sizeof(M) == 0, "a queued request type has no stored message");
}

void wireless_sarn_grip_firmware_client::write_message(std::uint8_t code) {
    // The queue hands out only the codes of its own types, and each of them
    // has its stored message (checked when this compiles).
    const void* stored_message = nullptr;
    std::size_t size = 0;
    [&]<class... Ms>(triage_oldest_first<Ms...>*) {
        const auto pick = [&]<class M>(M& message) {
            if (stored_message || M::k_codes[0] != code) return;
            stored_message = &message;
            size = sizeof(message);
        };
        (pick(stored<Ms>()), ...);
    }(static_cast<queue_t*>(nullptr));
    if (!stored_message) {
        _write_in_flight = false;
        return;
    }
    // The stuffed copy outlives the write; later requests cannot change it.
    auto wire = std::make_shared<std::vector<std::uint8_t>>();
    encode_slip({static_cast<const std::uint8_t*>(stored_message), size}, *wire);
    _port->async_write_all(wire->data(), wire->size(),
                           completion::make(*this, _session.load(), completion::step::write,
                                            [this, wire](std::size_t) { on_write_done(); }));
}

void wireless_sarn_grip_firmware_client::on_write_done() {
    _write_in_flight = false;
    device_client_observable::notify_all(&device_client_listener::on_message_sent);
    std::lock_guard lock(_request_mutex);
    try_write_locked();
}

void wireless_sarn_grip_firmware_client::on_deadline() {
    _deadline.stop();
    // Only an expiry that stops the client itself is a timeout: one that a
    // stop from elsewhere got ahead of reports nothing.
    if (stop_client(true)) device_client_observable::notify_all(&device_client_listener::on_timeout);
}

}  // namespace korva::protocol
