#include "protocol/firmware/wired_detector.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "core/os.hpp"
#include "core/utils.hpp"
#include "protocol/detail/async_gate.hpp"
#include "protocol/detail/serial_port.hpp"
#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"

namespace korva::protocol {
namespace {

constexpr std::array<std::string_view, 7> k_status_names{
    "unknown", "failed", "unsupported", "timeout", "torvik3", "sarn_grip", "wireless_sarn_grip"};
constexpr std::size_t k_status_record = 18;

std::uint16_t u16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::string to_string(wired_detection_status status) {
    return core::name_or_number(k_status_names, static_cast<std::uint32_t>(status));
}

void handshake_reply::clear() noexcept {
    _stage = stage::code;
    _code = 0;
    _filled = 0;
    _frame.clear();
    _wireless_id = 0;
}

std::size_t handshake_reply::wanted() const noexcept {
    switch (_stage) {
        case stage::code: return 1;
        case stage::torvik3: return _torvik3.size() - _filled;
        case stage::sarn_grip: return _sarn_grip.size() - _filled;
        case stage::frame: return 64;
        case stage::done: return 0;
    }
    return 0;
}

handshake_reply::outcome handshake_reply::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        switch (_stage) {
            case stage::done: return outcome::need_more;
            case stage::code:
                _code = bytes.front();
                bytes = bytes.subspan(1);
                KORVA_TRACE("[wired][port {}] header received: code=0x{:02X}", _port, _code);
                if (_code == k_sarn_grip_code) {
                    KORVA_TRACE("[wired][port {}] reading sarn_grip_device_info payload", _port);
                    _stage = stage::sarn_grip;
                } else if (_code == k_wireless_code) {
                    KORVA_TRACE(
                        "[wired][port {}] draining SLIP-framed WSG status_update until SLIP_END",
                        _port);
                    _frame.clear();
                    _stage = stage::frame;
                } else if (_code == k_torvik3_code) {
                    KORVA_TRACE("[wired][port {}] reading torvik3_device_info payload", _port);
                    _stage = stage::torvik3;
                } else {
                    KORVA_WARNING(
                        "[wired][port {}] unhandled device info code(0x{:02X}) - expected "
                        "torvik3(0x{:02X}), sarn_grip(0x{:02X}) or wireless_sarn_grip(0x{:02X})",
                        _port, _code, k_torvik3_code, k_sarn_grip_code, k_wireless_code);
                    _stage = stage::done;
                    return outcome::failed;
                }
                _filled = 0;
                break;
            case stage::torvik3:
            case stage::sarn_grip: {
                const std::span<std::uint8_t> target =
                    _stage == stage::torvik3 ? std::span<std::uint8_t>(_torvik3)
                                             : std::span<std::uint8_t>(_sarn_grip);
                const auto n = std::min(bytes.size(), target.size() - _filled);
                std::copy_n(bytes.begin(), n, target.begin() + static_cast<std::ptrdiff_t>(_filled));
                _filled += n;
                bytes = bytes.subspan(n);
                if (_filled < target.size()) break;
                const auto done = _stage == stage::torvik3 ? outcome::torvik3 : outcome::sarn_grip;
                _stage = stage::done;
                return done;
            }
            case stage::frame: {
                const bool ended = std::find(bytes.begin(), bytes.end(), 0xC0) != bytes.end();
                // Bytes past the bound are dropped; the END byte is still awaited.
                const auto room = k_max_frame - std::min(k_max_frame, _frame.size());
                _frame.insert(_frame.end(), bytes.begin(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
                if (!ended) return outcome::need_more;
                _stage = stage::done;
                return finish_frame();
            }
        }
    }
    return outcome::need_more;
}

handshake_reply::outcome handshake_reply::finish_frame() {
    std::span<const std::uint8_t> encoded(_frame);
    if (!encoded.empty() && encoded.back() == 0xC0) encoded = encoded.first(encoded.size() - 1);
    std::vector<std::uint8_t> decoded;
    if (!decode_slip(encoded, decoded)) {
        KORVA_WARNING("[wired][port {}] WSG SLIP decode failed ({} encoded bytes): id will be 0",
                      _port, encoded.size());
    } else if (decoded.size() < k_status_record) {
        KORVA_WARNING("[wired][port {}] WSG decoded payload too short ({} < {}): id will be 0",
                      _port, decoded.size(), k_status_record);
    } else {
        _wireless_id = u16(decoded.data() + 4);
    }
    return outcome::wireless_sarn_grip;
}

wired_detector::wired_detector(std::string port_name, std::int64_t timeout_s,
                               boost::asio::io_context& io)
    : serial_probe("wired", std::move(port_name), timeout_s, io), _reply(_port_name) {}

wired_detector::~wired_detector() { shut_down(); }

std::string wired_detector::status_name() const { return to_string(_status.load()); }

void wired_detector::open_failed() { set_status(wired_detection_status::failed); }

void wired_detector::begin(attempt_t attempt) {
    {
        std::unique_lock lock(_mutex);
        if (!open_locked(attempt)) return;
        if (!core::os::flush_serial_io(_port->native_handle()))
            KORVA_DEBUG("[wired][port {}] flush_serial_io failed: continuing anyway", _port_name);
        KORVA_INFO("[wired][port {}] starting (timeout={}s)", _port_name, _timeout_s);
        _active = true;
        _reply.clear();
    }
    notify_all(&device_client_listener::on_start);
    KORVA_DEBUG("[wired][port {}] port open, listeners notified", _port_name);

    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return;
    KORVA_TRACE("[wired][port {}] arming deadline and async_write wakeup ({} bytes)", _port_name,
                1);
    _deadline.start_or_reset();
    _port->async_write_all(
        &_wakeup, 1, [this, gate = _gate, attempt](const boost::system::error_code& ec, std::size_t) {
            detail::async_gate::pass pass(*gate);
            if (!pass) return;
            if (ec) return on_error(attempt, "write", ec.value(), ec.message());
            on_written(attempt);
        });
}

void wired_detector::on_written(attempt_t attempt) {
    if (!current(attempt)) return;
    KORVA_TRACE("[wired][port {}] wakeup sent, awaiting response header", _port_name);
    notify_all(&device_client_listener::on_message_sent);
    read_next(attempt);
}

void wired_detector::read_next(attempt_t attempt) {
    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return;
    const auto size = std::min(_reply.wanted(), _chunk.size());
    _port->async_read_some(
        _chunk.data(), size,
        [this, gate = _gate, attempt](const boost::system::error_code& ec, std::size_t n) {
            detail::async_gate::pass pass(*gate);
            if (!pass) return;
            if (ec) return on_error(attempt, "read", ec.value(), ec.message());
            on_read(attempt, n);
        });
}

void wired_detector::on_read(attempt_t attempt, std::size_t size) {
    if (!current(attempt)) return;
    switch (_reply.feed(std::span<const std::uint8_t>(_chunk.data(), size))) {
        case handshake_reply::outcome::need_more: return read_next(attempt);
        case handshake_reply::outcome::failed:
            finish(attempt, wired_detection_status::failed);
            return;
        case handshake_reply::outcome::torvik3:
            if (finish(attempt, wired_detection_status::torvik3))
                notify_all(&device_client_listener::on_message_received);
            return;
        case handshake_reply::outcome::sarn_grip:
            if (finish(attempt, wired_detection_status::sarn_grip))
                notify_all(&device_client_listener::on_message_received);
            return;
        case handshake_reply::outcome::wireless_sarn_grip:
            if (finish(attempt, wired_detection_status::wireless_sarn_grip))
                notify_all(&device_client_listener::on_message_received);
            return;
    }
}

void wired_detector::on_error(attempt_t attempt, std::string_view stage, int value,
                              const std::string& text) {
    const bool stale = !current(attempt);
    // The deadline's close cancels the transfer it cut short.
    const bool timed_out = _status.load() == wired_detection_status::timeout;
    if (stale && !timed_out) return;
    const auto code = _reply.code();
    if (stage == "write") {
        if (timed_out)
            KORVA_TRACE("[wired][port {}] async_write aborted by deadline timeout ({}): swallowed",
                        _port_name, text);
        else
            KORVA_ERROR("[wired][port {}] async_write failed: ec={} ({})", _port_name, value, text);
    } else if (_reply.wanted() == 1) {
        if (timed_out)
            KORVA_TRACE("[wired][port {}] header read aborted by deadline ({}): swallowed",
                        _port_name, text);
        else
            KORVA_ERROR("[wired][port {}] async_read header failed: ec={} ({})", _port_name,
                        value, text);
    } else if (code == handshake_reply::k_torvik3_code) {
        if (timed_out)
            KORVA_TRACE("[wired][port {}] torvik3 payload read aborted by deadline: swallowed",
                        _port_name);
        else
            KORVA_ERROR("[wired][port {}] async_read torvik3 payload failed: ec={} ({})",
                        _port_name, value, text);
    } else if (code == handshake_reply::k_sarn_grip_code) {
        if (timed_out)
            KORVA_TRACE("[wired][port {}] sarn_grip payload read aborted by deadline: swallowed",
                        _port_name);
        else
            KORVA_ERROR("[wired][port {}] async_read sarn_grip payload failed: ec={} ({})",
                        _port_name, value, text);
    } else {
        if (timed_out)
            KORVA_TRACE("[wired][port {}] WSG read aborted by deadline: swallowed", _port_name);
        else
            KORVA_ERROR("[wired][port {}] async_read WSG SLIP frame failed: ec={} ({})",
                        _port_name, value, text);
    }
    if (!stale && !timed_out) finish(attempt, wired_detection_status::failed);
}

void wired_detector::on_deadline() {
    std::unique_lock lock(_mutex);
    if (!_active) {
        lock.unlock();
        KORVA_TRACE("[wired][port {}] deadline fired but detector is not running: ignored",
                    _port_name);
        return;
    }
    const auto attempt = _attempt;
    lock.unlock();
    KORVA_WARNING("[wired][port {}] deadline reached after {}s: detection timed out", _port_name,
                  _timeout_s);
    if (finish(attempt, wired_detection_status::timeout))
        notify_all(&device_client_listener::on_timeout);
}

void wired_detector::set_status(wired_detection_status status) {
    _status = status;
    switch (status) {
        case wired_detection_status::failed:
            KORVA_WARNING("[wired][port {}] detection failed", _port_name);
            break;
        case wired_detection_status::unsupported:
            KORVA_WARNING("[wired][port {}] detected unsupported device", _port_name);
            break;
        case wired_detection_status::timeout:
            KORVA_WARNING("[wired][port {}] detection timeout (no response within {}s)",
                          _port_name, _timeout_s);
            break;
        case wired_detection_status::unknown:
            KORVA_DEBUG("[wired][port {}] status reset to unknown", _port_name);
            break;
        default: log_detected(); break;
    }
}

void wired_detector::log_detected() {
    switch (_status.load()) {
        case wired_detection_status::torvik3: {
            const auto& b = _reply.torvik3_info();
            std::array<std::uint8_t, 16> uuid{};
            std::copy_n(b.begin() + 5, 16, uuid.begin());
            KORVA_INFO(
                "[wired][port {}] torvik3 detected: id({:04X}), model({}), hw({}), fw({}), "
                "uuid({})",
                _port_name, u16(b.data()), b[2], b[3], b[4], core::hash(uuid));
            break;
        }
        case wired_detection_status::sarn_grip: {
            const auto& b = _reply.sarn_grip_info();
            KORVA_INFO("[wired][port {}] sarn_grip detected: id({:04X}), model({}), hw({}), fw({})",
                       _port_name, u16(b.data() + 1), b[3], b[4], b[5]);
            break;
        }
        case wired_detection_status::wireless_sarn_grip:
            KORVA_INFO("[wired][port {}] wireless_sarn_grip detected: id({:04X})", _port_name,
                       _reply.wireless_id());
            break;
        default: break;
    }
}

bool wired_detector::finish(attempt_t attempt, wired_detection_status status) {
    {
        std::lock_guard lock(_mutex);
        if (attempt != _attempt || !_active) return false;
        set_status(status);
    }
    std::unique_lock lock(_mutex);
    if (attempt != _attempt) return false;
    return stop_locked(lock);
}

void wired_detector::reset() {
    KORVA_DEBUG("[wired][port {}] reset() requested", _port_name);
    {
        std::lock_guard lock(_mutex);
        set_status(wired_detection_status::unknown);
    }
    stop();
}

void wired_detector::update_status_unsupported() {
    {
        std::lock_guard lock(_mutex);
        set_status(wired_detection_status::unsupported);
    }
    stop();
}

core::json::value wired_detector::to_json() const {
    core::json::value v;
    v["port_name"] = _port_name;
    v["timeout"] = static_cast<double>(_timeout_s);
    v["status"] = to_string(_status.load());
    return v;
}

}  // namespace korva::protocol
