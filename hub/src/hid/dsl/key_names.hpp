#pragma once

// The hub's one key-name parser: the keys and mouse buttons of gesture files
// and of keystroke accelerators ("Alt+C" is split at "+" by its caller).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "hid/io/output_driver.hpp"

namespace device_manager::hid::dsl {

// A key or mouse button: the five buttons, then any keyboard key.
struct DslKey {
    enum class Kind : std::uint8_t { MouseLeft, MouseMiddle, MouseRight, MouseBack, MouseForward, Key };
    Kind kind = Kind::Key;
    io::KeyCode key{};  // Key only

    static DslKey of(io::KeyCode k) noexcept { return {Kind::Key, k}; }
    bool operator==(const DslKey& o) const noexcept { return kind == o.kind && (kind != Kind::Key || key == o.key); }
};

// "MouseLeft", "Key(Shift)", "Key(Unicode('z'))".
std::string debug_text(const DslKey& key);

struct ParseError {
    enum class Kind : std::uint8_t {
        UnexpectedEnd,
        UnexpectedToken,
        UnknownAtom,
        UnknownKey,
        UnknownAction,
        UnknownChannel,
        UnmatchedParen,
        TrailingTokens,
        InvalidString,
    };
    Kind kind = Kind::UnexpectedEnd;
    std::string text;  // empty for the two kinds without one

    bool operator==(const ParseError&) const = default;
    // What users read: "unknown key: foo".
    std::string display() const;
    // `UnknownKey("foo")`, `UnexpectedEnd`.
    std::string debug() const;
};

// Unicode white space off both ends of UTF-8 text.
std::string_view strip_unicode_space(std::string_view text);

// White space stripped; one byte is that character, case kept; otherwise
// the table, in any ASCII case. A miss is UnknownKey with the stripped text.
std::variant<DslKey, ParseError> parse_key_name(std::string_view text);

}  // namespace device_manager::hid::dsl
