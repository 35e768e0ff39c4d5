#include "service/sessions.hpp"

#include <algorithm>
#include <charconv>

#include "service/json_text.hpp"

namespace device_manager::service::sessions {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Digits after an optional "+", within `max`.
std::optional<std::uint64_t> unsigned_number(std::string_view t, std::uint64_t max) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), digit)) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v > max) return std::nullopt;
    return v;
}

const Json* member(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const Json* sessions_array(const Json& body) {
    const Json* data = member(body, "data");
    const Json* list = data ? member(*data, "sessions") : nullptr;
    return list && list->is_array() ? list : nullptr;
}

const Json* profile_name(const Json& record) {
    const Json* config = member(record, "config");
    const Json* profile = config ? member(*config, "profile") : nullptr;
    const Json* name = profile ? member(*profile, "name") : nullptr;
    return name && name->is_string() ? name : nullptr;
}

// A JSON integer that fits 64 unsigned bits, as decimal text.
std::optional<std::string> session_id_of(const Json& record) {
    const Json* id = member(record, "session_id");
    if (!id) return std::nullopt;
    if (id->is_number_unsigned()) return std::to_string(id->get<std::uint64_t>());
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return std::to_string(id->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

bool is_hub_internal_profile(std::string_view profile) noexcept {
    return profile.starts_with(hub_profile_prefix) && !profile.starts_with(demo_profile_prefix);
}

bool is_freeform_profile(std::string_view p) noexcept {
    if (p == freeform_profile) return true;
    if (!p.starts_with(freeform_profile) || p.size() == freeform_profile.size() || p[freeform_profile.size()] != ':')
        return false;
    const std::string_view v = p.substr(freeform_profile.size() + 1);
    if (v.empty()) return false;
    constexpr std::uint64_t u32 = 0xFFFFFFFFu;
    const auto dot = v.find('.');
    const auto major = unsigned_number(v.substr(0, dot), u32);
    if (!major) return false;
    if (dot == std::string_view::npos) return *major > 2026;
    const std::string_view rest = v.substr(dot + 1);
    const auto minor = unsigned_number(rest.substr(0, rest.find('.')), u32);
    if (!minor) return false;
    return *major > 2026 || (*major == 2026 && *minor >= 1);
}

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

std::uint64_t session_id_number(std::string_view id) noexcept {
    if (id.starts_with('+')) return 0;
    return unsigned_number(id, UINT64_MAX).value_or(0);
}

std::optional<SessionRow> read_session_record(const Json& record) {
    auto id = session_id_of(record);
    if (!id) return std::nullopt;
    SessionRow row{std::move(*id), std::string(default_profile), std::nullopt};
    if (const Json* name = profile_name(record)) row.profile = name->get<std::string>();
    const Json* config = member(record, "config");
    if (const Json* started = config ? member(*config, "started_time") : nullptr; started && started->is_string())
        row.started = started->get<std::string>();
    return row;
}

Expected<std::vector<SessionRow>> read_session_rows(std::string_view body) {
    auto parsed = json::parse_value(body);
    if (!parsed) return Expected<std::vector<SessionRow>>::failure(parsed.error());
    std::vector<SessionRow> rows;
    if (const Json* list = sessions_array(*parsed))
        for (const auto& record : *list)
            if (auto row = read_session_record(record)) rows.push_back(std::move(*row));
    return rows;
}

bool newer_first(const SessionRow& a, const SessionRow& b) {
    // Keys are compared as made; the caller's sort makes each once.
    const auto ka = a.started ? started_time_key(*a.started) : std::nullopt;
    const auto kb = b.started ? started_time_key(*b.started) : std::nullopt;
    if (ka.has_value() != kb.has_value()) return ka.has_value();
    if (ka && *ka != *kb) return *ka > *kb;
    return session_id_number(a.id) > session_id_number(b.id);
}

SessionList sort_sessions_newest_first(std::vector<SessionRow> rows) {
    struct Keyed {
        std::optional<std::string> key;
        std::uint64_t number;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keyed.push_back({rows[i].started ? started_time_key(*rows[i].started) : std::nullopt,
                         session_id_number(rows[i].id), i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key.has_value() != b.key.has_value()) return a.key.has_value();
        if (a.key && *a.key != *b.key) return *a.key > *b.key;
        return a.number > b.number;
    });
    SessionList out;
    out.reserve(rows.size());
    for (const auto& k : keyed) out.emplace_back(std::move(rows[k.index].id), std::move(rows[k.index].profile));
    return out;
}

std::vector<std::string> active_force_session_ids(std::string_view body) {
    std::vector<std::string> ids;
    const auto parsed = json::parse_value(body);
    const Json* list = parsed ? sessions_array(*parsed) : nullptr;
    if (!list) return ids;
    for (const auto& record : *list) {
        if (const Json* name = profile_name(record); name && is_hub_internal_profile(name->get_ref<const std::string&>()))
            continue;
        if (auto id = session_id_of(record)) ids.push_back(std::move(*id));
    }
    return ids;
}

std::vector<std::string> snapshot_device_paths_of(std::string_view body) {
    std::vector<std::string> paths;
    const auto parsed = json::parse_value(body);
    if (!parsed) return paths;
    for (const char* family : {"torvik3", "pellan"}) {
        const Json* devices = member(*parsed, family);
        if (!devices || !devices->is_array()) continue;
        for (const auto& device : *devices) {
            const Json* id = member(device, "device_id");
            if (!id || !id->is_string()) continue;
            const Json* config = member(device, "config");
            const Json* type = config ? member(*config, "type") : nullptr;
            std::string path = type && type->is_string() ? type->get<std::string>() : std::string(family);
            path += '#';
            path += id->get_ref<const std::string&>();
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

const SessionPair* pick_primary_session(const SessionList& sessions) noexcept {
    const auto first = [&](auto admits) -> const SessionPair* {
        const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const SessionPair& s) { return admits(s.second); });
        return it == sessions.end() ? nullptr : &*it;
    };
    if (const auto* s = first([](std::string_view p) { return is_freeform_profile(p); })) return s;
    if (const auto* s = first([](std::string_view p) { return p != default_profile && !is_hub_internal_profile(p); }))
        return s;
    return first([](std::string_view p) { return !is_hub_internal_profile(p); });
}

std::vector<std::string> navigation_target_ids(const SessionList& sessions, bool fallbacks) {
    std::vector<std::string> ids;
    if (const auto* primary = pick_primary_session(sessions)) {
        if (!fallbacks && primary->second == default_profile) return ids;
        for (const auto& [id, profile] : sessions)
            if (profile == primary->second) ids.push_back(id);
    } else if (fallbacks) {
        for (const auto& [id, profile] : sessions)
            if (profile.find("-viz[") != std::string::npos) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> navigation_client_target_ids(const SessionList& sessions) {
    auto ids = navigation_target_ids(sessions, true);
    std::erase_if(ids, [&](const std::string& id) {
        return std::none_of(sessions.begin(), sessions.end(), [&](const SessionPair& s) {
            return s.first == id && !is_hub_internal_profile(s.second);
        });
    });
    return ids;
}

std::optional<std::string> newest_sibling(const SessionList& sessions, std::string_view id, std::string_view profile) {
    std::optional<std::uint64_t> newest;
    for (const auto& [other, p] : sessions) {
        if (p != profile || other == id) continue;
        if (const auto n = unsigned_number(other, UINT64_MAX); n && (!newest || *n > *newest)) newest = n;
    }
    if (!newest) return std::nullopt;
    return std::to_string(*newest);
}

}  // namespace device_manager::service::sessions
