#pragma once

// A point argument of the web UI's commands: a JSON array of three numbers.

#include <array>
#include <string>
#include <type_traits>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::service {

struct PointArg {
    std::array<double, 3> xyz{};
};

inline Expected<PointArg> json_arg(const device_manager::ordered_json& v, std::type_identity<PointArg>) {
    if (!v.is_array() || v.size() != 3)
        return Expected<PointArg>::failure("invalid value: expected an array of three numbers");
    PointArg p;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!v[i].is_number()) return Expected<PointArg>::failure("invalid value: expected an array of three numbers");
        p.xyz[i] = v[i].get<double>();
    }
    return p;
}

}  // namespace device_manager::service
