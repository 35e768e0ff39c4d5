#include "service/mount_bake.hpp"

#include <algorithm>
#include <cstring>

#include "features/navigation_owners.hpp"
#include "framework/log.hpp"
#include "service/config_replies.hpp"
#include "service/integrations.hpp"
#include "service/service_events.hpp"
#include "service/service_management.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "service/workspace_transform.hpp"
#include "util/store.hpp"

namespace device_manager::service::mount_bake {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace live = service_session_settings;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

framework::AsyncMutex& bake_lock() {
    static framework::AsyncMutex lock;
    return lock;
}

MountTransform mount_of(const Trs& t) {
    return {service_json::Vec3{t.translation[0], t.translation[1], t.translation[2]},
            service_json::Quat{t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]},
            service_json::Vec3{t.scale[0], t.scale[1], t.scale[2]}};
}

// Exactly the same ten numbers; a NaN differs from everything.
bool same_mount(const Trs& a, const Trs& b) {
    return a.rotation == b.rotation && a.translation == b.translation && a.scale == b.scale;
}

std::string listed(const std::vector<Target>& targets) {
    std::string out;
    for (const auto& t : targets) out += (out.empty() ? "" : ", ") + t.session_id + "@" + t.device_path;
    return out;
}

struct Rollback {
    std::string detail;
};

Task<BakeResult> run_locked(BakeIo& io, std::optional<std::string> profile, std::optional<std::string> device_path,
                            bool save) {
    auto fetching = io.fetch_sessions();
    const auto selected = select_sessions(co_await std::move(fetching), profile);
    std::vector<Target> targets;
    for (const auto& [id, session_profile] : selected) {
        auto listing = io.device_paths(id);
        for (auto& path : co_await std::move(listing)) targets.push_back({id, session_profile, std::move(path)});
    }
    auto filtered = filter_targets(std::move(targets), device_path, io.owners());
    log(LogLevel::Info, "[mount-bake] targets kept: [" + listed(filtered.kept) + "]; dropped (other device's session): [" +
                            listed(filtered.dropped) + "]");
    if (filtered.kept.empty()) co_return NothingToBake{};
    if (io.navigation_armed()) co_return Refused{BakeRefusal::NavigationActive};

    std::vector<Plan> plans;
    for (auto& target : filtered.kept) {
        auto reading = io.read_state(target);
        const auto state = co_await std::move(reading);
        if (!state) co_return Failed{target.session_id + ": " + state.error(), false, {}};
        const auto folded = bake(state->first, state->second);
        if (const auto* refusal = std::get_if<BakeRefusal>(&folded)) co_return Refused{*refusal};
        const auto& f = std::get<Folded>(folded);
        plans.push_back({std::move(target), state->second, f.mount, f.workspace});
    }

    Baked baked{{}, save, std::nullopt};
    std::vector<std::string> baked_profiles;
    auto beginning = io.ramp_begin();
    if (const auto begun = co_await std::move(beginning); !begun)
        log(LogLevel::Warn, "[mount-bake] ramp begin failed: " + begun.error());

    std::vector<std::string> profiles;
    for (const auto& p : plans)
        if (std::find(profiles.begin(), profiles.end(), p.target.profile) == profiles.end())
            profiles.push_back(p.target.profile);
    for (const auto& group : profiles) {
        std::vector<const Plan*> of_group;
        for (const auto& p : plans)
            if (p.target.profile == group) of_group.push_back(&p);
        for (const Plan* p : of_group) {
            std::optional<Rollback> failure;
            auto posting = io.post_mount(p->target, mount_of(p->mount));
            if (const auto posted = co_await std::move(posting); !posted) {
                failure = Rollback{"mount: " + posted.error()};
            } else {
                auto resetting = io.reset_workspace(p->target, p->workspace);
                if (const auto reset = co_await std::move(resetting); !reset)
                    failure = Rollback{"workspace: " + reset.error()};
            }
            if (failure) {
                auto restoring = io.post_mount(p->target, mount_of(p->previous_mount));
                const auto restored = co_await std::move(restoring);
                io.ramp_end();
                co_return Failed{std::move(failure->detail), static_cast<bool>(restored), std::move(baked_profiles)};
            }
        }
        if (save) {
            std::vector<std::string> keys;
            std::vector<bool> owners;
            for (const Plan* p : of_group) {
                keys.push_back(p->target.device_path);
                owners.push_back(io.owners().owns(p->target.session_id, device_id_of(p->target.device_path)));
            }
            for (const auto index : first_per_device(keys, owners)) {
                const Plan& chosen = *of_group[index];
                const bool differing = std::any_of(of_group.begin(), of_group.end(), [&](const Plan* p) {
                    return p->target.device_path == chosen.target.device_path &&
                           !same_mount(p->previous_mount, chosen.previous_mount);
                });
                if (differing)
                    log(LogLevel::Warn, "[mount-bake] sessions of " + group + " on " + chosen.target.device_path +
                                            " hold different mounts; saving the newest (" + chosen.target.session_id + ")");
                auto saving = io.save_mount(group, chosen.target.device_path, mount_of(chosen.mount));
                if (const auto saved = co_await std::move(saving); !saved) {
                    baked.saved = false;
                    if (!baked.save_error) baked.save_error = saved.error();
                }
            }
        }
        baked_profiles.push_back(group);
    }
    io.ramp_end();
    for (const auto& p : plans)
        baked.sessions.push_back({p.target.session_id, p.target.profile, p.target.device_path, baked_mount(p.mount)});
    co_return baked;
}

}  // namespace

Task<Expected<std::pair<Trs, Trs>>> read_session_state(Target target) {
    using Out = Expected<std::pair<Trs, Trs>>;
    auto reading = workspace_transform::read_workspace_transform(target.device_path, target.session_id);
    const auto workspace = co_await std::move(reading);
    if (!workspace) co_return Out::failure("couldn't read the workspace transform");
    auto call = service_management::service_call_raw(
        "GET", live::session_config_path(target.device_path, "config/mount", target.session_id));
    const auto reply = co_await std::move(call);
    if (!reply) co_return Out::failure(std::string(live::unreachable));
    auto data = config_replies::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
    if (!data) co_return Out::failure(data.error());
    const auto transform = data->is_object() ? data->find("transform") : data->end();
    if (!data->is_object() || transform == data->end()) co_return Out::failure("the mount has no transform");
    co_return std::pair{Trs::from_wire(*workspace), Trs::from_wire(*transform)};
}

LiveIo::LiveIo(framework::AppHandle& app)
    : _app(app), _owners{[](std::string_view s) { return features::navigation_owners::known(s); },
                         [](std::string_view s, std::string_view d) { return features::navigation_owners::owns(s, d); }} {}

Task<sessions::SessionList> LiveIo::fetch_sessions() {
    auto fetching = live::fetch_sessions();
    co_return co_await std::move(fetching);
}

Task<std::vector<std::string>> LiveIo::device_paths(std::string session) {
    auto listing = live::snapshot_device_paths(std::move(session));
    co_return co_await std::move(listing);
}

const OwnerLookup& LiveIo::owners() { return _owners; }

bool LiveIo::navigation_armed() { return integrations::navigation_announced(); }

Task<Expected<std::pair<Trs, Trs>>> LiveIo::read_state(Target target) {
    auto reading = read_session_state(std::move(target));
    co_return co_await std::move(reading);
}

Task<Done> LiveIo::ramp_begin() {
    auto beginning = integrations::mount_ramp_begin();
    co_return co_await std::move(beginning);
}

Task<Done> LiveIo::post_mount(Target target, MountTransform mount) {
    service_json::SessionDeviceSettings settings;
    settings.mount = std::move(mount);
    auto applying = live::apply_fields(std::move(target.device_path), std::move(target.session_id), std::move(settings));
    co_return co_await std::move(applying);
}

Task<Done> LiveIo::reset_workspace(Target target, Trs workspace) {
    auto patching = workspace_transform::patch_workspace_transform_about(
        std::move(target.device_path), std::move(target.session_id), workspace.to_wire(), std::nullopt);
    co_return co_await std::move(patching);
}

Task<Done> LiveIo::save_mount(std::string profile, std::string device_path, MountTransform mount) {
    service_json::SessionDeviceSettings patch;
    patch.mount = std::move(mount);
    auto storing = service_session_store::store_session_device_patch(_app, profile, device_path, patch);
    if (auto stored = co_await std::move(storing); !stored) co_return stored;
    auto noting = live::note_rotation_saved(_app, device_path, profile, std::move(patch));
    co_await std::move(noting);
    Json payload = Json::object();
    payload["profile"] = profile;
    payload["device_path"] = device_path;
    _app.emit("session-settings-saved", payload);
    co_return std::monostate{};
}

void LiveIo::ramp_end() {
    _app.runtime().spawn([]() -> Task<void> {
        auto ending = integrations::mount_ramp_end();
        if (const auto ended = co_await std::move(ending); !ended)
            log(LogLevel::Warn, "[mount-bake] ramp end failed: " + ended.error());
    }());
}

Task<BakeResult> run_bake(BakeIo& io, std::optional<std::string> profile, std::optional<std::string> device_path,
                          bool save) {
    auto locking = bake_lock().lock();
    auto guard = co_await std::move(locking);
    auto running = run_locked(io, std::move(profile), std::move(device_path), save);
    auto result = co_await std::move(running);
    log(LogLevel::Info, "[mount-bake] " + debug_text(result));
    co_return result;
}

Task<BakeResult> run_bake_live_for(framework::AppHandle& app, std::optional<std::string> profile,
                                   std::optional<std::string> device_path, bool save) {
    LiveIo io(app);
    auto running = run_bake(io, std::move(profile), std::move(device_path), save);
    co_return co_await std::move(running);
}

Task<BakeResult> run_bake_live(framework::AppHandle& app) {
    auto running = run_bake_live_for(app, std::nullopt, std::nullopt, true);
    co_return co_await std::move(running);
}

void notify_bake_result_with(framework::AppHandle& app, const BakeResult& result, bool always, Notify notify) {
    const auto notice = bake_notice(result);
    const auto body = util::store::backend_translation(app, notice.key, notice.english);
    log(LogLevel::Info, "[mount-bake] " + body);
    if (!always && util::store::settings_value_or_default(app, "notifications", true) == Json(false)) return;
    auto title = util::store::backend_translation(app, bake_notice_title.key, bake_notice_title.english);
    if (notify) notify(std::move(title), body);
    else service_events::spawn_notification(std::move(title), body);
}

}  // namespace device_manager::service::mount_bake
