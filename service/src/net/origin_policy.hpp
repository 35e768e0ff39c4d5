#pragma once

// Who may talk to a loopback service. A web page of any site can make a
// browser send requests to 127.0.0.1, and a DNS name rebound to it reaches the
// port as well: the Host must be a loopback name, and state changes and
// WebSocket upgrades from a web page need a trusted Origin.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/setting_value.hpp"

namespace korva::net {

// The origin of the hub's own pages, admitted everywhere.
inline constexpr std::string_view hub_page_origin = "korva://localhost";

// Setting "communication/allowed_origins": further origins admitted, exactly.
extern core::setting_value<std::vector<std::string>> s_allowed_origins;

// The host of a Host header value without its port: "[::1]:80" gives "[::1]".
std::string_view host_without_port(std::string_view host) noexcept;

// "localhost" (any case), 127.0.0.0/8, "[::1]", or the bind address.
bool is_loopback_host(std::string_view host, std::string_view bind_address) noexcept;

// Whether a bind address listens beyond loopback: the Host check is then off.
bool binds_all_interfaces(std::string_view bind_address) noexcept;

// The Host check: an absent Host passes (HTTP/1.0 clients send none).
bool host_allowed(bool present, std::string_view host, std::string_view bind_address) noexcept;

// Methods that change state and need the Origin check.
bool origin_checked_method(std::string_view method) noexcept;

// A loopback http(s) origin on any port, the hub's pages or an allow-listed
// origin. "null" is foreign.
bool origin_allowed(std::string_view origin, std::string_view bind_address,
                    const std::vector<std::string>& allowed) noexcept;

// Logs a WARNING for a refusal of `what` ("Host", "Origin") at most once
// every 10 s whatever the value, with the count held back since: a client
// that varies the value it is refused for writes no more than one that
// repeats it.
void warn_refused(std::string_view what, std::string_view method, std::string_view path,
                  std::string_view value);
// Forgets the refusals warned about (a fixture's fresh start).
void reset_refusal_warnings();
// The gate's clock in milliseconds; null: the steady clock.
void set_refusal_clock_for_test(std::uint64_t (*now_ms)() noexcept) noexcept;

}  // namespace korva::net
