// The correction loop: once a tick, every ready wireless grip with a ground
// truth feeds its estimator, passes its gates, and fires an absolute heading
// set when a lasting drift is ready; the handle's answer is tracked to the
// corrected or rejected event.

#include "service/modules/yaw_alignment/yaw_alignment_loop.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "protocol/capability.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/events/yaw_alignment_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/pen_attached_service.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"

namespace korva::modules::yaw_alignment {

namespace loop {

float wrap_deg(float deg) noexcept {
    float a = std::fmod(deg + 180.0f, 360.0f);
    if (a < 0.0f) a += 360.0f;
    a -= 180.0f;
    // A tiny negative remainder plus 360 rounds to 360 in single precision.
    if (a >= 180.0f) a -= 360.0f;
    return a;
}

estimate_gates evaluate(const yaw_estimator::estimate& e, const settings_snapshot& s) noexcept {
    estimate_gates g;
    g.valid = e.drift_deg.has_value();
    g.excitation = e.excitation >= s.excitation_min;
    g.confidence = e.confidence >= s.confidence_min;
    g.observability = e.observability >= s.obs_min;
    if (g.valid) {
        g.drift_deg = *e.drift_deg;
        const float size = std::fabs(g.drift_deg);
        g.deadband = s.deadband_deg <= size && size <= k_max_drift_deg;
    }
    return g;
}

std::int32_t feeds_to_persist(float persist_seconds, float feed_hz) noexcept {
    const float feeds = persist_seconds * feed_hz;
    if (!std::isfinite(feeds)) return 1;
    return static_cast<std::int32_t>(std::max(1L, std::lround(feeds)));
}

std::optional<float> reported_heading_deg(const glm::quat& q) noexcept {
    const float s = 2.0f * (q.x * q.y - q.z * q.w);
    const float c = 1.0f - 2.0f * (q.x * q.x + q.z * q.z);
    if (!(std::hypot(s, c) >= k_vertical_limit)) return std::nullopt;
    return -std::atan2(s, c) * 57.29578f;
}

float heading_target_deg(float drift_deg, float gain, float reported_deg, bool ossery) noexcept {
    const float d = ossery ? -drift_deg : drift_deg;
    return wrap_deg(gain * d + reported_deg);
}

}  // namespace loop

namespace {

using devices::wireless_sarn_grip;
using subtype = wireless_sarn_grip::subtype;

constexpr float k_rad_to_deg_f = 57.29578f;
const glm::quat k_identity{1.0f, 0.0f, 0.0f, 0.0f};

bool carries_calibration_button(subtype s) noexcept {
    return s == subtype::prototype || s == subtype::stylus;
}

bool same_rotation(const glm::quat& a, const glm::quat& b) noexcept {
    return std::fabs(glm::dot(a, b)) >= loop::k_same_rotation;
}

bool operator_equal(const yaw_alignment_gates& a, const yaw_alignment_gates& b) noexcept {
    return a.excitation == b.excitation && a.observability == b.observability &&
           a.confidence == b.confidence && a.deadband == b.deadband &&
           a.persistence == b.persistence && a.cooldown == b.cooldown && a.still == b.still &&
           a.buttons == b.buttons && a.calibration_button == b.calibration_button &&
           a.firmware == b.firmware;
}

void restart_window(device_entry& e) {
    e.estimator.clear_window();
    e.persist_count = 0;
    e.ready = false;
    e.ready_drift_deg = 0.0f;
    e.status_dirty = true;
}

}  // namespace

// A grip's pair as last read from the table, kept while the table's
// revision stands: every change to the table moves it.
struct yaw_alignment_module::pair_cache {
    const service::pairing* table = nullptr;
    std::uint64_t revision = 0;
    bool known = false;
    bool paired = false;
    service::pairing::entry pair;
};

// One listed grip as read before the module's mutex is taken. A slot is
// reused tick after tick; what it keeps belongs to the grip `kept_id` names.
struct yaw_alignment_module::grip_input {
    // Held for the tick by the module's lists: no count is taken per grip.
    wireless_sarn_grip* grip = nullptr;
    wireless_sarn_grip::state state;
    devices::torvik3* arm = nullptr;  // the ground truth, or null
    std::size_t arm_at = 0;           // where it was found in the listed arms
    std::string kept_id;
    pair_cache pairing;
    device_entry* entry = nullptr;  // the grip's entry; reset when entries are pruned
};

struct yaw_alignment_module::loop_buffers {
    // Every listed grip and arm, ready or not, and the arms' ids: read again
    // only once the device lookup epoch moves (an id, once learnt, moves it).
    std::vector<std::shared_ptr<wireless_sarn_grip>> grips;
    std::vector<std::shared_ptr<devices::torvik3>> arms;
    std::vector<std::string> arm_ids;
    std::uint64_t epoch = 0;
    std::vector<grip_input> inputs;
    std::size_t count = 0;
    std::string reason;
};

// Here, where the loop's buffers are a complete type.
yaw_alignment_module::~yaw_alignment_module() {
    service::command_processor::remove_command_handler_plugin(this);
    service::command_processor::remove_serialization_plugin(this);
}

const std::string* yaw_alignment_module::ground_truth_id(std::string_view grip_id,
                                                        std::uint32_t handle_subtype,
                                                        pair_cache& cache) const {
    const auto* const pairing = pairing_table();
    if (pairing == nullptr) return nullptr;
    // The revision is read before the pair: a change between the two is seen
    // by the next call.
    const std::uint64_t revision = pairing->revision();
    if (!cache.known || cache.table != pairing || cache.revision != revision) {
        cache.table = pairing;
        cache.revision = revision;
        cache.known = true;
        cache.paired = pairing->get_for_grip(grip_id, cache.pair);
    }
    if (!cache.paired) return nullptr;
    // Tamo and ossery handles are not worn on the arm: they need no attach.
    if (carries_calibration_button(static_cast<subtype>(handle_subtype)) &&
        !service::pen_attached::is_attached(_devices, cache.pair))
        return nullptr;
    return &cache.pair.torvik_id;
}

std::shared_ptr<devices::torvik3> yaw_alignment_module::resolve_ground_truth(
    std::string_view grip_id, std::uint32_t handle_subtype,
    const std::vector<std::shared_ptr<devices::torvik3>>& ready_arms) const {
    pair_cache cache;
    const auto* const id = ground_truth_id(grip_id, handle_subtype, cache);
    if (id == nullptr) return nullptr;
    for (const auto& arm : ready_arms)
        if (arm && arm->is_ready() && arm->device_id() == *id) return arm;
    return nullptr;
}

void yaw_alignment_module::tick() {
    if (!_loop) _loop = std::make_shared<loop_buffers>();
    auto& b = *_loop;
    // Read before the lists: a device moving meanwhile leaves a stale epoch.
    const auto epoch = devices::device_base::s_lookup_epoch.load(std::memory_order_acquire);
    if (epoch != b.epoch) {
        _devices.wireless_sarn_grips(false, b.grips);
        _devices.torvik3s(false, b.arms);
        if (b.arm_ids.size() < b.arms.size()) b.arm_ids.resize(b.arms.size());
        for (std::size_t i = 0; i < b.arms.size(); ++i) b.arm_ids[i] = b.arms[i]->device_id();
        b.epoch = epoch;
    }
    if (b.grips.empty()) return;
    const std::int64_t now_ns = _now();
    const double now = static_cast<double>(now_ns / 1000) * 1e-6;
    const auto s = settings_snapshot::take();

    // The grips' states and their ground truths are read before the
    // module's mutex: the pairing and attach rules ask every device.
    // A grip is ready by the state it copies: no second read of its flag.
    if (b.inputs.size() < b.grips.size()) b.inputs.resize(b.grips.size());
    b.count = 0;
    std::size_t ready = 0;
    for (const auto& grip : b.grips) {
        auto& in = b.inputs[b.count];
        grip->get_device_state(in.state);
        if (!in.state.ready) continue;
        ++ready;
        if (in.state.device_id.empty()) continue;
        if (in.state.device_id != in.kept_id) {
            in.kept_id.assign(in.state.device_id);
            in.pairing.known = false;
            in.entry = nullptr;
        }
        in.grip = grip.get();
        in.arm = nullptr;
        if (const auto* const arm_id =
                ground_truth_id(in.state.device_id,
                                static_cast<std::uint32_t>(in.state.sub_type), in.pairing)) {
            // The arm's place in the list last tick first: it seldom moves.
            const auto is_truth = [&](std::size_t i) {
                return b.arm_ids[i] == *arm_id && b.arms[i]->is_ready();
            };
            std::size_t at = in.arm_at;
            if (at >= b.arms.size() || !is_truth(at)) {
                at = 0;
                while (at < b.arms.size() && !is_truth(at)) ++at;
            }
            if (at < b.arms.size()) {
                in.arm = b.arms[at].get();
                in.arm_at = at;
            }
        }
        ++b.count;
    }

    // No ready grip prunes nothing: the entries outlive a moment without grips.
    if (ready == 0) return;
    std::lock_guard lock(_mutex);
    if (ready < _entries.size()) {
        for (auto it = _entries.begin(); it != _entries.end();) {
            const auto read = b.inputs.begin() + static_cast<std::ptrdiff_t>(b.count);
            const bool listed = std::any_of(b.inputs.begin(), read, [&](const grip_input& in) {
                return in.state.device_id == it->first;
            });
            if (listed) {
                ++it;
                continue;
            }
            it = _entries.erase(it);
            for (auto& in : b.inputs) in.entry = nullptr;
        }
    }
    for (std::size_t i = 0; i < b.count; ++i) run_grip(b.inputs[i], s, now, now_ns);
    for (std::size_t i = 0; i < b.count; ++i) {
        b.inputs[i].grip = nullptr;
        b.inputs[i].arm = nullptr;
    }
}

void yaw_alignment_module::run_grip(grip_input& in, const settings_snapshot& s, double now,
                                    std::int64_t now_ns) {
    auto& b = *_loop;
    auto& grip = *in.grip;
    const std::string& id = in.state.device_id;
    const subtype sub = in.state.sub_type;

    if (in.entry == nullptr) in.entry = &_entries.try_emplace(id).first->second;
    device_entry& e = *in.entry;

    if (!e.firmware_checked) {
        e.firmware_checked = true;
        const bool on = e.seeded ? e.config.enabled : s.enabled;
        if (on && !grip.check_supported(protocol::capability::grip_heading_set, b.reason)) {
            KORVA_WARNING(
                "[yaw_alignment][{}] yaw alignment is enabled but this grip is below the handle "
                "1.3.1 firmware floor: {} - corrections stay off",
                id, b.reason);
            service::sessions::emit_device_protocol_unsupported(
                devices::device_family::sarn_grip, id, protocol::capability::grip_heading_set);
        }
    }

    if (e.pending_seq != 0) track_acknowledgement(e, in, s, now, now_ns);

    if (!in.arm) {
        clear_fit(e);
        e.status_dirty = true;
        return;
    }
    auto& arm = *in.arm;

    const std::string_view truth = ground_truth_name(arm.get_type());
    if (!e.seeded || truth != e.ground_truth) seed(e, truth, s, true);
    e.ground_truth = truth;

    // Every applied heading, whoever sent it, moves the frame under the fit.
    const auto applied = static_cast<std::int32_t>(grip.applied_heading_count());
    if (applied != e.heading_sets_seen) {
        e.heading_sets_seen = applied;
        clear_fit(e);
    }

    bool calibration_hold = false;
    if (carries_calibration_button(sub)) {
        const bool c = in.state.buttons.c;
        if (c && !e.cal_button_held) {
            e.cal_button_held = true;
            e.cal_button_pressed_s = now;
        } else if (!c && e.cal_button_held) {
            e.cal_button_held = false;
            e.cal_button_released_s = now;
            if (now - e.cal_button_pressed_s >= loop::k_calibration_long_hold_s) clear_fit(e);
        }
        calibration_hold =
            e.cal_button_held || (e.cal_button_released_s >= 0.0 &&
                                  now - e.cal_button_released_s < loop::k_calibration_release_hold_s);
    }

    // Feed decision.
    const double period = s.feed_hz > 0.0f ? 1.0 / static_cast<double>(s.feed_hz) : 0.0;
    double dt = period;
    if (e.last_feed_s >= 0.0) {
        dt = now - e.last_feed_s;
        if (dt < period) return;
    }
    const auto& st = in.state;
    const bool imu = st.acceleration.x != 0.0f || st.acceleration.y != 0.0f ||
                     st.acceleration.z != 0.0f || st.angular_rate_dps != 0.0f;
    const std::int64_t stamp = grip.last_status_stamp();
    if (!imu || stamp == e.last_packet_stamp) return;
    e.last_packet_stamp = stamp;
    if (calibration_hold) return;
    e.last_feed_s = now;

    const glm::quat& q = st.orientation;
    if ((sub == subtype::tamo || sub == subtype::ossery) && e.pending_seq == 0 &&
        e.has_prev_orientation && dt > 0.0) {
        const float d = std::fabs(glm::dot(q, e.prev_orientation));
        if (d < 1.0f && 2.0f * std::acos(d) * k_rad_to_deg_f >
                            static_cast<float>(dt) * loop::k_heading_reset_dps) {
            KORVA_DEBUG("[yaw_alignment][{}] heading reset seen in the pose - window cleared", id);
            clear_fit(e);
        }
    }
    e.prev_orientation = q;
    e.has_prev_orientation = true;

    auto c = e.estimator.get_config();
    c.win_seconds = s.win_seconds;
    c.excitation_ref = s.excitation_ref;
    e.estimator.configure(c);

    if (e.mount_polled_s < 0.0 || now - e.mount_polled_s >= loop::k_mount_poll_s) {
        e.mount_polled_s = now;
        glm::quat rotation = k_identity;
        std::string_view frame = "device";
        auto* const engine = service::engine::get_instance();
        auto* const sessions = engine != nullptr ? engine->sessions_v3_1() : nullptr;
        if (sessions != nullptr) {
            const std::string arm_id = arm.device_id();
            for (const auto& entry : sessions->get_sessions()) {
                const auto& session = entry.second;
                if (!session || !session->is_alive() ||
                    !session->has_device(devices::device_family::torvik, arm_id))
                    continue;
                const auto mount = session->get_device_mount(
                    devices::device_family::torvik, arm_id, service::sessions::space::mount,
                    service::sessions::config_scope::session);
                if (!mount || std::fabs(mount->rotation.w) >= loop::k_same_rotation) continue;
                rotation = mount->rotation;
                frame = "session";
                break;
            }
        }
        if (!same_rotation(rotation, e.mount_rotation)) restart_window(e);
        e.mount_rotation = rotation;
        e.velocity_frame = frame;
        const glm::quat& r = rotation;
        e.mount_yaw_deg = std::atan2(2.0f * (r.x * r.y + r.z * r.w),
                                     1.0f - 2.0f * (r.y * r.y + r.z * r.z)) *
                          57.2957764f;
        e.status_dirty = true;
    }

    if (const auto version = static_cast<std::int64_t>(arm.mount_reference_version());
        version != e.device_mount_version) {
        e.device_mount_version = version;
        const glm::quat rotation = arm.get_device_mount_rotation().value_or(k_identity);
        if (!e.has_device_mount) {
            e.device_mount_rotation = rotation;
            e.has_device_mount = true;
        } else if (!same_rotation(rotation, e.device_mount_rotation)) {
            KORVA_DEBUG("[yaw_alignment][{}] device mount moved under the fit - window cleared",
                        id);
            restart_window(e);
            e.device_mount_rotation = rotation;
        }
    }

    const glm::vec3 velocity = e.mount_rotation * arm.get_cursor_velocity_output();
    // The ossery's sensor sits a half turn about Y from the others'.
    const glm::quat orientation =
        sub == subtype::ossery ? glm::quat(-q.y, q.z, q.w, -q.x) : q;
    e.estimator.update(st.acceleration, orientation, velocity, st.angular_rate_dps,
                       static_cast<float>(dt), now);
    e.measurement = e.estimator.measure();
    e.status_dirty = true;

    const auto measured = loop::evaluate(e.measurement, s);
    yaw_alignment_gates g;
    g.excitation = measured.excitation;
    g.observability = measured.observability;
    g.confidence = measured.confidence;
    g.deadband = measured.deadband;
    g.cooldown = e.last_applied_s < 0.0 ||
                 now - e.last_applied_s >= static_cast<double>(s.cooldown_seconds);
    e.gyro_dps = st.angular_rate_dps;
    g.still = st.angular_rate_dps <= s.still_gyro_dps_max;
    const std::uint8_t held = static_cast<std::uint8_t>((st.buttons.a ? 1 : 0) |
                                                        (st.buttons.b ? 2 : 0) |
                                                        (st.buttons.c ? 4 : 0));
    for (std::size_t bit = 0; bit < 3; ++bit) {
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        if ((held & mask) != 0 && (e.buttons & mask) == 0) ++e.button_presses[bit];
    }
    if (held != 0) {
        e.button_active_s = now;
        e.buttons = held;
        g.buttons = false;
    } else {
        e.buttons = 0;
        g.buttons = e.button_active_s < 0.0 ||
                    now - e.button_active_s >= static_cast<double>(s.button_release_hold_s);
    }
    g.firmware = grip.is_supported(protocol::capability::grip_heading_set) &&
                 grip.is_supported(protocol::capability::grip_imu_data_v2);
    const bool stack = measured.holds();
    if (stack) {
        ++e.persist_count;
        g.persistence = e.persist_count >= loop::feeds_to_persist(s.persist_seconds, s.feed_hz);
    } else {
        e.persist_count = 0;
    }
    g.calibration_button = true;
    if (!operator_equal(g, e.gates)) {
        e.gates = g;
        e.status_dirty = true;
    }

    if (!e.config.enabled || !g.firmware) return;
    if (stack && g.persistence) {
        ++e.ready_count;
        e.ready_drift_deg = measured.drift_deg;
        e.ready = true;
        e.ready_s = now;
        e.status_dirty = true;
    }

    if (e.pending_seq != 0 || !e.ready) return;
    if (!g.cooldown || !g.still || !g.buttons) return;
    if (e.last_attempt_s >= 0.0 && now - e.last_attempt_s < loop::k_attempt_spacing_s) return;
    if (e.ready_count == e.fired_ready_count) return;
    fire(e, in, s, now, now_ns);
}

void yaw_alignment_module::fire(device_entry& e, grip_input& in, const settings_snapshot& s,
                                double now, std::int64_t now_ns) {
    const std::string& id = in.state.device_id;
    if (e.first_attempt_s >= 0.0 && now - e.first_attempt_s > loop::k_abandon_after_s) {
        auto& limiter = e.abandon_log;
        const std::int64_t now_ms = now_ns / 1'000'000;
        if (limiter.last_ms == 0 || now_ms - limiter.last_ms >= limiter.interval_ms) {
            limiter.last_ms = now_ms;
            limiter.suppressed = 0;
            KORVA_WARNING(
                "[yaw_alignment][{}] correction abandoned: the handle kept refusing for {:.0f}s "
                "(last drift {:+.1f}deg). Waiting for a new motion window",
                id, loop::k_abandon_after_s, e.ready_drift_deg);
        } else {
            ++limiter.suppressed;
        }
        e.ready = false;
        e.ready_drift_deg = 0.0f;
        e.first_attempt_s = -1.0;
        e.status_dirty = true;
        return;
    }

    const auto reported = loop::reported_heading_deg(in.state.orientation);
    if (!reported) {
        KORVA_TRACE(
            "[yaw_alignment][{}] correction skipped: pen too close to vertical to resolve the "
            "reported heading",
            id);
        return;
    }
    const float target = loop::heading_target_deg(e.ready_drift_deg, s.correction_gain,
                                                  *reported,
                                                  in.state.sub_type == subtype::ossery);
    KORVA_INFO(
        "[yaw_alignment][{}] firing absolute heading set {:+.1f}deg (drift {:+.1f} x gain "
        "{:.2f}, reported {:+.1f}, gt '{}', captured {:.1f}s ago)",
        id, target, e.ready_drift_deg, s.correction_gain, *reported, e.ground_truth,
        now - e.ready_s);
    e.last_attempt_s = now;
    e.fired_ready_count = e.ready_count;
    if (e.first_attempt_s < 0.0) e.first_attempt_s = now;

    if (const auto seq =
            in.grip->send_handle_heading(target, wireless_sarn_grip::heading_send_policy::checked)) {
        e.pending_seq = *seq;
        e.pending_drift_deg = e.ready_drift_deg;
        e.written_delta_deg = loop::wrap_deg(target - *reported);
        e.target_heading_deg = target;
        e.fired_confidence = e.measurement.confidence;
        e.sent_s = now;
    }
    e.status_dirty = true;
}

void yaw_alignment_module::track_acknowledgement(device_entry& e, grip_input& in,
                                                 const settings_snapshot& s, double now,
                                                 std::int64_t now_ns) {
    namespace ev = service::events;
    const std::string& id = in.state.device_id;
    auto& grip = *in.grip;
    const auto ack = grip.heading_ack_for(e.pending_seq);

    if (ack.resolved && ack.applied) {
        e.last_correction = yaw_alignment_correction{e.pending_drift_deg, now_ns / 1000};
        e.last_applied_s = now;
        KORVA_INFO("[yaw_alignment][{}] heading set applied: corrected {:+.1f}deg of drift", id,
                   e.pending_drift_deg);
        grip.begin_published_yaw_transition(e.written_delta_deg, s.transition_dps);
        const ev::event<ev::yaw_alignment_corrected_event_data> corrected{
            fmt::format("Yaw alignment corrected {:+.1f} deg of heading drift on grip {}",
                        e.pending_drift_deg, id),
            {devices::device_family::sarn_grip, id, std::string(e.ground_truth),
             e.pending_drift_deg, e.target_heading_deg, e.fired_confidence, e.mount_yaw_deg}};
        KORVA_PUBLISH_EVENT(corrected);
        e.last_ack_status = "ok";
        e.pending_seq = 0;
        e.pending_drift_deg = 0.0f;
        e.ready = false;
        e.ready_drift_deg = 0.0f;
        e.first_attempt_s = -1.0;
        e.sent_s = -1.0;
        e.ready_s = -1.0;
        e.last_ack_s = now;
        e.status_dirty = true;
        return;
    }

    // The grip declares an unanswered set lost on its own, sooner than the
    // loop would: that is a loss, not a refusal.
    const bool lost_by_grip =
        ack.resolved && ack.failure == wireless_sarn_grip::heading_failure::response_lost;
    const bool refused = ack.resolved && !lost_by_grip;
    const bool timed_out = !ack.resolved && e.sent_s >= 0.0 && now - e.sent_s > loop::k_lost_after_s;
    if (!refused && !lost_by_grip && !timed_out) return;

    const bool fit_resets = in.state.sub_type == subtype::tamo ||
                            in.state.sub_type == subtype::ossery;
    std::string_view reason = "rejected";
    std::string message;
    if (refused) {
        if (fit_resets) {
            KORVA_WARNING(
                "[yaw_alignment][{}] heading set answered ERROR (refused, or applied with its OK "
                "lost) - fit cleared",
                id);
        } else {
            KORVA_WARNING(
                "[yaw_alignment][{}] heading set answered ERROR (refused, or applied with its OK "
                "lost) - retrying from a fresh fit once still (<= {:.0f}dps)",
                id, s.still_gyro_dps_max);
        }
        message = fmt::format("Yaw alignment correction of {:+.1f} deg rejected by grip {}",
                              e.pending_drift_deg, id);
    } else {
        reason = "lost";
        const double waited = lost_by_grip ? now - e.sent_s : loop::k_lost_after_s;
        KORVA_WARNING(
            "[yaw_alignment][{}] heading set unanswered after {:.1f}s (seq {}) - assuming the "
            "response was lost and re-arming",
            id, waited, e.pending_seq);
        message = fmt::format("Yaw alignment correction of {:+.1f} deg unanswered by grip {}",
                              e.pending_drift_deg, id);
    }
    const ev::event<ev::yaw_alignment_rejected_event_data> rejected{
        std::move(message),
        {devices::device_family::sarn_grip, id, e.pending_drift_deg, std::string(reason)}};
    KORVA_PUBLISH_EVENT(rejected);
    e.last_ack_status = reason;
    e.pending_seq = 0;
    e.pending_drift_deg = 0.0f;
    e.last_ack_s = now;
    e.sent_s = -1.0;
    e.status_dirty = true;
    if (fit_resets) clear_fit(e);
}

bool yaw_alignment_module::calibrate(std::string_view grip_id) {
    const auto s = settings_snapshot::take();
    std::lock_guard lock(_mutex);
    const auto it = _entries.find(grip_id);
    if (it == _entries.end() || !it->second.measurement.drift_deg) return false;
    device_entry& e = it->second;
    if (s.confidence_min > e.measurement.confidence) {
        KORVA_WARNING(
            "[yaw_alignment][{}] calibrate refused: estimate too low-confidence (conf {:.2f} < "
            "{:.2f}) - keep the pen moving (with the paired device tracking) while calibrating",
            it->first, e.measurement.confidence, s.confidence_min);
        return false;
    }
    const float baseline = e.measurement.absolute_deg;
    e.config.calibration.baseline_deg = baseline;
    e.estimator.set_baseline(baseline);
    clear_fit(e);
    e.config.calibration.source.assign(e.ground_truth);
    e.status_dirty = true;
    KORVA_INFO(
        "[yaw_alignment][{}] calibrated: baseline {:+.1f}deg (gt '{}'). Runtime-only — the "
        "datum does not survive a restart (#329)",
        it->first, baseline, e.ground_truth);
    return true;
}

}  // namespace korva::modules::yaw_alignment
