#include "devices/types.hpp"

#include <algorithm>
#include <utility>

#include "core/utils.hpp"

namespace korva::devices {
namespace {

constexpr std::array<std::string_view, 9> k_type_names{
    "none", "torvik3", "torvik3x", "pellan", "sarn_grip", "wireless_sarn_grip",
    "tamo", "ossery", "custom_sarn_grip"};
constexpr std::array<std::string_view, 3> k_family_names{"none", "torvik", "sarn_grip"};

// The types a name may give, in the order strict matching tries them.
constexpr std::array<device_type, 6> k_named_types{
    device_type::torvik3,   device_type::torvik3x,           device_type::pellan,
    device_type::sarn_grip, device_type::wireless_sarn_grip, device_type::custom_sarn_grip};

// Every wire name normalises to an entry, the wired grip's included.
constexpr std::array<std::pair<std::string_view, device_type>, 12> k_aliases{{
    {"torvik3", device_type::torvik3},
    {"t3", device_type::torvik3},
    {"torvik3x", device_type::torvik3x},
    {"t3x", device_type::torvik3x},
    {"pellan", device_type::pellan},
    {"sarngrip", device_type::sarn_grip},
    {"vaverode", device_type::sarn_grip},
    {"sg", device_type::sarn_grip},
    {"wirelesssarngrip", device_type::wireless_sarn_grip},
    {"wsg", device_type::wireless_sarn_grip},
    {"customsarngrip", device_type::custom_sarn_grip},
    {"csg", device_type::custom_sarn_grip},
}};

// C-locale isspace, without its undefined behaviour on negative chars.
constexpr bool is_blank(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string lenient_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (const char c : text) {
        if (c == '_' || c == '-' || is_blank(c)) continue;
        key.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    return key;
}

}  // namespace

std::string to_string(device_type type) {
    return core::name_or_number(k_type_names, static_cast<std::uint32_t>(type));
}

std::string to_string(device_family family) {
    return core::name_or_number(k_family_names, static_cast<std::uint32_t>(family));
}

device_family family_of(device_type type) noexcept {
    switch (type) {
        case device_type::torvik3:
        case device_type::torvik3x:
        case device_type::pellan: return device_family::torvik;
        case device_type::sarn_grip:
        case device_type::wireless_sarn_grip:
        case device_type::custom_sarn_grip: return device_family::sarn_grip;
        default: return device_family::none;
    }
}

namespace types_utils {

device_type normalize_device_type(std::string_view text, parse_mode mode) {
    if (mode == parse_mode::strict) {
        for (const auto type : k_named_types)
            if (text == k_type_names[static_cast<std::uint32_t>(type)]) return type;
        return device_type::none;
    }
    const auto key = lenient_key(text);
    for (const auto& [alias, type] : k_aliases)
        if (key == alias) return type;
    return device_type::none;
}

device_family normalize_device_family(std::string_view text, parse_mode mode) {
    if (mode == parse_mode::strict) {
        if (text == "torvik") return device_family::torvik;
        if (text == "sarn_grip") return device_family::sarn_grip;
        return device_family::none;
    }
    return family_of(normalize_device_type(text, mode));
}

}  // namespace types_utils

device_selector parse_selector(std::string_view input) {
    using types_utils::parse_mode;
    device_selector s;
    s.text = core::trim(input);
    if (s.text.empty()) {
        s.error = "empty selector";
        return s;
    }
    if (s.text == "*" || s.text == "all") {
        s.all = true;
        return s;
    }

    const std::string_view text = s.text;
    const auto split = std::min(text.find(':'), text.find('#'));
    const auto head = core::trim(text.substr(0, split));
    const auto tail = split == std::string_view::npos ? std::string_view{} : text.substr(split);

    if (std::any_of(head.begin(), head.end(), is_blank)) {
        s.error = fmt::format("invalid whitespace in device type '{}'", head);
        return s;
    }
    if (!head.empty() && head.front() == '*') {
        const auto name = std::string_view(head).substr(1);
        s.family = types_utils::normalize_device_family(name, parse_mode::strict);
        if (s.family == device_family::none) {
            s.error = fmt::format(
                "wildcard '*' only allowed on family names ('*torvik', '*sarn_grip'), not '*{}'",
                name);
            return s;
        }
        s.family_wildcard = true;
    } else {
        s.type = types_utils::normalize_device_type(head, parse_mode::lenient);
        s.family = family_of(s.type);
        if (s.type == device_type::none) {
            s.error = fmt::format("unknown device type '{}'", head);
            return s;
        }
    }

    for (std::size_t pos = 0; pos < tail.size();) {
        const auto end = std::min(tail.find(':', pos + 1), tail.size());
        const auto body = tail.substr(pos + 1, end - pos - 1);
        if (tail[pos] == '#') {
            if (pos + 1 == tail.size()) {
                s.error = "empty id after '#'";
                return s;
            }
            s.id = body;
        } else {
            const auto token = core::to_lower(core::trim(body));
            if (token.size() == 1 && token[0] >= '0' && token[0] <= '9') {
                if (s.index != -1) {
                    s.error = "duplicate index constraint";
                    return s;
                }
                s.index = token[0] - '0';
            } else if (std::find(valid_classes.begin(), valid_classes.end(), token) !=
                       valid_classes.end()) {
                s.classes.push_back(token);
            } else {
                s.error = fmt::format("unknown class '{}'", token);
                return s;
            }
        }
        pos = end;
    }

    for (const auto& cls : s.classes) {
        if ((cls == "left" || cls == "right") && s.family != device_family::torvik) {
            s.error = "handedness (:left/:right) only valid for torvik devices";
            return s;
        }
        if (s.type != device_type::sarn_grip) continue;
        if (cls == "wireless") s.type = device_type::wireless_sarn_grip;
        if (cls == "custom") s.type = device_type::custom_sarn_grip;
    }
    s.ambiguous = s.id.empty() && s.index == -1;
    return s;
}

}  // namespace korva::devices
