// The arm's mount reference and live body orientation.
#include <cmath>
#include <cstring>

#include "core/log.hpp"
#include "core/math/format.hpp"
#include "devices/torvik3.hpp"

namespace korva::devices {
namespace {

namespace p = protocol;

// Shared by every arm, so a version is unique across them and only grows.
std::atomic<std::uint64_t> s_mount_reference_clock{0};

std::uint64_t draw_version() { return ++s_mount_reference_clock; }

p::quat_wxyz wire_of(const glm::quat& q) { return {q.w, q.x, q.y, q.z}; }

// The payload is the wire's packed record: compared byte for byte.
bool same_write(const p::torvik3_device_config_imu_orientation_request_payload& a,
                const p::torvik3_device_config_imu_orientation_request_payload& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool usable_mount(const glm::quat& q) {
    const bool finite =
        std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
    return finite && (q.w != 0.f || q.x != 0.f || q.y != 0.f || q.z != 0.f);
}

// Lets one call through per interval; `last` holds the steady ms of the last one.
bool pass_rate_limit(std::atomic<std::int64_t>& last, std::int64_t interval_ms,
                     std::int64_t now_ms) {
    std::int64_t seen = last.load();
    do {
        if (seen != 0 && now_ms - seen < interval_ms) return false;
    } while (!last.compare_exchange_weak(seen, now_ms));
    return true;
}

constexpr std::int64_t k_mount_refresh_interval_ms = 100;

}  // namespace

void torvik3::publish_mount_reference_change() { _mount_reference_version = draw_version(); }

bool torvik3::set_body_orientation(const glm::quat& host) {
    if (!is_supported(p::capability::imu_orientation)) {
        KORVA_WARNING(
            "[{} #{}] firmware v{} does not support 0xE4 IMU orientation; mount device write "
            "ignored",
            get_type(), device_id(), get_firmware_version());
        return false;
    }
    if (!usable_mount(host)) {
        KORVA_WARNING("[{} #{}] set_body_orientation: mount {} is not finite or has zero length: "
                      "ignored",
                      get_type(), device_id(), host);
        return false;
    }
    glm::quat sensor;
    glm::vec3 accel;
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        accel = settings::mount_preserve_device_accel.load() ? s.device_acceleration
                                                             : glm::vec3(0.f, 0.f, -9.8f);
        s.mount_reference = host;
        s.mount_reference_present = true;
        _recapture_baseline = host;
        s.active_trigger_mode = 0;
        publish_mount_reference_change();
        sensor = compensation_applies_locked() ? imu_host_to_sensor(host, s.handedness) : host;
        _mount_write_unsent = p::create_torvik3_device_config_imu_orientation_request_payload(
            p::imu_orientation_trigger_mode::freeze, wire_of(sensor), {accel.x, accel.y, accel.z});
        type = s.type;
        id = s.device_id;
    }
    KORVA_INFO("[{} #{}] set_body_orientation: 0xE4 host write (RAM only, wire:{})...", type, id,
               sensor);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_imu_orientation_trigger_mode(p::imu_orientation_trigger_mode::freeze,
                                             wire_of(sensor), {accel.x, accel.y, accel.z});
    return true;
}

bool torvik3::set_imu_orientation_trigger_mode(p::imu_orientation_trigger_mode mode) {
    if (!is_supported(p::capability::imu_orientation)) {
        KORVA_WARNING(
            "[{} #{}] firmware v{} does not support 0xE4 IMU orientation; trigger mode write "
            "ignored",
            get_type(), device_id(), get_firmware_version());
        return false;
    }
    if (mode == p::imu_orientation_trigger_mode::freeze) {
        glm::quat live;
        bool present;
        {
            std::lock_guard lock(_state_mutex);
            live = _state.body_orientation;
            present = _state.body_orientation_received;
        }
        // Zeros would become the mount and mark it present.
        if (!present) {
            KORVA_WARNING("[{} #{}] set_imu_orientation_trigger_mode: no live orientation yet; "
                          "freeze ignored",
                          get_type(), device_id());
            return false;
        }
        return set_body_orientation(live);
    }
    const auto byte = static_cast<std::uint8_t>(mode);
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        _state.active_trigger_mode = byte;
        if (_state.mount_reference_present) publish_mount_reference_change();
        _mount_write_unsent =
            p::create_torvik3_device_config_imu_orientation_request_payload(mode, {}, {});
        type = _state.type;
        id = _state.device_id;
    }
    KORVA_INFO("[{} #{}] set_imu_orientation_trigger_mode: 0xE4 mode={} (RAM only)...", type, id,
               byte);
    std::lock_guard command(_command_mutex);
    stamp_last_request();
    _client.set_imu_orientation_trigger_mode(mode, {}, {});
    return true;
}

std::optional<glm::quat> torvik3::get_live_orientation() const {
    std::lock_guard lock(_state_mutex);
    if (!_state.body_orientation_received) return std::nullopt;
    return _state.body_orientation;
}

std::optional<glm::quat> torvik3::get_mount_reference() const {
    std::lock_guard lock(_state_mutex);
    if (!_state.mount_reference_present) return std::nullopt;
    return _state.mount_reference;
}

std::uint64_t torvik3::get_mount_reference_generation() const {
    std::lock_guard lock(_state_mutex);
    return _state.mount_reference_generation;
}

std::optional<glm::quat> torvik3::get_device_mount_rotation() const {
    std::lock_guard lock(_state_mutex);
    const auto& s = _state;
    if (!s.mount_reference_present) return std::nullopt;
    if (s.active_trigger_mode == 2 && s.body_orientation_received) return s.body_orientation;
    return s.mount_reference;
}

std::optional<p::imu_orientation_trigger_mode> torvik3::get_active_trigger_mode() const {
    std::lock_guard lock(_state_mutex);
    if (!_state.mount_reference_present) return std::nullopt;
    return static_cast<p::imu_orientation_trigger_mode>(_state.active_trigger_mode);
}

bool torvik3::request_imu_orientation(bool stamp) {
    if (!is_supported(p::capability::imu_orientation)) return false;
    std::lock_guard command(_command_mutex);
    if (stamp) stamp_last_request();
    _client.send_imu_orientation_request();
    return true;
}

bool torvik3::request_body_orientation(bool stamp) {
    std::lock_guard command(_command_mutex);
    if (stamp) stamp_last_request();
    _client.send_body_orientation_request();
    return true;
}

bool torvik3::imu_query_in_state_supported(std::atomic<bool>* warned,
                                           std::string_view feature) const {
    if (is_supported(p::capability::in_state_imu_query)) return true;
    if (warned && !warned->exchange(true)) {
        const auto* row = p::find_capability(p::capability::in_state_imu_query);
        KORVA_WARNING(
            "[{} #{}] firmware v{} lacks {}: the read is routed through the FSM and bounces it on "
            "every poll; {} is disabled for this device, upgrade firmware to v{}+",
            get_type(), device_id(), get_firmware_version(), row->name, feature,
            row->min_version);
    }
    return false;
}

void torvik3::query_body_orientation_when_idle() {
    if (!settings::idle_body_orientation_query.load()) return;
    if (!imu_query_in_state_supported(
            &_idle_query_warned, "the idle body-orientation query (query_orientation_on_idle)"))
        return;
    request_body_orientation(false);
}

void torvik3::poll_body_orientation() {
    const std::int64_t interval = settings::body_orientation_poll_interval_ms.load();
    if (interval == 0) return;
    if (!imu_query_in_state_supported(&_live_poll_warned, "the live body-orientation poll")) return;
    if (!pass_rate_limit(_live_poll_last_ms, interval, now_ms())) return;
    request_body_orientation(false);
}

void torvik3::on_motion_state_poll() {
    if (!_ready) return;
    poll_body_orientation();
    const auto fw = get_firmware_version();
    const auto min = p::torvik3_motion_state_poll_min;
    if (fw.major > min.major || (fw.major == min.major && fw.minor >= min.minor)) {
        std::lock_guard command(_command_mutex);
        _client.send_motion_state_request();
        return;
    }
    if (!_motion_poll_warned.exchange(true))
        KORVA_WARNING(
            "[{} #{}] firmware v{} does not service 0xAE in-state during force control; idle "
            "position/velocity refresh is disabled. Upgrade firmware to v{}+.",
            get_type(), device_id(), fw, min);
}

bool torvik3::request_mount_reference_refresh() {
    if (!pass_rate_limit(_mount_refresh_last_ms, k_mount_refresh_interval_ms, now_ms()))
        return false;
    {
        std::lock_guard lock(_state_mutex);
        if (!_state.mount_reference_present || _state.active_trigger_mode != 2) return false;
    }
    if (!imu_query_in_state_supported(nullptr, {})) return false;
    return request_body_orientation(false);
}

void torvik3::refresh_imu_orientation_after_calibration() {
    device_type type;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        type = _state.type;
        id = _state.device_id;
        if (!_state.handedness_received) {
            KORVA_TRACE(
                "[{} #{}] inkwell calibration before handedness resolved - orientation refresh "
                "left to ready sequence",
                type, id);
            return;
        }
    }
    _recapture_armed = true;
    const bool sent = request_imu_orientation(true);
    if (!sent) _recapture_armed = false;
    request_body_orientation(true);
    KORVA_DEBUG("[{} #{}] calibration recorded - refreshing orientation caches (0xE4:{}, 0x0C:sent)",
                type, id, sent ? "sent" : "unsupported");
}

void torvik3::on_set_imu_orientation_config_sent(
    const p::torvik3_device_config_imu_orientation_request_payload& payload) {
    std::lock_guard lock(_state_mutex);
    // An earlier write that went out just before the host's last one does not count.
    if (_mount_write_unsent && same_write(*_mount_write_unsent, payload)) _mount_write_unsent.reset();
}

void torvik3::on_imu_orientation_response_received(
    const p::torvik3_device_config_imu_orientation_response_payload& payload) {
    const p::quat_wxyz q{payload.orientation[0], payload.orientation[1], payload.orientation[2],
                         payload.orientation[3]};
    {
        std::lock_guard lock(_state_mutex);
        auto& s = _state;
        if (_mount_write_unsent) {
            KORVA_DEBUG("[{} #{}] 0xE4 answer to a request sent before the host's write: its mount "
                        "and mode are not taken",
                        s.type, s.device_id);
            return;
        }
        const bool mode_changed = s.active_trigger_mode != payload.trigger_mode;
        s.imu_orientation_protocol = payload.protocol;
        s.active_trigger_mode = payload.trigger_mode;
        if (s.mount_reference_present && mode_changed) publish_mount_reference_change();
        if (!imu_orientation_valid(q)) {
            KORVA_TRACE("[{} #{}] 0xE4 mount reference invalid (sensor warm-up?) - not cached",
                        s.type, s.device_id);
        } else {
            const glm::quat sensor(q[0], q[1], q[2], q[3]);
            const glm::quat host =
                compensation_applies_locked() ? imu_sensor_to_host(sensor, s.handedness) : sensor;
            const bool had_mount = s.mount_reference_present;
            s.mount_reference_present = true;
            ++s.mount_reference_generation;
            s.mount_reference = host;
            publish_mount_reference_change();
            // Judged against the mount the last re-capture, host write or first
            // report left, not the one held: the answer to a read sent before
            // the calibration may have brought the moved mount in ahead of the
            // arm's notice. Exact comparison: any change counts as moved.
            const auto& b = _recapture_baseline;
            const bool moved =
                !had_mount || host.x != b.x || host.y != b.y || host.z != b.z || host.w != b.w;
            const bool armed = _recapture_armed.exchange(false);
            if (armed && moved) _mount_recapture_version = draw_version();
            if (armed || !had_mount) _recapture_baseline = host;
            const glm::vec3 accel(payload.acceleration[0], payload.acceleration[1],
                                  payload.acceleration[2]);
            if (std::isfinite(accel.x) && std::isfinite(accel.y) && std::isfinite(accel.z))
                s.device_acceleration = accel;
            KORVA_TRACE("[{} #{}] 0xE4 mount reference: {} mode={} protocol=0x{:02X}", s.type,
                        s.device_id, s.mount_reference, payload.trigger_mode, payload.protocol);
            update_ready();
        }
    }
    // An invalid one keeps its announcement held, so the mount is read again.
    if (imu_orientation_valid(q)) release_config_announcement(p::torvik3_subcode::imu_orientation);
    flush_ready_edge();
}

}  // namespace korva::devices
