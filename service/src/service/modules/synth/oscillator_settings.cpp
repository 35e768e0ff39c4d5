#include "service/modules/synth/oscillator_settings.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace korva::modules::synth {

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
