#pragma once
// Values read back from a page compare by content: the page's engine hands
// objects back with their members in an order of its own.

#include "framework/ordered_json.hpp"

namespace hub_test {

// The value with every object's members by name, so equal content is equal.
inline nlohmann::json content(const device_manager::ordered_json& v) { return nlohmann::json(v); }

}  // namespace hub_test
