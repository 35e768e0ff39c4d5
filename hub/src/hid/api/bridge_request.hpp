#pragma once

// One request of the browser extension, judged from the bytes of its single
// read: the reply to write and what it changes, without any I/O, so that the
// server and the fuzz target run the same code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace device_manager::hid::api::browser_url_receiver {

// The page element under the pointer that asks for a haptic effect.
struct HapticElementState {
    std::string haptic_type = "bump";
    float intensity = 1.0f;     // 0 to 1
    float duration_ms = 80.0f;  // milliseconds, 20 to 500
    bool operator==(const HapticElementState&) const = default;
};

inline constexpr std::size_t request_buffer_bytes = 4096;
inline constexpr std::string_view min_extension_version = "1.0.0";

// Version texts compared as (major, minor, patch), each an unsigned number.
struct VersionIsOk {
    using Version = std::array<std::uint32_t, 3>;
    // Cut at the first two dots (the third piece is the whole rest); a piece
    // that is not a decimal number (one leading '+' allowed) counts as 0.
    static Version parse(std::string_view text) noexcept;
    // True when `version` is not below `minimum`.
    bool operator()(std::string_view version, std::string_view minimum) const noexcept;
};
inline constexpr VersionIsOk version_is_ok{};

inline constexpr std::string_view reply_no_content =
    "HTTP/1.1 204 No Content\r\n"
    "Content-Length: 0\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "\r\n";
// For a sender that is not the extension: a web page may neither drive the
// bridge nor read its answers.
inline constexpr std::string_view reply_forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view body_inactive = R"({"hid_active":false})";

// A 200 reply carrying `body` (JSON).
std::string reply_ok(std::string_view body);
std::string outdated_body(std::string_view minimum = min_extension_version);

struct RequestOutcome {
    enum class Haptic { Keep, Clear, Set };
    std::string reply;                          // written in full, then the connection closes
    std::optional<std::string> url;             // the new page address
    Haptic haptic = Haptic::Keep;
    HapticElementState element;                 // for Set
    std::optional<std::string> outdated;        // the refused version, for the warning
};

// `bytes` is what the one read returned (not empty); `hid_active` chooses
// the activity reply.
RequestOutcome judge_request(std::string_view bytes, bool hid_active);

// The body of a "/haptic" report: what it does to the element.
RequestOutcome::Haptic judge_haptic_body(std::string_view body, HapticElementState& element);

}  // namespace device_manager::hid::api::browser_url_receiver
