#pragma once

// The vibration channels and their clock. A channel is bound to at most one
// session's view of an arm and mixes two oscillators into one stream of
// samples, refilled once per clock period on the clock thread; every
// main-loop tick turns the newest sample it drains into a module force on the
// arm. The samples a tick drains are the frames a 16 kHz clock counts over
// the summed tick lengths, so the ticks drain what the clock makes whatever
// their rate; a tick that finds nothing new holds the last sample.
//
// Threads: the clock thread calls `refill` only. Everything else runs under
// the synth module's mutex (commands, HTTP and the tick). The newest period
// is handed from the clock thread to the tick through a triple buffer, so
// neither waits and the tick never sees a refill half done.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <glm/vec3.hpp>

#include "service/modules/synth/oscillator_settings.hpp"
#include "service/modules/synth/vibration_clock.hpp"
#include "service/modules/synth/wave_generator.hpp"

namespace korva::service::sessions {
class torvik3;
}

namespace korva::modules::synth {

// Steady nanoseconds.
using now_fn = std::int64_t (*)() noexcept;
std::int64_t steady_now_ns() noexcept;

class audio_vibration_subsystem {
public:
    static constexpr std::size_t k_capacity = 4096;  // samples a period keeps at most
    static constexpr std::uint64_t k_rate = 16000;    // samples per second
    static constexpr float k_idle_threshold = 0.001f;
    static constexpr std::int64_t k_idle_timeout_ns = 100'999'999;  // idle when exceeded

    struct oscillator_slot {
        oscillator_settings current;
        oscillator_settings pending;
        std::int64_t started_at = 0;  // steady ns
        bool has_pending = false;
    };

    explicit audio_vibration_subsystem(now_fn now = &steady_now_ns);
    ~audio_vibration_subsystem();
    audio_vibration_subsystem(const audio_vibration_subsystem&) = delete;
    audio_vibration_subsystem& operator=(const audio_vibration_subsystem&) = delete;

    // --- under the module's mutex
    // Slot 0 for `oscillator` 0, slot 1 otherwise; applied at the next tick.
    void update_oscillator(const oscillator_settings& settings);
    void tick();
    bool is_active() const;
    // Binds the channel to `arm`. A channel that was bound to another view,
    // live or gone, is freed first, so nothing of its old waveform plays on.
    void bind(const std::shared_ptr<service::sessions::torvik3>& arm);
    // The bound view, or null.
    std::shared_ptr<service::sessions::torvik3> arm() const { return _target_arm.lock(); }
    // Drops the arm, resets both slots to the rest settings, drops pending
    // updates and silences both generators.
    void free();
    // Slot 0, then slot 1.
    std::vector<oscillator_settings> get_settings() const;
    const oscillator_slot& slot(std::size_t i) const { return _slots[i]; }

    // --- clock thread
    void refill(std::uint32_t frames) noexcept;

    // The steps of `tick`.
    void apply_pending_updates();
    void apply_duration_expiration();
    // Drains the samples due for this tick (`core::time::delta_time`): true
    // with the newest of them, false when none was new.
    bool consume_audio(float& sample);
    void send_force(service::sessions::torvik3& arm, float sample) const;
    // The sample along the direction of every oscillator that sounds.
    glm::vec3 force_of(float sample) const;
    void handle_idle(float sample);

private:
    struct period {
        std::array<float, k_capacity> samples{};
        std::uint32_t count = 0;
    };
    static constexpr std::uint8_t k_fresh = 4;

    void publish_parameters();

    const now_fn _now;
    std::weak_ptr<service::sessions::torvik3> _target_arm;
    bool _bound = false;  // _target_arm was set, live or not
    std::array<oscillator_slot, 2> _slots;
    std::int64_t _last_activity = 0;
    wave_parameters _parameters[2];
    shared_wave_parameters _shared;

    // Triple buffer: the clock thread owns `_back`, the tick `_front`; the
    // middle one changes hands through `_middle` (index, k_fresh when new).
    std::array<period, 3> _periods;
    std::atomic<std::uint8_t> _middle{1};
    std::uint8_t _back = 0;
    std::uint8_t _front = 2;
    std::uint32_t _read = 0;  // of the front period, consumed
    // Tick time not yet worth a whole sample, in ns x k_rate (below 1e9).
    std::uint64_t _due_carry = 0;
    std::optional<float> _held;  // the last sample drained since binding
    // Clock thread only.
    wave_generator _generators[2];
};

// The two channels and their clock: a thread, or none, when the caller
// delivers the periods itself (`deliver`).
class audio_vibration {
public:
    enum class clock_mode { thread, manual };

    explicit audio_vibration(now_fn now = &steady_now_ns, clock_mode mode = clock_mode::thread,
                             vibration_clock::seams seams = vibration_clock::real_seams());
    // Stops the clock before the channels go.
    ~audio_vibration();
    audio_vibration(const audio_vibration&) = delete;
    audio_vibration& operator=(const audio_vibration&) = delete;

    static void device_data_callback(audio_vibration* instance, std::uint32_t frame_count);
    // One period of `frames` on the caller's thread (manual clock).
    void deliver(std::uint32_t frames) { device_data_callback(this, frames); }
    bool has_clock() const noexcept { return _clock && _clock->started(); }

    std::array<audio_vibration_subsystem, 2> subsystems;

private:
    std::unique_ptr<vibration_clock> _clock;
};

}  // namespace korva::modules::synth
