#include "service/service_session_commands.hpp"

#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"

namespace device_manager::service::service_session_store {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using Names = std::vector<std::string>;
namespace live = service_session_settings;

Answer answer(const Done& done) { return done ? Answer(Json(nullptr)) : Answer::failure(done.error()); }

Json settings_or_null(const std::optional<SessionDeviceSettings>& s) {
    return s ? service_json::to_record_value(*s) : Json(nullptr);
}

// The profile and the device path every settings command takes first.
struct Target {
    std::string profile, device_path;
};
Expected<Target> target_of(const Args& a) {
    auto profile = a.get<std::string>("profile");
    if (!profile) return Expected<Target>::failure(profile.error());
    auto path = a.get<std::string>("devicePath");
    if (!path) return Expected<Target>::failure(path.error());
    return Target{std::move(*profile), std::move(*path)};
}

}  // namespace

void register_session_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("get_active_sessions", [](Args, Invocation) -> Task<Answer> {
        auto fetching = live::fetch_sessions();
        const auto list = co_await std::move(fetching);
        Json out = Json::array();
        for (const auto& [id, profile] : list)
            if (!sessions::is_hub_internal_profile(profile))
                out.push_back({{"session_id", id}, {"profile_name", profile}});
        co_return out;
    });
    c.add_async("is_active_freeform_session", [](Args, Invocation) -> Task<Answer> {
        auto fetching = live::try_fetch_sessions();
        const auto list = co_await std::move(fetching);
        if (!list) co_return Answer::failure(list.error());
        co_return Json(std::any_of(list->begin(), list->end(),
                                   [](const auto& s) { return sessions::is_freeform_profile(s.second); }));
    });
    c.add_async("get_session_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto t = target_of(a);
        if (!t) co_return Answer::failure(t.error());
        auto reading = stored_session_device_settings(app, std::move(t->profile), std::move(t->device_path));
        const auto stored = co_await std::move(reading);
        if (!stored) co_return Answer::failure(stored.error());
        co_return settings_or_null(*stored);
    });
    c.add_async("get_merged_session_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto t = target_of(a);
        if (!t) co_return Answer::failure(t.error());
        auto merging = merged_settings(app, std::move(t->profile), std::move(t->device_path));
        co_return settings_or_null(co_await std::move(merging));
    });
    c.add_async("patch_session_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto t = target_of(a);
        if (!t) co_return Answer::failure(t.error());
        auto patch = a.get<SessionDeviceSettings>("patch");
        if (!patch) co_return Answer::failure(patch.error());
        auto remove = a.optional<Names>("removeFields");
        if (!remove) co_return Answer::failure(remove.error());
        auto patching = patch_session_device_settings(app, std::move(t->profile), std::move(t->device_path),
                                                      std::move(*patch), std::move(*remove));
        co_return answer(co_await std::move(patching));
    });
    c.add_async("save_session_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto t = target_of(a);
        if (!t) co_return Answer::failure(t.error());
        auto settings = a.get<SessionDeviceSettings>("settings");
        if (!settings) co_return Answer::failure(settings.error());
        auto saving = save_session_device_settings(app, std::move(t->profile), std::move(t->device_path),
                                                   std::move(*settings));
        co_return answer(co_await std::move(saving));
    });
    c.add_async("clear_session_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto t = target_of(a);
        if (!t) co_return Answer::failure(t.error());
        auto fields = a.optional<Names>("fields");
        if (!fields) co_return Answer::failure(fields.error());
        auto live_profile = a.optional<std::string>("liveProfile");
        if (!live_profile) co_return Answer::failure(live_profile.error());
        auto clearing = clear_session_device_settings(app, std::move(t->profile), std::move(t->device_path),
                                                      std::move(*fields), std::move(*live_profile));
        co_return answer(co_await std::move(clearing));
    });
    c.add_async("delete_session_device_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto t = target_of(a);
        if (!t) co_return Answer::failure(t.error());
        auto deleting = delete_session_device_settings(app, std::move(t->profile), std::move(t->device_path));
        co_return answer(co_await std::move(deleting));
    });
}

}  // namespace device_manager::service::service_session_store
