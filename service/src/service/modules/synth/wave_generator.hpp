#pragma once

// A waveform generator at the vibration clock's rate. Its phase is in [0, 1)
// and advances by frequency / 16000 per frame; a change of shape, amplitude
// or frequency keeps it, so a changed oscillator never jumps in phase.
//
//   sine      a sin 2πφ
//   square    +a for φ < 0.5, then −a
//   triangle  −a at φ = 0 rising to +a at 0.5, back to −a
//   saw       −a at φ = 0 rising to +a

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

#include "service/modules/synth/oscillator_settings.hpp"

namespace korva::modules::synth {

struct wave_parameters {
    wave_type shape = wave_type::sine_wave;
    float amplitude = 0.f;
    float frequency = 220.f;  // Hz
};

struct wave_generator {
    static constexpr double k_rate = 16000.0;

    double phase = 0.0;

    static float value(wave_type shape, float amplitude, double phase) noexcept {
        const double a = amplitude;
        switch (shape) {
        case wave_type::square_wave: return static_cast<float>(phase < 0.5 ? a : -a);
        case wave_type::triangle_wave:
            return static_cast<float>(a * (phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase));
        case wave_type::saw_wave: return static_cast<float>(a * (2.0 * phase - 1.0));
        case wave_type::sine_wave:
        default: return static_cast<float>(a * std::sin(2.0 * std::numbers::pi * phase));
        }
    }

    // Moves the phase on by `frames` without producing them.
    void skip(const wave_parameters& p, std::uint64_t frames) noexcept {
        advance(static_cast<double>(frames) * p.frequency / k_rate);
    }

    // Adds this generator's next frames to `out`.
    void mix_into(const wave_parameters& p, std::span<float> out) noexcept {
        const double step = p.frequency / k_rate;
        for (float& sample : out) {
            sample += value(p.shape, p.amplitude, phase);
            advance(step);
        }
    }

private:
    void advance(double by) noexcept {
        phase += by;
        if (phase >= 1.0 || phase < 0.0 || !std::isfinite(phase)) {
            phase -= std::floor(phase);
            if (!(phase >= 0.0 && phase < 1.0)) phase = 0.0;
        }
    }
};

// The two generators' parameters, written by the tick and read whole by the
// clock thread: a sequence lock whose reader retries and whose writer never
// waits. The members' own release stores and acquire loads order them
// against the sequence, so no fence is needed.
class shared_wave_parameters {
public:
    void store(const wave_parameters (&p)[2]) noexcept {
        const auto s = _sequence.load(std::memory_order_relaxed);
        _sequence.store(s + 1, std::memory_order_relaxed);
        for (int i = 0; i < 2; ++i) {
            _shape[i].store(static_cast<std::int32_t>(p[i].shape), std::memory_order_release);
            _amplitude[i].store(p[i].amplitude, std::memory_order_release);
            _frequency[i].store(p[i].frequency, std::memory_order_release);
        }
        _sequence.store(s + 2, std::memory_order_release);
    }

    void load(wave_parameters (&p)[2]) const noexcept {
        while (true) {
            const auto before = _sequence.load(std::memory_order_acquire);
            if (before & 1u) continue;
            for (int i = 0; i < 2; ++i) {
                p[i].shape = static_cast<wave_type>(_shape[i].load(std::memory_order_acquire));
                p[i].amplitude = _amplitude[i].load(std::memory_order_acquire);
                p[i].frequency = _frequency[i].load(std::memory_order_acquire);
            }
            if (_sequence.load(std::memory_order_relaxed) == before) return;
        }
    }

private:
    std::atomic<std::uint32_t> _sequence{0};
    std::atomic<std::int32_t> _shape[2]{0, 0};
    std::atomic<float> _amplitude[2]{0.f, 0.f};
    std::atomic<float> _frequency[2]{220.f, 220.f};
};

}  // namespace korva::modules::synth
