#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/setting_value.hpp"
#include "service/manager/http_reply.hpp"

namespace korva::net {
struct http_service;
}

namespace korva::service {

class engine;
class devices_manager;

// The front of the HTTP API. The engine builds one per start, before any
// server runs; every port serves its one service object, so a route put on it
// answers on each port. Our server answers cross-origin requests on its own.
class http_manager : public http_replies {
public:
    static constexpr std::string_view k_document_root = "/usr/share/korva-torvik-service/assets";

    http_manager(net::http_service& service, engine& engine, devices_manager& devices);
    http_manager(const http_manager&) = delete;
    http_manager& operator=(const http_manager&) = delete;

    net::http_service& service() const noexcept { return _service; }
    engine& owner() const noexcept { return _engine; }
    devices_manager& devices() const noexcept { return _devices; }

private:
    net::http_service& _service;
    engine& _engine;
    devices_manager& _devices;
};

// Stored listing switches: which flagged settings GET /settings shows.
inline core::setting_value<bool> s_misc_advanced_settings{false};
inline core::setting_value<bool> s_misc_deprecated_settings{false};
inline core::setting_value<bool> s_misc_hidden_settings{false};

// What one settings listing shows.
struct settings_visibility {
    bool advanced = false;
    bool deprecated = false;
    bool hidden = false;
    bool preview = false;
    bool experimental = false;

    friend bool operator==(const settings_visibility&, const settings_visibility&) = default;
};

// A listing request's query switches ("advanced", "deprecated", "preview",
// "experimental"); hidden settings have no query switch.
struct settings_visibility_query {
    bool advanced = false;
    bool deprecated = false;
    bool preview = false;
    bool experimental = false;
};

// The stored switches (and the session defaults' master switches), widened by
// the query; a query never narrows them.
settings_visibility settings_visibility_from_query(const settings_visibility_query& query);

// Whether a setting with these entry flags is listed: every flag it carries
// needs its switch.
bool setting_listed(std::uint8_t flags, const settings_visibility& visibility) noexcept;

}  // namespace korva::service
