// Any gesture-file text that compiles runs fuzzer-chosen frames through the
// step and is then replaced by the empty set: nothing stays active, pulses
// stay within the cap, and every key a start action held is released.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "hid/dsl/loader.hpp"
#include "hid/dsl/runtime.hpp"

namespace dsl = device_manager::hid::dsl;

namespace {

// Input: a frame count (at most 64), that many frames, then the file.
constexpr std::size_t frame_bytes = 1 + 4 * (dsl::input_channel_count + dsl::numeric_field_count);

float float_at(const std::uint8_t* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

std::string release_of(const dsl::DslKey& k) {
    if (k.kind == dsl::DslKey::Kind::Key) return dsl::debug_text(dsl::command::KeyRelease{k.key});
    return dsl::debug_text(dsl::command::ButtonRelease{static_cast<device_manager::hid::io::MouseButton>(k.kind)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t frames = std::min<std::size_t>(data[0] % 65, (size - 1) / frame_bytes);
    const std::uint8_t* p = data + 1;
    const std::size_t text_at = 1 + frames * frame_bytes;
    auto compiled =
        dsl::compile_gesture_file(std::string_view(reinterpret_cast<const char*>(data) + text_at, size - text_at));
    if (!compiled.ok()) return 0;
    dsl::DslGestureRuntime runtime(std::move(compiled.gestures));
    // Each gesture runs its mappings and triggers at most once a frame.
    std::size_t pulse_bound = 0;
    for (const auto& g : runtime.gestures())
        pulse_bound += (2 + g.mappings.size()) * dsl::max_pulses_per_frame + g.triggers.size();

    dsl::DslConditionContext context;
    context.app_name = "Blender";
    std::vector<dsl::DslOutputCommand> commands;
    for (std::size_t f = 0; f < frames; ++f, p += frame_bytes) {
        context.button_a = p[0] & 1;
        context.button_b = p[0] & 2;
        context.button_c = p[0] & 4;
        context.active_gestures.clear();
        runtime.append_active_gesture_names(context.active_gestures);
        if (p[0] & 8) context.active_gestures.emplace_back("Move");
        dsl::DslDeltas deltas{};
        for (std::size_t k = 0; k < deltas.size(); ++k) deltas[k] = float_at(p + 1 + 4 * k);
        for (std::size_t k = 0; k < context.values.size(); ++k)
            context.values[k] = float_at(p + 1 + 4 * (deltas.size() + k));
        commands.clear();
        runtime.step(context, deltas, {0, 0, 0}, commands);
        const auto pulses = std::count_if(commands.begin(), commands.end(), [](const auto& c) {
            return std::holds_alternative<dsl::command::Pulse>(c);
        });
        if (static_cast<std::size_t>(pulses) > pulse_bound) std::abort();
    }
    std::map<std::string, long> held;
    for (const auto& s : runtime.active())
        for (const auto& k : s.pressed_keys) ++held[release_of(k)];
    const auto ended = runtime.reload({});
    if (runtime.any_active()) std::abort();
    for (const auto& c : ended) {
        const auto it = held.find(dsl::debug_text(c));
        if (it != held.end() && it->second > 0) --it->second;
    }
    for (const auto& [key, left] : held)
        if (left != 0) std::abort();
    return 0;
}
