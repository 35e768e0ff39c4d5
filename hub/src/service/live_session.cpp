#include "service/live_session.hpp"

#include <algorithm>
#include <vector>

#include "service/mount_bake.hpp"
#include "service/service_session_settings.hpp"
#include "service/sessions.hpp"

namespace device_manager::service::live_session {

namespace live = service_session_settings;

Task<Done> apply_session_device_settings_live(std::string profile, std::string device_path,
                                              SessionDeviceSettings settings, std::optional<std::string> session) {
    if (session) {
        auto applying = live::apply_fields(std::move(device_path), std::move(*session), std::move(settings));
        co_return co_await std::move(applying);
    }
    auto fetching = live::try_fetch_sessions();
    const auto list = co_await std::move(fetching);
    if (!list) co_return Done::failure(list.error());
    std::vector<std::string> failures;
    bool matched = false;
    for (const auto& [id, session_profile] : *list) {
        if (session_profile != profile) continue;
        matched = true;
        auto applying = live::apply_fields(device_path, id, settings);
        if (const auto done = co_await std::move(applying); !done) failures.push_back("session " + id + ": " + done.error());
    }
    if (!matched) co_return Done::failure("no live session matches profile '" + profile + "'");
    if (failures.empty()) co_return std::monostate{};
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    co_return Done::failure(std::move(joined));
}

Task<std::optional<FreeformLive>> freeform_live_for_device(std::string device_path) {
    auto fetching = live::fetch_sessions();
    const auto list = co_await std::move(fetching);
    for (const auto& [id, profile] : list) {
        if (!sessions::is_freeform_profile(profile)) continue;
        auto listing = live::snapshot_device_paths(id);
        const auto paths = co_await std::move(listing);
        if (std::find(paths.begin(), paths.end(), device_path) != paths.end()) co_return FreeformLive{id, profile};
    }
    co_return std::nullopt;
}

Task<Expected<mount_bake::SessionMountRead>> session_mount_read(std::string session, std::string device_path) {
    using Out = Expected<mount_bake::SessionMountRead>;
    auto reading = mount_bake::read_session_state({std::move(session), "", std::move(device_path)});
    const auto state = co_await std::move(reading);
    if (!state) co_return Out::failure(state.error());
    co_return mount_bake::session_mount_dto(state->first, state->second);
}

}  // namespace device_manager::service::live_session
