#pragma once

// One service snapshot reduced to the grips' three buttons: what the grip
// stream broadcasts to the trigger sources and the clutch's grip watch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device_manager::triggers {

struct ButtonState {
    bool a = false, b = false, c = false;  // held
    // "a", "b" or "c" in either case; any other name is not held.
    bool get(std::string_view name) const noexcept;
    bool operator==(const ButtonState&) const = default;
};

struct GripReading {
    std::string device_id;  // never empty
    ButtonState buttons;
    bool operator==(const GripReading&) const = default;
};

// The wireless grips, then the custom ones, in snapshot order; grips without
// a non-empty text id are skipped. None when the text is not JSON.
std::optional<std::vector<GripReading>> parse_frame(std::string_view snapshot);

}  // namespace device_manager::triggers
