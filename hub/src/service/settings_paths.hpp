#pragma once

// Dotted paths into a device's saved configuration, each segment literal
// (empty ones included).

#include <string_view>

#include "framework/ordered_json.hpp"

namespace device_manager::service::service_device_settings {

// Objects are made along the path, replacing any other value there.
void set_nested(device_manager::ordered_json& object, std::string_view path, device_manager::ordered_json value);
// Objects the removal leaves empty go too; a path that is not there changes nothing.
void remove_nested(device_manager::ordered_json& object, std::string_view path);

}  // namespace device_manager::service::service_device_settings
