#pragma once

// Accelerator texts of keystroke actions ("Control+c"): the keys held while
// the last one is clicked.

#include <string>
#include <string_view>
#include <vector>

#include "framework/expected.hpp"
#include "hid/io/output_driver.hpp"

namespace device_manager::actions::keystroke {

struct ParsedAccelerator {
    std::vector<hid::io::KeyCode> modifiers;  // pressed in this order, released backwards
    hid::io::KeyCode key;                     // clicked while they are held
};

// Pieces between "+" are trimmed and empty ones dropped, so a plus key cannot
// be named. Errors: `empty keystroke accelerator: "..."`, the key-name
// parser's debug text (`UnknownKey("Ctrl")`), `not a keyboard key: MouseLeft`.
Expected<ParsedAccelerator> parse_accelerator(std::string_view text);

}  // namespace device_manager::actions::keystroke
