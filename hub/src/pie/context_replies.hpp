#pragma once

// What a summon reads from the service's replies for one arm: the live
// workspace scale, and the basis and mount sections of the active session.

#include <optional>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

namespace device_manager::pie::context {

// The x of the live workspace scale when finite and above 0.
std::optional<double> scale_of_transform_reply(std::string_view body);
// The reply's "data" when it is an object holding one, else the whole reply;
// none when the body is not JSON.
std::optional<device_manager::ordered_json> section_of_reply(std::string_view body);
// A string "permutation" of the basis section.
std::optional<std::string> basis_of(const std::optional<device_manager::ordered_json>& section);
// The mount section's "transform", else the whole section; null is none.
std::optional<device_manager::ordered_json> mount_of(std::optional<device_manager::ordered_json> section);

}  // namespace device_manager::pie::context
