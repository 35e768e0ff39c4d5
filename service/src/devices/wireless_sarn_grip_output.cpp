// The outgoing side of the wireless grip: parameter sets and their
// acknowledgements, heading writes, the published-yaw transition and the
// paced extension data.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "core/log.hpp"
#include "devices/wireless_sarn_grip.hpp"

namespace korva::devices {

namespace {

// Beyond this many degrees a heading no longer fits 16 bits of tenths.
constexpr float k_max_wire_heading_deg = 3276.7f;

}  // namespace

std::uint32_t wireless_sarn_grip::stage_handle_parameter_set(std::uint8_t param,
                                                             std::uint16_t handle_id,
                                                             std::uint16_t value,
                                                             const std::string& device_id) {
    const std::uint32_t seq = ++_sequence;
    std::lock_guard lock(_parameter_mutex);
    const bool replaced = _client.send_handle_parameter_set(handle_id, param, value);
    std::optional<pending_parameter_set> gone;
    if (replaced && !_pending.empty()) {
        gone = _pending.back();
        _pending.pop_back();
    }
    _pending.push_back({seq, param, steady_s()});
    if (!gone) {
        refresh_hints_locked();
        return seq;
    }
    if (gone->param == protocol::k_wireless_sarn_grip_heading_parameter)
        record_heading_locked(gone->seq, heading_failure::overwritten, 0);
    refresh_hints_locked();

    const auto now_ms = static_cast<std::uint64_t>(steady_ms());
    auto& gate = _overwrite_gate;
    const auto held = gate.pass(now_ms);
    if (!held) return seq;
    const auto suppressed = *held;
    KORVA_WARNING(
        "[wireless_sarn_grip #{}] handle_parameter_set(param=0x{:02X}, seq={}) never reached the "
        "wire - overwritten by a newer send before it was transmitted: resolving as failed ({} "
        "suppressed)",
        device_id, gone->param, gone->seq, suppressed);
    return seq;
}

void wireless_sarn_grip::refresh_hints_locked() {
    _pending_hint.store(static_cast<std::uint32_t>(_pending.size()));
    _deadline_hint.store(_pending.empty() ? 0.0
                                          : _pending.front().staged_s + k_parameter_set_timeout_s);
}

void wireless_sarn_grip::record_heading_locked(std::uint32_t seq, heading_failure failure,
                                               std::uint8_t error_code) {
    _heading_results[_heading_result_index] = {seq, failure == heading_failure::none, failure,
                                               error_code};
    _heading_result_index = (_heading_result_index + 1) % _heading_results.size();
}

void wireless_sarn_grip::sweep_stale_locked(double now_s, const std::string& device_id) {
    bool removed = false;
    while (!_pending.empty() && now_s - _pending.front().staged_s > k_parameter_set_timeout_s) {
        const auto lost = _pending.front();
        _pending.pop_front();
        removed = true;
        if (lost.param != protocol::k_wireless_sarn_grip_heading_parameter) continue;
        KORVA_WARNING(
            "[wireless_sarn_grip #{}] handle_parameter_set(param=0x{:02X}, seq={}) unanswered "
            "after {:.1f}s - assuming the response was lost",
            device_id, lost.param, lost.seq, k_parameter_set_timeout_s);
        record_heading_locked(lost.seq, heading_failure::response_lost, 0);
    }
    if (removed) refresh_hints_locked();
}

void wireless_sarn_grip::sweep_pending_parameter_sets() {
    if (_pending_hint.load() == 0) return;
    const double deadline = _deadline_hint.load();
    const double now_s = steady_s();
    if (deadline == 0.0 || deadline > now_s) return;
    const auto id = device_id();  // before the parameter-set mutex
    std::lock_guard lock(_parameter_mutex);
    sweep_stale_locked(now_s, id);
}

void wireless_sarn_grip::clear_pending_parameter_set() {
    std::lock_guard lock(_parameter_mutex);
    _pending.clear();
    refresh_hints_locked();
}

void wireless_sarn_grip::on_handle_parameter_set_response(
    const protocol::wireless_sarn_grip_error_payload& payload) {
    const auto id = device_id();
    pending_parameter_set answered;
    {
        std::lock_guard lock(_parameter_mutex);
        sweep_stale_locked(steady_s(), id);
        if (_pending.empty()) {
            KORVA_WARNING(
                "[wireless_sarn_grip #{}] handle_parameter_set response with no pending request: "
                "skipping",
                id);
            return;
        }
        answered = _pending.front();
        _pending.pop_front();
        refresh_hints_locked();
    }
    const std::uint8_t code = payload.status;
    if (code != 0) {
        KORVA_WARNING(
            "[wireless_sarn_grip #{}] handle_parameter_set(param=0x{:02X}, seq={}) rejected by the "
            "handle (error={})",
            id, answered.param, answered.seq, code);
    }
    if (answered.param != protocol::k_wireless_sarn_grip_heading_parameter) return;
    std::lock_guard lock(_parameter_mutex);
    record_heading_locked(answered.seq,
                          code == 0 ? heading_failure::none : heading_failure::firmware_error, code);
    if (code == 0) ++_applied_headings;
}

wireless_sarn_grip::heading_ack wireless_sarn_grip::heading_ack_for(std::uint32_t seq) const {
    if (seq == 0) return {};
    std::lock_guard lock(_parameter_mutex);
    for (const auto& r : _heading_results)
        if (r.seq == seq) return {true, r.applied, r.failure, r.error_code};
    return {};
}

std::optional<std::uint32_t> wireless_sarn_grip::send_handle_heading(float heading_deg,
                                                                     heading_send_policy policy) {
    const auto id = device_id();
    if (!std::isfinite(heading_deg)) {
        KORVA_WARNING("[wireless_sarn_grip #{}] heading set ignored: heading {} is not finite", id,
                      heading_deg);
        return std::nullopt;
    }
    if (policy == heading_send_policy::checked) {
        std::string reason;
        if (!check_supported(protocol::capability::grip_heading_set, reason)) {
            KORVA_WARNING("[wireless_sarn_grip #{}] heading set ignored: {}", id, reason);
            return std::nullopt;
        }
    }
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), parsed);
    if (id.empty() || ec != std::errc{} || end != id.data() + id.size()) {
        KORVA_WARNING("[wireless_sarn_grip] heading set ignored: device id not known yet");
        return std::nullopt;
    }
    const auto handle_id = static_cast<std::uint16_t>(parsed & 0xFFFF);
    // Whole turns off, or the 16-bit tenths would wrap to another angle.
    if (std::fabs(heading_deg) > k_max_wire_heading_deg) heading_deg = std::fmod(heading_deg, 360.0f);
    const auto wire = static_cast<std::uint16_t>(protocol::heading_wire_value(heading_deg));
    KORVA_DEBUG("[wireless_sarn_grip #{}] sending heading command ({}deg, wire={})", id,
                heading_deg, wire);
    return stage_handle_parameter_set(protocol::k_wireless_sarn_grip_heading_parameter, handle_id,
                                      wire, id);
}

float wireless_sarn_grip::transition_offset_deg(float offset_deg, float rate_dps, double start_s,
                                                double now_s) noexcept {
    if (start_s < 0.0 || rate_dps <= 0.0f || offset_deg == 0.0f) return 0.0f;
    const double remaining = std::fabs(static_cast<double>(offset_deg)) -
                             static_cast<double>(rate_dps) * std::max(now_s - start_s, 0.0);
    if (remaining <= 0.0) return 0.0f;
    return static_cast<float>(std::copysign(remaining, static_cast<double>(offset_deg)));
}

float wireless_sarn_grip::carry_transition_initial_deg(float offset_deg, float rate_dps,
                                                       double start_s, double now_s,
                                                       float angle_deg) noexcept {
    return transition_offset_deg(offset_deg, rate_dps, start_s, now_s) - angle_deg;
}

glm::quat wireless_sarn_grip::rotate_published_heading(const glm::quat& q,
                                                       float offset_deg) noexcept {
    // Whole double turns first: a huge offset would overflow the half angle.
    const double h =
        std::fmod(static_cast<double>(offset_deg), 720.0) * std::numbers::pi / 360.0;
    const auto c = static_cast<float>(std::cos(h));
    const auto s = static_cast<float>(std::sin(h));
    return glm::quat(c * q.w - s * q.z,   // w
                     c * q.x - s * q.y,   // x
                     c * q.y + s * q.x,   // y
                     c * q.z + s * q.w);  // z
}

void wireless_sarn_grip::begin_published_yaw_transition(float angle_deg, float rate_dps) {
    // A non-finite angle or rate would publish NaN: take it as 0, a cancel.
    if (!std::isfinite(angle_deg)) angle_deg = 0.0f;
    if (!std::isfinite(rate_dps)) rate_dps = 0.0f;
    if (rate_dps <= 0.0f || angle_deg == 0.0f) {
        cancel_published_yaw_transition();
        return;
    }
    std::lock_guard lock(_state_mutex);
    const double now = steady_s();
    const float next =
        carry_transition_initial_deg(_yaw_offset_deg, _yaw_rate_dps, _yaw_start_s, now, angle_deg);
    _yaw_offset_deg = std::isfinite(next) ? next : 0.0f;
    _yaw_rate_dps = rate_dps;
    _yaw_start_s = now;
}

void wireless_sarn_grip::cancel_published_yaw_transition() {
    std::lock_guard lock(_state_mutex);
    _yaw_offset_deg = 0.0f;
    _yaw_rate_dps = 0.0f;
    _yaw_start_s = -1.0;
}

void wireless_sarn_grip::set_next_extension_data(const extension_block& block) {
    std::lock_guard lock(_state_mutex);
    _state.next_extension_data = block;
    _last_extension_block_ms = steady_ms();
}

void wireless_sarn_grip::send_extension_data() {
    const std::int64_t period =
        1000 / std::max<std::uint32_t>(settings::s_extension_data_send_rate_hz.load(), 1);
    _extension_period_ms.store(period, std::memory_order_relaxed);
    const std::int64_t now = steady_ms();
    const std::int64_t last = _last_extension_send_ms.load(std::memory_order_relaxed);
    if (last != 0 && now - last < period) {
        _extension_ticks_skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    _last_extension_send_ms.store(now, std::memory_order_relaxed);
    _extension_ticks_skipped.store(0, std::memory_order_relaxed);

    std::optional<extension_block> chosen;
    {
        std::lock_guard lock(_state_mutex);
        if (_state.next_extension_data) {
            _state.last_extension_data = _state.next_extension_data;
            _state.next_extension_data.reset();
            _last_extension_block_ms = now;
            chosen = _state.last_extension_data;
        } else if (_state.last_extension_data &&
                   now - _last_extension_block_ms <=
                       static_cast<std::int64_t>(
                           settings::s_extension_data_repeat_timeout_ms.load())) {
            // Under-sending repeats the last block for a while.
            chosen = _state.last_extension_data;
        }
    }
    if (chosen) _client.send_user_data_update(*chosen);
}

}  // namespace korva::devices
