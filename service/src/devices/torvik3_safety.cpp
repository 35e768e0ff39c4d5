// The arm's on-device safety configuration.
#include <algorithm>

#include "core/log.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {

namespace p = protocol;

safety_config_writable torvik3::get_safety_config() const {
    std::lock_guard lock(_state_mutex);
    return _state.safety_config;
}

safety_config_writable torvik3::get_safety_baseline() const {
    std::lock_guard lock(_state_mutex);
    return _safety_baseline;
}

void torvik3::set_safety_baseline(const safety_config_writable& config) {
    std::lock_guard lock(_state_mutex);
    _safety_baseline = config;
}

bool torvik3::set_safety_config(const safety_config_writable& config) {
    device_type type;
    std::string id, reason;
    bool supported;
    {
        std::lock_guard lock(_state_mutex);
        type = _state.type;
        id = _state.device_id;
        supported =
            p::check_supported(p::capability::safety_configuration, _state.firmware_version, reason);
        if (supported) _state.safety_config = config;
    }
    if (!supported) {
        KORVA_WARNING("[{} #{}] safety config rejected : {}", type, id, reason);
        return false;
    }
    const auto payload = build_safety_config_wire_payload(config, type);
    // Copies: the payload is packed, its floats unaligned.
    const std::uint8_t flags = payload.feature_flags;
    const float risk = payload.risk_total_threshold;
    KORVA_INFO("[{} #{}] setting safety config (feature_flags=0x{:02X}, risk={:.3f})...", type, id,
               flags, risk);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    // Held over the request: its answer must find the write already listed.
    std::lock_guard lock(_state_mutex);
    const bool anew = _client.set_safety_config(payload);
    // A payload replaced before it went out has no answer of its own.
    auto pending = std::find_if(_safety_writes.rbegin(), _safety_writes.rend(),
                                [](const safety_write& w) { return !w.reset; });
    if (anew || pending == _safety_writes.rend())
        _safety_writes.push_back({false, config});
    else
        pending->config = config;
    return true;
}

std::size_t torvik3::unanswered_safety_writes() const {
    std::lock_guard lock(_state_mutex);
    return _safety_writes.size();
}

bool torvik3::restore_safety_baseline() {
    safety_config_writable baseline;
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        if (_safety_baseline == _state.safety_config) return false;
        baseline = _safety_baseline;
        type = _state.type;
        id = _state.device_id;
    }
    KORVA_INFO("[{} #{}] restoring safety config to device-global baseline", type, id);
    return set_safety_config(baseline);
}

bool torvik3::reset_safety_config() {
    device_type type;
    std::string id, reason;
    bool supported;
    {
        std::lock_guard lock(_state_mutex);
        type = _state.type;
        id = _state.device_id;
        supported = p::check_supported(p::capability::safety_reset, _state.firmware_version, reason);
        if (supported) _state.safety_config = _safety_baseline = default_safety_config();
    }
    if (!supported) {
        KORVA_WARNING("[{} #{}] safety reset rejected : {}", type, id, reason);
        return false;
    }
    KORVA_INFO("[{} #{}] resetting safety config to defaults...", type, id);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    std::lock_guard lock(_state_mutex);
    const bool anew = _client.reset_safety_config();
    if (anew) _safety_writes.push_back({true, default_safety_config()});
    return true;
}

void torvik3::settle_safety_write_locked(bool accepted) {
    if (_safety_writes.empty()) return;
    const auto write = std::move(_safety_writes.front());
    _safety_writes.pop_front();
    if (accepted) {
        _safety_acknowledged = write.config;
        return;
    }
    // What the arm still holds is what it last acknowledged.
    if (_safety_writes.empty() || _state.safety_config == write.config)
        _state.safety_config = _safety_acknowledged;
    if (_safety_baseline == write.config) _safety_baseline = _safety_acknowledged;
}

void torvik3::on_safety_config_response_received(
    const p::torvik3_device_config_safety_response_payload& payload) {
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        type = _state.type;
        id = _state.device_id;
        settle_safety_write_locked(payload.status == 0);
    }
    switch (payload.status) {
        case 0:
            KORVA_TRACE("[{} #{}] safety config serial ack: ok (feature_flags=0x{:02X})", type, id,
                        std::uint8_t{payload.config.feature_flags});
            break;
        case 1:
            KORVA_WARNING("[{} #{}] safety config serial rejected: safety disabled on device", type,
                          id);
            break;
        case 3:
            KORVA_WARNING("[{} #{}] safety config serial rejected: device not calibrated", type, id);
            break;
        default:
            KORVA_WARNING("[{} #{}] safety config serial rejected: status=0x{:02X}", type, id,
                          payload.status);
    }
}

}  // namespace korva::devices
