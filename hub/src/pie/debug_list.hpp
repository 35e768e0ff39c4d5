#pragma once

// A list of ids as the log writes it: ["7", "12"].

#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

namespace device_manager::pie {

inline std::string debug_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + device_manager::ordered_json(ids[i]).dump(-1, ' ', false, device_manager::ordered_json::error_handler_t::replace);
    return out + "]";
}

}  // namespace device_manager::pie
