#include "hid/api/settings_commands.hpp"

#include <memory>
#include <mutex>

#include "hid/api/management.hpp"
#include "service/json_text.hpp"

namespace device_manager::hid::api {

namespace {

std::mutex query_mutex;
std::shared_ptr<const HapticKindQuery> haptic_kind_query;

std::shared_ptr<const HapticKindQuery> current_query() {
    std::lock_guard lock(query_mutex);
    return haptic_kind_query;
}

framework::Json text_value(const std::string& text) {
    auto v = json::parse_value(text);
    return v ? std::move(*v) : framework::Json();
}

}  // namespace

Expected<HIDSettings> json_arg(const device_manager::ordered_json& v, std::type_identity<HIDSettings>) { return read_hid_settings(v); }
Expected<DeviceKind> json_arg(const device_manager::ordered_json& v, std::type_identity<DeviceKind>) { return read_device_kind(v); }

void set_haptic_kind_query(HapticKindQuery query) {
    std::lock_guard lock(query_mutex);
    haptic_kind_query = query ? std::make_shared<const HapticKindQuery>(std::move(query)) : nullptr;
}

framework::Json reply_value(const HIDSettings& settings) { return text_value(to_text(settings)); }

framework::Answer load_hid_settings_command(framework::AppHandle& app, const framework::Args& args) {
    auto kind = args.get<DeviceKind>("kind");
    if (!kind) return framework::Answer::failure(kind.error());
    const auto saved = management::load_saved_settings(app, *kind);
    return saved ? reply_value(*saved) : framework::Json(nullptr);
}

framework::Answer save_hid_settings_command(framework::AppHandle& app, const framework::Args& args) {
    auto settings = args.get<HIDSettings>("settings");
    if (!settings) return framework::Answer::failure(settings.error());
    auto saved = management::save_hid_settings(app, *settings);
    if (!saved) return framework::Answer::failure(saved.error());
    return framework::Json(nullptr);
}

framework::Answer get_settings_metadata_command() { return text_value(to_text(settings_metadata())); }

framework::Task<framework::Answer> get_default_hid_settings_command(framework::Args args) {
    auto kind = args.optional<DeviceKind>("kind");
    if (!kind) co_return framework::Answer::failure(kind.error());
    if (*kind) co_return reply_value(default_hid_settings(**kind));
    DeviceKind family = DeviceKind::Pellan;
    if (const auto query = current_query()) {
        auto asking = (*query)();
        const auto haptic = co_await std::move(asking);
        if (haptic) family = arm_family(*haptic);
    }
    co_return reply_value(default_hid_settings(family));
}

void register_hid_settings_commands(framework::Commands& commands, framework::AppHandle& app) {
    commands.add_sync("load_hid_settings", [&app](const framework::Args& args, const framework::Invocation&) {
        return load_hid_settings_command(app, args);
    });
    commands.add_sync("save_hid_settings", [&app](const framework::Args& args, const framework::Invocation&) {
        return save_hid_settings_command(app, args);
    });
    commands.add_sync("get_settings_metadata",
                      [](const framework::Args&, const framework::Invocation&) { return get_settings_metadata_command(); });
    commands.add_async("get_default_hid_settings", [](framework::Args args, framework::Invocation) {
        return get_default_hid_settings_command(std::move(args));
    });
}

}  // namespace device_manager::hid::api
