#pragma once

// The gesture file the hub ships: seeded and restored as "custom.json", and
// the set the engine runs when the directory gives none.

#include <string_view>

namespace device_manager::hid::dsl {

inline constexpr std::string_view sketchup_web_host = "app.sketchup.com";
inline constexpr std::string_view onshape_web_host = "cad.onshape.com";

// The built-in file's text (ten gestures).
std::string_view default_gestures_text();

}  // namespace device_manager::hid::dsl
