#pragma once

// A crash report and the JSON envelopes that carry reports and session
// items to the crash-report service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "crash/breadcrumbs.hpp"

namespace device_manager::crash {

struct Frame {
    std::string module;       // path of the loaded file
    std::uint64_t offset = 0;  // from the start of that file's image
    friend bool operator==(const Frame&, const Frame&) = default;
};

struct Report {
    std::string event_id;   // 32 lowercase hex digits
    std::string timestamp;  // RFC 3339, UTC
    std::string level = "error";  // "fatal" for what ends the program
    std::string kind;             // "exception", "signal" or "page"
    std::string message;
    std::vector<Breadcrumb> breadcrumbs;
    std::vector<Frame> frames;  // innermost first
    std::optional<device_manager::ordered_json> dump;
    // Set by the client.
    std::string release;
    std::string session;
};

// A report stamped with a fresh id, the time and the current breadcrumbs.
Report make_report(std::string level, std::string kind, std::string message);

enum class SessionStatus { ok, exited, crashed };

struct SessionItem {
    std::string session;
    std::string release;
    SessionStatus status = SessionStatus::ok;
    std::string started;    // RFC 3339, UTC
    std::string timestamp;  // of this update
    bool init = false;      // the session's first item
    unsigned errors = 0;
};

std::string envelope_text(const Report& report);
std::string envelope_text(const SessionItem& item);
device_manager::ordered_json breadcrumb_json(const Breadcrumb& crumb);
std::optional<Breadcrumb> breadcrumb_from_json(const device_manager::ordered_json& j);

std::string random_hex32();
// "0x" and the lowercase hex digits of v, no leading zeros.
std::string hex_text(std::uint64_t v);
std::string utc_text(std::chrono::system_clock::time_point t);

// The calling thread's frames from the caller of this function outwards.
std::vector<Frame> frames_here();

}  // namespace device_manager::crash
