#include "service/engine/engine.hpp"

#include <cstdint>
#include <string>

#include "core/setting_binding.hpp"
#include "core/setting_value.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

using core::setting_value;

// What the engine reads of the settings; written only through the registry.
struct engine_settings {
    setting_value<bool> serial_enabled{true};
    setting_value<std::uint32_t> scan_period_ms{500};
    setting_value<std::string> bind_address{std::string("127.0.0.1")};
    setting_value<std::uint32_t> http_port{10000};
    setting_value<bool> bind_all_interfaces{false};
    setting_value<std::uint32_t> legacy_ws_port{10000};
    setting_value<std::uint32_t> ws_port{10001};
    setting_value<std::uint32_t> events_port{10020};
};

engine_settings g_settings;

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    bind_setting(setting_def_of("communication/serial/enabled"), g_settings.serial_enabled);
    core::settings::register_setting_callback("communication/serial/enabled",
                                              [] { on_serial_enabled_toggle(); });
    bind_setting(setting_def_of("devices/detection/scan_period_ms"), g_settings.scan_period_ms);
    bind_setting(setting_def_of("communication/http/port"), g_settings.http_port);
    bind_setting(setting_def_of("communication/bind_all_interfaces"),
                 g_settings.bind_all_interfaces);
    bind_setting(setting_def_of("communication/bind_address"), g_settings.bind_address);
    bind_setting(setting_def_of("communication/websocket/legacy_port"), g_settings.legacy_ws_port);
    bind_setting(setting_def_of("communication/websocket/port"), g_settings.ws_port);
    bind_setting(setting_def_of("communication/events/port"), g_settings.events_port);
    return true;
}();

}  // namespace

void on_serial_enabled_toggle() {}

}  // namespace korva::service
