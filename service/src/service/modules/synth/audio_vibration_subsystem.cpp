#include "service/modules/synth/audio_vibration_subsystem.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include <glm/vec3.hpp>

#include "core/log.hpp"
#include "core/time.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::modules::synth {

namespace {
constexpr oscillator_settings k_rest{};
}

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- channel ----

audio_vibration_subsystem::audio_vibration_subsystem(now_fn now) : _now(now) {
    for (auto& s : _slots) s.current = s.pending = k_rest;
    publish_parameters();
}

audio_vibration_subsystem::~audio_vibration_subsystem() { _target_arm.reset(); }

void audio_vibration_subsystem::update_oscillator(const oscillator_settings& settings) {
    auto& slot = _slots[settings.oscillator == 0 ? 0 : 1];
    slot.pending = settings;
    slot.has_pending = true;
}

bool audio_vibration_subsystem::is_active() const { return !_target_arm.expired(); }

void audio_vibration_subsystem::bind(const std::shared_ptr<service::sessions::torvik3>& arm) {
    if (_bound && _target_arm.lock() != arm) free();
    _target_arm = arm;
    _bound = true;
}

void audio_vibration_subsystem::free() {
    _target_arm.reset();
    _bound = false;
    _due_carry = 0;
    _held.reset();
    for (auto& s : _slots) {
        s.current = k_rest;
        s.pending = k_rest;
        s.has_pending = false;
    }
    for (auto& p : _parameters) p.amplitude = 0.f;
    publish_parameters();
}

std::vector<oscillator_settings> audio_vibration_subsystem::get_settings() const {
    return {_slots[0].current, _slots[1].current};
}

void audio_vibration_subsystem::publish_parameters() { _shared.store(_parameters); }

void audio_vibration_subsystem::tick() {
    apply_pending_updates();
    const auto arm = _target_arm.lock();
    if (!arm) {
        // The view went with its session or its arm: nothing of it plays on.
        if (_bound) free();
        return;
    }
    apply_duration_expiration();
    float sample = 0.f;
    if (consume_audio(sample)) {
        send_force(*arm, sample);
        handle_idle(sample);
    } else if (_held) {
        // The tone is continuous: a tick between two samples, or ahead of
        // the clock, keeps the last one on the arm.
        send_force(*arm, *_held);
    }
}

void audio_vibration_subsystem::apply_pending_updates() {
    bool changed = false;
    for (std::size_t i = 0; i < _slots.size(); ++i) {
        auto& slot = _slots[i];
        if (!slot.has_pending) continue;
        _parameters[i] = {slot.pending.shape, slot.pending.amplitude, slot.pending.frequency};
        slot.current = slot.pending;
        slot.started_at = _last_activity = _now();
        slot.has_pending = false;
        changed = true;
        KORVA_TRACE("Oscillator {} updated", i);
    }
    if (changed) publish_parameters();
}

void audio_vibration_subsystem::apply_duration_expiration() {
    bool changed = false;
    for (std::size_t i = 0; i < _slots.size(); ++i) {
        auto& current = _slots[i].current;
        if (!(current.duration > 0.f)) continue;
        const auto elapsed_ns = static_cast<double>(_now() - _slots[i].started_at);
        if (elapsed_ns < static_cast<double>(current.duration) * 1e9) continue;
        KORVA_TRACE("Oscillator {} expired", i);
        _parameters[i].amplitude = 0.f;
        current.amplitude = 0.f;
        current.duration = 0.f;
        changed = true;
    }
    if (changed) publish_parameters();
}

bool audio_vibration_subsystem::consume_audio(float& sample) {
    constexpr std::uint64_t k_ns = 1'000'000'000;
    constexpr double k_longest_ns = 1e12;  // a longer tick counts as this
    const double dt_ns = std::clamp(core::time::delta_time * 1e9, 0.0, k_longest_ns);
    const auto scaled = _due_carry + static_cast<std::uint64_t>(std::llround(dt_ns)) * k_rate;
    const auto due = scaled / k_ns;
    _due_carry = scaled % k_ns;
    if (due == 0) return false;
    if (_middle.load(std::memory_order_relaxed) & k_fresh) {
        _front = _middle.exchange(_front, std::memory_order_acq_rel) & 3u;
        _read = 0;
    }
    const auto& front = _periods[_front];
    const auto count = std::min<std::uint64_t>(due, front.count - _read);
    if (count == 0) return false;
    _read += static_cast<std::uint32_t>(count);
    sample = front.samples[_read - 1];
    _held = sample;
    return true;
}

glm::vec3 audio_vibration_subsystem::force_of(float sample) const {
    glm::vec3 force{0.f};
    for (const auto& s : _slots)
        if (s.current.amplitude > 0.f) force += sample * s.current.direction;
    return force;
}

void audio_vibration_subsystem::send_force(service::sessions::torvik3& arm, float sample) const {
    (void)arm.add_module_force(force_of(sample), service::sessions::space::device);
}

void audio_vibration_subsystem::handle_idle(float sample) {
    const auto now = _now();
    if (std::abs(sample) >= k_idle_threshold) _last_activity = now;
    if (now - _last_activity <= k_idle_timeout_ns) return;
    free();
    KORVA_TRACE("Audio vibration subsystem switched to idle");
}

void audio_vibration_subsystem::refill(std::uint32_t frames) noexcept {
    wave_parameters p[2];
    _shared.load(p);
    auto& out = _periods[_back];
    const std::uint64_t kept = std::min<std::uint64_t>(frames, k_capacity);
    // Only the newest frames of a long period are kept; the phase still
    // moves over the others.
    for (int i = 0; i < 2; ++i) _generators[i].skip(p[i], frames - kept);
    const std::span<float> samples(out.samples.data(), kept);
    std::fill(samples.begin(), samples.end(), 0.f);
    for (int i = 0; i < 2; ++i) _generators[i].mix_into(p[i], samples);
    out.count = static_cast<std::uint32_t>(kept);
    _back = _middle.exchange(static_cast<std::uint8_t>(_back | k_fresh),
                             std::memory_order_acq_rel) &
            3u;
}

// ---- engine ----

audio_vibration::audio_vibration(now_fn now, clock_mode mode, vibration_clock::seams seams)
    : subsystems{{audio_vibration_subsystem(now), audio_vibration_subsystem(now)}} {
    KORVA_INFO("[synth][audio] audio_vibration ctor: begin");
    if (mode == clock_mode::thread) {
        _clock = std::make_unique<vibration_clock>(
            [this](std::uint32_t frames) { device_data_callback(this, frames); },
            std::move(seams));
        if (!_clock->started()) _clock.reset();
    }
    KORVA_INFO("[synth][audio] audio_vibration ctor: done");
}

audio_vibration::~audio_vibration() {
    _clock.reset();
    KORVA_INFO("[synth][audio] audio_vibration dtor: done");
}

void audio_vibration::device_data_callback(audio_vibration* instance, std::uint32_t frame_count) {
    if (instance == nullptr) {
        KORVA_ERROR("Parameter \"instance\" is null.");
        return;
    }
    for (auto& s : instance->subsystems) s.refill(frame_count);
}

}  // namespace korva::modules::synth
