#include "devices/wireless_sarn_grip.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "core/setting_codec_json.hpp"
#include "devices/setting_defs.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::devices {

namespace settings {
core::setting_value<filter> grip_filter;

bool is_usable(const filter& f) noexcept {
    const auto& o = f.oef;
    return std::isfinite(o.min_cutoff) && std::isfinite(o.beta) && std::isfinite(o.d_cutoff) &&
           o.min_cutoff > 0.0f && o.d_cutoff > 0.0f && o.beta >= 0.0f;
}
}  // namespace settings

namespace {

using core::setting_def;
using core::setting_flag::advanced;

const bool s_registered = [] {
    using core::bind_setting;
    using core::settings;
    namespace s = devices::settings;
    bind_setting(s::setting_defs[5], BATTERY_LOW_THRESHOLD);
    bind_setting(s::setting_defs[6], BATTERY_CRITICAL_THRESHOLD);
    bind_setting(s::setting_defs[7], BATTERY_RESET_MARGIN);
    // A cutoff of 0 freezes the one-euro stage and a negative one makes it diverge.
    bind_setting<s::filter>(s::setting_defs[8], s::grip_filter, [](const s::filter& f) {
        if (s::is_usable(f)) return true;
        KORVA_WARNING(
            "[settings] devices/*sarn_grip/filters/orientation_filter refused: cutoffs must be "
            "positive and beta non-negative, all finite (min_cutoff {}, beta {}, d_cutoff {})",
            f.oef.min_cutoff, f.oef.beta, f.oef.d_cutoff);
        return false;
    });

    constexpr std::string_view adaptive_key = "devices/*sarn_grip/filters/adaptive/enabled";
    bind_setting(adaptive_key, s::s_adaptive_filter_enabled);
    settings::set_flags(adaptive_key, advanced);
    settings::set_description(adaptive_key,
                              "Gyro-adaptive smoothing of the grip orientation: heavy when the pen "
                              "is still, transparent when it turns");
    // The range holds the single-precision 0.1, so 0.1 itself is inside it.
    bind_setting(setting_def{"devices/*sarn_grip/filters/adaptive/min_cutoff_hz",
                             "Cutoff (Hz) applied to the orientation when the pen is still",
                             advanced, static_cast<double>(0.1f), 50},
                 s::s_adaptive_min_cutoff_hz);
    bind_setting(
        setting_def{"devices/*sarn_grip/filters/adaptive/beta",
                    "Cutoff increase per deg/s of gyro rate (Hz per deg/s)", advanced, 0, 2},
        s::s_adaptive_beta);
    bind_setting(
        setting_def{"devices/*sarn_grip/filters/adaptive/max_cutoff_hz",
                    "Cutoff ceiling (Hz); above this the filter is transparent", advanced, 1, 200},
        s::s_adaptive_max_cutoff_hz);
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("devices/*sarn_grip/extension/send_rate_hz"),
                 s::s_extension_data_send_rate_hz);
    bind_setting(setting_def_of("devices/*sarn_grip/extension/repeat_timeout_ms"),
                 s::s_extension_data_repeat_timeout_ms);
    return true;
}();

std::array<core::math::one_euro_filter, 4> make_component_filters() {
    const auto f = settings::grip_filter.load();
    const core::math::one_euro_filter one(f->oef.min_cutoff, f->oef.beta, f->oef.d_cutoff);
    return {one, one, one, one};
}

device_type type_of(wireless_sarn_grip::subtype s) noexcept {
    using enum wireless_sarn_grip::subtype;
    return s == prototype || s == tamo || s == ossery ? device_type::custom_sarn_grip
                                                      : device_type::wireless_sarn_grip;
}

// The id as the decimal text of `id`, without allocating for a short text.
void set_decimal_id(std::string& out, std::uint16_t id) {
    const fmt::format_int text(id);
    if (std::string_view(text.data(), text.size()) == out) return;
    out.assign(text.data(), text.size());
    // Session views keep what they found by id until the epoch moves.
    device_base::touch_lookup_epoch();
}

// Parses a decimal device id; nothing for an empty or non-decimal text.
std::optional<std::uint64_t> parse_decimal_id(const std::string& id) {
    if (id.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view subtype_name(wireless_sarn_grip::subtype s) noexcept {
    switch (s) {
        case wireless_sarn_grip::subtype::prototype: return "prototype";
        case wireless_sarn_grip::subtype::stylus: return "stylus";
        case wireless_sarn_grip::subtype::tamo: return "tamo";
        case wireless_sarn_grip::subtype::ossery: return "ossery";
    }
    return "unknown";
}

wireless_sarn_grip::subtype grip_subtype_from_hex(std::uint8_t code) {
    if (code >= 0x10 && code <= 0x1F) return wireless_sarn_grip::subtype::tamo;
    if (code >= 0x20 && code <= 0x2F) return wireless_sarn_grip::subtype::ossery;
    if (code == 0x00) return wireless_sarn_grip::subtype::prototype;
    if (code == 0x01) return wireless_sarn_grip::subtype::stylus;
    KORVA_WARNING(
        "[wireless_sarn_grip] grip_subtype_from_hex: unknown device_type(0x{:02X}) - defaulting "
        "to stylus",
        code);
    return wireless_sarn_grip::subtype::stylus;
}

wireless_sarn_grip::wireless_sarn_grip(std::string port, boost::asio::io_context& io,
                                       grip_clocks clocks, std::int64_t reply_timeout_ms)
    : _port(std::move(port)),
      _clocks(std::move(clocks)),
      _reply_timeout_ms(reply_timeout_ms),
      _client(_port, _reply_timeout_ms, io, _clocks),
      _ping(
          k_ping_period_ms, io,
          [](void* self) { static_cast<wireless_sarn_grip*>(self)->ping_tick(); }, this),
      _component_filters(make_component_filters()) {
    _state.port = _port;
    _state.orientation_filter_enabled = settings::grip_filter.load()->enabled;
}

wireless_sarn_grip::~wireless_sarn_grip() {
    _ping.detach();
    _client.stop();
    KORVA_INFO("[wireless_sarn_grip #{}] stopped on port({})", _state.device_id, _port);
}

double wireless_sarn_grip::steady_s() const {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(_clocks.steady().time_since_epoch());
    return static_cast<double>(us.count()) * 1e-6;
}

std::int64_t wireless_sarn_grip::steady_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               _clocks.steady().time_since_epoch())
        .count();
}

bool wireless_sarn_grip::start() {
    bool started = false;
    {
        std::lock_guard lock(_state_mutex);
        if (_state.started) {
            KORVA_ERROR("Condition \"_state.started\" is true. Returning: false\n{}",
                        fmt::format("[wireless_sarn_grip #{}] already started: skipping...", _port));
            return false;
        }
        KORVA_DEBUG("[wireless_sarn_grip #?] starting client on port({})", _port);
        const auto self = shared_from_this();
        _client.add_listener(std::static_pointer_cast<protocol::device_client_listener>(self));
        _client.add_listener(
            std::static_pointer_cast<protocol::wireless_sarn_grip_protocol_listener>(self));
        _client.bind_owner(weak_from_this());
        _ping.bind_owner(weak_from_this());
        _halted = false;
        _missed_transceiver_replies = 0;
        _state.started = started = _client.start();
    }
    if (!started) {
        KORVA_ERROR("[wireless_sarn_grip #?] client.start() failed on port({}): aborting", _port);
        stop();
        return false;
    }
    KORVA_INFO("[wireless_sarn_grip #?] started on port({})", _port);
    _client.send_transceiver_info_request();
    _ping.start();
    return true;
}

void wireless_sarn_grip::stop() {
    bool was_started = false;
    {
        std::lock_guard lock(_state_mutex);
        _ping.stop();
        _state.next_extension_data.reset();
        _state.last_extension_data.reset();
        _last_extension_block_ms = 0;
        _extension_period_ms.store(0);
        _last_extension_send_ms.store(0);
        _extension_ticks_skipped.store(0);
        // Handlers already past the client's checks now leave the state alone.
        _halted = true;
        was_started = _state.started;
        _state.started = false;
    }
    if (!was_started) return;
    // Without the state mutex: on_device_stop listeners may read this grip.
    _client.stop();
    const auto self = shared_from_this();
    _client.remove_listener(std::static_pointer_cast<protocol::device_client_listener>(self));
    _client.remove_listener(
        std::static_pointer_cast<protocol::wireless_sarn_grip_protocol_listener>(self));

    std::lock_guard lock(_state_mutex);
    _state.charging = false;
    _state.awake = false;
    _last_status_time.reset();
    _state.hall = 0;
    _state.buttons = {};
    _state.battery_voltage = 0.0f;
    _state.battery_level = 0.0f;
    _charging_clear_count = 0;
    _state.ready = false;
    _first_status_seen = false;
    _handle_info_received = false;
    _state.orientation = glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
    KORVA_INFO("[wireless_sarn_grip #{}] stopped on port({})", _state.device_id, _port);
}

bool wireless_sarn_grip::is_ready() const {
    std::lock_guard lock(_state_mutex);
    return _state.ready;
}

wireless_sarn_grip::state wireless_sarn_grip::get_state() {
    std::lock_guard lock(_state_mutex);
    update_awake_locked();
    state s = _state;
    if (_yaw_start_s >= 0.0) {
        const float offset =
            transition_offset_deg(_yaw_offset_deg, _yaw_rate_dps, _yaw_start_s, steady_s());
        if (offset != 0.0f) {
            s.orientation = rotate_published_heading(s.orientation, offset);
        } else {
            _yaw_offset_deg = 0.0f;
            _yaw_rate_dps = 0.0f;
            _yaw_start_s = -1.0;
        }
    }
    return s;
}

wireless_sarn_grip::state wireless_sarn_grip::get_device_state() {
    std::lock_guard lock(_state_mutex);
    update_awake_locked();
    return _state;
}

void wireless_sarn_grip::get_device_state(state& out) {
    std::lock_guard lock(_state_mutex);
    update_awake_locked();
    out = _state;
}

std::int64_t wireless_sarn_grip::last_status_stamp() const {
    std::lock_guard lock(_state_mutex);
    if (!_last_status_time) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               _last_status_time->time_since_epoch())
        .count();
}

std::string wireless_sarn_grip::device_id() const {
    std::lock_guard lock(_state_mutex);
    return _state.device_id;
}

device_type wireless_sarn_grip::get_type() const {
    std::lock_guard lock(_state_mutex);
    return type_of(_state.sub_type);
}

protocol::fw_version wireless_sarn_grip::get_firmware_version() const {
    std::lock_guard lock(_state_mutex);
    return _state.firmware_version;
}

void wireless_sarn_grip::on_stop() {
    KORVA_WARNING("[wireless_sarn_grip #{}] client reported stop on port({}): propagating",
                  device_id(), _port);
    clear_pending_parameter_set();
    notify_all(&device_update_listener::on_device_stop, get_type(), device_id(), _port);
}

void wireless_sarn_grip::on_timeout() {
    KORVA_WARNING(
        "[wireless_sarn_grip #{}] protocol timeout on port({}): propagating as device stop",
        device_id(), _port);
    notify_all(&device_update_listener::on_device_stop, get_type(), device_id(), _port);
}

void wireless_sarn_grip::on_message_received() {
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        if (_halted || !_state.ready) return;
        type = type_of(_state.sub_type);
        id = _state.device_id;
    }
    notify_all(&device_update_listener::on_device_update, type, id);
}

namespace {

wireless_sarn_grip::status_update_ctx ctx_of(const protocol::wireless_sarn_grip_status_fields& f) {
    wireless_sarn_grip::status_update_ctx ctx;
    ctx.handle_id = f.handle_id;
    ctx.status = f.status;
    ctx.quaternion = {f.quaternion_w, f.quaternion_x, f.quaternion_y, f.quaternion_z};
    ctx.battery = f.battery;
    return ctx;
}

template <class Payload>
void add_imu(wireless_sarn_grip::status_update_ctx& ctx, const Payload& p) {
    ctx.acceleration = {protocol::acceleration_conversion(p.acceleration_x),
                        protocol::acceleration_conversion(p.acceleration_y),
                        protocol::acceleration_conversion(p.acceleration_z)};
    ctx.angular_rate_dps = static_cast<float>(p.angular_rate);
    ctx.has_imu = true;
}

}  // namespace

void wireless_sarn_grip::on_status_update_received(
    const protocol::wireless_sarn_grip_status_update_payload& payload) {
    std::lock_guard lock(_state_mutex);
    update_status_locked(ctx_of(payload.fields));
}

void wireless_sarn_grip::on_status_update_received(
    const protocol::wireless_sarn_grip_extended_status_update_payload& payload) {
    std::lock_guard lock(_state_mutex);
    if (update_status_locked(ctx_of(payload.fields)))
        _state.extension_data = payload.extension_data;
}

void wireless_sarn_grip::on_status_update_received(
    const protocol::wireless_sarn_grip_v2_status_update_payload& payload) {
    auto ctx = ctx_of(payload.fields);
    add_imu(ctx, payload);
    std::lock_guard lock(_state_mutex);
    update_status_locked(ctx);
}

void wireless_sarn_grip::on_status_update_received(
    const protocol::wireless_sarn_grip_v3_status_update_payload& payload) {
    auto ctx = ctx_of(payload.fields);
    add_imu(ctx, payload);
    std::lock_guard lock(_state_mutex);
    if (!update_status_locked(ctx)) return;
    _state.extension_data.fill(0);
    std::copy(payload.extension_data.begin(), payload.extension_data.end(),
              _state.extension_data.begin());
}

bool wireless_sarn_grip::update_status_locked(const status_update_ctx& ctx) {
    if (_halted) return false;
    const auto now = _clocks.steady();
    if (!_state.ready) {
        set_decimal_id(_state.device_id, ctx.handle_id);
        if (!_first_status_seen) {
            KORVA_INFO(
                "[wireless_sarn_grip #{}] first status_update seen - requesting transceiver_info "
                "+ handle_info",
                _state.device_id);
            _client.send_transceiver_info_request();
            _client.send_handle_info_request(ctx.handle_id);
            _first_status_seen = true;
        }
    }
    _last_status_time = now;

    if (ctx.battery == 0xFF) {
        // Charging: the level is not measured, the last one stays.
        _state.charging = true;
        _charging_clear_count = 0;
    } else {
        if (++_charging_clear_count > 4) _state.charging = false;
        _state.battery_voltage = protocol::battery_level_voltage_conversion(ctx.battery);
        _state.battery_level =
            protocol::battery_level_percentage_conversion(_state.battery_voltage);
    }

    _state.orientation_filter_enabled = settings::grip_filter.load()->enabled;

    _state.hall = protocol::hall_conversion(ctx.status);
    const auto buttons = protocol::button_conversion(ctx.status);
    _state.buttons = {(buttons & 1) != 0, (buttons & 2) != 0, (buttons & 4) != 0};

    const float q0 = protocol::quaternion_conversion(ctx.quaternion[0]);
    const float q1 = protocol::quaternion_conversion(ctx.quaternion[1]);
    const float q2 = protocol::quaternion_conversion(ctx.quaternion[2]);
    const float q3 = protocol::quaternion_conversion(ctx.quaternion[3]);
    _state.orientation = glm::quat(q0, -q1, -q2, q3);  // w, x, y, z

    if (ctx.has_imu) {
        _state.acceleration = {-ctx.acceleration.x, -ctx.acceleration.y, ctx.acceleration.z};
        _state.angular_rate_dps = ctx.angular_rate_dps;
    }

    apply_filters_locked(now);

    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch())
                            .count();
    check_normalization_locked(static_cast<std::uint64_t>(now_ms));

    if (_last_battery_check_ms && now_ms - *_last_battery_check_ms < k_battery_check_interval_ms) {
        ++_status_since_battery_check;
    } else {
        _last_battery_check_ms = now_ms;
        _status_since_battery_check = 0;
        check_battery_locked();
    }
    return true;
}

void wireless_sarn_grip::check_normalization_locked(std::uint64_t now_ms) {
    const auto& q = _state.orientation;
    const float norm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (std::fabs(norm - 1.0f) < 0.02f) return;
    // Once filtered quaternions drift every status would log.
    auto& gate = _normalization_gate;
    const auto held = gate.pass(now_ms);
    if (!held) return;
    const auto suppressed = *held;
    if (suppressed == 0) {
        KORVA_WARNING("quaternion w:{}, x:{}, y:{}, z:{} is NOT normalized", q.w, q.x, q.y, q.z);
    } else {
        KORVA_WARNING("quaternion w:{}, x:{}, y:{}, z:{} is NOT normalized ({} suppressed)", q.w,
                      q.x, q.y, q.z, suppressed);
    }
}

void wireless_sarn_grip::check_battery_locked() {
    if (!_state.ready) return;
    if (_state.transceiver_info_state != 1) {
        _battery_low_latched = false;
        _battery_critical_latched = false;
        return;
    }
    const float percentage = _state.battery_level * 100.0f;
    // Whole percents, added without 8-bit wrap.
    const int critical = BATTERY_CRITICAL_THRESHOLD.load();
    const int low = BATTERY_LOW_THRESHOLD.load();
    const int margin = BATTERY_RESET_MARGIN.load();

    if (_battery_critical_latched) {
        if (percentage > static_cast<float>(critical + margin)) _battery_critical_latched = false;
    } else if (percentage < static_cast<float>(critical)) {
        KORVA_INFO("[wireless_sarn_grip #{}] battery critical: {}%", _state.device_id, percentage);
        publish_battery_locked(true, critical);
        _battery_critical_latched = true;
    }

    if (_battery_low_latched) {
        if (percentage > static_cast<float>(low + margin)) _battery_low_latched = false;
    } else if (percentage < static_cast<float>(low)) {
        KORVA_INFO("[wireless_sarn_grip #{}] battery low: {}%", _state.device_id, percentage);
        publish_battery_locked(false, low);
        _battery_low_latched = true;
    }
}

void wireless_sarn_grip::update_awake_locked() {
    const auto now = _clocks.steady();
    const auto silence = _last_status_time ? now - *_last_status_time
                                           : std::chrono::steady_clock::duration::max();
    const bool awake = _last_status_time && silence < std::chrono::milliseconds(k_awake_silence_ms);
    if (awake && !_state.awake) {
        KORVA_TRACE("[wireless_sarn_grip #{}] woke up on port({})", _state.device_id, _port);
    } else if (!awake && _state.awake) {
        KORVA_TRACE("[wireless_sarn_grip #{}] fell asleep on port({}) after {}ms silence",
                    _state.device_id, _port,
                    std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());
        publish_sleep_locked();
    }
    _state.awake = awake;
}

void wireless_sarn_grip::on_handle_device_info_received(
    const protocol::wireless_sarn_grip_device_handle_info_payload& payload) {
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        if (_halted) return;
        const auto previous = _state.sub_type;
        _handle_info_received = true;
        set_decimal_id(_state.device_id, payload.handle_id);
        _state.firmware_version = {payload.firmware_major, payload.firmware_minor};
        _state.hardware_version = payload.hardware_version;
        _state.sub_type = grip_subtype_from_hex(payload.device_type);
        if (_state.sub_type == previous) {
            KORVA_DEBUG(
                "[wireless_sarn_grip #{}] handle_info re-confirmed: device_type(0x{:02X}) -> {} "
                "fw({}.{}) hw({})",
                _state.device_id, payload.device_type, subtype_name(_state.sub_type),
                payload.firmware_major, payload.firmware_minor, payload.hardware_version);
        } else {
            KORVA_INFO(
                "[wireless_sarn_grip #{}] subtype classified from handle_info: "
                "device_type(0x{:02X}) -> {} (was {})",
                _state.device_id, payload.device_type, subtype_name(_state.sub_type),
                subtype_name(previous));
        }
        if (_state.ready) return;
        KORVA_INFO("[wireless_sarn_grip #{}] now ready", _state.device_id);
        _state.ready = true;
        type = type_of(_state.sub_type);
        id = _state.device_id;
    }
    notify_all(&device_update_listener::on_device_ready, type, id);
}

void wireless_sarn_grip::on_transceiver_device_info_received(
    const protocol::wireless_sarn_grip_device_transceiver_info_payload& payload) {
    std::lock_guard lock(_state_mutex);
    if (_halted) return;
    _state.transceiver_firmware_version = {payload.firmware_major, payload.firmware_minor};
    _state.transceiver_info_state = 1;
    _transceiver_answered = true;
}

void wireless_sarn_grip::ping_tick() {
    std::optional<std::uint64_t> retry_handle;
    bool renew = false;
    {
        std::lock_guard lock(_state_mutex);
        if (_halted) return;
        update_awake_locked();
        // Counted by replies, not by their value: a transceiver may report 0.0.
        _missed_transceiver_replies = _transceiver_answered ? 0 : _missed_transceiver_replies + 1;
        _transceiver_answered = false;
        renew = _missed_transceiver_replies <= 1;
        _state.transceiver_firmware_version = {};
        if (_first_status_seen && !_handle_info_received)
            retry_handle = parse_decimal_id(_state.device_id);
    }
    // Asked at every ping, answered or not: a single lost reply must not end
    // the keep-alive of a sleeping handle. The deadline is renewed across one
    // miss only, so a dead transceiver still times out.
    if (renew) _client.set_timeout(_reply_timeout_ms);
    _client.send_transceiver_info_request();
    if (retry_handle) {
        KORVA_DEBUG("[wireless_sarn_grip #{}] retrying handle_info_request (handle not yet "
                    "classified)",
                    *retry_handle);
        _client.send_handle_info_request(static_cast<std::uint16_t>(*retry_handle & 0xFFFF));
    }
}

}  // namespace korva::devices
