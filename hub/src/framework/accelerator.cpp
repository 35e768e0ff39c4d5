#include <array>
#include <optional>
#include <cctype>
#include <string>

#include "framework/global_shortcut.hpp"

namespace device_manager::framework {

namespace {

constexpr std::uint16_t shift = 0x1, control = 0x4, alt = 0x8, super = 0x40, altgr = 0x80;

struct Name {
    std::string_view name;
    std::uint32_t value;
};

constexpr std::array<Name, 12> modifier_names{{{"shift", shift},
                                               {"control", control},
                                               {"ctrl", control},
                                               {"cmdorctrl", control},
                                               {"commandorcontrol", control},
                                               {"alt", alt},
                                               {"option", alt},
                                               {"altgr", altgr},
                                               {"super", super},
                                               {"meta", super},
                                               {"cmd", super},
                                               {"command", super}}};

// The first name of a keysym is its canonical one.
constexpr std::array<Name, 21> key_names{{{"Space", 0x20},        {"Tab", 0xff09},         {"Return", 0xff0d},
                                          {"Enter", 0xff0d},      {"Escape", 0xff1b},      {"Esc", 0xff1b},
                                          {"Backspace", 0xff08},  {"Delete", 0xffff},      {"Insert", 0xff63},
                                          {"Home", 0xff50},       {"End", 0xff57},         {"PageUp", 0xff55},
                                          {"PageDown", 0xff56},   {"Up", 0xff52},          {"Down", 0xff54},
                                          {"Left", 0xff51},       {"Right", 0xff53},       {"ArrowUp", 0xff52},
                                          {"ArrowDown", 0xff54},  {"ArrowLeft", 0xff51},   {"ArrowRight", 0xff53}}};
constexpr std::uint32_t f1 = 0xffbe;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::uint16_t> modifier_of(std::string_view piece) {
    const auto l = lower(piece);
    for (const auto& m : modifier_names)
        if (l == m.name) return static_cast<std::uint16_t>(m.value);
    return std::nullopt;
}

std::optional<std::uint32_t> key_of(std::string_view piece) {
    if (piece.size() == 1) {
        const auto c = static_cast<unsigned char>(piece[0]);
        if (std::isalpha(c)) return static_cast<std::uint32_t>(std::tolower(c));
        if (std::isdigit(c)) return static_cast<std::uint32_t>(c);
        return std::nullopt;
    }
    const auto l = lower(piece);
    if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::isdigit(static_cast<unsigned char>(l[1])) &&
        (l.size() == 2 || std::isdigit(static_cast<unsigned char>(l[2])))) {
        const int n = std::stoi(l.substr(1));
        if (n >= 1 && n <= 24 && l[1] != '0') return f1 + static_cast<std::uint32_t>(n - 1);
        return std::nullopt;
    }
    for (const auto& k : key_names)
        if (l == lower(k.name)) return k.value;
    return std::nullopt;
}

}  // namespace

Expected<Chord> parse_accelerator(std::string_view text) {
    if (trim(text).empty()) return Expected<Chord>::failure("empty accelerator");
    Chord chord;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        const auto piece = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        const bool last = plus == std::string_view::npos;
        if (!last) {
            if (const auto m = modifier_of(piece)) chord.modifiers |= *m;
            else if (key_of(piece)) return Expected<Chord>::failure("no modifier may follow the key");
            else return Expected<Chord>::failure("unknown key `" + std::string(piece) + "`");
            start = plus + 1;
            continue;
        }
        const auto key = key_of(piece);
        if (!key) return Expected<Chord>::failure("unknown key `" + std::string(piece) + "`");
        chord.keysym = *key;
        return chord;
    }
}

std::string canonical_accelerator(const Chord& chord) {
    std::string out;
    for (const auto& [bit, name] : {std::pair{control, "Control"}, std::pair{alt, "Alt"}, std::pair{altgr, "AltGr"},
                                    std::pair{super, "Super"}, std::pair{shift, "Shift"}})
        if (chord.modifiers & bit) {
            out += name;
            out += '+';
        }
    const auto k = chord.keysym;
    if (k < 0x80 && std::isalpha(static_cast<int>(k))) out += static_cast<char>(std::toupper(static_cast<int>(k)));
    else if (k < 0x80 && std::isdigit(static_cast<int>(k))) out += static_cast<char>(k);
    else if (k >= f1 && k < f1 + 24) out.append("F").append(std::to_string(k - f1 + 1));
    else
        for (const auto& n : key_names)
            if (n.value == k) {
                out += n.name;
                break;
            }
    return out;
}

}  // namespace device_manager::framework
