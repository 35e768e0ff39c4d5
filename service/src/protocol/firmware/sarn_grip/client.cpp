#include "protocol/firmware/sarn_grip/client.hpp"

#include <cstring>

#include <boost/asio/error.hpp>

#include "core/log.hpp"
#include "core/os.hpp"
#include "protocol/detail/serial_port.hpp"

namespace korva::protocol {
namespace {

using error_code = boost::system::error_code;

}  // namespace

// Wraps a completion: nothing runs once the owner is gone or the gate is
// closed, and completions aborted by a close or left over from an earlier
// link end silently. A failed transfer is logged and stops the client;
// `body(session)` runs on success. Holds the gate, never the client, so it
// may outlive it.
class sarn_grip_firmware_client::completion {
public:
    enum class step { write, header, payload };

    template <class Body>
    static detail::serial_port::handler_t make(sarn_grip_firmware_client& client,
                                               std::uint64_t session, step what, Body body) {
        return [&client, gate = client._gate, owner = client._owner, has_owner = client._has_owner,
                session, what, body = std::move(body)](const error_code& ec, std::size_t) {
            std::shared_ptr<const void> held;  // released after the gate is left
            if (has_owner && !(held = owner.lock())) return;
            detail::async_gate::pass pass(*gate);
            if (!pass) return;
            if (ec == boost::asio::error::operation_aborted) return;
            if (session != client._session.load()) return;
            if (ec) {
                log_failure(client._port_name, what, ec);
                client.stop();
                return;
            }
            body(session);
        };
    }

private:
    static void log_failure(const std::string& port, step what, const error_code& ec) {
        switch (what) {
            case step::write:
                KORVA_ERROR(
                    "[sg_protocol][port {}] async_write triggered error code({}) with "
                    "message: {}",
                    port, ec.value(), ec.message());
                return;
            case step::header:
                KORVA_ERROR(
                    "[sg_protocol][port {}] async read triggered an error code({}) with "
                    "message: {}",
                    port, ec.value(), ec.message());
                return;
            case step::payload:
                KORVA_ERROR(
                    "[sg_protocol][port {}] async_read triggered error code({}) with "
                    "message: {}",
                    port, ec.value(), ec.message());
                return;
        }
    }
};

sarn_grip_firmware_client::sarn_grip_firmware_client(std::string port_name,
                                                     std::int64_t reply_timeout_ms,
                                                     boost::asio::io_context& io)
    : _port_name(std::move(port_name)),
      _reply_timeout_ms(reply_timeout_ms),
      _port(std::make_unique<detail::serial_port>(io)),
      _deadline(
          reply_timeout_ms, io, [this](void*) { on_deadline(); }, nullptr) {
    _next_codes.reserve(4);
}

sarn_grip_firmware_client::~sarn_grip_firmware_client() {
    _deadline.detach();
    _gate->close();
    stop();
}

void sarn_grip_firmware_client::bind_owner(std::weak_ptr<const void> owner) {
    {
        // Handlers copy the owner under this lock when their operation starts.
        std::lock_guard lock(_request_mutex);
        _owner = owner;
        _has_owner = true;
    }
    _deadline.bind_owner(std::move(owner));
}

bool sarn_grip_firmware_client::start() {
    {
        std::lock_guard lock(_request_mutex);
        if (_started) {
            KORVA_WARNING(
                "[sg_protocol][port {}] start called when client is already started: "
                "skipping",
                _port_name);
            return false;
        }
        if (const auto ec = _port->open(_port_name)) {
            KORVA_ERROR("[sg_protocol][port {}] unable to open serial port: {}", _port_name,
                        ec.message());
            return false;
        }
        if (!core::os::flush_serial_io(_port->native_handle()))
            KORVA_DEBUG("[sg_protocol][port {}] flush_serial_io failed: continuing anyway",
                        _port_name);
        KORVA_INFO("[sg_protocol][port {}] starting", _port_name);
        _started = true;
    }
    device_client_observable::notify_all(&device_client_listener::on_start);
    KORVA_INFO("[sg_protocol][port {}] started", _port_name);
    // Requests made while stopped go out now.
    std::lock_guard lock(_request_mutex);
    try_write_locked();
    return true;
}

void sarn_grip_firmware_client::stop() { stop_client(); }

bool sarn_grip_firmware_client::stop_client() {
    {
        std::lock_guard lock(_request_mutex);
        if (!_started) return false;
        KORVA_INFO("[sg_protocol][port {}] stopping", _port_name);
        _started = false;
        stop_network();
    }
    device_client_observable::notify_all(&device_client_listener::on_stop);
    KORVA_INFO("[sg_protocol][port {}] stopped", _port_name);
    return true;
}

void sarn_grip_firmware_client::stop_network() {
    ++_session;
    _port->close();
    _awaiting_reply = false;
    _deadline.stop();
}

template <class M>
void sarn_grip_firmware_client::request() {
    std::lock_guard lock(_request_mutex);
    _queue.request_send<M>();
    try_write_locked();
}

void sarn_grip_firmware_client::send_wakeup() { request<sarn_grip_wakeup_message>(); }

void sarn_grip_firmware_client::send_error_query(const sarn_grip_error_query_payload& payload) {
    {
        std::lock_guard lock(_request_mutex);
        _error_query.payload = payload;
    }
    request<sarn_grip_error_query_message>();
}

void sarn_grip_firmware_client::send_state_update() { request<sarn_grip_state_update_message>(); }

void sarn_grip_firmware_client::try_write_locked() {
    if (!_started || _awaiting_reply) return;
    if (_queue.send_next(_next_codes)) write_message(_next_codes);
}

void sarn_grip_firmware_client::write_message(const std::vector<std::uint8_t>& codes) {
    const std::uint8_t header = codes.front();
    const void* bytes = nullptr;
    std::size_t size = 0;
    switch (header) {
        case sarn_grip_header::state_update:
            _state_update_out = _state_update;
            bytes = &_state_update_out;
            size = sizeof(_state_update_out);
            break;
        case sarn_grip_header::error:
            _error_query_out = _error_query;
            bytes = &_error_query_out;
            size = sizeof(_error_query_out);
            break;
        case sarn_grip_header::wakeup:
            _wakeup_out = _wakeup;
            bytes = &_wakeup_out;
            size = sizeof(_wakeup_out);
            break;
        default:
            KORVA_WARNING(
                "[sg_protocol][port {}] write message with header(0x{:02X}) not "
                "supported: skipping",
                _port_name, header);
            return;
    }
    _awaiting_reply = true;
    _deadline.start_or_reset(_reply_timeout_ms.load());
    _port->async_write_all(bytes, size,
                           completion::make(*this, _session, completion::step::write,
                                            [this, header](std::uint64_t session) {
                                                on_write_done(header, session);
                                            }));
}

void sarn_grip_firmware_client::on_write_done(std::uint8_t header, std::uint64_t session) {
    device_client_observable::notify_all(&device_client_listener::on_message_sent);
    switch (header) {
        case sarn_grip_header::wakeup:
            sarn_grip_protocol_observable::notify_all(&sarn_grip_protocol_listener::on_wakeup_sent);
            break;
        case sarn_grip_header::error:
            sarn_grip_protocol_observable::notify_all(
                &sarn_grip_protocol_listener::on_error_query_sent);
            break;
        case sarn_grip_header::state_update:
            sarn_grip_protocol_observable::notify_all(
                &sarn_grip_protocol_listener::on_state_update_sent);
            break;
        default: break;
    }
    read_message(session);
}

void sarn_grip_firmware_client::read_message(std::uint64_t session) {
    // Under the request mutex, so that no read of this exchange reaches a link
    // restarted meanwhile.
    std::lock_guard lock(_request_mutex);
    if (session != _session.load()) return;
    _header = 0;
    _port->async_read_exactly(
        &_header, 1,
        completion::make(*this, session, completion::step::header,
                         [this](std::uint64_t current) { on_header(current); }));
}

void sarn_grip_firmware_client::on_header(std::uint64_t session) {
    const std::uint8_t header = _header;
    if (!is_sarn_grip_header_valid(header)) {
        KORVA_ERROR("[sg_protocol][port {}] received invalid header code(0x{:02X})", _port_name,
                    header);
        end_exchange(session);
        return;
    }
    switch (header) {
        case sarn_grip_header::status_update:
            read_payload(&_status_update.payload, sizeof(_status_update.payload), header, session);
            return;
        case sarn_grip_header::error:
            read_payload(&_error_update.payload, sizeof(_error_update.payload), header, session);
            return;
        case sarn_grip_header::device_info:
            read_payload(&_device_info.payload, sizeof(_device_info.payload), header, session);
            return;
        default:
            KORVA_WARNING("[sg_protocol][port {}] received unhandled header code(0x{:02X})",
                          _port_name, header);
            end_exchange(session);
    }
}

void sarn_grip_firmware_client::read_payload(void* payload, std::size_t size, std::uint8_t header,
                                             std::uint64_t session) {
    std::lock_guard lock(_request_mutex);
    if (session != _session.load()) return;
    _port->async_read_exactly(
        payload, size,
        completion::make(*this, session, completion::step::payload,
                         [this, header](std::uint64_t current) { on_payload(header, current); }));
}

void sarn_grip_firmware_client::on_payload(std::uint8_t header, std::uint64_t session) {
    _deadline.stop();
    auto& grip = static_cast<sarn_grip_protocol_observable&>(*this);
    switch (header) {
        case sarn_grip_header::status_update:
            grip.notify_all(&sarn_grip_protocol_listener::on_status_update_received,
                            _status_update.payload);
            break;
        case sarn_grip_header::error:
            grip.notify_all(&sarn_grip_protocol_listener::on_error_update_received,
                            _error_update.payload);
            break;
        case sarn_grip_header::device_info:
            grip.notify_all(&sarn_grip_protocol_listener::on_device_info_received,
                            _device_info.payload);
            break;
        default: break;
    }
    device_client_observable::notify_all(&device_client_listener::on_message_received);
    end_exchange(session);
}

void sarn_grip_firmware_client::end_exchange(std::uint64_t session) {
    std::lock_guard lock(_request_mutex);
    if (session != _session.load()) return;
    _awaiting_reply = false;
    try_write_locked();
}

void sarn_grip_firmware_client::set_timeout(std::int64_t reply_timeout_ms) {
    std::lock_guard lock(_request_mutex);
    _reply_timeout_ms = reply_timeout_ms;
    if (_awaiting_reply) _deadline.start_or_reset(reply_timeout_ms);
}

void sarn_grip_firmware_client::on_deadline() {
    if (stop_client()) device_client_observable::notify_all(&device_client_listener::on_timeout);
}

}  // namespace korva::protocol
