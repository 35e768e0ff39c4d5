#include "actions/keystroke_parse.hpp"

#include <variant>

#include "hid/dsl/condition_parser.hpp"
#include "hid/dsl/key_names.hpp"

namespace device_manager::actions::keystroke {

namespace {

constexpr std::string_view button_names[] = {"MouseLeft", "MouseMiddle", "MouseRight", "MouseBack", "MouseForward"};

Expected<hid::io::KeyCode> keyboard_key(std::string_view piece) {
    auto parsed = hid::dsl::parse_key_name(piece);
    if (const auto* e = std::get_if<hid::dsl::ParseError>(&parsed)) return Expected<hid::io::KeyCode>::failure(e->debug());
    const auto& k = std::get<hid::dsl::DslKey>(parsed);
    if (k.kind != hid::dsl::DslKey::Kind::Key)
        return Expected<hid::io::KeyCode>::failure("not a keyboard key: " +
                                                   std::string(button_names[static_cast<std::size_t>(k.kind)]));
    return k.key;
}

}  // namespace

Expected<ParsedAccelerator> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto plus = text.find('+', start);
        const auto piece = hid::dsl::strip_unicode_space(text.substr(start, plus - start));
        if (!piece.empty()) pieces.push_back(piece);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (pieces.empty())
        return Expected<ParsedAccelerator>::failure("empty keystroke accelerator: " + hid::dsl::debug_quote(text));
    ParsedAccelerator out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto key = keyboard_key(pieces[i]);
        if (!key) return Expected<ParsedAccelerator>::failure(key.error());
        if (i + 1 < pieces.size()) out.modifiers.push_back(*key);
        else out.key = *key;
    }
    return out;
}

}  // namespace device_manager::actions::keystroke
