#include "service/manager/http_manager.hpp"

#include <string>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "descriptors/descriptors.hpp"
#include "core/settings.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_snapshots.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    bind_setting(setting_def_of("misc/advanced_settings"), s_misc_advanced_settings);
    bind_setting(setting_def_of("misc/deprecated_settings"), s_misc_deprecated_settings);
    bind_setting(setting_def_of("misc/hidden_settings"), s_misc_hidden_settings);
    return true;
}();

}  // namespace

http_manager::http_manager(net::http_service& service, engine& engine, devices_manager& devices)
    : _service(service), _engine(engine), _devices(devices) {
    _service.document_root = std::string(k_document_root);
    KORVA_TRACE("http document root: {}", _service.document_root);
    KORVA_INFO("static files: {}", descriptors::describe(descriptors::beneath_way()));
    register_routes();
}

serialization::version version_of_endpoint(std::string_view endpoint) noexcept {
    return endpoint == "3.0" ? serialization::version::v3_0 : serialization::version::v3_1;
}

void http_manager::register_routes() {
    using serialization::version;
    auto& routes = _service.routes;
    const auto by_endpoint = [](const http_context_ptr& ctx) {
        return version_of_endpoint(ctx->request.param("endpoint"));
    };
    for (const char* path : {"/", "/version", "/{endpoint}/version"})
        routes.add("GET", path, &http_manager::version);
    for (const char* path : {"/version", "/{endpoint}/version"})
        routes.add("POST", path, &http_manager::version);
    for (const char* path : {"/settings", "/settings/"}) {
        routes.add("GET", path, &http_manager::list_settings);
        routes.add("POST", path, &http_manager::batch_settings);
    }
    for (const char* method : {"GET", "POST", "DELETE"})
        routes.add(method, "/settings/*", &http_manager::settings);
    routes.add("GET", "/devices",
               [this](const http_context_ptr& ctx) { return devices(ctx, version::v3_1); });
    routes.add("GET", "/{endpoint}/devices", [this, by_endpoint](const http_context_ptr& ctx) {
        return devices(ctx, by_endpoint(ctx));
    });
    routes.add("POST", "/ports/{port}/reset", [this](const http_context_ptr& ctx) {
        return devices_port_reset(ctx, std::string(ctx->request.param("port")));
    });
    for (const char* path : {"/{endpoint}/sessions", "/sessions", "/sessions/{session}"})
        routes.add("GET", path, [this](const http_context_ptr& ctx) { return sessions(ctx); });
    routes.add("GET", "/expert/status",
               [this](const http_context_ptr& ctx) { return status(ctx, version::v3_1); });
    routes.add("GET", "/{endpoint}/expert/status", [this, by_endpoint](const http_context_ptr& ctx) {
        return status(ctx, by_endpoint(ctx));
    });
    register_arm_config_routes();
    register_session_config_routes();
    register_deprecated_routes();
    register_expert_routes();
    register_safety_routes();
    register_view_config_routes();
    register_mount_routes();
    register_filter_routes();
}

int http_manager::devices_port_reset(const http_context_ptr& ctx, const std::string& port) const {
    _devices.clear_port_block(port);
    return send(ctx, standard_response{true, {}});
}

int http_manager::status(const http_context_ptr& ctx, serialization::version version) const {
    status_response record;
    // A published copy: a detection pass running meanwhile does not touch it.
    record.detection = _engine.devices_detector().to_json();
    record.devices =
        get_devices_snapshot(version, _devices, serial_options_from_request(ctx->request, {}));
    record.sessions = get_sessions_snapshot(version, _engine);
    record.global.force_scale = core::settings::get<float>("devices/*torvik/filters/force_scale/gain");
    record.global.serial_enable = core::settings::get<bool>("communication/serial/enabled");
    return send_ok(ctx, http_status::ok, record, "plain");
}

devices_listing get_devices_snapshot(serialization::version version, const devices_manager& devices,
                                     const serialization::serial_options& options) {
    const auto snapshot = devices.get_ready_devices_snapshot(false);
    if (version == serialization::version::v3_0) {
        serialization::devices::v3_0::all record;
        serialization::devices::to_serializable(snapshot, record);
        return record;
    }
    serialization::devices::v3_1::all record;
    serialization::devices::to_serializable(snapshot, record, options);
    return record;
}

settings_visibility settings_visibility_from_query(const settings_visibility_query& query) {
    const auto defaults = serialization::serial_options::from_global_settings();
    return {
        .advanced = s_misc_advanced_settings.load() || query.advanced,
        .deprecated = s_misc_deprecated_settings.load() || query.deprecated,
        .hidden = s_misc_hidden_settings.load(),
        .preview = defaults.preview.enabled || query.preview,
        .experimental = defaults.experimental.enabled || query.experimental,
    };
}

bool setting_listed(std::uint8_t flags, const settings_visibility& v) noexcept {
    using namespace core::setting_flag;
    const auto needs = [flags](std::uint8_t bit, bool shown) {
        return (flags & bit) == 0 || shown;
    };
    return needs(hidden, v.hidden) && needs(deprecated, v.deprecated) &&
           needs(advanced, v.advanced) && needs(preview, v.preview) &&
           needs(experimental, v.experimental);
}

}  // namespace korva::service
