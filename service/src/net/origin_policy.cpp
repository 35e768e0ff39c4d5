#include "net/origin_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "core/client_reports.hpp"
#include "core/gate_table.hpp"
#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "net/url.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::net {

core::setting_value<std::vector<std::string>> s_allowed_origins{std::vector<std::string>{}};

namespace {

const bool s_registered = [] {
    core::bind_setting(service::settings::setting_def_of("communication/allowed_origins"),
                       s_allowed_origins);
    return true;
}();


bool in_loopback_v4(std::string_view host) noexcept {
    if (host.empty() || host.size() > 15) return false;
    char text[16] = {};
    std::copy(host.begin(), host.end(), text);
    in_addr addr{};
    if (inet_pton(AF_INET, text, &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

std::string_view host_without_port(std::string_view host) noexcept {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool is_loopback_host(std::string_view host, std::string_view bind_address) noexcept {
    if (equals_ignoring_case(host, "localhost") || in_loopback_v4(host) || host == "[::1]") return true;
    if (bind_address.empty()) return false;
    if (equals_ignoring_case(host, bind_address)) return true;
    // An IPv6 bind address appears bracketed in a Host.
    return host.size() == bind_address.size() + 2 && host.front() == '[' && host.back() == ']' &&
           equals_ignoring_case(host.substr(1, bind_address.size()), bind_address);
}

bool binds_all_interfaces(std::string_view bind_address) noexcept {
    return bind_address.empty() || bind_address == "0.0.0.0" || bind_address == "::";
}

bool host_allowed(bool present, std::string_view host, std::string_view bind_address) noexcept {
    if (!present || binds_all_interfaces(bind_address)) return true;
    return is_loopback_host(host_without_port(host), bind_address);
}

bool origin_checked_method(std::string_view method) noexcept {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool origin_allowed(std::string_view origin, std::string_view bind_address,
                    const std::vector<std::string>& allowed) noexcept {
    if (origin == hub_page_origin) return true;
    if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
    std::string_view rest;
    if (origin.starts_with("http://"))
        rest = origin.substr(7);
    else if (origin.starts_with("https://"))
        rest = origin.substr(8);
    else
        return false;
    const std::string_view host = host_without_port(rest);
    const std::string_view port = rest.substr(host.size());
    if (!port.empty()) {
        if (port.front() != ':' || port.size() == 1) return false;
        if (!std::all_of(port.begin() + 1, port.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return is_loopback_host(host, bind_address);
}

namespace {

constexpr std::uint64_t k_refusal_interval_ms = 10000;

// One gate per kind: the values, which a client may vary endlessly, count
// against the same gate.
core::gate_table<std::string>& refusals() {
    static core::lasting<core::gate_table<std::string>> gates{k_refusal_interval_ms};
    return *gates;
}

std::atomic<std::uint64_t (*)() noexcept> s_refusal_clock{nullptr};

std::uint64_t refusal_now_ms() noexcept {
    if (const auto clock = s_refusal_clock.load()) return clock();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

void reset_refusal_warnings() { refusals().clear(); }

void set_refusal_clock_for_test(std::uint64_t (*now_ms)() noexcept) noexcept {
    s_refusal_clock.store(now_ms);
}

void warn_refused(std::string_view what, std::string_view method, std::string_view path,
                  std::string_view value) {
    const auto held = refusals().pass(what, refusal_now_ms());
    if (!held) return;
    KORVA_WARNING("[http] refused {} {}: {} '{}' not allowed{}", method, path, what, value,
                  core::suppressed_suffix(*held));
}

}  // namespace korva::net
