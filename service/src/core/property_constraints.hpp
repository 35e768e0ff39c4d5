#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <typeindex>

#include <boost/describe/enum.hpp>

// Kept out: every file that binds a setting includes this header.
namespace korva::core::json {
class value;
}  // namespace korva::core::json

namespace korva::core {

// What kind of value a setting holds, as reported to clients.
enum class property_type_hint : std::uint32_t {
    BOOL = 0,
    INT = 1,
    FLOAT = 2,
    STRING = 3,
    VEC2 = 4,
    VEC3 = 5,
    VEC4 = 6,
    TRANSFORM = 7,
    ARR_INT = 8,
    ARR_FLOAT = 9,
    ARR_STRING = 10,
    GENERIC = 11,
};
BOOST_DESCRIBE_ENUM(property_type_hint, BOOL, INT, FLOAT, STRING, VEC2, VEC3, VEC4, TRANSFORM,
                    ARR_INT, ARR_FLOAT, ARR_STRING, GENERIC)

// The enumerator's name, or the decimal digits of a value outside the table.
std::string property_type_hint_name(property_type_hint hint);

// GENERIC for every type outside the deduction table (signed integers among them).
property_type_hint property_deduce_type_hint(std::type_index type);

// Limits every new value of a setting. Immutable once built, so one object may
// be shared by any number of settings and threads; owned only through
// shared_ptr, which destroys it as the type it was made as.
class property_constraint {
public:
    // May change the held value in place, never its type.
    virtual void apply(std::any& value) const = 0;
    // What clients are told about the constraint.
    virtual json::value get_json_descriptor() const = 0;

protected:
    property_constraint() = default;
    property_constraint(const property_constraint&) = default;
    property_constraint& operator=(const property_constraint&) = default;
    ~property_constraint() = default;
};

// Clamps a numeric value into [min, max] and, with a positive step, snaps it
// to min + k * step. Refuses nothing.
class property_range final : public property_constraint {
public:
    property_range(double min, double max, double step);

    void apply(std::any& value) const override;
    // {"range": {"min": ..., "max": ..., "step": ...}}
    json::value get_json_descriptor() const override;

    const double min;
    const double max;
    const double step;  // 0 or less: no snapping
};

}  // namespace korva::core
