#include "main/command_table.hpp"

#include <map>

#include "framework/json_kind.hpp"

namespace device_manager::dispatcher {

namespace {

using Json = device_manager::ordered_json;

constexpr Runs sync = Runs::Sync;
constexpr Runs async = Runs::Async;

Param text(std::string_view k) { return {k, Kind::Text}; }
Param boolean(std::string_view k) { return {k, Kind::Bool}; }
Param number(std::string_view k) { return {k, Kind::Number}; }
Param uint(std::string_view k) { return {k, Kind::UInt}; }
Param any(std::string_view k) { return {k, Kind::Any}; }
Param record(std::string_view k) { return {k, Kind::Record}; }
Param opt(Param p) {
    p.optional = true;
    return p;
}
Param text_list(std::string_view k) { return {k, Kind::TextList}; }
Param vec3(std::string_view k) { return {k, Kind::Vec3}; }

std::vector<Row> make_table() {
    return {
        // The shell's own commands (main/shell_commands).
        {"set_crash_reporting", sync, {boolean("enabled")}},
        {"set_tray_tooltip", sync, {text("tooltip")}},
        {"unlock_secrets", sync, {text("key")}},
        {"open_main_to_events", sync, {}},
        {"set_notifications_enabled", async, {boolean("enabled")}},
        // Answered by the dispatcher itself.
        {"cube_config", sync, {}},
        {"gel_config", sync, {}},
        {"get_pie_data", sync, {}},
        {"close_pie", sync, {}},
        // Auxiliary windows: HID debug, logs, overlay, pie (views/).
        {"get_hid_debug_state", sync, {}},
        {"get_monitor_bounds_info", sync, {}},
        {"open_hid_debug_window", async, {}},
        {"close_hid_debug_window", async, {}},
        {"open_logs_window", async, {}},
        {"get_overlay_data", sync, {}},
        {"dismiss_overlay_entry", sync, {text("key"), uint("rev")}},
        {"dismiss_empty_overlay", sync, {}},
        {"focus_overlay_entry", sync, {text("key")}},
        {"check_and_clear_safety_nav_pending", sync, {}},
        {"pie_lock_cursor", sync, {boolean("lock")}},
        {"show_pie", async, {record("context")}},
        // Telemetry (telemetry/).
        {"telemetry_record", sync, {text("event"), any("props")}},
        {"set_telemetry_enabled", sync, {boolean("enabled")}},
        // Device settings, safety, the body-orientation trigger, configuration and names (service/).
        {"get_device_settings", async, {text("devicePath")}},
        {"save_device_setting", async, {text("devicePath"), text("field"), any("value")}},
        {"clear_device_setting", async, {text("devicePath"), opt(text("field"))}},
        {"get_device_defaults", async, {text("devicePath")}},
        {"get_safety_settings", async, {}},
        {"save_safety_settings", async, {record("settings")}},
        {"get_safety_config", async, {text("deviceId"), opt(text("session"))}},
        {"set_safety_config", async, {text("deviceId"), any("patch"), opt(text("session"))}},
        {"release_motor_driver", async, {text("deviceId")}},
        {"get_body_orientation_trigger", async, {text("deviceId")}},
        {"set_body_orientation_trigger", async, {text("deviceId"), text("triggerMode")}},
        {"set_handedness", async, {text("deviceId"), text("handedness")}},
        {"set_home_return", async, {text("deviceId"), boolean("enabled")}},
        {"set_gravity_compensation", async, {text("deviceId"), boolean("enabled"), number("factor")}},
        {"get_device_mount", async, {text("deviceId")}},
        {"set_device_mount_rotation", async, {text("deviceId"), any("rotation")}},
        {"reset_device_mount", async, {text("deviceId")}},
        {"reset_device_config", async, {text("deviceId"), text("field")}},
        {"save_device_configuration_to_eeprom", async, {text("deviceId")}},
        {"get_device_name", async, {text("deviceId")}},
        {"get_device_name_static", async, {text("deviceId"), text("serialNumber"), opt(text("deviceType"))}},
        {"get_device_extras", async, {}},
        // Service host and events (service/).
        {"clear_activity_events", sync, {}},
        {"get_activity_events", sync, {}},
        {"get_device_pairings", sync, {}},
        {"set_device_pairing", async, {text("baseId"), opt(text("gripId"))}},
        {"restart_event_stream", async, {}},
        {"get_sdk_channel_info", async, {}},
        {"set_service_settings", async, {text("settings")}},
        {"get_service_settings", async, {}},
        {"get_service_ports", async, {}},
        {"manage_service", async, {text("action")}},
        {"set_com_ports_available", async, {boolean("enabled")}},
        {"get_com_ports_available", async, {}},
        {"set_embedded_service", async, {boolean("enabled")}},
        {"get_service_status", async, {}},
        // Session device settings and the workspace (service/).
        {"freeform_live_for_device", async, {text("devicePath")}},
        {"session_mount_read", async, {text("sessionId"), text("devicePath")}},
        {"is_active_freeform_session", async, {}},
        {"reset_workspace_scale", async, {text("devicePath")}},
        {"set_session_mount_pivot", async, {text("devicePath"), text("sessionId"), opt(vec3("position"))}},
        {"bake_workspace_to_mount", async, {opt(text("profile")), boolean("save"), opt(text("devicePath"))}},
        {"patch_session_workspace_transform", async, {text("devicePath"), text("sessionId"), any("transform"), opt(vec3("pivot"))}},
        {"apply_workspace_transform", async, {text("devicePath"), any("transform"), boolean("preserveCursor")}},
        {"apply_workspace_scale", async, {text("devicePath"), number("scale")}},
        {"get_merged_session_device_settings", async, {text("profile"), text("devicePath")}},
        {"patch_session_device_settings", async, {text("profile"), text("devicePath"), record("patch"), opt(text_list("removeFields"))}},
        {"clear_session_device_settings", async, {text("profile"), text("devicePath"), opt(text_list("fields")), opt(text("liveProfile"))}},
        {"reset_session_device_config", async, {text("profile"), text("devicePath"), opt(text_list("fields"))}},
        {"apply_session_device_settings_live", async, {text("profile"), text("devicePath"), record("settings"), opt(text("sessionId"))}},
        {"delete_session_device_settings", async, {text("profile"), text("devicePath")}},
        {"get_session_device_settings", async, {text("profile"), text("devicePath")}},
        {"save_session_device_settings", async, {text("profile"), text("devicePath"), record("settings")}},
        {"get_active_sessions", async, {}},
        // Pointing-device settings (hid/api).
        {"load_hid_settings", sync, {any("kind")}},
        {"save_hid_settings", sync, {any("settings")}},
        {"get_settings_metadata", sync, {}},
        {"get_default_hid_settings", async, {opt(any("kind"))}},
        // Gesture files and the pointing device's pair (hid/api).
        {"validate_gestures", sync, {text("content")}},
        {"export_to_file", sync, {text("path"), text("content")}},
        {"restore_default_gestures", sync, {}},
        {"delete_gesture_file", sync, {text("filename")}},
        {"save_gesture_file", sync, {text("filename"), text("content")}},
        {"read_gesture_file", sync, {text("filename")}},
        {"list_gesture_files", sync, {}},
        {"get_gestures_dir", sync, {}},
        {"load_dsl_gestures", async, {text("path")}},
        {"unregister_hid_pair", async, {}},
        {"get_registered_hid_pair", async, {}},
        {"register_hid_pair_and_run", async, {any("hapticDevice"), any("pointerDevice")}},
        // Pie menus (pie/).
        {"pie_reset_config", async, {}},
        {"pie_save_config", async, {record("config")}},
        {"pie_get_config", async, {}},
        // Triggers, actions and navigation features (triggers/, actions/, features/).
        {"clutch_inputs", sync, {}},
        {"is_clutch_engaged", sync, {}},
        {"is_navigation_armed", sync, {}},
        {"triggers_experiments_changed", sync, {}},
        {"shortcuts_reset_config", async, {}},
        {"shortcuts_save_config", async, {record("config")}},
        {"shortcuts_get_config", async, {}},
        {"mount_ramp_end", async, {}},
        {"mount_ramp_begin", async, {}},
        {"clutch_record_save", async, {text("profile"), text("devicePath")}},
        {"clutch_record_active", async, {}},
        {"clutch_record_stop", async, {}},
        {"clutch_record_start", async, {}},
        {"position_hold_toggle", async, {}},
        {"triggers_registration_status", async, {}},
        {"action_invoke", async, {record("spec")}},
        {"actions_get_catalog", async, {}},
        {"pie_send_keystroke", async, {text("accelerator")}},
        {"pie_reload_config", async, {}},
        // Demos (demos/).
        {"gamepad_set_params", async, {record("params")}},
        {"gamepad_stop", async, {}},
        {"gamepad_start", async, {text("deviceId"), record("params")}},
        {"cube_set_params", async, {record("params")}},
        {"cube_stop", async, {}},
        {"cube_start", async, {text("deviceId"), record("params"), opt(text("presetOverride"))}},
        {"gel_set_params", async, {number("stiffness"), number("damping")}},
        {"gel_stop", async, {}},
        {"gel_start", async, {text("deviceId"), opt(text("presetOverride"))}},
        // Firmware update (firmware/).
        {"install_udev_rules", async, {}},
        {"check_vaverode_direct_usb", sync, {}},
        {"clear_firmware_cache", async, {}},
        {"get_firmware_releases", async, {}},
        {"update_vaverode_firmware", async, {text("bin"), opt(text("fromVersion")), opt(text("toVersion")), opt(text("deviceType"))}},
        {"update_device_firmware", async, {text("deviceId"), text("firmwareVersion"), opt(text("fromVersion")), opt(text("toVersion")), opt(text("deviceType"))}},
    };
}

const char* expected(Kind k) {
    switch (k) {
    case Kind::Text: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::UInt: return "an unsigned 64-bit integer";
    case Kind::Any: return "any value";
    case Kind::Record: return "an object";
    case Kind::TextList: return "an array of strings";
    case Kind::Vec3: return "an array of three numbers";
    }
    return "a value";
}

bool reads_as(const Json& v, Kind k) {
    switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    case Kind::Number: return v.is_number();
    case Kind::UInt: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case Kind::Any: return true;
    case Kind::Record: return v.is_object();
    case Kind::TextList:
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!e.is_string()) return false;
        return true;
    case Kind::Vec3:
        if (!v.is_array() || v.size() != 3) return false;
        for (const auto& e : v)
            if (!e.is_number()) return false;
        return true;
    }
    return false;
}

}  // namespace

const std::vector<Row>& command_table() {
    static const std::vector<Row> table = make_table();
    return table;
}

const Row* find_row(std::string_view name) {
    static const auto index = [] {
        std::map<std::string_view, const Row*, std::less<>> m;
        for (const auto& r : command_table()) m.emplace(r.name, &r);
        return m;
    }();
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

Expected<std::monostate> bind_args(const Row& row, const Json& args) {
    using R = Expected<std::monostate>;
    const auto refuse = [&](std::string_view key, const std::string& why) {
        return R::failure("invalid args `" + std::string(key) + "` for command `" + std::string(row.name) + "`: " + why);
    };
    for (const auto& p : row.params) {
        const auto it = args.is_object() ? args.find(p.key) : args.end();
        if (it == args.end() || (p.optional && it->is_null())) {
            if (p.optional) continue;
            return refuse(p.key, "missing required key");
        }
        if (!reads_as(*it, p.kind))
            return refuse(p.key, std::string("invalid type: ") + framework::json_kind(*it) + ", expected " + expected(p.kind));
    }
    return std::monostate{};
}

std::string describe(const std::vector<Row>& rows) {
    std::string out;
    for (const auto& r : rows) {
        out += std::string(r.name) + (r.runs == Runs::Sync ? " sync\n" : " async\n");
    }
    return out;
}

}  // namespace device_manager::dispatcher
