#include "service/service_session_store.hpp"

#include <algorithm>
#include <cstdint>

#include "framework/log.hpp"
#include "util/store.hpp"

namespace device_manager::service::service_session_store {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

using framework::LogLevel;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

// Every change of the file, from its read to its write.
framework::AsyncMutex& store_lock() {
    static framework::AsyncMutex lock;
    return lock;
}

}  // namespace

std::optional<std::string> started_time_key(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto a = text.find_first_not_of(space);
    if (a == std::string_view::npos) return std::nullopt;
    std::string t(text.substr(a, text.find_last_not_of(space) - a + 1));
    std::replace(t.begin(), t.end(), 'T', ' ');
    const auto dot = t.find('.');
    const std::string_view whole = std::string_view(t).substr(0, dot);
    const std::string_view fraction = dot == std::string::npos ? std::string_view() : std::string_view(t).substr(dot + 1);
    if (whole.size() != 19) return std::nullopt;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (want == '0' ? !digit(whole[i]) : whole[i] != want) return std::nullopt;
    }
    if (!std::all_of(fraction.begin(), fraction.end(), digit)) return std::nullopt;
    std::string key(whole);
    key += '.';
    key += fraction;
    if (fraction.size() < 9) key.append(9 - fraction.size(), '0');
    return key;
}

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

}  // namespace device_manager::service::service_session_store
