#include "service/manager/http_settings.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "net/url.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/settings/marshalling.hpp"

namespace korva::service {

namespace {

using settings_registry = core::settings;
constexpr std::string_view k_settings_prefix = "/settings/";

std::set<std::string> registered_keys() {
    const auto keys = settings_registry::keys();
    return {keys.begin(), keys.end()};
}

std::string_view stage_of(std::uint8_t flags) {
    if (flags & core::setting_flag::preview) return "preview";
    if (flags & core::setting_flag::experimental) return "experimental";
    return "stable";
}

setting_listing_entry listing_entry(const std::string& key) {
    const auto canonical = settings_registry::get_canonical_key(key);
    const std::string& resolved = canonical ? *canonical : key;
    setting_listing_entry e;
    e.value.str = settings_registry::get_json(resolved);
    e.locked = settings_registry::is_setting_locked(key);
    e.type_hint = core::property_type_hint_name(settings_registry::get_type_hint(resolved));
    if (const auto constraint = settings_registry::get_constraint(resolved))
        e.constraint = constraint->get_json_descriptor();
    if (auto description = settings_registry::get_description(resolved); !description.empty())
        e.description = std::move(description);
    const auto flags = settings_registry::get_flags(key);
    e.flags = {.hidden = (flags & core::setting_flag::hidden) != 0,
               .deprecated = (flags & core::setting_flag::deprecated) != 0,
               .advanced = (flags & core::setting_flag::advanced) != 0};
    e.stage = stage_of(flags);
    e.successor = canonical;
    return e;
}

// Whether a posted value is the one a key holds, compared as JSON values (so
// 5 and 5.0 are the same number).
bool holds_value(const std::string& key, std::string_view text) {
    core::json::value posted, current;
    return core::json::read(text, posted).ok() &&
           core::json::read(settings_registry::get_json(key), current).ok() && posted == current;
}

}  // namespace

settings_visibility settings_visibility_from_query(const net::http_request& request) {
    const auto query = [&request](std::string_view name) {
        return parse_bool_param(request, name).value_or(false);
    };
    return settings_visibility_from_query(settings_visibility_query{
        .advanced = query("advanced"),
        .deprecated = query("deprecated"),
        .preview = query("preview"),
        .experimental = query("experimental"),
    });
}

settings_listing list_visible_settings(const settings_visibility& visibility) {
    settings_listing listing;
    for (const auto& key : registered_keys())
        if (setting_listed(settings_registry::get_flags(key), visibility))
            listing.emplace(key, listing_entry(key));
    return listing;
}

int http_manager::list_settings(const http_context_ptr& ctx) {
    return send_ok(ctx, http_status::ok,
                   list_visible_settings(settings_visibility_from_query(ctx->request)));
}

// Every pair is checked before any is applied: one refusal applies nothing.
// A boot-locked key posted with the value it holds is left alone.
int http_manager::batch_settings(const http_context_ptr& ctx) {
    if (const int s = check_format_or_400(ctx, "json"); s != http_status::ok) return s;
    const std::string& body = ctx->request.body;
    core::json::value document;
    if (!serialization::serializer<serialization::format::json>::deserialize(body, document) ||
        !document.is_object())
        return send_error(ctx, http_status::bad_request,
                          "Failed to read body content as JSON object.");

    marshalling::settings_pairs found;
    marshalling::settings_to_key_value_pairs(body, registered_keys(), found);
    const std::map<std::string, core::json::raw_json> pairs(found.begin(), found.end());

    std::vector<std::string> refused;
    std::vector<const std::pair<const std::string, core::json::raw_json>*> to_apply;
    for (const auto& pair : pairs) {
        const auto& [key, value] = pair;
        if (settings_registry::is_setting_locked(key)) {
            if (holds_value(key, value.str)) continue;
            refused.push_back(key);
        } else if (settings_registry::check_json(key, value.str)) {
            to_apply.push_back(&pair);
        } else {
            refused.push_back(key);
        }
    }
    if (!refused.empty()) {
        KORVA_WARNING("[http] POST /settings refused, nothing applied: {}",
                      fmt::join(refused, ", "));
        return send_error(ctx, http_status::bad_request,
                          fmt::format("failed to apply settings: {}", fmt::join(refused, ", ")));
    }
    for (const auto* pair : to_apply) {
        KORVA_INFO("[http] POST /settings -> {}={}", pair->first, core::log_excerpt(pair->second.str));
        if (!settings_registry::apply_json(pair->first, pair->second.str))
            KORVA_ERROR("[http] POST /settings: {} refused after its check", pair->first);
    }
    return send_ok(ctx);
}

int http_manager::settings(const http_context_ptr& ctx) {
    const auto& request = ctx->request;
    std::string_view path = request.path;
    if (path.starts_with(k_settings_prefix)) path.remove_prefix(k_settings_prefix.size());
    const auto decoded = net::percent_decode(path);
    const std::string key = decoded ? *decoded : std::string();
    const auto not_found = [&] {
        return send_error(ctx, http_status::not_found,
                          fmt::format("setting {} not found", key));
    };
    if (key.empty() || !settings_registry::has_setting(key)) return not_found();

    if (request.method == "GET") {
        const auto visibility = settings_visibility_from_query(request);
        if ((settings_registry::get_flags(key) & core::setting_flag::hidden) && !visibility.hidden)
            return not_found();
        if (auto canonical = settings_registry::get_canonical_key(key))
            return send_ok(ctx, http_status::ok,
                           setting_alias_reply{.value = {settings_registry::get_json(*canonical)},
                                               .deprecated = true,
                                               .successor = std::move(*canonical)});
        return send_ok(ctx, http_status::ok, settings_registry::get_json(key));
    }
    if (request.method == "POST") {
        KORVA_INFO("[http] POST /settings/{} -> {}", key, core::log_excerpt(request.body));
        if (!settings_registry::apply_json(key, request.body))
            return send_error(ctx, http_status::bad_request,
                              fmt::format("failed to apply setting {}", key));
        // The registry may have clamped the value: answer what it holds.
        return send_ok(ctx, http_status::ok, settings_registry::get_json(key));
    }
    if (request.method == "DELETE") {
        if (!settings_registry::reset(key))
            return send_error(ctx, http_status::bad_request,
                              fmt::format("failed to reset setting {}", key));
        return send_ok(ctx, http_status::ok, settings_registry::get_json(key));
    }
    return send_error(ctx, http_status::not_implemented, "Method not implemented");
}

}  // namespace korva::service
