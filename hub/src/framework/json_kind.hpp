#pragma once

#include "framework/ordered_json.hpp"

namespace device_manager::framework {

// What a JSON value is, as argument errors word it ("a string", "null").
inline const char* json_kind(const device_manager::ordered_json& v) noexcept {
    switch (v.type()) {
    case device_manager::ordered_json::value_t::null: return "null";
    case device_manager::ordered_json::value_t::boolean: return "a boolean";
    case device_manager::ordered_json::value_t::string: return "a string";
    case device_manager::ordered_json::value_t::array: return "an array";
    case device_manager::ordered_json::value_t::object: return "an object";
    case device_manager::ordered_json::value_t::number_float: return "a number";
    default: return "an integer";
    }
}

}  // namespace device_manager::framework
