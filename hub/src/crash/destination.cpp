#include "crash/destination.hpp"

#include <algorithm>
#include <charconv>

namespace device_manager::crash {

namespace {

using R = Expected<std::optional<Destination>>;

bool all_of(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool host_char(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'; }

template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    if (!all_of(s, digit)) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string Destination::envelope_target() const { return "/api/" + std::to_string(project) + "/envelope/"; }

R parse_destination(std::string_view text) {
    if (text.empty()) return std::optional<Destination>();
    const auto bad = [&](const std::string& why) {
        return R::failure("invalid crash-report destination `" + std::string(text) + "`: " + why);
    };
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return bad("it must begin with https://");
    auto rest = text.substr(scheme.size());
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return bad("no key");
    Destination d;
    d.key = std::string(rest.substr(0, at));
    if (d.key.size() != 32 || !all_of(d.key, lower_hex)) return bad("the key must be 32 lowercase hex digits");
    rest.remove_prefix(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return bad("no project");
    auto authority = rest.substr(0, slash);
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        const auto port = number<std::uint16_t>(authority.substr(colon + 1));
        if (!port || *port == 0) return bad("the port must be a number from 1 to 65535");
        d.port = *port;
        authority = authority.substr(0, colon);
    }
    if (!all_of(authority, host_char) || authority.front() == '.' || authority.front() == '-')
        return bad("the host must be a name or an IPv4 address");
    d.host = std::string(authority);
    const auto project = number<std::uint64_t>(rest.substr(slash + 1));
    if (!project) return bad("the project must be a number");
    d.project = *project;
    return std::optional<Destination>(std::move(d));
}

}  // namespace device_manager::crash
