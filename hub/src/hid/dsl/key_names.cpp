#include "hid/dsl/key_names.hpp"

#include <array>

#include <glib.h>

namespace device_manager::hid::dsl {

namespace {

using N = io::KeyCode::Name;
using K = DslKey::Kind;

struct Name {
    std::string_view word;
    DslKey key;
};

constexpr DslKey key(N n) { return DslKey{K::Key, io::KeyCode{n, 0}}; }
constexpr DslKey button(K k) { return DslKey{k, {}}; }

constexpr std::array names{
    Name{"f1", key(N::F1)},
    Name{"f2", key(N::F2)},
    Name{"f3", key(N::F3)},
    Name{"f4", key(N::F4)},
    Name{"f5", key(N::F5)},
    Name{"f6", key(N::F6)},
    Name{"f7", key(N::F7)},
    Name{"f8", key(N::F8)},
    Name{"f9", key(N::F9)},
    Name{"f10", key(N::F10)},
    Name{"f11", key(N::F11)},
    Name{"f12", key(N::F12)},
    Name{"alt", key(N::Alt)},
    Name{"tab", key(N::Tab)},
    Name{"esc", key(N::Escape)},
    Name{"escape", key(N::Escape)},
    Name{"cmd", key(N::Meta)},
    Name{"meta", key(N::Meta)},
    Name{"super", key(N::Meta)},
    Name{"command", key(N::Meta)},
    Name{"shift", key(N::Shift)},
    Name{"lshift", key(N::LShift)},
    Name{"rshift", key(N::RShift)},
    Name{"control", key(N::Control)},
    Name{"lcontrol", key(N::LControl)},
    Name{"rcontrol", key(N::RControl)},
    Name{"space", key(N::Space)},
    Name{"enter", key(N::Return)},
    Name{"return", key(N::Return)},
    Name{"delete", key(N::Delete)},
    Name{"backspace", key(N::Backspace)},
    Name{"uparrow", key(N::UpArrow)},
    Name{"arrowup", key(N::UpArrow)},
    Name{"downarrow", key(N::DownArrow)},
    Name{"arrowdown", key(N::DownArrow)},
    Name{"leftarrow", key(N::LeftArrow)},
    Name{"arrowleft", key(N::LeftArrow)},
    Name{"rightarrow", key(N::RightArrow)},
    Name{"arrowright", key(N::RightArrow)},
    Name{"mouse_left", button(K::MouseLeft)},
    Name{"mouse_middle", button(K::MouseMiddle)},
    Name{"mouse_right", button(K::MouseRight)},
    Name{"mouse_back", button(K::MouseBack)},
    Name{"mouse_forward", button(K::MouseForward)},
};

constexpr std::string_view kind_names[] = {"UnexpectedEnd",  "UnexpectedToken", "UnknownAtom",
                                           "UnknownKey",     "UnknownAction",   "UnknownChannel",
                                           "UnmatchedParen", "TrailingTokens",  "InvalidString"};
constexpr std::string_view kind_texts[] = {"unexpected end of expression", "unexpected token: ",
                                           "unknown condition: ",           "unknown key: ",
                                           "unknown action: ",              "unknown channel: ",
                                           "unmatched parenthesis",         "trailing tokens: ",
                                           "invalid string literal: "};
constexpr std::string_view button_names[] = {"MouseLeft", "MouseMiddle", "MouseRight", "MouseBack", "MouseForward"};

bool has_text(ParseError::Kind k) {
    return k != ParseError::Kind::UnexpectedEnd && k != ParseError::Kind::UnmatchedParen;
}

}  // namespace

std::string_view strip_unicode_space(std::string_view text) {
    // Stops at the first byte that does not start a valid character, so
    // text that is not UTF-8 keeps its ends.
    while (!text.empty()) {
        const gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) break;
        text.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data()));
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
        const std::string_view last = text.substr(start);
        const gunichar c = g_utf8_get_char_validated(last.data(), static_cast<gssize>(last.size()));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c) ||
            static_cast<std::size_t>(g_utf8_next_char(last.data()) - last.data()) != last.size())
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

std::string debug_text(const DslKey& k) {
    if (k.kind != K::Key) return std::string(button_names[static_cast<std::size_t>(k.kind)]);
    return "Key(" + io::debug_text(k.key) + ")";
}

std::string ParseError::display() const {
    std::string out(kind_texts[static_cast<std::size_t>(kind)]);
    if (has_text(kind)) out += text;
    return out;
}

std::string ParseError::debug() const {
    std::string out(kind_names[static_cast<std::size_t>(kind)]);
    if (!has_text(kind)) return out;
    out += "(\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\")";
}

std::variant<DslKey, ParseError> parse_key_name(std::string_view text) {
    text = strip_unicode_space(text);
    if (text.size() == 1) return DslKey::of(io::KeyCode::unicode(static_cast<unsigned char>(text[0])));
    // No name is longer than "mouse_forward": a longer text is a miss without folding it.
    if (!text.empty() && text.size() <= 16) {
        char lower[16];
        for (std::size_t i = 0; i < text.size(); ++i)
            lower[i] = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        const std::string_view folded(lower, text.size());
        for (const auto& n : names)
            if (n.word == folded) return n.key;
    }
    return ParseError{ParseError::Kind::UnknownKey, std::string(text)};
}

}  // namespace device_manager::hid::dsl
