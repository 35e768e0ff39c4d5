#include "devices/torvik3.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/log.hpp"
#include "core/utils.hpp"
#include "core/setting_binding.hpp"
#include "devices/setting_defs.hpp"

namespace korva::devices::settings {

core::setting_value<std::string> imu_frame_compensation{std::string("auto")};

std::optional<std::uint8_t> imu_frame_compensation_mode_of(std::string_view text) noexcept {
    if (text == "auto") return 0;
    if (text == "on") return 1;
    if (text == "off") return 2;
    return std::nullopt;
}

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    bind_setting(setting_defs[0], idle_body_orientation_query);
    bind_setting(setting_defs[1], body_orientation_poll_interval_ms);
    bind_setting(setting_defs[2], mount_preserve_device_accel);
    // Any other text would silently mean "auto": refuse it instead.
    bind_setting<std::string>(setting_defs[3], imu_frame_compensation, [](const std::string& t) {
        if (imu_frame_compensation_mode_of(t)) return true;
        KORVA_WARNING("[torvik3] invalid imu_frame_compensation '{}', expected auto, on or off", t);
        return false;
    });
    bind_setting(setting_defs[4], mount_drift_threshold_deg);
    core::settings::register_setting_callback(setting_defs[3].key, [] {
        imu_frame_compensation_mode.store(
            imu_frame_compensation_mode_of(*imu_frame_compensation.load()).value_or(0));
    });
    core::settings::register_setting_callback(setting_defs[4].key, [] {
        const float deg = mount_drift_threshold_deg.load();
        KORVA_INFO("[torvik3] mount drift threshold: {} deg{}", deg,
                   deg > 0.f ? "" : " (any device-rotation change counts)");
    });
    return true;
}();

}  // namespace

}  // namespace korva::devices::settings

namespace korva::devices {
namespace {

using namespace std::chrono;
namespace p = protocol;

std::int64_t ns_of(steady_clock::time_point t) {
    return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

void zero_if_not_finite(float& f) {
    if (!std::isfinite(f)) f = 0.f;
}

}  // namespace

void filter_out_invalid_velocity(glm::vec3& v) noexcept {
    zero_if_not_finite(v.x);
    zero_if_not_finite(v.y);
    zero_if_not_finite(v.z);
}

void filter_out_invalid_velocity(angles3& v) noexcept {
    zero_if_not_finite(v.a0);
    zero_if_not_finite(v.a1);
    zero_if_not_finite(v.a2);
}

float mount_drift_threshold_deg() { return settings::mount_drift_threshold_deg.load(); }
std::uint32_t body_orientation_poll_interval_ms() {
    return settings::body_orientation_poll_interval_ms.load();
}

torvik3::torvik3(subtype type, std::string port_name, boost::asio::io_context& io,
                 torvik3_timing timing)
    : _port(port_name),
      _timing(std::move(timing)),
      _io(io),
      _client(port_name, _timing.reply_timeout_ms, io),
      _keep_alive(
          _timing.keep_alive_ms, io, [this](void*) { on_keep_alive(); }, nullptr),
      _motion_state_poll(
          _timing.motion_state_poll_ms, io, [this](void*) { on_motion_state_poll(); }, nullptr) {
    _state.port = _port;
    _spoofed_state.port = _port;
    set_type(type);
    reset();
}

torvik3::~torvik3() {
    _motion_state_poll.detach();
    _keep_alive.detach();
    _motion_state_poll.stop();
    _keep_alive.stop();
    _client.stop();
    finish_all_waiters(2);
    // A stop has already said so; the id is "?" until the arm named itself,
    // as on its start.
    std::string id;
    bool started = false;
    {
        std::lock_guard lock(_state_mutex);
        id = _state.device_id;
        started = _state.started;
    }
    if (started) KORVA_INFO("[{} #{}] stopped on port({})", get_type(), id.empty() ? "?" : id, _port);
}

// ---- life cycle

bool torvik3::start() {
    {
        std::lock_guard life(_lifecycle_mutex);
        bool started;
        {
            std::lock_guard lock(_state_mutex);
            started = _state.started;
        }
        // The record is read under its mutex, so the check names the field itself.
        KORVA_DETAIL_FAIL_IF(started, "Condition \"_state.started\" is true. Returning: false",
                             return false, "[{} #{}] on port({}) is already started: skipping...",
                             get_type(), device_id(), _port);
        KORVA_DEBUG("[{} #?] start() acquiring client on port({})", get_type(), _port);
        stamp_last_request();
        auto self = shared_from_this();
        _client.add_listener(std::static_pointer_cast<p::device_client_listener>(self));
        _client.add_listener(std::static_pointer_cast<p::torvik3_protocol_listener>(self));
        const std::weak_ptr<const void> weak = self;
        _client.bind_owner(weak);
        _keep_alive.bind_owner(weak);
        _motion_state_poll.bind_owner(weak);
        started = _client.start();
        std::lock_guard lock(_state_mutex);
        _state.started = started;
    }
    bool started;
    {
        std::lock_guard lock(_state_mutex);
        started = _state.started;
    }
    if (!started) {
        KORVA_ERROR("[{} #?] client.start() failed on port({}): aborting device start", get_type(),
                    _port);
        stop();
        return false;
    }
    check_ready_sequence();
    _keep_alive.start();
    _motion_state_poll.start();
    KORVA_INFO("[{} #?] started on port({})", get_type(), _port);
    return true;
}

void torvik3::stop() {
    std::lock_guard life(_lifecycle_mutex);
    std::string id;
    bool started = false;
    {
        std::lock_guard lock(_state_mutex);
        id = _state.device_id;
        started = _state.started;
    }
    _client.stop();
    // By identity: a weak_from_this() that no longer locks removes nothing but
    // the expired entries, which is what a dying arm needs.
    if (auto self = weak_from_this().lock()) {
        _client.remove_listener(std::static_pointer_cast<p::device_client_listener>(self));
        _client.remove_listener(std::static_pointer_cast<p::torvik3_protocol_listener>(self));
    }
    _motion_state_poll.stop();
    _keep_alive.stop();
    if (started) KORVA_INFO("[{} #{}] stopped on port({})", get_type(), id.empty() ? "?" : id, _port);
    reset();
}

void torvik3::reset() {
    _ready_retries = 0;
    _ready = false;
    _in_use = false;
    _recapture_armed = false;
    bool mount_was_present;
    {
        std::lock_guard command(_command_mutex);
        _control_mode = 1;
        _control_domain = 0;
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        mount_was_present = s.mount_reference_present;
        s.ready = s.started = s.power_supply = s.in_use = s.calibrated = false;
        s.info_received = s.body_orientation_received = s.mount_reference_present = false;
        s.extended_device_id_received = s.extended_firmware_version_received = false;
        s.gravity_compensation_received = s.torque_scaling_received = false;
        s.handedness_received = false;
        s.home_return_received = s.sarn_grip_attached_sent = false;
        s.home_return_supported = s.pen_attached_supported = true;
        s.motor_driver_state_known = false;
        s.current_cursor_force = s.current_cursor_position = glm::vec3(0.f);
        s.current_joints_torques = s.current_joints_angles = glm::vec3(0.f);
        // No longer found by its id: views that keep it must look again.
        if (!s.device_id.empty()) touch_lookup_epoch();
        s.device_id.clear();
        s.uuid.clear();
        s.extended_device_id.clear();
        s.extended_firmware_version.clear();
        s.handedness = torvik_handedness::unknown;
        s.model = 0;
        s.control_domain = 0;
        s.mode = 1;
        s.gravity_compensation_enabled = false;
        s.gravity_compensation_scaling_factor = 0.f;
        s.torque_scaling_enabled = false;
        s.device_acceleration = glm::vec3(0.f);
        s.active_trigger_mode = 1;
        s.imu_orientation_protocol = 1;
        s.body_orientation = s.mount_reference = glm::quat(0.f, 0.f, 0.f, 0.f);
        s.cursor_position = s.cursor_velocity = glm::vec3(0.f);
        s.cursor_position_received = false;
        s.angular_position = s.angular_velocity = angles3{};
        s.force_gate_gain = 0.f;
        _gate.reset();
        publish_motion_locked();
        _cursor_velocity.store(s.cursor_velocity);
    }
    if (mount_was_present) publish_mount_reference_change();
    reset_config_bookkeeping();
}

void torvik3::stamp_last_request() { _last_request_ns = ns_of(now()); }

std::int64_t torvik3::now_ms() const { return ns_of(now()) / 1'000'000; }

void torvik3::check_ready_sequence() {
    const auto type = get_type();
    const int retries = _ready_retries.load();
    const int limit = _timing.max_ready_retries;
    if (retries > limit) {
        KORVA_ERROR(
            "[{} #?] could not initialize on port({}) after {} retries - firmware issue? Try "
            "replugging or restarting the service.",
            type, _port, limit);
        stop();
        return;
    }
    KORVA_TRACE("[{} #?] check_ready_sequence retry {}/{} on port({})", type, retries, limit,
                _port);
    enum class step { wake, wait, retry, read } next;
    state s;
    std::int64_t elapsed_ms = 0;
    {
        std::lock_guard lock(_state_mutex);
        elapsed_ms = (ns_of(now()) - _wakeup_ns.load()) / 1'000'000;
        if (!_state.wakeup_sent) {
            _wakeup_ns = ns_of(now());
            _state.wakeup_sent = true;
            next = step::wake;
        } else if (elapsed_ms < k_wakeup_delay_ms) {
            next = step::wait;
        } else if (!_state.info_received) {
            _state.wakeup_sent = false;
            next = step::retry;
        } else {
            s = _state;
            next = step::read;
        }
    }
    switch (next) {
        case step::wake:
            KORVA_DEBUG("[{} #?] sending wakeup on port({})", type, _port);
            _client.set_timeout(k_wakeup_timeout_ms);
            _client.send_wakeup();
            return;
        case step::wait:
            KORVA_TRACE("[{} #?] still waiting for wakeup delay ({}/{}ms)", type, elapsed_ms,
                        k_wakeup_delay_ms);
            _client.send_wakeup();
            return;
        case step::retry:
            KORVA_WARNING(
                "[{} #?] wakeup elapsed but device_info still missing on port({}): retrying "
                "(retry {})",
                type, _port, retries + 1);
            ++_ready_retries;
            return;
        case step::read: break;
    }
    if (!_client.awaiting_reply()) _client.set_timeout(_timing.reply_timeout_ms);
    if (!s.body_orientation_received && s.handedness_received) {
        if (is_supported(p::capability::imu_orientation)) _client.send_imu_orientation_request();
        _client.send_body_orientation_request();
    }
    if (!s.extended_device_id_received) _client.send_extended_device_id_request();
    if (!s.extended_firmware_version_received) _client.send_extended_firmware_version_request();
    if (!s.gravity_compensation_received) _client.send_gravity_compensation_request();
    if (!s.torque_scaling_received) _client.send_torque_scaling_request();
    if (!s.handedness_received) _client.send_device_handedness_request();
    if (!s.home_return_received) _client.send_home_return_request();
    if (!s.sarn_grip_attached_sent) _client.set_pen_attached(type == device_type::pellan);
    ++_ready_retries;
}

void torvik3::update_ready() {
    auto& s = _state;
    const bool all = s.info_received && s.body_orientation_received &&
                     s.extended_device_id_received && s.extended_firmware_version_received &&
                     s.gravity_compensation_received && s.torque_scaling_received &&
                     s.handedness_received && s.home_return_received && s.sarn_grip_attached_sent;
    if (all && !s.ready) {
        KORVA_INFO("[{} #{}] device on port({}) is ready", s.type, s.device_id, _port);
        _ready_edge_type = s.type;
        _ready_edge_id = s.device_id;
        _ready_edge_pending = true;
    } else if (!all) {
        KORVA_TRACE(
            "[{} #{}] ready flags - info:{} body:{} ext_id:{} ext_fw:{} grav:{} torque:{} hand:{} "
            "home:{} sg_attached:{}",
            s.type, s.device_id, s.info_received, s.body_orientation_received,
            s.extended_device_id_received, s.extended_firmware_version_received,
            s.gravity_compensation_received, s.torque_scaling_received, s.handedness_received,
            s.home_return_received, s.sarn_grip_attached_sent);
    }
    s.ready = all;
    _ready = all;
}

void torvik3::flush_ready_edge() {
    if (!_ready_edge_pending.exchange(false)) return;
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        type = _ready_edge_type;
        id = _ready_edge_id;
    }
    notify_all(&device_update_listener::on_device_ready, type, id);
}

void torvik3::on_message_received() {
    if (!_ready) return;
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        type = _state.type;
        id = _state.device_id;
    }
    notify_all(&device_update_listener::on_device_update, type, id);
}

void torvik3::on_keep_alive() {
    if (!_ready) {
        check_ready_sequence();
        return;
    }
    retry_unanswered_config_rereads();
    refresh_motor_driver_latch();
    bool calibrated;
    p::fw_version fw;
    {
        std::lock_guard lock(_state_mutex);
        calibrated = _state.calibrated;
        fw = _state.firmware_version;
        if (fw.major <= 6 && !stored_config_resolved_locked()) resolve_stored_config_locked(false);
    }
    if (!calibrated && fw.major >= 7) _client.send_calibration_status_request();
    const auto idle_for = nanoseconds(ns_of(now()) - _last_request_ns.load());
    if (idle_for > k_idle_after) {
        _client.send_power_supply_request();
        {
            std::lock_guard command(_command_mutex);
            if (_control_mode == 2 || _control_mode == 3) {
                _control_mode = 1;
                _control_domain = 0;
            }
            std::lock_guard lock(_state_mutex);
            _state.in_use = false;
            _in_use = false;
        }
        stamp_last_request();
        query_body_orientation_when_idle();
        return;
    }
    if ((fw.major == 7 && fw.minor > 5) || fw.major > 7) _client.send_power_supply_request();
}

void torvik3::on_stop() {
    const auto type = get_type();
    const auto id = device_id();
    KORVA_WARNING("[{} #{}] client reported stop on port({}): propagating to listeners", type, id,
                  _port);
    notify_all(&device_update_listener::on_device_stop, type, id, _port);
}

void torvik3::on_timeout() {
    const auto type = get_type();
    const auto id = device_id();
    KORVA_WARNING("[{} #{}] protocol timeout on port({}): propagating as device stop", type, id,
                  _port);
    notify_all(&device_update_listener::on_device_stop, type, id, _port);
}

// ---- accessors

torvik3::state torvik3::get_state(bool allow_spoof) const {
    std::lock_guard lock(_state_mutex);
    return _spoofing && allow_spoof ? _spoofed_state : _state;
}

void torvik3::get_state(bool allow_spoof, state& out) const {
    std::lock_guard lock(_state_mutex);
    out = _spoofing && allow_spoof ? _spoofed_state : _state;
}

bool torvik3::spoofing() const { return _spoofing.load(std::memory_order_acquire); }

void torvik3::set_spoofing(bool on) {
    std::lock_guard lock(_state_mutex);
    _spoofing.store(on, std::memory_order_release);
    publish_motion_locked();
    if (on) {
        _spoofed_state = _state;
        KORVA_TRACE("spoofing starting");
    } else {
        _spoofed_state = state{};
        _spoofed_state.port = _port;
        KORVA_TRACE("no longer spoofing");
    }
}

std::string torvik3::device_id() const {
    std::lock_guard lock(_state_mutex);
    return _state.device_id;
}

p::fw_version torvik3::get_firmware_version() const {
    std::lock_guard lock(_state_mutex);
    return _state.firmware_version;
}

bool torvik3::runtime_supported(p::capability capability) const {
    switch (capability) {
        case p::capability::home_return: {
            std::lock_guard lock(_state_mutex);
            return _state.home_return_supported;
        }
        case p::capability::pen_attached: {
            std::lock_guard lock(_state_mutex);
            return _state.pen_attached_supported;
        }
        case p::capability::motor_driver: {
            std::lock_guard lock(_motor_driver_mutex);
            return _motor_driver_supported;
        }
        default: return true;
    }
}

void torvik3::warn_non_finite(const char* what) {
    const auto now_ms = static_cast<std::uint64_t>(ns_of(now()) / 1'000'000);
    std::uint32_t suppressed;
    {
        std::lock_guard lock(_warn_mutex);
        const auto held = _non_finite_gate.pass(now_ms);
        if (!held) return;
        suppressed = *held;
    }
    if (suppressed > 0)
        KORVA_WARNING("[{} #{}] {} is not finite: ignored ({} more since the last warning)",
                      get_type(), device_id(), what, suppressed);
    else
        KORVA_WARNING("[{} #{}] {} is not finite: ignored", get_type(), device_id(), what);
}

}  // namespace korva::devices
