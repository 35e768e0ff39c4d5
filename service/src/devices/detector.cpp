#include "devices/detector.hpp"

#include <array>

#include "core/log.hpp"
#include "core/utils.hpp"

namespace korva::devices {
namespace {

constexpr std::array<std::string_view, 6> k_status_names{
    "pending", "torvik3", "torvik3x", "sarn_grip", "wireless_sarn_grip", "unusable"};

}  // namespace

std::string to_string(detection_status status) {
    return core::name_or_number(k_status_names, static_cast<std::uint32_t>(status));
}

detector::detector(std::string port_name, std::uint32_t max_retries, std::int64_t timeout_s,
                   boost::asio::io_context& io)
    : _port_name(std::move(port_name)),
      _max_retries(max_retries),
      _wired(_port_name, timeout_s, io),
      _wireless(_port_name, io, timeout_s) {}

detector::~detector() { stop(); }

void detector::start() {
    KORVA_DEBUG("[detector][port {}] delegating start() to wired_detector", _port_name);
    _wired.start();
}

void detector::stop() {
    KORVA_DEBUG("[detector][port {}] stop() requested: stopping wired & wireless sub-detectors",
                _port_name);
    _wired.stop();
    _wireless.stop();
}

void detector::fall_back() {
    _fallback_wireless_passive = true;
    _wireless.start();
}

void detector::update(const std::set<std::string>& transceiver_ports,
                      const std::set<std::string>& torvik3x_ports) {
    using protocol::wired_detection_status;
    using protocol::wireless_detection_status;
    if (status != detection_status::pending) return;
    if (transceiver_ports.contains(_port_name)) {
        _need_reset = true;
        status = detection_status::wireless_sarn_grip;
        KORVA_INFO(
            "[detector][port {}] wireless sarn grip identified by USB description (no handshake "
            "required)",
            _port_name);
        return;
    }
    if (_retry == 0) {
        _need_reset = true;
        _retry = 1;
        KORVA_INFO("[detector][port {}] first-contact attempt: starting wired detector",
                   _port_name);
        start();
        return;
    }
    if (_fallback_wireless_passive) {
        if (_wireless.running()) {
            KORVA_TRACE("[detector][port {}] wireless passive fallback still running: waiting",
                        _port_name);
            return;
        }
        switch (const auto s = _wireless.status()) {
            case wireless_detection_status::wireless_sarn_grip:
                status = detection_status::wireless_sarn_grip;
                KORVA_INFO("[detector][port {}] wireless passive detected wireless_sarn_grip",
                           _port_name);
                return;
            case wireless_detection_status::unsupported:
                status = detection_status::unusable;
                KORVA_INFO(
                    "[detector][port {}] wireless passive classified as unsupported -> unusable",
                    _port_name);
                return;
            default:
                KORVA_WARNING(
                    "[detector][port {}] wireless passive detection inconclusive (status={}) -> "
                    "unusable",
                    _port_name, protocol::to_string(s));
                status = detection_status::unusable;
                return;
        }
    }
    if (_wired.running()) {
        KORVA_TRACE("[detector][port {}] wired detector still running (retry {}/{}): waiting",
                    _port_name, _retry, _max_retries);
        return;
    }
    switch (const auto s = _wired.status()) {
        case wired_detection_status::unknown:
            KORVA_DEBUG("[detector][port {}] wired status still unknown: staying pending",
                        _port_name);
            return;
        case wired_detection_status::failed:
            KORVA_WARNING(
                "[detector][port {}] wired detection failed: falling back to passive wireless "
                "detection",
                _port_name);
            fall_back();
            return;
        case wired_detection_status::unsupported:
            status = detection_status::unusable;
            KORVA_INFO("[detector][port {}] wired classified as unsupported -> unusable",
                       _port_name);
            return;
        case wired_detection_status::timeout:
            KORVA_INFO("[detector][port {}] wired handshake timed out", _port_name);
            if (_retry < _max_retries) {
                KORVA_INFO("[detector][port {}] retrying wired handshake: retry {}/{}",
                           _port_name, _retry, _max_retries);
                ++_retry;
                start();
            } else {
                KORVA_WARNING(
                    "[detector][port {}] wired retries exhausted ({}/{}): falling back to "
                    "passive wireless detection",
                    _port_name, _retry, _max_retries);
                fall_back();
            }
            return;
        case wired_detection_status::torvik3:
            if (torvik3x_ports.contains(_port_name)) {
                status = detection_status::torvik3x;
                KORVA_INFO("[detector][port {}] torvik3x detected (USB description match)",
                           _port_name);
            } else {
                status = detection_status::torvik3;
                KORVA_INFO("[detector][port {}] torvik3 detected", _port_name);
            }
            return;
        case wired_detection_status::sarn_grip:
            status = detection_status::sarn_grip;
            KORVA_INFO("[detector][port {}] sarn_grip detected (wired)", _port_name);
            return;
        case wired_detection_status::wireless_sarn_grip:
            status = detection_status::wireless_sarn_grip;
            KORVA_INFO("[detector][port {}] wireless_sarn_grip detected via wired handshake",
                       _port_name);
            return;
        default:
            KORVA_WARNING(
                "[detector][port {}] unhandled wired detection status({}): leaving status "
                "untouched",
                _port_name, static_cast<std::uint32_t>(s));
            return;
    }
}

void detector::reset() {
    if (!_need_reset) {
        KORVA_TRACE("[detector][port {}] reset() called but no state to clear (never ran)",
                    _port_name);
        return;
    }
    KORVA_INFO(
        "[detector][port {}] resetting state (was status={}, retry={}/{}, fallback_wireless={})",
        _port_name, to_string(status), _retry, _max_retries, _fallback_wireless_passive);
    _retry = 0;
    _need_reset = false;
    _fallback_wireless_passive = false;
    status = detection_status::pending;
    _wired.reset();
    _wireless.reset();
}

core::json::value detector::to_json() const {
    core::json::value v;
    v["max_number_retry"] = static_cast<double>(_max_retries);
    v["number_retry"] = static_cast<double>(_retry);
    v["need_reset"] = _need_reset;
    v["fallback_wireless_passive"] = _fallback_wireless_passive;
    v["status"] = to_string(status);
    v["wired_detector"] = _wired.to_json();
    v["wireless_detector"] = _wireless.to_json();
    return v;
}

}  // namespace korva::devices
