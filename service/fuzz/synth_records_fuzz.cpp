// links: service
// Arbitrary text as the synth module's command bodies and HTTP bodies. What
// reads is clamped and played on a channel of the manual clock for a few
// periods and ticks: every sample and force is finite, and no sample is
// louder than the two oscillators' amplitudes together.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "service/modules/synth/audio_vibration_subsystem.hpp"
#include "service/modules/synth/synth_module.hpp"

namespace {

using namespace korva::modules::synth;

void check(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

std::int64_t g_now = 0;
std::int64_t fuzz_now() noexcept { return g_now; }

void play(audio_vibration& engine, std::vector<oscillator_settings> records, std::uint8_t seed) {
    auto& channel = engine.subsystems[seed & 1];
    for (auto& r : records) {
        clamp(r);
        channel.update_oscillator(r);
    }
    channel.apply_pending_updates();
    const float loudest = channel.slot(0).current.amplitude + channel.slot(1).current.amplitude;
    const std::uint32_t frames[] = {160, 1, 4096, 5000};
    for (int period = 0; period < 3; ++period) {
        engine.deliver(frames[(seed >> (2 * period)) & 3]);
        for (int t = 0; t < 4; ++t) {
            korva::core::time::delta_time = (t + 1) * 0.0007 * (1 + (seed >> 6));
            g_now += 700'000;
            channel.apply_duration_expiration();
            float sample = 0.f;
            if (!channel.consume_audio(sample)) continue;
            check(std::isfinite(sample), __LINE__);
            check(std::fabs(sample) <= loudest * (1.f + 1e-5f) + 1e-6f, __LINE__);
            const auto f = channel.force_of(sample);
            check(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z), __LINE__);
        }
    }
    channel.free();
}

std::vector<oscillator_settings> records_of(const oscillator_value& v) {
    if (const auto* one = std::get_if<oscillator_settings>(&v)) return {*one};
    return std::get<std::vector<oscillator_settings>>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        korva::core::log::set_min_severity(5);
        return true;
    }();
    (void)quiet;
    static audio_vibration engine(&fuzz_now, audio_vibration::clock_mode::manual);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::uint8_t seed = size > 0 ? data[size - 1] : 0;
    namespace json = korva::core::json;

    oscillator_update_cmd update;
    (void)json::read(text, update);
    play(engine, records_of(update.settings), seed);

    oscillator_stop_cmd stop;
    (void)json::read(text, stop);

    oscillator_value all{synth_module::multi_oscillators_defaults()};
    (void)json::read(text, all);
    play(engine, records_of(all), static_cast<std::uint8_t>(seed + 1));

    oscillator_settings one{};
    (void)json::read(text, one);
    play(engine, {one}, static_cast<std::uint8_t>(seed >> 1));
    return 0;
}
