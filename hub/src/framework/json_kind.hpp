#pragma once

#include <nlohmann/json.hpp>

namespace device_manager::framework {

// What a JSON value is, as argument errors word it ("a string", "null").
inline const char* json_kind(const nlohmann::ordered_json& v) noexcept {
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "a boolean";
    case nlohmann::ordered_json::value_t::string: return "a string";
    case nlohmann::ordered_json::value_t::array: return "an array";
    case nlohmann::ordered_json::value_t::object: return "an object";
    case nlohmann::ordered_json::value_t::number_float: return "a number";
    default: return "an integer";
    }
}

}  // namespace device_manager::framework
