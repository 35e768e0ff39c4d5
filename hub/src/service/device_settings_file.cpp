#include "service/device_settings_file.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "framework/log.hpp"
#include "service/json_text.hpp"

namespace device_manager::service::service_session_store {

namespace {

using framework::LogLevel;

Json object_or_empty(const std::optional<Json>& v) { return v && v->is_object() ? *v : Json::object(); }
Json member_object(const Json& o, std::string_view key) {
    if (!o.is_object()) return Json::object();
    const auto it = o.find(key);
    return it != o.end() && it->is_object() ? *it : Json::object();
}

// Absent, or anything but a non-negative integer, is the current schema.
std::uint64_t schema_of(const std::optional<Json>& v) {
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return schema_version;
}

Json migrate(framework::Store& store) {
    Json devices = Json::object();
    const Json legacy = object_or_empty(store.get("session_devices"));
    for (const auto& [key, value] : legacy.items()) {
        const auto sep = key.find("::");
        if (sep == std::string::npos) {
            log(LogLevel::Warn, "devices: migration: ignoring malformed session_devices key " + key);
            continue;
        }
        const std::string profile = key.substr(0, sep);
        std::string path = key.substr(sep + 2);
        if (const auto slash = path.find('/'); slash != std::string::npos) path[slash] = '#';
        Json entry = member_object(devices, path);
        Json profiles = member_object(entry, "profiles");
        profiles[profile] = value;
        entry["profiles"] = std::move(profiles);
        devices[path] = std::move(entry);
    }
    store.erase("session_devices");
    store.set("schema_version", schema_version);
    store.set("devices", json::key_ordered(devices));
    if (auto saved = store.save(); !saved)
        log(LogLevel::Error, "devices: migration write failed, will retry on the next read: " + saved.error());
    else
        log(LogLevel::Info, "devices: migrated " + std::to_string(devices.size()) + " device(s) to schema " +
                                std::to_string(schema_version));
    return devices;
}

Json prune(framework::Store& store) {
    const auto stored = store.get("devices");
    if (!stored || !stored->is_object()) return Json::object();
    Json devices = *stored;
    std::string dropped;
    for (auto& [path, entry] : devices.items()) {
        if (!entry.is_object()) continue;
        const auto config = entry.find("config");
        if (config == entry.end() || !config->is_object()) continue;
        for (const char* field : {"handedness", "gravity_compensation", "mount", "body_orientation"})
            if (config->erase(field) > 0) {
                if (!dropped.empty()) dropped += ", ";
                dropped += path + "." + field;
            }
        if (config->empty()) entry.erase(config);
    }
    if (!dropped.empty()) {
        log(LogLevel::Info, "devices: dropped Hub-saved " + dropped + " - the device holds these itself now");
        store.set("devices", json::key_ordered(devices));
        if (auto saved = store.save(); !saved)
            log(LogLevel::Warn, "devices: prune write failed, will retry on the next read: " + saved.error());
    }
    return devices;
}

}  // namespace

Expected<Json> read_devices_file(framework::Stores& stores) {
    auto store = stores.load(store_name);
    if (!store) {
        log(LogLevel::Error, "devices: failed to open device-settings.json");
        return Expected<Json>::failure(store.error());
    }
    auto& s = **store;
    const auto v = schema_of(s.get("schema_version"));
    // A file written by hand or by an older build may hold any order; the
    // devices are visited in key order.
    if (v == schema_version) return json::key_ordered(prune(s));
    if (v > schema_version) {
        log(LogLevel::Warn, "devices: store is schema " + std::to_string(v) + ", newer than this build's " +
                                std::to_string(schema_version) + " - reading, not migrating");
        return json::key_ordered(object_or_empty(s.get("devices")));
    }
    return json::key_ordered(migrate(s));
}

Done write_devices_file(framework::Stores& stores, Json devices) {
    auto store = stores.load(store_name);
    if (!store) return Done::failure(store.error());
    (*store)->set("schema_version", schema_version);
    // Device paths, profiles and settings blocks are all written in key order.
    (*store)->set("devices", json::key_ordered(std::move(devices)));
    return (*store)->save();
}


Json device_entry(const Json& devices, std::string_view device_path) { return member_object(devices, device_path); }
Json entry_config(const Json& entry) { return member_object(entry, "config"); }
Json entry_profiles(const Json& entry) { return member_object(entry, "profiles"); }

Json entry_defaults(const Json& entry) {
    const Json defaults = member_object(entry, "defaults");
    if (const auto values = defaults.find("values"); values != defaults.end() && values->is_object()) return *values;
    if (defaults.contains("trusted")) return Json::object();
    return defaults;
}

bool entry_trusted(const Json& entry) {
    const Json defaults = member_object(entry, "defaults");
    const auto it = defaults.find("trusted");
    return it != defaults.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace device_manager::service::service_session_store
