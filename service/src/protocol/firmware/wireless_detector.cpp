// Its status names share a name with the wired detector's.
// build: own translation unit

#include "protocol/firmware/wireless_detector.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "core/utils.hpp"
#include "core/setting_binding.hpp"
#include "protocol/detail/async_gate.hpp"
#include "protocol/detail/serial_port.hpp"
#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"

namespace korva::protocol {

namespace {

const bool s_registered = [] {
    using core::settings;
    constexpr std::string_view key = "devices/detection/wireless_max_buffer_overflows";
    core::bind_setting(key, s_max_consecutive_overflows);
    settings::set_constraint(key, std::make_shared<const core::property_range>(1, 100, 0));
    settings::set_flags(key, core::setting_flag::advanced);
    settings::set_description(key,
                              "Consecutive SLIP buffer overflows before passive WSG scan "
                              "gives up on a port (1-100)");
    return true;
}();

constexpr std::array<std::string_view, 4> k_status_names{"unknown", "failed", "unsupported",
                                                         "wireless_sarn_grip"};
constexpr std::uint8_t k_end = 0xC0;
constexpr std::size_t k_extended_length = 31;
constexpr std::size_t k_id_end = 7;  // the id sits in bytes 5 and 6

}  // namespace

std::string to_string(wireless_detection_status status) {
    return core::name_or_number(k_status_names, static_cast<std::uint32_t>(status));
}

void slip_scan::restart() noexcept {
    _overflows = 0;
    _fill = 0;
}

slip_scan::outcome slip_scan::feed(std::span<const std::uint8_t> block) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (block[i] != k_end) continue;
        _overflows = 0;
        if (!append(block.subspan(start, i - start))) return outcome::gave_up;
        if (process()) return outcome::detected;
        start = i + 1;
    }
    if (start < block.size() && !append(block.subspan(start))) return outcome::gave_up;
    return outcome::scanning;
}

bool slip_scan::append(std::span<const std::uint8_t> run) {
    if (_fill + run.size() > k_buffer) {
        ++_overflows;
        KORVA_WARNING(
            "[wireless][port {}] SLIP_END not found within chunked buffer ({}): discarding {} "
            "bytes ({}/{})",
            _port, k_buffer, _fill, _overflows, _limit);
        _fill = 0;
        if (_overflows >= _limit) {
            KORVA_WARNING(
                "[wireless][port {}] {} consecutive overflows without a SLIP_END marker: stream "
                "is not a wireless_sarn_grip -> giving up",
                _port, _overflows);
            return false;
        }
    }
    // A run longer than the buffer never fits: keep its tail only.
    if (run.size() > k_buffer) run = run.last(k_buffer);
    std::copy(run.begin(), run.end(), _buffer.begin() + static_cast<std::ptrdiff_t>(_fill));
    _fill += run.size();
    return true;
}

bool slip_scan::process() {
    _decoded.clear();
    const std::span<const std::uint8_t> encoded(_buffer.data(), _fill);
    _fill = 0;
    if (!decode_slip(encoded, _decoded)) {
        KORVA_DEBUG("[wireless][port {}] SLIP decode failed ({} encoded bytes): continuing scan",
                    _port, encoded.size());
        return false;
    }
    if (_decoded.empty()) return false;  // END bytes only
    const auto computed = compute_buffer_checksum(_decoded);
    if (computed != _decoded.back()) {
        KORVA_WARNING(
            "[wireless][port {}] SLIP checksum mismatch (computed=0x{:02X}, received=0x{:02X}): "
            "dropping frame",
            _port, computed, _decoded.back());
        return false;
    }
    if (_decoded.front() != k_status_header) {
        KORVA_TRACE("[wireless][port {}] decoded frame with unexpected header 0x{:02X}: ignoring",
                    _port, _decoded.front());
        return false;
    }
    if (_decoded.size() < k_id_end) {
        KORVA_DEBUG(
            "[wireless][port {}] WSG status_update frame too short for its id ({} bytes): "
            "ignoring",
            _port, _decoded.size());
        return false;
    }
    const auto id = static_cast<std::uint16_t>(_decoded[5] | (_decoded[6] << 8));
    if (_decoded.size() == k_extended_length)
        KORVA_DEBUG("[wireless][port {}] extended WSG status_update frame decoded (id=0x{:04X})",
                    _port, id);
    else
        KORVA_DEBUG("[wireless][port {}] WSG status_update frame decoded (id=0x{:04X})", _port,
                    id);
    KORVA_INFO("[wireless][port {}] wireless_sarn_grip detected: id({:04X})", _port, id);
    return true;
}

wireless_detector::wireless_detector(std::string port_name, boost::asio::io_context& io,
                                     std::int64_t timeout_s)
    : serial_probe("wireless", std::move(port_name), timeout_s, io),
      _scan(_port_name, s_max_consecutive_overflows.load()) {}

wireless_detector::~wireless_detector() { shut_down(); }

std::string wireless_detector::status_name() const { return to_string(_status.load()); }

void wireless_detector::open_failed() {
    KORVA_WARNING("[wireless][port {}] detection failed", _port_name);
    _status = wireless_detection_status::failed;
}

void wireless_detector::begin(attempt_t attempt) {
    {
        std::unique_lock lock(_mutex);
        if (!open_locked(attempt)) return;
        KORVA_INFO("[wireless][port {}] starting passive scan (115200 8N1)", _port_name);
        _active = true;
        _scan.restart();
        _deadline.start_or_reset();
    }
    notify_all(&device_client_listener::on_start);
    KORVA_DEBUG("[wireless][port {}] port open, listeners notified", _port_name);
    read_buffer(attempt);
}

void wireless_detector::read_buffer(attempt_t attempt) {
    std::lock_guard lock(_mutex);
    if (attempt != _attempt) return;
    _port->async_read_exactly(
        _block.data(), _block.size(),
        [this, gate = _gate, attempt](const boost::system::error_code& ec, std::size_t n) {
            detail::async_gate::pass pass(*gate);
            if (!pass) return;
            if (ec == boost::asio::error::operation_aborted) {
                KORVA_TRACE("[wireless][port {}] async_read aborted (stop requested)",
                            _port_name);
                return;
            }
            if (!current(attempt)) return;
            if (ec) {
                KORVA_ERROR("[wireless][port {}] async_read failed: ec={} ({}) - stopping",
                            _port_name, ec.value(), ec.message());
                return finish(attempt, wireless_detection_status::unknown, false);
            }
            KORVA_TRACE("[wireless][port {}] async_read got {} bytes", _port_name, n);
            on_read(attempt);
        });
}

void wireless_detector::on_read(attempt_t attempt) {
    switch (_scan.feed(_block)) {
        case slip_scan::outcome::scanning: return read_buffer(attempt);
        case slip_scan::outcome::detected:
            return finish(attempt, wireless_detection_status::wireless_sarn_grip, true);
        case slip_scan::outcome::gave_up:
            KORVA_WARNING("[wireless][port {}] detection failed", _port_name);
            return finish(attempt, wireless_detection_status::failed, true);
    }
}

void wireless_detector::on_deadline() {
    attempt_t attempt;
    {
        std::lock_guard lock(_mutex);
        if (!_active) return;
        attempt = _attempt;
    }
    KORVA_WARNING("[wireless][port {}] no status frame within {}s: giving up", _port_name,
                  _timeout_s);
    KORVA_WARNING("[wireless][port {}] detection failed", _port_name);
    finish(attempt, wireless_detection_status::failed, true);
}

void wireless_detector::finish(attempt_t attempt, wireless_detection_status status, bool set) {
    std::unique_lock lock(_mutex);
    if (attempt != _attempt || !_active) return;
    if (set) _status = status;
    stop_locked(lock);
}

void wireless_detector::reset() {
    KORVA_DEBUG("[wireless][port {}] reset() requested", _port_name);
    std::unique_lock lock(_mutex);
    KORVA_DEBUG("[wireless][port {}] status reset to unknown", _port_name);
    _status = wireless_detection_status::unknown;
    stop_locked(lock);
}

core::json::value wireless_detector::to_json() const {
    core::json::value v;
    v["port_name"] = _port_name;
    v["status"] = to_string(_status.load());
    return v;
}

}  // namespace korva::protocol
