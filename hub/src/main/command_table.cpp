#include "main/command_table.hpp"

#include <map>

#include "framework/json_kind.hpp"

namespace device_manager::dispatcher {

namespace {

using Json = device_manager::ordered_json;

constexpr Runs sync = Runs::Sync;
constexpr Runs async = Runs::Async;
constexpr std::string_view built = {};
constexpr std::string_view pending(std::string_view tag) { return tag; }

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
        // The shell's own commands.
        {"set_crash_reporting", "19.108", sync, built, {boolean("enabled")}},
        {"set_tray_tooltip", "19.108", sync, built, {text("tooltip")}},
        {"unlock_secrets", "19.108", sync, built, {text("key")}},
        {"open_main_to_events", "19.108", sync, built, {}},
        {"set_notifications_enabled", "19.108", async, built, {boolean("enabled")}},
        // Answered by the dispatcher itself.
        {"cube_config", "19.110", sync, built, {}},
        {"gel_config", "19.110", sync, built, {}},
        {"get_pie_data", "19.110", sync, built, {}},
        {"close_pie", "19.110", sync, built, {}},
        // Auxiliary windows.
        {"get_hid_debug_state", "19.112", sync, built, {}},
        {"get_monitor_bounds_info", "19.112", sync, built, {}},
        {"open_hid_debug_window", "19.112", async, built, {}},
        {"close_hid_debug_window", "19.112", async, built, {}},
        {"open_logs_window", "19.112", async, built, {}},
        {"get_overlay_data", "19.115", sync, built, {}},
        {"dismiss_overlay_entry", "19.115", sync, built, {text("key"), uint("rev")}},
        {"dismiss_empty_overlay", "19.115", sync, built, {}},
        {"focus_overlay_entry", "19.115", sync, built, {text("key")}},
        {"check_and_clear_safety_nav_pending", "19.115", sync, built, {}},
        {"pie_lock_cursor", "19.116", sync, built, {boolean("lock")}},
        {"show_pie", "19.116", async, built, {record("context")}},
        // Telemetry.
        {"telemetry_record", "19.120", sync, built, {text("event"), any("props")}},
        {"set_telemetry_enabled", "19.120", sync, built, {boolean("enabled")}},
        // Device settings, safety, triggers, configuration, names.
        {"get_device_settings", "20.101", async, built, {text("devicePath")}},
        {"save_device_setting", "20.101", async, built, {text("devicePath"), text("field"), any("value")}},
        {"clear_device_setting", "20.101", async, built, {text("devicePath"), opt(text("field"))}},
        {"get_device_defaults", "20.101", async, built, {text("devicePath")}},
        {"get_safety_settings", "20.102", async, built, {}},
        {"save_safety_settings", "20.102", async, built, {record("settings")}},
        {"get_safety_config", "20.102", async, built, {text("deviceId"), opt(text("session"))}},
        {"set_safety_config", "20.102", async, built, {text("deviceId"), any("patch"), opt(text("session"))}},
        {"release_motor_driver", "20.102", async, built, {text("deviceId")}},
        {"get_body_orientation_trigger", "20.103", async, built, {text("deviceId")}},
        {"set_body_orientation_trigger", "20.103", async, built, {text("deviceId"), text("triggerMode")}},
        {"set_handedness", "20.105", async, built, {text("deviceId"), text("handedness")}},
        {"set_home_return", "20.105", async, built, {text("deviceId"), boolean("enabled")}},
        {"set_gravity_compensation", "20.105", async, built, {text("deviceId"), boolean("enabled"), number("factor")}},
        {"get_device_mount", "20.105", async, built, {text("deviceId")}},
        {"set_device_mount_rotation", "20.105", async, built, {text("deviceId"), any("rotation")}},
        {"reset_device_mount", "20.105", async, built, {text("deviceId")}},
        {"reset_device_config", "20.105", async, built, {text("deviceId"), text("field")}},
        {"save_device_configuration_to_eeprom", "20.105", async, built, {text("deviceId")}},
        {"get_device_name", "20.106", async, built, {text("deviceId")}},
        {"get_device_name_static", "20.106", async, built, {text("deviceId"), text("serialNumber"), opt(text("deviceType"))}},
        {"get_device_extras", "20.106", async, built, {}},
        // Service host and events.
        {"clear_activity_events", "0.17", sync, built, {}},
        {"get_activity_events", "0.17", sync, built, {}},
        {"get_device_pairings", "0.17", sync, built, {}},
        {"set_device_pairing", "0.17", async, built, {text("baseId"), opt(text("gripId"))}},
        {"restart_event_stream", "0.17", async, built, {}},
        {"get_sdk_channel_info", "0.17", async, built, {}},
        {"set_service_settings", "0.17", async, built, {text("settings")}},
        {"get_service_settings", "0.17", async, built, {}},
        {"get_service_ports", "0.17", async, built, {}},
        {"manage_service", "0.17", async, built, {text("action")}},
        {"set_com_ports_available", "0.17", async, built, {boolean("enabled")}},
        {"get_com_ports_available", "0.17", async, built, {}},
        {"set_embedded_service", "0.17", async, built, {boolean("enabled")}},
        {"get_service_status", "0.17", async, built, {}},
        // Session device settings and the workspace.
        {"freeform_live_for_device", "0.21", async, built, {text("devicePath")}},
        {"session_mount_read", "0.21", async, built, {text("sessionId"), text("devicePath")}},
        {"is_active_freeform_session", "0.21", async, built, {}},
        {"reset_workspace_scale", "0.21", async, built, {text("devicePath")}},
        {"set_session_mount_pivot", "0.21", async, built, {text("devicePath"), text("sessionId"), opt(vec3("position"))}},
        {"bake_workspace_to_mount", "0.21", async, built, {opt(text("profile")), boolean("save"), opt(text("devicePath"))}},
        {"patch_session_workspace_transform", "0.21", async, built, {text("devicePath"), text("sessionId"), any("transform"), opt(vec3("pivot"))}},
        {"apply_workspace_transform", "0.21", async, built, {text("devicePath"), any("transform"), boolean("preserveCursor")}},
        {"apply_workspace_scale", "0.21", async, built, {text("devicePath"), number("scale")}},
        {"get_merged_session_device_settings", "0.21", async, built, {text("profile"), text("devicePath")}},
        {"patch_session_device_settings", "0.21", async, built, {text("profile"), text("devicePath"), record("patch"), opt(text_list("removeFields"))}},
        {"clear_session_device_settings", "0.21", async, built, {text("profile"), text("devicePath"), opt(text_list("fields")), opt(text("liveProfile"))}},
        {"reset_session_device_config", "0.21", async, built, {text("profile"), text("devicePath"), opt(text_list("fields"))}},
        {"apply_session_device_settings_live", "0.21", async, built, {text("profile"), text("devicePath"), record("settings"), opt(text("sessionId"))}},
        {"delete_session_device_settings", "0.21", async, built, {text("profile"), text("devicePath")}},
        {"get_session_device_settings", "0.21", async, built, {text("profile"), text("devicePath")}},
        {"save_session_device_settings", "0.21", async, built, {text("profile"), text("devicePath"), record("settings")}},
        {"get_active_sessions", "0.21", async, built, {}},
        // HID settings.
        {"load_hid_settings", "0.26", sync, built, {any("kind")}},
        {"save_hid_settings", "0.26", sync, built, {any("settings")}},
        {"get_settings_metadata", "0.26", sync, built, {}},
        {"get_default_hid_settings", "0.26", async, built, {opt(any("kind"))}},
        // HID engine.
        {"validate_gestures", "0.27", sync, built, {text("content")}},
        {"export_to_file", "0.27", sync, built, {text("path"), text("content")}},
        {"restore_default_gestures", "0.27", sync, built, {}},
        {"delete_gesture_file", "0.27", sync, built, {text("filename")}},
        {"save_gesture_file", "0.27", sync, built, {text("filename"), text("content")}},
        {"read_gesture_file", "0.27", sync, built, {text("filename")}},
        {"list_gesture_files", "0.27", sync, built, {}},
        {"get_gestures_dir", "0.27", sync, built, {}},
        {"load_dsl_gestures", "0.27", async, built, {text("path")}},
        {"unregister_hid_pair", "0.27", async, built, {}},
        {"get_registered_hid_pair", "0.27", async, built, {}},
        {"register_hid_pair_and_run", "0.27", async, built, {any("hapticDevice"), any("pointerDevice")}},
        // Pie menus.
        {"pie_reset_config", "0.28", async, built, {}},
        {"pie_save_config", "0.28", async, built, {record("config")}},
        {"pie_get_config", "0.28", async, built, {}},
        // Triggers, actions and navigation features.
        {"clutch_inputs", "0.29", sync, built, {}},
        {"is_clutch_engaged", "0.29", sync, built, {}},
        {"is_navigation_armed", "0.29", sync, built, {}},
        {"triggers_experiments_changed", "0.29", sync, built, {}},
        {"shortcuts_reset_config", "0.29", async, built, {}},
        {"shortcuts_save_config", "0.29", async, built, {record("config")}},
        {"shortcuts_get_config", "0.29", async, built, {}},
        {"mount_ramp_end", "0.29", async, built, {}},
        {"mount_ramp_begin", "0.29", async, built, {}},
        {"clutch_record_save", "0.29", async, built, {text("profile"), text("devicePath")}},
        {"clutch_record_active", "0.29", async, built, {}},
        {"clutch_record_stop", "0.29", async, built, {}},
        {"clutch_record_start", "0.29", async, built, {}},
        {"position_hold_toggle", "0.29", async, built, {}},
        {"triggers_registration_status", "0.29", async, built, {}},
        {"action_invoke", "0.29", async, built, {record("spec")}},
        {"actions_get_catalog", "0.29", async, built, {}},
        {"pie_send_keystroke", "0.29", async, built, {text("accelerator")}},
        {"pie_reload_config", "0.29", async, built, {}},
        // Demos.
        {"gamepad_set_params", "0.30", async, built, {record("params")}},
        {"gamepad_stop", "0.30", async, built, {}},
        {"gamepad_start", "0.30", async, built, {text("deviceId"), record("params")}},
        {"cube_set_params", "0.30", async, built, {record("params")}},
        {"cube_stop", "0.30", async, built, {}},
        {"cube_start", "0.30", async, built, {text("deviceId"), record("params"), opt(text("presetOverride"))}},
        {"gel_set_params", "0.30", async, built, {number("stiffness"), number("damping")}},
        {"gel_stop", "0.30", async, built, {}},
        {"gel_start", "0.30", async, built, {text("deviceId"), opt(text("presetOverride"))}},
        // Firmware update.
        {"install_udev_rules", "0.31", async, built, {}},
        {"check_vaverode_direct_usb", "0.31", sync, built, {}},
        {"clear_firmware_cache", "0.31", async, built, {}},
        {"get_firmware_releases", "0.31", async, built, {}},
        {"update_vaverode_firmware", "0.31", async, built, {text("bin"), opt(text("fromVersion")), opt(text("toVersion")), opt(text("deviceType"))}},
        {"update_device_firmware", "0.31", async, built, {text("deviceId"), text("firmwareVersion"), opt(text("fromVersion")), opt(text("toVersion")), opt(text("deviceType"))}},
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
        out += std::string(r.name) + " " + std::string(r.part) + (r.runs == Runs::Sync ? " sync " : " async ");
        out += r.built() ? std::string("built") : "pending [" + std::string(r.pending) + "]";
        out += "\n";
    }
    return out;
}

}  // namespace device_manager::dispatcher
