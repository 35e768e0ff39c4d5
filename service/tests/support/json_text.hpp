#pragma once

#include <string>

#include "core/json/writer.hpp"

namespace korva::test {

// The compact JSON text of a value.
template <class T>
std::string json_text(const T& value) {
    std::string out;
    core::json::write(value, out);
    return out;
}

// The prettified JSON text of a value.
template <class T>
std::string pretty_json_text(const T& value) {
    std::string out;
    core::json::write_pretty(value, out);
    return out;
}

}  // namespace korva::test
