#include "core/property_constraints.hpp"

#include "core/json/value.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/math/transform.hpp"

namespace korva::core {

std::string property_type_hint_name(property_type_hint hint) {
    if (const char* name = boost::describe::enum_to_string(hint, nullptr)) return name;
    return std::to_string(static_cast<std::uint32_t>(hint));
}

property_type_hint property_deduce_type_hint(std::type_index type) {
    using hint = property_type_hint;
    using table_type = std::unordered_map<std::type_index, hint>;
    static const lasting<table_type> table{table_type{
        {typeid(bool), hint::BOOL},
        {typeid(std::uint8_t), hint::INT},
        {typeid(std::uint16_t), hint::INT},
        {typeid(std::uint32_t), hint::INT},
        {typeid(std::uint64_t), hint::INT},
        {typeid(float), hint::FLOAT},
        {typeid(double), hint::FLOAT},
        {typeid(std::string), hint::STRING},
        {typeid(glm::vec2), hint::VEC2},
        {typeid(glm::vec3), hint::VEC3},
        {typeid(glm::vec4), hint::VEC4},
        {typeid(std::vector<std::uint8_t>), hint::ARR_INT},
        {typeid(std::vector<std::uint16_t>), hint::ARR_INT},
        {typeid(std::vector<std::uint32_t>), hint::ARR_INT},
        {typeid(std::vector<std::uint64_t>), hint::ARR_INT},
        {typeid(std::vector<float>), hint::ARR_FLOAT},
        {typeid(std::vector<double>), hint::ARR_FLOAT},
        {typeid(std::vector<std::string>), hint::ARR_STRING},
        {typeid(transform), hint::TRANSFORM},
    }};
    const auto found = table->find(type);
    return found == table->end() ? hint::GENERIC : found->second;
}

property_range::property_range(double min_value, double max_value, double step_value)
    : min(min_value), max(max_value), step(step_value) {
    if (!(max > min)) KORVA_FATAL("property_range: min must be less than max");
}

namespace {

// Back to the held type. A snapped value may lie beyond what the type holds
// (a range wider than the type, a step past its end): saturate rather than
// convert out of range.
template <class T>
T to_held(double v) {
    using limits = std::numeric_limits<T>;
    if constexpr (std::is_floating_point_v<T>) {
        if (v > limits::max()) return limits::max();
        if (v < limits::lowest()) return limits::lowest();
        return static_cast<T>(v);
    } else {
        if (!(v >= static_cast<double>(limits::min()))) return limits::min();
        // The type's max, widened, may round up past it (2^64 for u64).
        if (v >= static_cast<double>(limits::max())) return limits::max();
        return static_cast<T>(v);
    }
}

template <class T>
bool clamp_as(std::any& value, const property_range& range) {
    T* held = std::any_cast<T>(&value);
    if (!held) return false;
    auto clamp = [&](double v) {
        if (v < range.min) v = range.min;
        if (v > range.max) v = range.max;
        return v;
    };
    double v = clamp(static_cast<double>(*held));
    if (range.step > 0) v = clamp(range.min + std::round((v - range.min) / range.step) * range.step);
    *held = to_held<T>(v);
    return true;
}

}  // namespace

void property_range::apply(std::any& value) const {
    if (clamp_as<std::int32_t>(value, *this) || clamp_as<std::uint32_t>(value, *this) ||
        clamp_as<std::int64_t>(value, *this) || clamp_as<std::uint64_t>(value, *this) ||
        clamp_as<float>(value, *this) || clamp_as<double>(value, *this))
        return;
    KORVA_WARNING("property_range::apply only supports numeric types");
}

json::value property_range::get_json_descriptor() const {
    using object = json::value::object_t;
    return object{{"range", object{{"min", min}, {"max", max}, {"step", step}}}};
}

}  // namespace korva::core
