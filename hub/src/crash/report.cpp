#include "crash/report.hpp"

#include <array>
#include <ctime>
#include <random>

#include <dlfcn.h>
#include <execinfo.h>

#include "service/json_text.hpp"

namespace device_manager::crash {

std::string hex_text(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const auto d = (v >> shift) & 0xf;
        if (d || started || shift == 0) {
            out.push_back(digits[d]);
            started = true;
        }
    }
    return out;
}

std::string random_hex32() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    out.reserve(32);
    for (int i = 0; i < 4; ++i) {
        auto word = rd();
        for (int j = 0; j < 8; ++j, word >>= 4) out.push_back(hex[word & 0xf]);
    }
    return out;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    std::array<char, 40> buf{};
    const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    const auto frac = static_cast<int>(((ms % 1000) + 1000) % 1000);
    return std::string(buf.data(), n) + "." + std::to_string(1000 + frac).substr(1) + "Z";
}

Report make_report(std::string level, std::string kind, std::string message) {
    Report r;
    r.event_id = random_hex32();
    r.timestamp = utc_text(std::chrono::system_clock::now());
    r.level = std::move(level);
    r.kind = std::move(kind);
    r.message = std::move(message);
    r.breadcrumbs = breadcrumbs();
    return r;
}

device_manager::ordered_json breadcrumb_json(const Breadcrumb& c) {
    device_manager::ordered_json j{{"category", c.category}, {"message", c.message}, {"level", level_word(c.level)}};
    if (c.data) j["data"] = *c.data;
    return j;
}

std::optional<Breadcrumb> breadcrumb_from_json(const device_manager::ordered_json& j) {
    if (!j.is_object()) return std::nullopt;
    Breadcrumb c;
    const auto text = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    c.category = text("category");
    c.message = text("message");
    const auto level = text("level");
    c.level = level == "debug"     ? BreadcrumbLevel::debug
              : level == "warning" ? BreadcrumbLevel::warning
              : level == "error"   ? BreadcrumbLevel::error
                                   : BreadcrumbLevel::info;
    if (const auto d = j.find("data"); d != j.end()) c.data = *d;
    return c;
}

namespace {

std::string compact(const device_manager::ordered_json& j) {
    std::string out;
    json::write_value(out, j);
    return out;
}

std::string_view status_word(SessionStatus s) {
    switch (s) {
    case SessionStatus::ok: return "ok";
    case SessionStatus::exited: return "exited";
    default: return "crashed";
    }
}

}  // namespace

std::string envelope_text(const Report& r) {
    device_manager::ordered_json crumbs = device_manager::ordered_json::array();
    for (const auto& c : r.breadcrumbs) crumbs.push_back(breadcrumb_json(c));
    device_manager::ordered_json frames = device_manager::ordered_json::array();
    for (const auto& f : r.frames) frames.push_back({{"module", f.module}, {"offset", hex_text(f.offset)}});
    device_manager::ordered_json j{{"type", "event"},      {"event_id", r.event_id}, {"timestamp", r.timestamp},
                     {"release", r.release}, {"session", r.session},   {"level", r.level},
                     {"kind", r.kind},       {"message", r.message},   {"breadcrumbs", std::move(crumbs)},
                     {"frames", std::move(frames)}};
    if (r.dump) j["dump"] = *r.dump;
    return compact(j);
}

std::string envelope_text(const SessionItem& s) {
    return compact({{"type", "session"},
                    {"session", s.session},
                    {"release", s.release},
                    {"status", status_word(s.status)},
                    {"init", s.init},
                    {"started", s.started},
                    {"timestamp", s.timestamp},
                    {"errors", s.errors}});
}

std::vector<Frame> frames_here() {
    std::array<void*, 64> addresses{};
    const int n = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::vector<Frame> out;
    // Leave this function out.
    for (int i = 1; i < n; ++i) {
        Dl_info info{};
        const auto pc = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) && info.dli_fname)
            out.push_back({info.dli_fname, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)});
        else
            out.push_back({"", pc});
    }
    return out;
}

}  // namespace device_manager::crash
