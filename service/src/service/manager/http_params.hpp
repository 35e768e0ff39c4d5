#pragma once

// Query helpers shared by the HTTP routes and the WebSocket upgrades.

#include <optional>
#include <string_view>

#include "net/http.hpp"
#include "service/serialization/serial_options.hpp"

namespace korva::service {

// "true" or "1" gives true, "false" or "0" false; absent or anything else, none.
std::optional<bool> parse_bool_param(const net::http_request& request, std::string_view name);

// The global default options with the preview and experimental switches
// taken from the "preview" and "experimental" parameters where they parse.
serialization::serial_options stage_masters_from_request(const net::http_request& request);

}  // namespace korva::service
