#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/setting_value.hpp"
#include "service/serialization/wire_enums.hpp"
#include "devices/types.hpp"
#include "service/manager/http_reply.hpp"
#include "service/serialization/version.hpp"

namespace korva::net {
struct http_service;
}

namespace korva::core {
struct axes;
}

namespace korva::devices {
class torvik3;
}

namespace korva::serialization::commands::v3_1 {
struct command_data;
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
    // Its 404: what a request for a session that has gone gets, also when
    // the session stopped between that look-up and the write.
    static int send_no_session(const http_context_ptr& ctx,
                               const sessions::session_selector& selector);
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

    // ---- configuration route frame (http_config_frame.cpp) ----
    // Flags the 3.1 sessions holding any of the written arms, each once, on
    // `lane` in device scope.
    static void notify_sessions_of_config_change(
        const std::vector<std::shared_ptr<devices::torvik3>>& arms, const std::string& lane,
        std::optional<std::uint32_t> exclude_session = std::nullopt);
    // After a session's write reached an arm's own storage: flags the other
    // sessions of the writer's manager that hold the arm; never the writer.
    static void notify_peer_sessions_of_device_write(
        const std::shared_ptr<sessions::session>& writer, const devices::device_selector& selector,
        const std::string& lane);
    // A required member of a configuration body: 200 with `out` written, or
    // the status of the 400 "missing field: '<key>'" sent.
    static int extract_enabled(const http_context_ptr& ctx,
                               const serialization::commands::v3_1::command_data& body, bool& out);
    static int extract_permutation(const http_context_ptr& ctx,
                                   const serialization::commands::v3_1::command_data& body,
                                   core::axes& out);
    static int extract_gain(const http_context_ptr& ctx,
                            const serialization::commands::v3_1::command_data& body, float& out);
    static int extract_preset(const http_context_ptr& ctx,
                              const serialization::commands::v3_1::command_data& body,
                              serialization::sessions::v3_1::preset_name& out);

    // ---- arm settings (http_arm_config.cpp) ----
    static int device_handedness(const http_context_ptr& ctx);
    static int torque_scaling(const http_context_ptr& ctx);
    static int gravity_compensation(const http_context_ptr& ctx);
    static int home_return(const http_context_ptr& ctx);

    // ---- session profile and output options (http_session_config.cpp) ----
    static int session_profile(const http_context_ptr& ctx);
    static int session_serial_options(const http_context_ptr& ctx);
    static int session_stage_master_enabled(const http_context_ptr& ctx, bool experimental);
    static int session_sarn_grip_options(const http_context_ptr& ctx);
    static int session_sarn_grip_option_key(const http_context_ptr& ctx);

    // ---- deprecated 3.0 routes (http_deprecated.cpp) ----
    static int force_scale_deprecated(const http_context_ptr& ctx);
    int gravity_compensation_deprecated(const http_context_ptr& ctx) const;
    int torque_scaling_deprecated(const http_context_ptr& ctx) const;
    int device_handedness_deprecated(const http_context_ptr& ctx) const;
    int save_configuration(const http_context_ptr& ctx) const;

    // ---- expert serial I/O and deprecated switches (http_expert.cpp) ----
    static int expert_serial_io(const http_context_ptr& ctx);
    static int serial_enable(const http_context_ptr& ctx);
    static int sarn_grip_stopper_enable(const http_context_ptr& ctx);
    static int screensaver_enable(const http_context_ptr& ctx);

    // ---- safety and motor driver (http_safety.cpp) ----
    static int safety_config(const http_context_ptr& ctx);
    static int motor_driver_release(const http_context_ptr& ctx);
    static int motor_driver_status(const http_context_ptr& ctx);

    // ---- basis, body orientation, preset (http_view_config.cpp) ----
    static int basis(const http_context_ptr& ctx);
    static int body_orientation(const http_context_ptr& ctx);
    static int preset(const http_context_ptr& ctx);

    // ---- mount, mount pivot, state transform (http_mount.cpp) ----
    static int mount(const http_context_ptr& ctx);
    static int mount_pivot(const http_context_ptr& ctx);
    static int transform(const http_context_ptr& ctx);

    // ---- damping, force gate, force scale (http_filters.cpp) ----
    static int damping(const http_context_ptr& ctx);
    static int force_gate(const http_context_ptr& ctx);
    static int force_scale(const http_context_ptr& ctx);

private:
    void register_routes();
    // Each configuration source registers its own rows.
    void register_arm_config_routes();
    void register_session_config_routes();
    void register_deprecated_routes();
    void register_expert_routes();
    void register_safety_routes();
    void register_view_config_routes();
    void register_mount_routes();
    void register_filter_routes();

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
