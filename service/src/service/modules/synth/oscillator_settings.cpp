#include "service/modules/synth/oscillator_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <glm/geometric.hpp>

namespace korva::modules::synth {

namespace {

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) noexcept {
    std::size_t i = 0;
    const auto digits = [&] {
        const auto from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    const auto first = i;
    const auto whole = digits();
    if (whole == 0 || (whole > 1 && t[first] == '0')) return false;
    if (i < t.size() && t[i] == '.' && (++i, digits() == 0)) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == t.size();
}

}  // namespace

void read_saturated(core::json::reader& r, float& value) {
    const auto text = r.capture_value();
    if (!r.ok()) return;
    double d = 0;
    if (core::json::read(text, d).ok()) {
        constexpr double largest = std::numeric_limits<float>::max();
        constexpr float inf = std::numeric_limits<float>::infinity();
        value = d > largest ? inf : d < -largest ? -inf : static_cast<float>(d);
        return;
    }
    // A number the reader refuses is beyond a double's range: tiny ones it
    // reads as 0 itself.
    if (!is_json_number(text))
        return r.fail(core::json::error_code::parse_number_failure, text.data());
    value = text.front() == '-' ? -std::numeric_limits<float>::infinity()
                                : std::numeric_limits<float>::infinity();
}

void read_saturated(core::json::reader& r, glm::vec3& value) {
    r.read_object([&](std::string_view key) {
        if (key == "x") return read_saturated(r, value.x);
        if (key == "y") return read_saturated(r, value.y);
        if (key == "z") return read_saturated(r, value.z);
        r.skip_value();
    });
}

void clamp(oscillator_settings& s) noexcept {
    s.oscillator = s.oscillator > 0 ? 1 : 0;
    // NaN lands on the lower bound.
    const auto within = [](float v, float lo, float hi) { return v >= lo ? std::min(v, hi) : lo; };
    s.amplitude = within(s.amplitude, 0.f, 10.f);
    s.frequency = within(s.frequency, 5.f, 20000.f);
    s.duration = within(s.duration, 0.f, 60.f);
    const glm::vec3 d = s.direction;
    const float length_squared = glm::dot(d, d);
    if (!(length_squared >= 0.00001f)) {  // too short, or not a number
        s.direction = {0.f, 0.f, 1.f};
    } else if (std::isfinite(length_squared)) {
        s.direction = d / std::sqrt(length_squared);
    } else {
        // The square overflows: normalised from the vector scaled down, unless
        // a component is itself infinite.
        const float m = std::max({std::abs(d.x), std::abs(d.y), std::abs(d.z)});
        const glm::vec3 scaled = d / m;
        s.direction = std::isfinite(m) ? scaled / std::sqrt(glm::dot(scaled, scaled))
                                       : glm::vec3{0.f, 0.f, 1.f};
    }
}

}  // namespace korva::modules::synth
