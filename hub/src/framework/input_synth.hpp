#pragma once

// The hub's one input-synthesis layer: keys, buttons, pointer motion and
// wheel clicks injected through the X test extension, keysyms found in the
// server's own keyboard mapping, read again whenever it changes. A lost or
// silent server fails the calls (they answer false), it never ends the
// process. There is no Wayland path in this build.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/expected.hpp"
#include "hid/io/output_driver.hpp"

namespace device_manager::framework {

class InputSynth {
public:
    // The display of DISPLAY, or the one named.
    static Expected<std::unique_ptr<InputSynth>> open(const char* display = nullptr);
    ~InputSynth();
    InputSynth(const InputSynth&) = delete;
    InputSynth& operator=(const InputSynth&) = delete;

    // A character on its key's second level is typed inside a Shift press.
    // A key the keymap lacks is dropped (false).
    bool key(hid::io::KeyCode key, hid::io::InputDirection direction);
    bool button(hid::io::MouseButton button, hid::io::InputDirection direction);
    bool move_absolute(std::int32_t x, std::int32_t y);
    bool move_relative(std::int32_t dx, std::int32_t dy);
    // Clicks of buttons 4 to 7; positive scrolls down (vertical) or left
    // (horizontal). At most 1,000 clicks per call: the rest is dropped.
    bool scroll_clicks(std::int32_t amount, hid::io::ScrollAxis axis);
    std::optional<hid::io::Position> pointer();
    // The keycode carrying the keysym on the first group's first two levels,
    // and whether it is on the second.
    std::optional<std::pair<std::uint8_t, bool>> keycode_of(std::uint32_t keysym);
    // Every keycode carrying the keysym on those two levels.
    std::vector<std::uint8_t> keycodes_of(std::uint32_t keysym);
    // The keys down now, one bit per keycode; none when the server is lost.
    std::optional<std::array<std::uint8_t, 32>> key_map();
    // The keys down now that the server counts as modifiers (Shift, Control,
    // Alt, Super, AltGr...), lock keys aside, by keycode in ascending order.
    std::vector<std::uint8_t> held_modifiers();
    // The name of the keysym a keycode types first ("Alt_L"); its number
    // when it has none.
    std::string key_name(std::uint8_t code);
    bool connected() const;

    struct Impl;

private:
    explicit InputSynth(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// The keysym a key is typed with (Shift_L, Return, a Latin-1 character...).
std::uint32_t keysym_of(hid::io::KeyCode key) noexcept;

inline constexpr int max_scroll_clicks = 1000;

}  // namespace device_manager::framework
