#include "service/workspace_commands.hpp"

#include "service/live_session.hpp"
#include "service/mount_bake.hpp"
#include "service/mount_pivot.hpp"
#include "service/service_session_store.hpp"
#include "service/workspace_transform.hpp"

namespace device_manager::service::workspace_commands {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using Json = device_manager::ordered_json;
template <class T>
using Task = framework::Task<T>;
namespace wt = workspace_transform;

// Null on success, else the error text.
Answer null_or_error(const framework::Done& done) {
    if (!done) return Answer::failure(done.error());
    return Json(nullptr);
}

std::optional<mount_bake::Vec> vec(const std::optional<PointArg>& p) {
    if (!p) return std::nullopt;
    return p->xyz;
}

#define KORVA_ARG(name, type, key)                                  \
    auto name = a.get<type>(key);                                   \
    if (!name) co_return Answer::failure(name.error())
#define KORVA_OPT(name, type, key)                                  \
    auto name = a.optional<type>(key);                              \
    if (!name) co_return Answer::failure(name.error())

}  // namespace

void register_workspace_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("patch_session_workspace_transform", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(device_path, std::string, "devicePath");
        KORVA_ARG(session_id, std::string, "sessionId");
        KORVA_ARG(transform, Json, "transform");
        KORVA_OPT(pivot, PointArg, "pivot");
        auto patching = wt::patch_workspace_transform_about(std::move(*device_path), std::move(*session_id),
                                                            std::move(*transform), vec(*pivot));
        co_return null_or_error(co_await std::move(patching));
    });
    c.add_async("apply_workspace_transform", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(device_path, std::string, "devicePath");
        KORVA_ARG(transform, Json, "transform");
        KORVA_ARG(preserve_cursor, bool, "preserveCursor");
        auto applying = wt::apply_workspace_transform(std::move(*device_path), std::move(*transform), *preserve_cursor);
        co_return null_or_error(co_await std::move(applying));
    });
    c.add_async("apply_workspace_scale", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(device_path, std::string, "devicePath");
        KORVA_ARG(scale, double, "scale");
        auto scaling = wt::apply_workspace_scale(std::move(*device_path), *scale);
        co_return null_or_error(co_await std::move(scaling));
    });
    c.add_async("reset_workspace_scale", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(device_path, std::string, "devicePath");
        auto resetting = wt::reset_workspace_scale(std::move(*device_path));
        co_return null_or_error(co_await std::move(resetting));
    });
    c.add_async("bake_workspace_to_mount", [&app](Args a, Invocation) -> Task<Answer> {
        KORVA_OPT(profile, std::string, "profile");
        KORVA_ARG(save, bool, "save");
        KORVA_OPT(device_path, std::string, "devicePath");
        auto baking = mount_bake::run_bake_live_for(app, std::move(*profile), std::move(*device_path), *save);
        const auto result = co_await std::move(baking);
        co_return mount_bake::to_wire(result);
    });
    c.add_async("reset_session_device_config", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(profile, std::string, "profile");
        KORVA_ARG(device_path, std::string, "devicePath");
        KORVA_OPT(fields, std::vector<std::string>, "fields");
        auto resetting = service_session_store::reset_session_device_config(std::move(*profile), std::move(*device_path),
                                                                            std::move(*fields));
        co_await std::move(resetting);
        co_return Json(nullptr);
    });
    c.add_async("apply_session_device_settings_live", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(profile, std::string, "profile");
        KORVA_ARG(device_path, std::string, "devicePath");
        KORVA_ARG(settings, service_json::SessionDeviceSettings, "settings");
        KORVA_OPT(session_id, std::string, "sessionId");
        auto applying = live_session::apply_session_device_settings_live(std::move(*profile), std::move(*device_path),
                                                                         std::move(*settings), std::move(*session_id));
        co_return null_or_error(co_await std::move(applying));
    });
    c.add_async("freeform_live_for_device", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(device_path, std::string, "devicePath");
        auto finding = live_session::freeform_live_for_device(std::move(*device_path));
        const auto found = co_await std::move(finding);
        if (!found) co_return Json(nullptr);
        co_return Json{{"session_id", found->session_id}, {"profile", found->profile}};
    });
    c.add_async("session_mount_read", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(session_id, std::string, "sessionId");
        KORVA_ARG(device_path, std::string, "devicePath");
        auto reading = live_session::session_mount_read(std::move(*session_id), std::move(*device_path));
        const auto read = co_await std::move(reading);
        if (!read) co_return Answer::failure(read.error());
        co_return mount_bake::to_wire(*read);
    });
    c.add_async("set_session_mount_pivot", [](Args a, Invocation) -> Task<Answer> {
        KORVA_ARG(device_path, std::string, "devicePath");
        KORVA_ARG(session_id, std::string, "sessionId");
        KORVA_OPT(position, PointArg, "position");
        auto setting =
            mount_pivot::set_session_mount_pivot(std::move(*device_path), std::move(*session_id), std::move(*position));
        co_return null_or_error(co_await std::move(setting));
    });
}

}  // namespace device_manager::service::workspace_commands

#undef KORVA_ARG
#undef KORVA_OPT
