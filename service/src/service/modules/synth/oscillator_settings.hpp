#pragma once

// One vibration oscillator of an arm and the bodies of the synth commands,
// with their JSON forms.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "core/json/meta.hpp"
#include "core/json/reader.hpp"

namespace korva::modules::synth {

// The generator's shape numbers.
enum class wave_type : std::int32_t {
    sine_wave = 0,
    square_wave = 1,
    triangle_wave = 2,
    saw_wave = 3,
};

struct oscillator_settings {
    std::int32_t oscillator = 0;  // 0 or 1 once clamped
    wave_type shape = wave_type::sine_wave;
    float amplitude = 0.f;  // peak module force
    float frequency = 220.f;  // Hz
    float duration = 0.f;  // s; 0: no limit
    glm::vec3 direction{0.f, 0.f, 1.f};  // device space, unit length once clamped

    friend bool operator==(const oscillator_settings&, const oscillator_settings&) = default;
};

// The starting value of a session command's "settings".
inline constexpr oscillator_settings s_oscillator_defaults{0, wave_type::sine_wave, 0.5f, 220.f,
                                                           0.f, {0.f, 0.f, 1.f}};

// Into the applied limits: index 0 or 1, amplitude 0..10, 5..20000 Hz,
// 0..60 s, a unit direction ((0, 0, 1) for one too short or not finite).
void clamp(oscillator_settings& s) noexcept;

// Any JSON number into a float: one beyond the float's range becomes an
// infinity of its sign (the limits then apply), one below it 0.
void read_saturated(core::json::reader& r, float& value);
void read_saturated(core::json::reader& r, glm::vec3& value);

// One record or a list, as "settings" and the HTTP body for all oscillators
// carry them.
using oscillator_value = std::variant<oscillator_settings, std::vector<oscillator_settings>>;

struct oscillator_update_cmd {
    std::optional<bool> execute;  // absent or true: applied
    oscillator_value settings{s_oscillator_defaults};
};

struct oscillator_stop_cmd {
    std::optional<bool> execute;
};

}  // namespace korva::modules::synth

template <>
struct korva::core::json::meta<korva::modules::synth::wave_type> {
    using E = korva::modules::synth::wave_type;
    static constexpr json::enumerator<E> enumerators[] = {{E::sine_wave, "sine_wave"},
                                                          {E::square_wave, "square_wave"},
                                                          {E::triangle_wave, "triangle_wave"},
                                                          {E::saw_wave, "saw_wave"}};
};

template <>
struct korva::core::json::meta<korva::modules::synth::oscillator_settings> {
    using T = korva::modules::synth::oscillator_settings;
    template <auto Member>
    static constexpr auto saturated = json::custom(
        [](json::reader& r, T& v) { korva::modules::synth::read_saturated(r, v.*Member); }, Member);
    static constexpr auto fields = json::fields(
        "oscillator", &T::oscillator, "shape", &T::shape, "amplitude", saturated<&T::amplitude>,
        "frequency", saturated<&T::frequency>, "duration", saturated<&T::duration>, "direction",
        saturated<&T::direction>);
};

// An object reads into one record (a new one when a list was held), an array
// element by element over the list (an empty one when a record was held).
template <>
struct korva::core::json::meta<korva::modules::synth::oscillator_value> {
    using record = korva::modules::synth::oscillator_settings;
    using list = std::vector<record>;
    static void read(json::reader& r, korva::modules::synth::oscillator_value& v) {
        if (r.at_end()) return r.fail(error_code::unexpected_end);
        switch (r.peek()) {
        case '{':
            if (!std::holds_alternative<record>(v)) v.emplace<record>();
            return r.read(std::get<record>(v));
        case '[':
            if (!std::holds_alternative<list>(v)) v.emplace<list>();
            return r.read(std::get<list>(v));
        default: return r.fail(error_code::no_matching_variant_type);
        }
    }
};

template <>
struct korva::core::json::meta<korva::modules::synth::oscillator_update_cmd> {
    using T = korva::modules::synth::oscillator_update_cmd;
    static constexpr auto fields = json::fields("execute", &T::execute, "settings", &T::settings);
};

template <>
struct korva::core::json::meta<korva::modules::synth::oscillator_stop_cmd> {
    using T = korva::modules::synth::oscillator_stop_cmd;
    static constexpr auto fields = json::fields("execute", &T::execute);
};
