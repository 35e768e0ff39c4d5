// Any text through the keystroke accelerator parser: no crash; an accepted
// text's keys, printed back by name, parse to the same keys; a refusal is one
// of the three fixed forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actions/keystroke_parse.hpp"

#include "fuzz_check.hpp"

namespace {

using device_manager::hid::io::KeyCode;

constexpr std::string_view names[] = {
    "Alt",      "Backspace", "Control",    "Delete",   "DownArrow", "Escape", "F1",    "F2",  "F3",    "F4",
    "F5",       "F6",        "F7",         "F8",       "F9",        "F10",    "F11",   "F12", "LControl", "LeftArrow",
    "LShift",   "Meta",      "RControl",   "Return",   "RightArrow", "RShift", "Shift", "Space", "Tab", "UpArrow",
};

std::string name_of(const KeyCode& k) {
    if (k.name == KeyCode::Name::Unicode) return std::string(1, static_cast<char>(k.character));
    return std::string(names[static_cast<std::size_t>(k.name)]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ks = device_manager::actions::keystroke;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = ks::parse_accelerator(text);
    if (!parsed) {
        const std::string_view e = parsed.error();
        check((e.starts_with("empty keystroke accelerator: \"") && e.ends_with("\"")) ||
              (e.starts_with("UnknownKey(\"") && e.ends_with("\")")) || e.starts_with("not a keyboard key: Mouse"));
        return 0;
    }
    std::string printed;
    for (const auto& m : parsed->modifiers) printed += name_of(m) + "+";
    printed += name_of(parsed->key);
    const auto again = ks::parse_accelerator(printed);
    check(again && again->modifiers == parsed->modifiers && again->key == parsed->key);
    return 0;
}
