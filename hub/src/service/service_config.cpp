#include "service/service_config.hpp"

#include <algorithm>
#include <cctype>

namespace device_manager::service::service_manager {

using Json = device_manager::ordered_json;

namespace {

std::optional<std::uint16_t> as_port(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(u);
    }
    const auto i = v->get<std::int64_t>();
    if (i < 0 || i > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(i);
}

// The service's own key, as a top-level key or as nested objects.
std::optional<std::uint16_t> service_key_port(const Json& config, std::string_view key) {
    if (auto p = as_port(member(config, key))) return p;
    const Json* at = &config;
    std::size_t from = 0;
    while (at) {
        const auto slash = key.find('/', from);
        at = member(*at, key.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) return as_port(at);
        from = slash + 1;
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_channel_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 32) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name[0])) return false;
    for (const char c : name.substr(1))
        if (!lower_or_digit(c) && c != '-') return false;
    return true;
}

std::vector<PreviewEntry> parse_preview_bundle(std::optional<std::string_view> text) {
    std::vector<PreviewEntry> entries;
    if (!text) return entries;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text->find(',', start);
        const auto piece = text->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const auto name = piece.substr(0, eq);
            const auto version = piece.substr(eq + 1);
            const bool version_ok = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            });
            const bool fresh = std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
            if (version_ok && is_valid_channel_name(name) && fresh)
                entries.push_back({std::string(name), std::string(version)});
        }
        if (comma == std::string_view::npos) return entries;
        start = comma + 1;
    }
}

std::string resolve_channel(std::string_view name, const std::vector<PreviewEntry>& entries) {
    if (name == "develop") name = "beta";
    for (const auto& e : entries)
        if (e.name == name) return e.name;
    return "stable";
}

std::optional<std::uint16_t> get_new_schema_port(const Json& config, std::string_view name) {
    const std::string n(name);
    if (auto p = as_port(member(config, "networking/" + n + "/port"))) return p;
    const Json* networking = member(config, "networking");
    if (!networking) return std::nullopt;
    if (const Json* named = member(*networking, n))
        if (auto p = as_port(member(*named, "port"))) return p;
    return as_port(member(*networking, n + "/port"));
}

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Ports find_service_ports(const std::optional<std::string>& config) {
    if (!config) return default_ports;
    const auto json = Json::parse(*config, nullptr, false);
    if (json.is_discarded()) return default_ports;
    const auto pick = [&](std::initializer_list<std::string_view> names, std::string_view service_key,
                          std::uint16_t fallback) {
        for (const auto n : names)
            if (auto p = get_new_schema_port(json, n)) return *p;
        return service_key_port(json, service_key).value_or(fallback);
    };
    return {pick({"http", "legacy"}, "communication/http/port", default_ports[0]),
            pick({"simulation"}, "communication/websocket/port", default_ports[1]),
            pick({"events"}, "communication/events/port", default_ports[2])};
}

std::string ports_text(const Ports& p) {
    // Appended, not "[" + ...: gcc 12 -O3 falsely warns of overlapping copies there.
    return std::string(1, '[').append(std::to_string(p[0])).append(", ").append(std::to_string(p[1])).append(", ")
        .append(std::to_string(p[2])).append("]");
}

}  // namespace device_manager::service::service_manager
