#pragma once

// Firmware downloads: one GET of a location the page hands over, verified
// HTTPS (plain http only to loopback hosts), a few redirects, a bounded
// body, and time limits on connecting and on silence rather than in total.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/expected.hpp"
#include "framework/runtime.hpp"

namespace device_manager::firmware::download {

inline constexpr std::size_t max_archive_bytes = std::size_t{256} << 20;
inline constexpr std::size_t max_location_bytes = 4096;

// The location as the page gives it: unchanged when it begins with
// "http://" or "https://" (case-sensitive), else behind "https://".
std::string firmware_url(std::string_view location);

struct Url {
    bool tls = true;
    std::string host;  // a name or an address; IPv6 without its brackets
    std::uint16_t port = 443;
    std::string target = "/";  // path and query; never a fragment
    bool operator==(const Url&) const = default;
};
// An absolute http or https URL the client may send: no user information,
// a port in range, printable ASCII only; plain http only to localhost,
// 127.0.0.0/8 or ::1.
Expected<Url> parse_url(std::string_view url);
bool is_loopback_host(std::string_view host);

inline constexpr std::string_view plain_http_refused = "plain http is only allowed for loopback hosts; use https";

// The addresses (text) a host name stands for; the tests map names to loopback.
using Resolver = std::function<Expected<std::vector<std::string>>(const std::string& host)>;

struct Settings {
    // Trusted besides the system's roots (empty: the roots alone).
    std::string extra_ca_file;
    Resolver resolver;  // empty: the system's
    std::chrono::milliseconds connect_timeout{10'000};  // resolve, connect and the TLS handshake
    std::chrono::milliseconds idle_timeout{30'000};     // longest wait for any byte
    std::size_t max_body = max_archive_bytes;
    int max_redirects = 5;
};
// The process's settings: the build's KORVA_FIRMWARE_CA, the system's resolver.
Settings default_settings();
// Tests: replaces the process's settings; returns the previous ones.
Settings set_default_settings_for_test(Settings settings);

struct Reply {
    std::uint16_t status = 0;
    std::string body;
};
struct Failure {
    std::optional<std::uint16_t> status;  // once an answer came
    std::string detail;
    bool operator==(const Failure&) const = default;
};
using Outcome = std::variant<Reply, Failure>;

// One GET of `url` (redirects followed); any final status is a reply.
framework::Task<Outcome> get(std::string url, Settings settings = default_settings());

// A firmware archive: a status outside 2xx and an empty body are failures too.
framework::Task<Outcome> fetch_archive(std::string url, Settings settings = default_settings());

}  // namespace device_manager::firmware::download
