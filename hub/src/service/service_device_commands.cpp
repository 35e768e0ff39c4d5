#include "service/service_device_commands.hpp"

#include <algorithm>
#include <array>

#include "framework/log.hpp"
#include "service/config_replies.hpp"
#include "service/service_device_config.hpp"
#include "service/service_device_settings.hpp"

namespace device_manager::service::service_device {

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::LogLevel;
namespace defaults = service_device_settings;

constexpr std::array<std::string_view, 4> resettable{"handedness", "home_return", "body_orientation",
                                                     "gravity_compensation"};

// The reply's data; a transport failure's text as it is.
Task<Answer> exchange(std::string method, std::string path, std::optional<Json> body) {
    auto call = service_management::service_call_raw(std::move(method), std::move(path), std::move(body));
    auto reply = co_await std::move(call);
    if (!reply) co_return Answer::failure(reply.error());
    auto data = config_replies::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
    if (!data) co_return Answer::failure(data.error());
    co_return std::move(*data);
}

Task<Answer> save_configuration(framework::AppHandle& app, std::string device_id) {
    log(LogLevel::Info, "EEPROM store requested by user for device " + device_id);
    auto call = service_management::service_call("POST", "save_configuration", Json{{"device_id", device_id}});
    auto reply = co_await std::move(call);
    if (!reply) co_return Answer::failure("Error sending request: " + reply.error());
    // The service answers an unknown arm with 200 and "ok" false.
    if (auto judged = config_replies::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
        !judged)
        co_return Answer::failure(judged.error());
    log(LogLevel::Info, "EEPROM store completed for device " + device_id);
    auto resolving = defaults::resolve_device(device_id);
    const auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Json(nullptr);
    auto values = defaults::defaults_snapshot(resolved->live);
    if (values.empty()) co_return Json(nullptr);
    auto writing = defaults::write_defaults_snapshot(app, resolved->device_path, device_id, std::move(values), true);
    co_await std::move(writing);
    co_return Json(nullptr);
}

}  // namespace

void register_device_configuration_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("set_handedness", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto handedness = a.get<std::string>("handedness");
        if (!handedness) co_return Answer::failure(handedness.error());
        log(LogLevel::Info, "Setting handedness for device " + *id);
        auto request = handedness_request(*id, *handedness);
        auto posting = post_config(std::move(request.path), std::move(request.body));
        const auto done = co_await std::move(posting);
        if (!done) co_return Answer::failure(done.error());
        log(LogLevel::Info, "Handedness set successfully");
        co_return Json("Handedness set");
    });
    c.add_async("set_home_return", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto enabled = a.get<bool>("enabled");
        if (!enabled) co_return Answer::failure(enabled.error());
        log(LogLevel::Info, "Setting return home for device " + *id);
        auto applying = apply_home_return(*id, *enabled);
        const auto done = co_await std::move(applying);
        if (!done) co_return Answer::failure(done.error());
        log(LogLevel::Info, "Return home set successfully");
        co_return Json("Return home set");
    });
    c.add_async("set_gravity_compensation", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto enabled = a.get<bool>("enabled");
        if (!enabled) co_return Answer::failure(enabled.error());
        auto factor_arg = a.get<double>("factor");
        if (!factor_arg) co_return Answer::failure(factor_arg.error());
        log(LogLevel::Info, "Setting gravity compensation for device " + *id);
        const auto factor = static_cast<float>(*factor_arg);
        if (!(factor >= 0.0f && factor <= 1.0f)) co_return Answer::failure("Tool weight must be between 0 and 1000 g");
        auto request = gravity_compensation_request(*id, *enabled, factor);
        auto posting = post_config(std::move(request.path), std::move(request.body));
        const auto done = co_await std::move(posting);
        if (!done) co_return Answer::failure(done.error());
        log(LogLevel::Info, "Gravity Compensation set successfully");
        co_return Json(nullptr);
    });
    c.add_async("set_device_mount_rotation", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto rotation = a.get<Json>("rotation");
        if (!rotation) co_return Answer::failure(rotation.error());
        log(LogLevel::Info, "Setting device-scope mount rotation for device " + *id);
        auto call = exchange("POST", device_mount_path(*id), Json{{"transform", {{"rotation", std::move(*rotation)}}}});
        co_return co_await std::move(call);
    });
    c.add_async("get_device_mount", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto call = get_device_mount(std::move(*id));
        auto r = co_await std::move(call);
        co_return r ? Answer(std::move(*r)) : Answer::failure(r.error());
    });
    c.add_async("reset_device_mount", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        log(LogLevel::Info, "Resetting device-scope mount rotation for device " + *id);
        auto call = exchange("DELETE", device_mount_path(*id), std::nullopt);
        co_return co_await std::move(call);
    });
    c.add_async("reset_device_config", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto field = a.get<std::string>("field");
        if (!field) co_return Answer::failure(field.error());
        if (std::find(resettable.begin(), resettable.end(), *field) == resettable.end())
            co_return Answer::failure("unsupported device config reset field: " + *field);
        log(LogLevel::Info, "Resetting device config " + *field + " for device " + *id);
        auto call = exchange("DELETE", arm_config_path(*id, *field), std::nullopt);
        co_return co_await std::move(call);
    });
    c.add_async("save_device_configuration_to_eeprom", [&app](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto saving = save_configuration(app, std::move(*id));
        co_return co_await std::move(saving);
    });
}

}  // namespace device_manager::service::service_device
