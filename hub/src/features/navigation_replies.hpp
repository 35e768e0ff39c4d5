#pragma once

// What the navigation features read of the service's replies, apart from
// any request, so that they can be fed any status and body.

#include <optional>
#include <string>
#include <string_view>

namespace device_manager::features::navigation_replies {

// The hold state a legacy toggle asks for after reading the flag: the
// negation of a JSON bool at "/data/held", else (no reply, not JSON, no such
// member, another type) true.
bool toggled_hold(std::optional<std::string_view> body);

// A reply body as a log line or an error shows it: UTF-8, cut at 1 KiB.
std::string body_excerpt(std::string_view body);

}  // namespace device_manager::features::navigation_replies
