#pragma once

// The force-scale gain a session's filter reply holds.

#include <optional>
#include <string_view>

#include "framework/ordered_json.hpp"

namespace device_manager::pie::force_duck {

// The number at "/data/gain" of a 2xx reply.
inline std::optional<double> gain_of_reply(unsigned status, std::string_view body) {
    if (status < 200 || status >= 300) return std::nullopt;
    const auto value = device_manager::ordered_json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    const device_manager::ordered_json::json_pointer at("/data/gain");
    if (!value.contains(at) || !value.at(at).is_number()) return std::nullopt;
    return value.at(at).get<double>();
}

}  // namespace device_manager::pie::force_duck
