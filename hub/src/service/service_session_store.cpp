#include "service/service_session_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "framework/log.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"
#include "util/store.hpp"
#include "util/strings.hpp"

namespace device_manager::service::service_session_store {

namespace {

using framework::LogLevel;

// Every change of the file, from its read to its write.
framework::AsyncMutex& store_lock() {
    static framework::AsyncMutex lock;
    return lock;
}

}  // namespace

Task<Json> read_devices_map(framework::AppHandle& app) {
    auto locking = store_lock().lock();
    auto guard = co_await std::move(locking);
    auto devices = read_devices_file(app.stores());
    co_return devices ? std::move(*devices) : Json::object();
}

Task<Done> write_devices_map(framework::AppHandle& app, Json devices) {
    auto locking = store_lock().lock();
    auto guard = co_await std::move(locking);
    co_return write_devices_file(app.stores(), std::move(devices));
}

Task<Done> update_devices_map(framework::AppHandle& app, Edit edit) {
    auto locking = store_lock().lock();
    auto guard = co_await std::move(locking);
    auto devices = read_devices_file(app.stores());
    if (!devices) co_return Done::failure(devices.error());
    if (auto edited = edit(*devices); !edited) co_return edited;
    co_return write_devices_file(app.stores(), std::move(*devices));
}

Task<std::vector<std::pair<std::string, SessionDeviceSettings>>> lookup_for_profile(framework::AppHandle& app,
                                                                                    std::string profile) {
    auto reading = read_devices_map(app);
    const Json devices = co_await std::move(reading);
    std::vector<std::pair<std::string, SessionDeviceSettings>> found;
    for (const auto& [path, entry] : devices.items()) {
        const Json profiles = entry_profiles(entry);
        const auto it = profiles.find(profile);
        if (it == profiles.end()) continue;
        if (auto settings = service_json::read_value<SessionDeviceSettings>(*it))
            found.emplace_back(path, std::move(*settings));
    }
    co_return found;
}

namespace {
std::optional<SessionDeviceSettings> of_device(std::vector<std::pair<std::string, SessionDeviceSettings>> found,
                                               std::string_view device_path) {
    for (auto& [path, settings] : found)
        if (path == device_path) return std::move(settings);
    return std::nullopt;
}
}  // namespace

Task<std::optional<SessionDeviceSettings>> merged_settings(framework::AppHandle& app, std::string profile,
                                                           std::string device_path) {
    auto global_lookup = lookup_for_profile(app, std::string(global_profile));
    auto global = of_device(co_await std::move(global_lookup), device_path);
    auto own_lookup = lookup_for_profile(app, std::move(profile));
    auto own = of_device(co_await std::move(own_lookup), device_path);
    if (global && own) co_return merge_session_device_settings(*global, *own);
    co_return own ? std::move(own) : std::move(global);
}

SessionDeviceSettings merge_session_device_settings(const SessionDeviceSettings& base,
                                                    const SessionDeviceSettings& overlay) {
    const auto pick = [](const auto& over, const auto& under) { return over ? over : under; };
    SessionDeviceSettings out;
    out.basis = pick(overlay.basis, base.basis);
    out.preset = pick(overlay.preset, base.preset);
    out.damping = pick(overlay.damping, base.damping);
    out.force_gate = pick(overlay.force_gate, base.force_gate);
    out.force_scale = pick(overlay.force_scale, base.force_scale);
    out.shared_workspace_transform = pick(overlay.shared_workspace_transform, base.shared_workspace_transform);
    if (overlay.mount || base.mount) {
        const auto o = overlay.mount.value_or(service_json::MountTransform{});
        const auto b = base.mount.value_or(service_json::MountTransform{});
        out.mount = service_json::MountTransform{pick(o.position, b.position), pick(o.rotation, b.rotation),
                                                 pick(o.scale, b.scale)};
    }
    return out;
}

void strip_fields(SessionDeviceSettings& s, const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
        if (f == "basis") s.basis.reset();
        else if (f == "mount") s.mount.reset();
        else if (f == "preset") s.preset.reset();
        else if (f == "damping") s.damping.reset();
        else if (f == "force_gate") s.force_gate.reset();
        else if (f == "force_scale") s.force_scale.reset();
        else if (f == "shared_workspace_transform") s.shared_workspace_transform.reset();
        else if (f == "mount.position") { if (s.mount) s.mount->position.reset(); }
        else if (f == "mount.rotation") { if (s.mount) s.mount->rotation.reset(); }
        else if (f == "mount.scale") { if (s.mount) s.mount->scale.reset(); }
        else log(LogLevel::Warn, "devices: ignoring unknown field " + f);
    }
    if (s.mount && !s.mount->position && !s.mount->rotation && !s.mount->scale) s.mount.reset();
}

Task<bool> shared_workspace_transform_enabled(framework::AppHandle& app, std::string profile, std::string device_path) {
    const bool freeform = util::store::settings_switch_on(app, "freeformUnlocked");
    const bool experimental_ui = util::store::settings_switch_on(app, "experimentalUiVisible");
    auto merging = merged_settings(app, std::move(profile), std::move(device_path));
    const auto merged = co_await std::move(merging);
    if (!merged || !merged->shared_workspace_transform) co_return freeform;
    co_return *merged->shared_workspace_transform && (freeform || experimental_ui);
}

std::optional<recenter::Vec> session_view_center(bool freeform, std::string_view device_path) {
    if (!freeform) return std::nullopt;
    bool typed = false;
    const auto center = recenter::view_center(device_path, &typed);
    if (!typed)
        log(LogLevel::Warn,
            "[workspace-scale] no device type for " + std::string(device_path) + " ; using the Torvik3 view centre");
    return center;
}

namespace live = service_session_settings;

Task<std::optional<recenter::Vec>> session_reachable_center(std::string device_path, std::string session,
                                                            std::string device_type, std::string handedness,
                                                            recenter::Quaternion device_rotation) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto mount_read = live::read_config_data(live::session_config_path(device_path, "config/mount", session));
    auto basis_read = live::read_config_data(live::session_config_path(device_path, "config/basis", session));
    auto both = std::move(mount_read) && std::move(basis_read);
    const auto [mount, basis] = co_await std::move(both);
    if (!mount || !basis || !mount->is_object() || !basis->is_object()) co_return std::nullopt;
    const auto transform = mount->find("transform");
    const auto permutation = basis->find("permutation");
    if (transform == mount->end() || permutation == basis->end() || !permutation->is_string()) co_return std::nullopt;
    co_return recenter::recenter_center(mount_bake::Trs::from_wire(*transform), permutation->get<std::string>(),
                                        device_rotation, device_type, handedness);
}

namespace {

using service_management::ServicePath;

bool is_empty(const SessionDeviceSettings& s) {
    return !s.basis && !s.mount && !s.preset && !s.damping && !s.force_gate && !s.force_scale &&
           !s.shared_workspace_transform;
}

double sanitized_scale(double v) { return std::isfinite(v) ? std::clamp(std::abs(v), 0.1, 10.0) : 1.0; }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// The block stored under the profile: none when absent, the reader's error
// when it does not read.
Expected<std::optional<SessionDeviceSettings>> stored_block(const Json& profiles, const std::string& profile) {
    using Out = Expected<std::optional<SessionDeviceSettings>>;
    const auto it = profiles.find(profile);
    if (it == profiles.end()) return std::optional<SessionDeviceSettings>{};
    auto read = service_json::read_value<SessionDeviceSettings>(*it);
    if (!read) return Out::failure(read.error());
    return std::optional<SessionDeviceSettings>(std::move(*read));
}

// Puts the profiles under the entry and the entry under the path, dropping
// each when it is left empty.
void put_pruned(Json& devices, const std::string& device_path, Json entry, Json profiles) {
    if (profiles.empty()) entry.erase("profiles");
    else entry["profiles"] = std::move(profiles);
    if (entry.empty()) devices.erase(device_path);
    else devices[device_path] = std::move(entry);
}

// The device's profiles changed under the store's lock, pruned afterwards.
Task<Done> update_profiles(framework::AppHandle& app, std::string device_path, std::function<Done(Json&)> edit) {
    return update_devices_map(app, [device_path = std::move(device_path), edit = std::move(edit)](Json& devices) {
        Json entry = device_entry(devices, device_path);
        Json profiles = entry_profiles(entry);
        if (auto done = edit(profiles); !done) return done;
        put_pruned(devices, device_path, std::move(entry), std::move(profiles));
        return Done(std::monostate{});
    });
}

Task<void> apply_to_profile(std::string profile, std::string device_path, SessionDeviceSettings settings) {
    auto finding = live::find_sessions_by_profile(std::move(profile));
    const auto ids = co_await std::move(finding);
    for (const auto& id : ids) {
        auto applying = live::apply_fields(device_path, id, settings);
        (void)co_await std::move(applying);
    }
}

// A block written: logged, its rotation noted, and the same sent to the profile's sessions.
Task<void> after_store(framework::AppHandle& app, std::string_view verb, std::string profile, std::string device_path,
                       SessionDeviceSettings settings) {
    log(LogLevel::Info, "devices: " + std::string(verb) + " " + device_path + " profile " + profile);
    auto noting = live::note_rotation_saved(app, device_path, profile, settings);
    co_await std::move(noting);
    auto applying = apply_to_profile(std::move(profile), std::move(device_path), std::move(settings));
    co_await std::move(applying);
}

bool mount_field(std::string_view f) { return f == "mount" || f.starts_with("mount."); }

// The arm's own mount turns: an orientation mode that mounts it, or a device
// mount with a rotation. Older services without the experimental API have none.
Task<bool> device_mount_active(std::string device_path) {
    auto versioning = service_management::get_service_version();
    const auto version = util::strings::semver_triple(co_await std::move(versioning));
    if (version <= util::strings::Triple{3, 5, 5}) {
        auto experimental = service_management::experimental_api_enabled();
        if (!co_await std::move(experimental)) co_return false;
    }
    const auto prefix = live::route_prefix(device_path);
    auto orientation_read = live::read_config_data(ServicePath(prefix).literal("config/body_orientation").str());
    const auto orientation = co_await std::move(orientation_read);
    if (orientation && orientation->is_object()) {
        const auto mode = orientation->find("trigger_mode");
        if (mode != orientation->end() && mode->is_string() &&
            (*mode == "sensor" || *mode == "inkwell" || *mode == "continuous"))
            co_return true;
    }
    auto mount_read = live::read_config_data(ServicePath(prefix).literal("config/mount").query("scope", "device").str());
    const auto mount = co_await std::move(mount_read);
    if (!mount || !mount->is_object()) co_return false;
    const auto transform = mount->find("transform");
    if (transform == mount->end() || !transform->is_object()) co_return false;
    const auto rotation = transform->find("rotation");
    if (rotation == transform->end()) co_return false;
    co_return !live::is_identity_rotation(*rotation);
}

Task<void> warn_saved_rotation_over_device_mount(framework::AppHandle& app, std::string device_path, std::string label,
                                                 SessionDeviceSettings settings, Notify notify) {
    if (!settings.mount || !settings.mount->rotation) co_return;
    const auto& r = *settings.mount->rotation;
    if (live::is_identity_rotation(Json{{"x", r.x}, {"y", r.y}, {"z", r.z}, {"w", r.w}})) co_return;
    const std::string key = device_path + "|" + label;
    const auto acks = util::store::settings_value_or_default(app, live::rotation_ack_key, Json::object());
    if (acks.is_object() && acks.contains(key)) co_return;
    auto checking = device_mount_active(device_path);
    if (!co_await std::move(checking)) co_return;
    auto claim = live::claim_rotation_ack(app, key, "warned");
    if (!co_await std::move(claim)) co_return;
    log(LogLevel::Warn, "[session-settings] " + label + " replays a saved mount.rotation on " + device_path +
                            " over an active device mount: the two rotations compose");
    if (util::store::settings_value_or_default(app, "notifications", true) == Json(false) || !notify) co_return;
    notify(util::store::backend_translation(app, "savedMountRotationOverDeviceTitle", "Mount rotation"),
           util::store::backend_translation(
               app, "savedMountRotationOverDeviceMessage",
               "A saved profile rotation now adds to the device mount rotation. Check the profile's mount if the "
               "workspace looks turned twice."));
}

}  // namespace

Task<void> replay_session_device_settings(framework::AppHandle& app, std::string profile, std::string session,
                                          Notify notify) {
    if (sessions::is_hub_internal_profile(profile)) co_return;
    auto global_lookup = lookup_for_profile(app, std::string(global_profile));
    auto global = co_await std::move(global_lookup);
    auto own_lookup = lookup_for_profile(app, profile);
    auto own = co_await std::move(own_lookup);
    if (global.empty() && own.empty()) co_return;
    struct Arm {
        std::optional<SessionDeviceSettings> global, own;
    };
    std::map<std::string, Arm> arms;
    for (auto& [path, block] : global) arms[path].global = std::move(block);
    for (auto& [path, block] : own) arms[path].own = std::move(block);
    log(LogLevel::Info, "devices: replaying " + std::to_string(arms.size()) + " device(s) for " + profile +
                            " on session " + session);
    for (auto& [path, arm] : arms) {
        const bool own_rotation = arm.own && arm.own->mount && arm.own->mount->rotation;
        SessionDeviceSettings settings = arm.global && arm.own ? merge_session_device_settings(*arm.global, *arm.own)
                                         : arm.own             ? *arm.own
                                                               : *arm.global;
        auto warning = warn_saved_rotation_over_device_mount(
            app, path, own_rotation ? profile : std::string(global_profile), settings, notify);
        co_await std::move(warning);
        auto applying = live::apply_fields(path, session, std::move(settings));
        (void)co_await std::move(applying);
    }
}

Task<Done> store_session_device_patch(framework::AppHandle& app, std::string profile, std::string device_path,
                                     SessionDeviceSettings patch, Fields remove) {
    auto update = update_profiles(app, device_path, [&](Json& profiles) -> Done {
        auto stored = stored_block(profiles, profile);
        if (!stored) return Done::failure(stored.error());
        auto block = merge_session_device_settings(stored->value_or(SessionDeviceSettings{}), patch);
        if (patch.mount) block.preset.reset();
        else if (patch.preset) block.mount.reset();
        if (remove) strip_fields(block, *remove);
        if (block.mount && block.mount->scale) {
            auto& scale = *block.mount->scale;
            scale = {sanitized_scale(scale.x), sanitized_scale(scale.y), sanitized_scale(scale.z)};
        }
        if (is_empty(block)) profiles.erase(profile);
        else profiles[profile] = service_json::to_value(block);
        return std::monostate{};
    });
    co_return co_await std::move(update);
}

Task<Done> patch_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path,
                                         SessionDeviceSettings patch, Fields remove) {
    auto storing = store_session_device_patch(app, profile, device_path, patch, std::move(remove));
    if (auto done = co_await std::move(storing); !done) co_return done;
    auto stored = after_store(app, "patched", std::move(profile), std::move(device_path), std::move(patch));
    co_await std::move(stored);
    co_return std::monostate{};
}

Task<Done> save_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path,
                                        SessionDeviceSettings settings) {
    auto update = update_profiles(app, device_path, [&](Json& profiles) -> Done {
        profiles[profile] = service_json::to_value(settings);
        return std::monostate{};
    });
    if (auto done = co_await std::move(update); !done) co_return done;
    auto stored = after_store(app, "saved", std::move(profile), std::move(device_path), std::move(settings));
    co_await std::move(stored);
    co_return std::monostate{};
}

Task<Done> clear_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path,
                                         Fields fields, std::optional<std::string> live_profile) {
    auto update = update_profiles(app, device_path, [&](Json& profiles) -> Done {
        if (!fields) {
            profiles.erase(profile);
        } else {
            auto stored = stored_block(profiles, profile);
            if (!stored) return Done::failure(stored.error());
            if (auto& block = *stored) {
                strip_fields(*block, *fields);
                if (is_empty(*block)) profiles.erase(profile);
                else profiles[profile] = service_json::to_value(*block);
            }
        }
        return std::monostate{};
    });
    if (auto done = co_await std::move(update); !done) co_return done;
    log(LogLevel::Info, "devices: cleared " + device_path + " profile " + profile + " (" +
                            (fields ? joined(*fields, ", ") : std::string("all fields")) + ")");

    Fields names;
    if (fields) {
        names.emplace();
        for (const auto& f : *fields) names->push_back(mount_field(f) ? "mount" : f);
        std::sort(names->begin(), names->end());
        names->erase(std::unique(names->begin(), names->end()), names->end());
    }
    const std::string target_profile = live_profile.value_or(profile);
    auto resetting = reset_session_device_config(target_profile, device_path, names);
    co_await std::move(resetting);

    if (fields && std::none_of(fields->begin(), fields->end(), [](const std::string& f) { return mount_field(f); }))
        co_return std::monostate{};
    auto merging = merged_settings(app, profile, device_path);
    const auto merged = co_await std::move(merging);
    if (!merged || (!merged->mount && !merged->preset)) co_return std::monostate{};
    SessionDeviceSettings placement;
    placement.mount = merged->mount;
    placement.preset = merged->preset;
    auto applying = apply_to_profile(target_profile, std::move(device_path), std::move(placement));
    co_await std::move(applying);
    co_return std::monostate{};
}

Task<Done> delete_session_device_settings(framework::AppHandle& app, std::string profile, std::string device_path) {
    auto update = update_profiles(app, device_path, [&](Json& profiles) -> Done {
        profiles.erase(profile);
        return std::monostate{};
    });
    if (auto done = co_await std::move(update); !done) co_return done;
    log(LogLevel::Info, "devices: deleted " + device_path + " profile " + profile);
    co_return std::monostate{};
}

Task<Expected<std::optional<SessionDeviceSettings>>> stored_session_device_settings(framework::AppHandle& app,
                                                                                    std::string profile,
                                                                                    std::string device_path) {
    auto reading = read_devices_map(app);
    const Json devices = co_await std::move(reading);
    co_return stored_block(entry_profiles(device_entry(devices, device_path)), profile);
}

Task<void> reset_session_device_config(std::string profile, std::string device_path, Fields names) {
    const auto wanted = [&](std::string_view name) {
        return !names || std::find(names->begin(), names->end(), name) != names->end();
    };
    if (std::none_of(reset_targets.begin(), reset_targets.end(), [&](const auto& t) { return wanted(t.first); }))
        co_return;
    auto finding = live::find_sessions_by_profile(std::move(profile));
    const auto ids = co_await std::move(finding);
    for (const auto& id : ids)
        for (const auto& [name, route] : reset_targets) {
            if (!wanted(name)) continue;
            const auto path = live::session_config_path(device_path, route, id);
            auto call = service_management::service_call_raw("DELETE", path);
            const auto reply = co_await std::move(call);
            if (!reply) log(LogLevel::Warn, "devices: reset " + path + " failed: " + reply.error());
            else if (!reply->success())
                log(LogLevel::Warn,
                    "devices: reset " + path + " rejected (HTTP " + reply->status_line() + "): " + reply->body);
        }
}

}  // namespace device_manager::service::service_session_store
