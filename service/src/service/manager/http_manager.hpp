#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/setting_value.hpp"
#include "devices/types.hpp"
#include "service/manager/http_reply.hpp"
#include "service/serialization/version.hpp"

namespace korva::net {
struct http_service;
}

namespace korva::service::sessions {
class session;
class sessions_manager;
class torvik3;
struct session_selector;
}  // namespace korva::service::sessions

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

    // Ready devices in the route's wire version, shaped by the request's knobs.
    int devices(const http_context_ptr& ctx, serialization::version version) const;
    // Lifts the connection-loop block and the silent-receiver back-off of a port.
    int devices_port_reset(const http_context_ptr& ctx, const std::string& port) const;
    // Detection, devices, sessions and the two global switches in one record.
    int status(const http_context_ptr& ctx, serialization::version version) const;

    // settings, version and device selector members (http_settings.cpp,
    // http_version.cpp, http_selectors.cpp)
    static int version(const http_context_ptr& ctx);
    static int list_settings(const http_context_ptr& ctx);
    static int batch_settings(const http_context_ptr& ctx);
    static int settings(const http_context_ptr& ctx);
    // The selector of a route beginning "/{device_type}/{id_or_index}": 200
    // with both outs written, or the status of the 400 it sent.
    static int parse_device_selector_or_400(const http_context_ptr& ctx, std::string& out_text,
                                            devices::device_selector& out, bool allow_wildcard,
                                            bool allow_ambiguous);
    // The one device of class T the selector names: 200 with `out` set, or the
    // status of the 404 it sent. T: devices::torvik3, devices::wireless_sarn_grip.
    template <class T>
    static int get_device_or_404(const http_context_ptr& ctx, const devices_manager& source,
                                 const devices::device_selector& selector,
                                 std::shared_ptr<T>& out);

    // --- tick ---
    // Session lists of either wire version, or the sessions a selector names.
    int sessions(const http_context_ptr& ctx) const;
    // The request's "session" (or deprecated "session_id") selector: 200 with
    // `out` written, or the status of the 400 it sent. `allow_wildcard` also
    // admits ambiguous selectors and reads a missing one as every session.
    static int parse_session_selector_or_400(const http_context_ptr& ctx,
                                             sessions::session_selector& out, bool allow_wildcard,
                                             bool allow_ambiguous);
    // The one session the selector names, from the request's endpoint's
    // manager first, then the 3.1 and the 3.0 managers.
    static int get_session_or_404(const http_context_ptr& ctx,
                                  const sessions::session_selector& selector,
                                  std::shared_ptr<sessions::session>& out);
    // Whether exactly one device of the session's view matches.
    static int ensure_device_or_404(const http_context_ptr& ctx,
                                    const std::shared_ptr<sessions::session>& session,
                                    const devices::device_selector& selector);
    // The session's one arm view the selector names.
    static int get_device_or_404(const http_context_ptr& ctx,
                                 const std::shared_ptr<sessions::session>& source,
                                 const devices::device_selector& selector,
                                 std::shared_ptr<sessions::torvik3>& out);
    // --- end tick ---

private:
    void register_routes();

    net::http_service& _service;
    engine& _engine;
    devices_manager& _devices;
};

// --- tick ---
// The session manager a request addresses: "endpoint" exactly "3.0" names the
// 3.0 manager, anything else the 3.1 one; null while the engine has none.
sessions::sessions_manager* sessions_manager_from_ctx(const http_context_ptr& ctx);
// --- end tick ---

// "endpoint" exactly "3.0" names wire version 3.0; anything else, absence
// included, 3.1.
serialization::version version_of_endpoint(std::string_view endpoint) noexcept;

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
