#include "hid/api/bridge_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "service/json_text.hpp"

namespace device_manager::hid::api::browser_url_receiver {

namespace {

// One piece of a version: digits after at most one '+'; anything else is 0.
std::uint32_t version_piece(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) n = 2, lo = 0xA0;
        else if (c == 0xED) n = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) n = 2;
        else if (c == 0xF0) n = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else if (c == 0xF4) n = 3, hi = 0x8F;
        else return false;
        if (end - p <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// The next code point of valid UTF-8 at `i`, which moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    for (; n > 0; --n, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// Unicode's White_Space property.
bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The second white-space separated word of the first line, "/" without one.
std::string_view request_target(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    int word = 0;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < line.size()) {
        const std::size_t at = i;
        const bool space = is_space(next_code_point(line, i));
        if (!space && !in_word) {
            in_word = true;
            start = at;
        } else if (space && in_word) {
            in_word = false;
            if (++word == 2) return line.substr(start, at - start);
        }
    }
    if (in_word && ++word == 2) return line.substr(start);
    return "/";
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = (x >= 'A' && x <= 'Z') ? char(x - 'A' + 'a') : x;
               const auto ly = (y >= 'A' && y <= 'Z') ? char(y - 'A' + 'a') : y;
               return lx == ly;
           });
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool extension_origin(std::string_view origin) noexcept {
    return origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://") ||
           origin.starts_with("safari-web-extension://");
}

// A page reaching us by a name rebound to the loopback address sends its
// own name as the Host.
bool loopback_host(std::string_view host) noexcept {
    if (host.starts_with("[::1]")) host.remove_prefix(5);
    else {
        const auto colon = host.find(':');
        const auto name = host.substr(0, colon);
        if (!iequals(name, "127.0.0.1") && !iequals(name, "localhost")) return false;
        host.remove_prefix(name.size());
    }
    if (host.empty()) return true;
    if (host.front() != ':' || host.size() == 1) return false;
    return std::all_of(host.begin() + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the headers show a sender other than the extension: a web page's
// Origin (which a page cannot leave out or choose) or a foreign Host. When the
// headers did not end within the read, the sender is unknown.
bool foreign_sender(std::string_view text, bool headers_complete, bool read_full) {
    const auto first_line_end = text.find('\n');
    auto rest = first_line_end == std::string_view::npos ? std::string_view{} : text.substr(first_line_end + 1);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = line.substr(0, colon);
        const auto value = trim(line.substr(colon + 1));
        if (iequals(name, "origin") && !extension_origin(value)) return true;
        if (iequals(name, "host") && !loopback_host(value)) return true;
    }
    return !headers_complete && read_full;
}

bool json_number(const device_manager::ordered_json& v) noexcept { return v.is_number(); }

float clamped(float v, float lo, float hi) noexcept { return std::fmin(std::fmax(v, lo), hi); }

std::string activity_reply(bool hid_active) {
    return hid_active ? std::string(reply_no_content) : reply_ok(body_inactive);
}

}  // namespace

VersionIsOk::Version VersionIsOk::parse(std::string_view text) noexcept {
    Version v{};
    const auto first = text.find('.');
    v[0] = version_piece(text.substr(0, first));
    if (first == std::string_view::npos) return v;
    const auto rest = text.substr(first + 1);
    const auto second = rest.find('.');
    v[1] = version_piece(rest.substr(0, second));
    if (second != std::string_view::npos) v[2] = version_piece(rest.substr(second + 1));
    return v;
}

bool VersionIsOk::operator()(std::string_view version, std::string_view minimum) const noexcept {
    return parse(version) >= parse(minimum);
}

std::string reply_ok(std::string_view body) {
    std::string r =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: ";
    r += std::to_string(body.size());
    r +=
        "\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n"
        "\r\n";
    r += body;
    return r;
}

std::string outdated_body(std::string_view minimum) {
    std::string b = R"({"outdated":true,"min_version":")";
    b += minimum;
    b += "\"}";
    return b;
}

RequestOutcome::Haptic judge_haptic_body(std::string_view body, HapticElementState& element) {
    using Haptic = RequestOutcome::Haptic;
    const auto value = json::parse_value(body);
    if (!value || !value->is_object()) return Haptic::Keep;
    const auto event = value->find("event");
    if (event == value->end() || !event->is_string()) return Haptic::Keep;
    const auto& name = event->get_ref<const std::string&>();
    if (name == "leave") return Haptic::Clear;
    if (name != "enter") return Haptic::Keep;
    element = HapticElementState{};
    if (const auto t = value->find("haptic_type"); t != value->end() && t->is_string())
        element.haptic_type = t->get<std::string>();
    if (const auto i = value->find("intensity"); i != value->end() && json_number(*i))
        element.intensity = json::to_float(i->get<double>());
    if (const auto d = value->find("duration_ms"); d != value->end() && json_number(*d))
        element.duration_ms = json::to_float(d->get<double>());
    element.intensity = clamped(element.intensity, 0.0f, 1.0f);
    element.duration_ms = clamped(element.duration_ms, 20.0f, 500.0f);
    return Haptic::Set;
}

RequestOutcome judge_request(std::string_view bytes, bool hid_active) {
    RequestOutcome out;
    const bool utf8 = is_utf8(bytes);
    if (utf8 && bytes.size() >= 7 && bytes.starts_with("OPTIONS")) {
        out.reply = reply_no_content;
        return out;
    }
    const auto blank = bytes.find("\r\n\r\n");
    if (foreign_sender(bytes, blank != std::string_view::npos, bytes.size() >= request_buffer_bytes)) {
        out.reply = reply_forbidden;
        return out;
    }
    if (!utf8 || blank == std::string_view::npos) {
        out.reply = activity_reply(hid_active);
        return out;
    }
    const auto body = bytes.substr(blank + 4);
    if (request_target(bytes) == "/haptic") {
        out.haptic = judge_haptic_body(body, out.element);
        out.reply = reply_no_content;
        return out;
    }
    const auto value = json::parse_value(body);
    if (value && value->is_object()) {
        const auto version = value->find("version");
        if (version != value->end() && version->is_string() &&
            !version_is_ok(version->get_ref<const std::string&>(), min_extension_version)) {
            out.outdated = version->get<std::string>();
            out.reply = reply_ok(outdated_body());
            return out;
        }
        if (const auto url = value->find("url"); url != value->end() && url->is_string())
            out.url = url->get<std::string>();
    }
    out.reply = activity_reply(hid_active);
    return out;
}

}  // namespace device_manager::hid::api::browser_url_receiver
