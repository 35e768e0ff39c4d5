#include "demos/device_frame.hpp"

#include <cstring>

#include <charconv>
#include <cstdlib>

#include "framework/ordered_json.hpp"

namespace device_manager::demos::device_frame {

namespace {

using Json = device_manager::ordered_json;

// Keys are inserted in byte order, so the text is the same whether the JSON
// type sorts its members or keeps their order.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Where the quoted key begins (its opening quote), or npos.
std::size_t find_key(std::string_view text, std::string_view key, std::size_t from = 0) noexcept {
    if (key.empty()) return text.find("\"\"", from);
    for (auto at = text.find(key, from + 1); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const auto end = at + key.size();
        if (text[at - 1] == '"' && end < text.size() && text[end] == '"') return at - 1;
    }
    return std::string_view::npos;
}

bool is_number_char(char c) noexcept {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// sign? digits with at most one point (at least one digit), then e sign? digits.
bool well_formed(std::string_view s) noexcept {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i])) ++digits;
        else if (s[i] == '.' && !point) point = true;
        else break;
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > exponent && i == s.size();
}

std::optional<double> parse_number(std::string_view run) noexcept {
    if (!well_formed(run)) return std::nullopt;
    // from_chars takes no '+'.
    const std::string_view body = run[0] == '+' ? run.substr(1) : run;
    double value = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return value;
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    // Beyond the range: the nearest double, infinity or (sub)zero, as strtod rounds.
    try {
        const std::string copy(body);
        return std::strtod(copy.c_str(), nullptr);
    } catch (...) {
        return std::nullopt;
    }
}

// The snapshot writer's escaping of a string's body.
std::string escaped(std::string_view s) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    const char e[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    out.append(e, sizeof e);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

}  // namespace

std::string session_configure_json(std::string_view profile) {
    Json configure = Json::object();
    configure["basis"] = Json{{"permutation", "XZ_Y"}};
    configure["profile"] = Json{{"name", std::string(profile)}};
    return compact(Json{{"session", Json{{"configure", std::move(configure)}}}});
}

std::optional<std::string> cursor_preset_json(std::string_view device_id, bool is_pellan,
                                              std::optional<std::string_view> preset_override) {
    const std::string_view name =
        preset_override ? *preset_override : (is_pellan ? "arm_front_centered" : "led_front_centered");
    if (name == "raw") return std::nullopt;
    Json arm = Json::object();
    arm["configure"] = Json{{"preset", Json{{"preset", std::string(name)}}}};
    arm["device_id"] = std::string(device_id);
    return compact(Json{{"torvik3", Json::array({std::move(arm)})}});
}

std::optional<std::string_view> after_key_value(std::string_view text, std::string_view key) noexcept {
    const auto at = find_key(text, key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto colon = text.find(':', at + key.size() + 2);
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = colon + 1;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t' || text[value] == '\n' || text[value] == '\r'))
        ++value;
    return text.substr(value);
}

std::optional<double> fast_json_f64(std::string_view text, std::string_view key) noexcept {
    const auto value = after_key_value(text, key);
    if (!value) return std::nullopt;
    std::size_t n = 0;
    while (n < value->size() && is_number_char((*value)[n])) ++n;
    if (n == 0) return std::nullopt;
    return parse_number(value->substr(0, n));
}

bool fast_json_bool(std::string_view text, std::string_view key) noexcept {
    const auto value = after_key_value(text, key);
    return value && value->starts_with("true");
}

std::optional<std::string_view> fast_json_block(std::string_view text, std::string_view anchor,
                                                std::string_view key) noexcept {
    const auto start = anchor.empty() ? 0 : text.find(anchor);
    if (start == std::string_view::npos) return std::nullopt;
    const auto at = find_key(text, key, start);
    if (at == std::string_view::npos) return std::nullopt;
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(open, close - open + 1);
}

CursorReader::CursorReader(std::string_view device_id) : _anchor("\"device_id\":\"" + escaped(device_id) + "\"") {}

std::optional<Cursor> CursorReader::operator()(std::string_view text) const noexcept {
    const auto block = fast_json_block(text, _anchor, "cursor_position");
    if (!block) return std::nullopt;
    const auto x = fast_json_f64(*block, "x"), y = fast_json_f64(*block, "y"), z = fast_json_f64(*block, "z");
    if (!x || !y || !z) return std::nullopt;
    return Cursor{*x, *y, *z};
}

std::optional<Cursor> fast_parse_cursor(std::string_view text, std::string_view device_id) {
    return CursorReader(device_id)(text);
}

GripSample fast_parse_grip(std::string_view text) noexcept {
    GripSample g;
    const auto at = find_key(text, "wireless_sarn_grip");
    if (at == std::string_view::npos) return g;
    const auto rest = text.substr(at);
    if (const auto o = fast_json_block(rest, {}, "orientation")) {
        g.x = fast_json_f64(*o, "x").value_or(0);
        g.y = fast_json_f64(*o, "y").value_or(0);
        g.z = fast_json_f64(*o, "z").value_or(0);
        g.w = fast_json_f64(*o, "w").value_or(1);
    }
    if (const auto b = fast_json_block(rest, {}, "buttons")) {
        g.a = fast_json_bool(*b, "a");
        g.b = fast_json_bool(*b, "b");
        g.c = fast_json_bool(*b, "c");
    }
    return g;
}

bool names_pellan(std::string_view text) noexcept {
    return text.find("\"pellan\"") != std::string_view::npos || text.find("\"pEllan\"") != std::string_view::npos;
}

bool names_left_handed(std::string_view text) noexcept {
    return text.find("\"handedness\":\"left\"") != std::string_view::npos;
}

bool same_reading(const Cursor& a, const Cursor& b) noexcept {
    return std::memcmp(&a.x, &b.x, sizeof a.x) == 0 && std::memcmp(&a.y, &b.y, sizeof a.y) == 0 &&
           std::memcmp(&a.z, &b.z, sizeof a.z) == 0;
}

}  // namespace device_manager::demos::device_frame
