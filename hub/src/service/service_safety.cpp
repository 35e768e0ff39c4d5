#include "service/service_safety.hpp"

#include <algorithm>
#include <charconv>

#include "framework/log.hpp"
#include "service/service_device_config.hpp"
#include "service/json_text.hpp"
#include "service/service_json.hpp"
#include "service/service_management.hpp"
#include "service/service_session_store.hpp"
#include "util/store.hpp"

namespace device_manager::service::service_safety {

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace cr = config_replies;

namespace {

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

bool has_members(const Json& v) { return v.is_object() && !v.empty(); }

double number_or_zero(const Json* v) {
    if (!v) return 0;
    if (v->is_number()) return v->get<double>();
    if (!v->is_string()) return 0;
    const auto& s = v->get_ref<const std::string&>();
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() ? d : 0;
}

const Json* member(const Json& v, std::initializer_list<const char*> keys) {
    const Json* at = &v;
    for (const auto* k : keys) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(k);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// The file's text shows repeated keys, which its parsed value has folded;
// it is read only while it holds what the store holds (a set not yet saved,
// or a failed save, leaves the file behind).
Expected<SafetySettings> read_stored(const framework::Store& store, const Json& value) {
    if (const auto text = util::store::current_file_text(store, store_key, value))
        if (auto from_text = cr::read_safety_file(*text)) return std::move(*from_text);
    return cr::read_safety_settings(value);
}

}  // namespace

// ---- the store ------------------------------------------------------------------------

void ensure_safety_settings_initialized(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) {
        log(LogLevel::Error, "safety.json: failed to open store for init: " + store.error());
        return;
    }
    auto& s = **store;
    const auto stored = s.get(store_key);
    if (!stored) {
        s.set(std::string(store_key), cr::to_json(cr::default_safety_settings()));
        if (auto saved = s.save(); !saved) log(LogLevel::Error, "safety.json: failed to save defaults: " + saved.error());
        else log(LogLevel::Info, "safety.json initialized with defaults (auto gravity off / middle presets)");
        return;
    }
    auto settings = read_stored(s, *stored);
    if (!settings || !settings->global.auto_gravity_compensation_enabled) return;
    settings->global.auto_gravity_compensation_enabled = false;
    s.set(std::string(store_key), cr::to_json(*settings));
    if (auto saved = s.save(); !saved) log(LogLevel::Error, "safety.json: failed to save after reset: " + saved.error());
    else log(LogLevel::Info, "safety.json: reset auto_gravity_compensation_enabled \u2192 false");
}

std::optional<SafetySettings> load_safety_settings(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) return std::nullopt;
    const auto stored = (*store)->get(store_key);
    if (!stored) return std::nullopt;
    auto settings = read_stored(**store, *stored);
    if (!settings) {
        log(LogLevel::Error, "safety.json: failed to deserialize: " + settings.error());
        return std::nullopt;
    }
    if (settings->schema_version != 1) {
        log(LogLevel::Warn, "safety.json: unsupported schema_version " + std::to_string(settings->schema_version) +
                                ", ignoring");
        return std::nullopt;
    }
    return std::move(*settings);
}

// ---- posting ------------------------------------------------------------------------------

Task<std::vector<std::string>> fetch_torvik_device_ids() {
    auto call = service_management::service_call("GET", "devices");
    auto reply = co_await std::move(call);
    if (!reply) {
        log(LogLevel::Error, "Safety: failed to fetch devices: " + reply.error());
        co_return std::vector<std::string>{};
    }
    auto list = service_json::read_device_list(reply->body);
    if (!list) {
        log(LogLevel::Error, "Safety: failed to parse device list: " + list.error());
        co_return std::vector<std::string>{};
    }
    std::vector<std::string> ids;
    for (auto& arm : list->torvik3) ids.push_back(std::move(arm.device_id));
    co_return ids;
}

Task<void> post_baseline(SafetyConfigData baseline, std::vector<std::string> device_ids) {
    const Json body = cr::to_json(baseline);
    for (const auto& id : device_ids) {
        auto call = service_management::service_call_raw("POST", service_device::safety_path(id, std::nullopt), body);
        auto reply = co_await std::move(call);
        if (!reply) log(LogLevel::Error, "Safety baseline failed (device " + id + "): " + reply.error());
        else if (!reply->success())
            log(LogLevel::Warn, "Safety baseline rejected (device " + id + "): HTTP " + reply->status_line());
        else log(LogLevel::Info, "Safety baseline applied: device " + id);
    }
}

Task<void> apply_global_safety_baseline(framework::AppHandle& app) {
    const auto settings = load_safety_settings(app);
    if (!settings) co_return;
    auto fetch = fetch_torvik_device_ids();
    auto ids = co_await std::move(fetch);
    if (ids.empty()) co_return;
    auto post = post_baseline(settings->global, std::move(ids));
    co_await std::move(post);
}

Task<void> apply_global_safety_baseline_to_device(framework::AppHandle& app, std::string device_id) {
    const auto settings = load_safety_settings(app);
    if (!settings) co_return;
    auto fetch = fetch_torvik_device_ids();
    const auto ids = co_await std::move(fetch);
    if (std::find(ids.begin(), ids.end(), device_id) == ids.end()) co_return;
    auto post = post_baseline(settings->global, {device_id});
    co_await std::move(post);
}

Task<void> apply_session_safety(framework::AppHandle& app, std::string session_id, std::string profile) {
    const auto settings = load_safety_settings(app);
    if (!settings) co_return;
    const auto entry = settings->session_overrides.find(profile);
    if (entry == settings->session_overrides.end() || !has_members(*entry)) co_return;
    const Json body = *entry;
    auto fetch = fetch_torvik_device_ids();
    const auto ids = co_await std::move(fetch);
    for (const auto& id : ids) {
        auto call = service_management::service_call_raw("POST", service_device::safety_path(id, session_id), body);
        auto reply = co_await std::move(call);
        if (!reply) log(LogLevel::Error, "Safety override failed (device " + id + "): " + reply.error());
        else if (!reply->success())
            log(LogLevel::Warn, "Safety override rejected (device " + id + " session " + session_id + "): HTTP " +
                                    reply->status_line());
        else log(LogLevel::Info, "Safety override applied: device " + id + " session " + session_id + " (" + profile + ")");
    }
}

// ---- the newest session with an override -------------------------------------------------

bool newer(const SessionCandidate& c, const SessionCandidate& best) {
    if (c.time_key.has_value() != best.time_key.has_value()) return c.time_key.has_value();
    if (c.time_key) {
        if (*c.time_key != *best.time_key) return *c.time_key > *best.time_key;
    } else {
        if (c.time > best.time) return true;
        if (c.time < best.time) return false;
    }
    return c.id >= best.id;
}

std::optional<std::pair<std::string, std::string>> latest_with_override(const Json& sessions, const Json& overrides,
                                                                        const std::optional<std::string>& excluded) {
    std::optional<SessionCandidate> best;
    if (!sessions.is_array() || !overrides.is_object()) return std::nullopt;
    for (const auto& s : sessions) {
        const Json* id = member(s, {"session_id"});
        if (!id || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) continue;
        SessionCandidate c;
        c.id = id->get<std::uint64_t>();
        c.session_id = std::to_string(c.id);
        if (excluded && *excluded == c.session_id) continue;
        const Json* profile = member(s, {"config", "profile", "name"});
        if (!profile || !profile->is_string()) continue;
        c.profile = profile->get<std::string>();
        if (!overrides.contains(c.profile)) continue;
        const Json* started = member(s, {"config", "started_time"});
        if (started && started->is_string())
            c.time_key = service_session_store::started_time_key(started->get_ref<const std::string&>());
        c.time = number_or_zero(started);
        if (!best || newer(c, *best)) best = std::move(c);
    }
    if (!best) return std::nullopt;
    return std::pair{best->session_id, best->profile};
}

Task<std::optional<std::pair<std::string, std::string>>> find_latest_session_with_override(
    framework::AppHandle& app, std::optional<std::string> excluded) {
    using R = std::optional<std::pair<std::string, std::string>>;
    const auto settings = load_safety_settings(app);
    if (!settings || settings->session_overrides.empty()) co_return R{};
    auto call = service_management::service_call_raw("GET", "sessions");
    auto reply = co_await std::move(call);
    if (!reply) co_return R{};
    auto value = device_manager::json::parse_value(reply->body);
    if (!value) co_return R{};
    const Json* sessions = member(*value, {"data", "sessions"});
    if (!sessions) co_return R{};
    co_return latest_with_override(*sessions, settings->session_overrides, excluded);
}

Task<void> reassert_safety_after_session_end(framework::AppHandle& app, std::string ended_session_id) {
    auto find = find_latest_session_with_override(app, std::move(ended_session_id));
    auto latest = co_await std::move(find);
    if (!latest) co_return;
    auto apply = apply_session_safety(app, std::move(latest->first), std::move(latest->second));
    co_await std::move(apply);
}

Task<Done> save_safety_settings(framework::AppHandle& app, SafetySettings settings) {
    if (settings.schema_version != 1)
        co_return Done::failure("Unsupported safety settings schema_version: " + std::to_string(settings.schema_version));
    {
        auto store = app.stores().load(store_file);
        if (!store) co_return Done::failure(store.error());
        (*store)->set(std::string(store_key), cr::to_json(settings));
        if (auto saved = (*store)->save(); !saved) co_return Done::failure(saved.error());
    }
    log(LogLevel::Info, "Safety settings saved");
    auto baseline = apply_global_safety_baseline(app);
    co_await std::move(baseline);
    auto find = find_latest_session_with_override(app, std::nullopt);
    auto latest = co_await std::move(find);
    if (latest) {
        auto apply = apply_session_safety(app, std::move(latest->first), std::move(latest->second));
        co_await std::move(apply);
    }
    co_return std::monostate{};
}

// ---- commands -------------------------------------------------------------------------------

void register_safety_commands(framework::Commands& c, framework::AppHandle& app) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    c.add_async("get_safety_settings", [&app](Args, Invocation) -> Task<Answer> {
        auto store = app.stores().load(store_file);
        if (!store) co_return Answer::failure(store.error());
        const auto stored = (*store)->get(store_key);
        if (!stored) co_return Json(nullptr);
        auto settings = read_stored(**store, *stored);
        if (!settings) co_return Answer::failure(settings.error());
        co_return cr::to_json(*settings);
    });
    c.add_async("save_safety_settings", [&app](Args a, Invocation) -> Task<Answer> {
        auto settings = a.get<SafetySettings>("settings");
        if (!settings) co_return Answer::failure(settings.error());
        auto save = save_safety_settings(app, std::move(*settings));
        auto done = co_await std::move(save);
        if (!done) co_return Answer::failure(done.error());
        co_return Json(nullptr);
    });
}

}  // namespace device_manager::service::service_safety
